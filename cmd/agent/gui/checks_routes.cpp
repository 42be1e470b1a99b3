// The routes under "/checks": the running-checks summary, test runs,
// reloads, the check scripts and the check configuration files.
#include <dirent.h>
#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "cmd/agent/common/common.h"
#include "cmd/agent/gui/internal.h"
#include "pkg/collector/check/check.h"
#include "pkg/collector/check/stats.h"
#include "pkg/collector/collector.h"
#include "pkg/util/html.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::gui {
namespace {

namespace fs = std::filesystem;

const char* const kJMXChecks[] = {"activemq", "activemq_58", "cassandra", "jmx", "kafka", "presto", "solr", "tomcat"};

std::string Join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// The configuration folders: the loaded `confd_path`, then the
// distribution's conf.d.
std::vector<std::string> ConfigFolders(const config::Config& cfg) {
  return {cfg.GetString("confd_path"), Join(common::GetDistPath(), "conf.d")};
}

// The check-script folders: the distribution's checks.d, the loaded
// `additional_checksd`, the install folder's checks.d.
std::vector<std::string> CheckFolders(const config::Config& cfg) {
  return {Join(common::GetDistPath(), "checks.d"), cfg.GetString("additional_checksd"),
          Join(common::getInstallPath(), "checks.d")};
}

std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

std::string CheckNameOf(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

std::string LastElement(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The path variable `key`: empty only when allowed; never "/", "\" or a
// leading ".".
std::expected<std::string, util::Error> PathComponent(const Request& req, const char* key, bool allowEmpty) {
  auto it = req.vars.find(key);
  const std::string v = it == req.vars.end() ? "" : it->second;
  if (v.empty()) {
    if (allowEmpty) return v;
    return std::unexpected(util::Error("invalid path component"));
  }
  if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos || v.front() == '.' ||
      v.find('\0') != std::string::npos) {
    return std::unexpected(util::Error("invalid path component"));
  }
  return v;
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::vector<std::string>, util::Error> SortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(util::Errorf("open %s: %s", dir, std::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Response SendRunningChecks(State& st, const Request&) {
  auto html = RenderRunningChecks(st.backend.runnerStats ? st.backend.runnerStats() : "{}",
                                  st.backend.loaderErrorsJSON ? st.backend.loaderErrorsJSON() : "{}",
                                  st.backend.configErrorsJSON ? st.backend.configErrorsJSON() : "{}");
  if (!html) return Text("Error generating status html: " + html.error().message());
  return Text(std::move(*html), "text/html");
}

std::vector<collector::check::CheckPtr> Instances(State& st, const std::string& name) {
  if (!st.backend.checksByName) return {};
  return st.backend.checksByName(name);
}

Response RunCheck(State& st, const Request& req) {
  const std::string& name = req.vars.at("name");
  auto coll = st.backend.collector ? st.backend.collector() : nullptr;
  for (auto& c : Instances(st, name)) {
    if (coll) (void)coll->RunCheck(c);
  }
  log::Infof("Scheduled new check: %s", name);
  return Text("");
}

std::string RunOnceAnswer(std::string_view html, bool success) {
  std::string out = "{\"html\":";
  util::AppendJsonString(out, html);
  out += ",\"success\":";
  out += success ? "\"true\"" : "\"\"";
  out += "}";
  return out;
}

Response RunCheckOnce(State& st, const Request& req) {
  const std::string& name = req.vars.at("name");
  auto instances = Instances(st, name);
  if (instances.empty()) {
    auto html = RenderError(name, st.backend.loaderErrorsJSON ? st.backend.loaderErrorsJSON() : "{}",
                            st.backend.configErrorsJSON ? st.backend.configErrorsJSON() : "{}");
    return Text(RunOnceAnswer(html ? *html : "Error generating html: " + html.error().message(), false),
                "application/json");
  }
  std::vector<std::string> stats;
  for (auto& c : instances) {
    auto s = collector::check::NewStats(*c);
    const auto t0 = std::chrono::steady_clock::now();
    util::Error err = c->Run();
    std::vector<util::Error> warnings = c->GetWarnings();
    auto sender = c->GetSenderStats();
    s->Add(std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - t0), err, warnings,
           sender ? *sender : collector::check::SenderStats{});
    stats.push_back(s->JSON());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto html = RenderCheck(name, stats);
  if (!html) return Text(RunOnceAnswer("Error generating html: " + html.error().message(), false), "application/json");
  return Text(RunOnceAnswer(*html, true), "application/json");
}

Response ReloadCheck(State& st, const Request& req) {
  // Looked up as given; escaped only where it is shown.
  const std::string& raw = req.vars.at("name");
  const std::string name = util::HTMLEscape(raw);
  auto instances = Instances(st, raw);
  if (instances.empty()) {
    (void)log::Errorf("Can't reload %s: check has no new instances.", name);
    return Text("Can't reload " + name + ": check has no new instances");
  }
  auto coll = st.backend.collector ? st.backend.collector() : nullptr;
  if (!coll) return Text("Error reloading check: the collector is not running");
  auto stopped = coll->ReloadAllCheckInstances(raw, instances);
  if (!stopped) {
    (void)log::Errorf("Error reloading check: %v", stopped.error());
    return Text("Error reloading check: " + stopped.error().message());
  }
  const std::string msg = util::Sprintf("Removed %v old instance(s) and started %v new instance(s) of %s",
                                        stopped->size(), instances.size(), name);
  log::Infof("%s", msg);
  return Text(msg);
}

Response GetCheckConfigFile(State& st, const Request& req) {
  auto file = PathComponent(req, "fileName", false);
  if (!file) return Response{404, "", {}, ""};
  auto folder = PathComponent(req, "checkFolder", true);
  if (!folder) return Response{404, "", {}, ""};
  const std::string rel = folder->empty() ? *file : *folder + "/" + *file;
  for (const std::string& root : ConfigFolders(*st.cfg)) {
    auto text = ReadInRoot(root, rel);
    if (text) return Text(std::move(*text), "text");
  }
  return Text("Error: Couldn't find " + rel);
}

Response SetCheckConfigFile(State& st, const Request& req) {
  auto file = PathComponent(req, "fileName", false);
  if (!file) return Response{404, "", {}, ""};
  auto folder = PathComponent(req, "checkFolder", true);
  if (!folder) return Response{404, "", {}, ""};
  const std::string confd = st.cfg->GetString("confd_path");
  const std::string fallback = Join(common::GetDistPath(), "conf.d");

  if (req.method == "DELETE") {
    util::Error err = DisableInRoot(confd, *folder, *file);
    std::string tried = Join(Join(confd, *folder), *file);
    if (err) {
      err = DisableInRoot(fallback, *folder, *file);
      tried = Join(Join(fallback, *folder), *file);
    }
    if (err) {
      (void)log::Errorf("Error disabling config file (%v): %v ", tried, err);
      return Text("Error disabling config file: " + err.message());
    }
    log::Infof("Successfully disabled integration %s config file.", *file);
    return Text("Success");
  }

  auto p = ParseBody(req.body);
  if (!p) return Text(p.error().message());
  bool valid = false;
  try {
    YAML::Node n = YAML::Load(p->config);
    if (n.IsDefined() && !n.IsNull() && !n.IsMap()) return Text("Error: the configuration is no YAML mapping");
    if (n.IsMap()) {
      if (n["instances"] && !n["instances"].IsNull() && !n["instances"].IsSequence()) {
        return Text("Error: instances is no list");
      }
      valid = (n["jmx_metrics"] && !n["jmx_metrics"].IsNull()) || (n["logs"] && !n["logs"].IsNull()) ||
              (n["instances"] && n["instances"].IsSequence() && n["instances"].size() > 0);
    }
  } catch (const YAML::Exception& e) {
    return Text(std::string("Error: ") + e.what());
  }
  if (!valid) return Text("Configuration file contains no valid instances or log configuration");
  util::Error err = WriteInRoot(confd, *folder, *file, p->config);
  if (err && err.message().find("no such file or directory") != std::string::npos) {
    err = WriteInRoot(fallback, *folder, *file, p->config);
  }
  if (err) {
    log::Debugf("Error saving config file: %s", err);
    return Text("Error saving config file: " + err.message());
  }
  log::Infof("Successfully wrote new %s config file.", *file);
  return Text("Success");
}

bool HasRightEnding(std::string_view name) {
  std::string ext = Extension(name);
  if (ext == ".default" || ext == ".disabled" || ext == ".example") {
    name.remove_suffix(ext.size());
    ext = Extension(name);
  }
  return ext == ".yaml" || ext == ".yml";
}

std::expected<std::vector<std::string>, util::Error> ReadConfDir(const std::string& dir) {
  auto entries = SortedEntries(dir);
  if (!entries) return entries;
  std::vector<std::string> out;
  for (const std::string& e : *entries) {
    const std::string full = Join(dir, e);
    if (IsRegular(full)) {
      if (HasRightEnding(e)) out.push_back(e);
    } else if (IsDir(full) && Extension(e) == ".d") {
      auto sub = SortedEntries(full);
      if (!sub) continue;
      for (const std::string& f : *sub) {
        if (IsRegular(Join(full, f)) && HasRightEnding(f)) out.push_back(e + "/" + f);
      }
    }
  }
  return out;
}

std::expected<std::vector<std::string>, util::Error> GetConfigsInPath(const std::string& dir) {
  auto names = ReadConfDir(dir);
  if (!names) return names;
  std::sort(names->begin(), names->end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& n : *names) {
    const std::string last = LastElement(n);
    const std::string check = CheckNameOf(n);
    if (last == "metrics.yaml" && check != "metrics") continue;
    if (last.ends_with(".default") && seen.contains(check)) continue;
    out.push_back(n);
    seen.insert(check);
  }
  return out;
}

std::string JSONList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    util::AppendJsonString(out, v[i]);
  }
  return out + "]";
}

Response ListConfigs(State& st, const Request&) {
  std::vector<std::string> all;
  for (const std::string& dir : ConfigFolders(*st.cfg)) {
    auto names = GetConfigsInPath(dir);
    if (!names) {
      (void)log::Errorf("Unable to list configurations from %s: %v", dir, names.error());
      continue;
    }
    all.insert(all.end(), names->begin(), names->end());
  }
  if (all.empty()) return Text("No configuration (.yaml) files found.");
  return Text(JSONList(all), "application/json");
}

Response ListChecks(State& st, const Request&) {
  std::vector<std::string> out;
  for (const std::string& dir : CheckFolders(*st.cfg)) {
    auto entries = SortedEntries(dir);
    if (!entries) continue;
    for (const std::string& e : *entries) {
      if (Extension(e) == ".py" && IsRegular(Join(dir, e))) out.push_back(e);
    }
  }
  std::vector<std::string> wheels;
  if (st.backend.pythonIntegrations) {
    auto list = st.backend.pythonIntegrations();
    if (!list) {
      (void)log::Errorf("Unable to compile list of installed integrations: %v", list.error());
      return Text("Unable to compile list of installed integrations.");
    }
    for (const std::string& n : *list) {
      if (std::find(std::begin(kJMXChecks), std::end(kJMXChecks), n) == std::end(kJMXChecks)) wheels.push_back(n);
    }
  }
  out.insert(out.end(), wheels.begin(), wheels.end());
  if (st.backend.checkFactories) {
    for (std::string& n : st.backend.checkFactories()) out.push_back(std::move(n));
  }
  for (const char* n : kJMXChecks) out.emplace_back(n);
  return Text(JSONList(out), "application/json");
}

}  // namespace

std::vector<Router::Route> CheckRoutes() {
  auto seg = [](std::initializer_list<const char*> l) {
    std::vector<std::string> v{"", "checks"};
    for (const char* s : l) v.emplace_back(s);
    return v;
  };
  return {
      {"POST", seg({"running"}), SendRunningChecks, true},
      {"POST", seg({"run", "{name}"}), RunCheck, true},
      {"POST", seg({"run", "{name}", "once"}), RunCheckOnce, true},
      {"POST", seg({"reload", "{name}"}), ReloadCheck, true},
      {"POST", seg({"getConfig", "{fileName}"}), GetCheckConfigFile, true},
      {"POST", seg({"getConfig", "{checkFolder}", "{fileName}"}), GetCheckConfigFile, true},
      {"POST", seg({"setConfig", "{fileName}"}), SetCheckConfigFile, true},
      {"POST", seg({"setConfig", "{checkFolder}", "{fileName}"}), SetCheckConfigFile, true},
      {"DELETE", seg({"setConfig", "{fileName}"}), SetCheckConfigFile, true},
      {"DELETE", seg({"setConfig", "{checkFolder}", "{fileName}"}), SetCheckConfigFile, true},
      {"POST", seg({"listChecks"}), ListChecks, true},
      {"POST", seg({"listConfigs"}), ListConfigs, true},
  };
}

}  // namespace kelvane::agent::gui
