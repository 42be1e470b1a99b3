// The routes under "/agent": liveness, status, version, host name, log,
// flare, restart and the configuration file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/agent/common/common.h"
#include "cmd/agent/gui/internal.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/context.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/html.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

extern char** environ;

namespace kelvane::agent::gui {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<std::string, util::Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LogFile(const config::Config& cfg) {
  std::string f = cfg.GetString("log_file");
  return f.empty() ? common::DefaultLogFile() : f;
}

Response Ping(State& st, const Request&) { return Text(std::to_string(NowSeconds() - st.startTime)); }

Response GetStatus(State& st, const Request& req) {
  if (!st.backend.status) return Text("Error getting status: the agent cannot tell its status");
  auto json = st.backend.status();
  if (!json) {
    (void)log::Errorf("Error getting status: %v", json.error());
    return Text("Error getting status: " + json.error().message());
  }
  auto html = RenderStatus(*json, req.vars.at("type"));
  if (!html) return Text("Error generating status html: " + html.error().message());
  return Text(std::move(*html), "text/html");
}

Response GetVersion(State&, const Request&) {
  auto v = version::New(version::BuildVersion, version::BuildCommit);
  if (!v) {
    (void)log::Errorf("Error getting version: %v", v.error());
    return Text("Error: " + v.error().message());
  }
  std::string body = "{\"Major\":" + std::to_string(v->Major) + ",\"Minor\":" + std::to_string(v->Minor) +
                     ",\"Patch\":" + std::to_string(v->Patch) + ",\"Pre\":";
  util::AppendJsonString(body, v->Pre);
  body += ",\"Meta\":";
  util::AppendJsonString(body, v->Meta);
  body += ",\"Commit\":";
  util::AppendJsonString(body, v->Commit);
  body += "}";
  return Text(std::move(body), "application/json");
}

Response GetHostname(State&, const Request&) {
  auto hn = hostname::GetHostnameData(util::Background());
  if (!hn) {
    (void)log::Errorf("Error getting hostname: %v", hn.error());
    return Text("Error: " + hn.error().message());
  }
  std::string body;
  util::AppendJsonString(body, hn->Hostname);
  return Text(std::move(body), "application/json");
}

Response GetLog(State& st, const Request& req) {
  const bool flip = ParseBool(req.vars.at("flip"));
  auto text = ReadFile(LogFile(*st.cfg));
  if (!text) return Text("Error: " + text.error().message());
  const std::string esc = util::HTMLEscape(*text);
  std::string out;
  if (!flip) {
    out.reserve(esc.size() + esc.size() / 16);
    for (char c : esc) {
      if (c == '\n') {
        out += "<br>";
      } else {
        out += c;
      }
    }
  } else {
    // Newest line first: the pieces between line feeds in reverse order.
    size_t end = esc.size();
    bool first = true;
    while (true) {
      const size_t nl = end == 0 ? std::string::npos : esc.rfind('\n', end - 1);
      const size_t begin = nl == std::string::npos ? 0 : nl + 1;
      if (!first) out += "<br>";
      first = false;
      out.append(esc, begin, end - begin);
      if (nl == std::string::npos) break;
      end = nl;
    }
  }
  return Text(std::move(out), "text/html");
}

Response MakeFlare(State& st, const Request& req) {
  auto p = ParseBody(req.body);
  if (!p) return Text(p.error().message());
  if (p->email.empty() || p->caseID.empty()) return Text("Error creating flare: missing information");
  if (!st.backend.makeFlareArchive) return Text("Error creating flare zipfile: the agent cannot build a flare");
  auto path = st.backend.makeFlareArchive();
  if (!path) {
    const std::string msg = "Error creating flare zipfile: " + path.error().message();
    (void)log::Errorf("%s", msg);
    return Text(msg);
  }
  std::string answer;
  if (!st.backend.sendFlare) {
    answer = "the agent cannot upload a flare";
  } else {
    auto sent = st.backend.sendFlare(*path, p->caseID, p->email);
    answer = sent ? *sent : sent.error().message();
  }
  (void)log::Errorf("Flare zipfile successfully created: %s\n%s", *path, answer);
  // The path and the receiver's answer (network text) are text, not markup.
  return Text("Flare zipfile successfully created: " + util::HTMLEscape(*path) + "<br><br>" + util::HTMLEscape(answer));
}

// Starts "agent restart-service" beside this executable.
util::Error Restart() {
  auto folder = executable::Folder();
  if (!folder) return util::Errorf("Failed to restart the agent. Error: %v", folder.error());
  return SpawnWithStdStreamsOnly((std::filesystem::path(*folder) / "agent").string(), {"restart-service"});
}

Response RestartAgent(State&, const Request&) {
  log::Info("got restart function");
  if (util::Error err = Restart()) {
    (void)log::Warnf("restart failed %v", err);
    return Text(err.message());
  }
  log::Info("restart success");
  return Text("Success");
}

Response GetConfigFile(State& st, const Request&) {
  auto text = ReadFile(st.cfg->ConfigFileUsed());
  if (!text) return Text("Error: " + text.error().message());
  return Text(std::move(*text), "text");
}

Response GetConfigSetting(State& st, const Request& req) {
  const std::string& setting = req.vars.at("setting");
  if (setting != "apm_config.receiver_port") {
    return Response{403, "application/json", {}, "\"error\": \"requested setting is not whitelisted\""};
  }
  std::string body = "{";
  util::AppendJsonString(body, setting);
  body += ":" + std::to_string(st.cfg->GetInt(setting)) + "}\n";
  return Text(std::move(body), "application/json");
}

Response SetConfigFile(State& st, const Request& req) {
  auto p = ParseBody(req.body);
  if (!p) return Text(p.error().message());
  try {
    YAML::Node n = YAML::Load(p->config);
    if (n.IsDefined() && !n.IsNull() && !n.IsMap()) return Text("Error: the configuration is no YAML mapping");
  } catch (const YAML::Exception& e) {
    return Text(std::string("Error: ") + e.what());
  }
  const std::string path = st.cfg->ConfigFileUsed();
  if (path.empty()) return Text("Error: the agent runs without a configuration file");
  if (util::Error err = WriteOwnerOnlyReplacing(path, p->config)) return Text("Error: " + err.message());
  log::Info("Successfully wrote new config file.");
  return Text("Success");
}

}  // namespace

util::Error SpawnWithStdStreamsOnly(const std::string& exe, const std::vector<std::string>& args) {
  // Everything the children use is made before the fork: between fork and
  // exec they make async-signal-safe calls only.
  std::vector<std::string> owned{exe};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program's start error comes back on this pipe; a successful exec
  // closes it.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    return util::Errorf("Failed to restart the agent. Error: %v", std::strerror(errno));
  }
  const pid_t mid = ::fork();
  if (mid < 0) {
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return util::Errorf("Failed to restart the agent. Error: %v", std::strerror(e));
  }
  if (mid == 0) {
    // Between: a session of its own, the program, and out at once, so
    // that the program is init's to reap (it outlives this agent anyway).
    const int w = errPipe[1];
    auto fail = [w](int e) {
      (void)!::write(w, &e, sizeof e);
      ::_exit(127);
    };
    ::setsid();
    // No fork handlers in this child of a threaded process.
    const pid_t pid = ::_Fork();
    if (pid < 0) fail(errno);
    if (pid > 0) ::_exit(0);
    // Every descriptor above the standard streams (the listeners among
    // them, and the error pipe) closes at the exec, so the new agent can
    // bind its ports.
    util::CloseOnExecFrom(3);
    ::execve(exe.c_str(), argv.data(), environ);
    fail(errno);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return util::Errorf("Failed to restart the agent. Error: %v", std::strerror(childErr));
  }
  return {};
}

std::vector<Router::Route> AgentRoutes() {
  auto seg = [](std::initializer_list<const char*> l) {
    std::vector<std::string> v{"", "agent"};
    for (const char* s : l) v.emplace_back(s);
    return v;
  };
  return {
      {"POST", seg({"ping"}), Ping, false},
      {"POST", seg({"status", "{type}"}), GetStatus, true},
      {"POST", seg({"version"}), GetVersion, false},
      {"POST", seg({"hostname"}), GetHostname, true},
      {"POST", seg({"log", "{flip}"}), GetLog, true},
      {"POST", seg({"flare"}), MakeFlare, true},
      {"POST", seg({"restart"}), RestartAgent, true},
      {"POST", seg({"getConfig"}), GetConfigFile, true},
      {"GET", seg({"getConfig", "{setting}"}), GetConfigSetting, false},
      {"POST", seg({"setConfig"}), SetConfigFile, true},
  };
}

}  // namespace kelvane::agent::gui
