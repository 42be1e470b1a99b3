#include "pkg/status/configcheck.h"

#include <algorithm>

#include "pkg/util/nlohmann/json.h"

#include "pkg/api/apiutil/apiutil.h"
#include "pkg/collector/check/check.h"
#include "pkg/config/derived.h"
#include "pkg/diagnose/color.h"
#include "pkg/util/base64.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::status {
namespace {

using json = nlohmann::json;

struct Source {
  util::Mutex mu;
  std::function<std::string()> fn GUARDED_BY(mu);
};

Source& source() {
  static Source s;
  return s;
}

json ConfigJSON(const integration::Config& c) {
  json j = json::parse(c.ToJSON(), nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::expected<std::optional<integration::Data>, util::Error> Section(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<integration::Data>();
  if (!it->is_string()) return std::unexpected(util::Errorf("invalid %s", key));
  auto bytes = util::Base64StdEncoding().Decode(it->get<std::string>());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<integration::Data>(integration::Data(*bytes));
}

}  // namespace

std::string ConfigCheckAnswer(std::vector<integration::Config> configs,
                              const std::map<std::string, std::vector<integration::Config>>& unresolved,
                              const std::map<std::string, std::string>& configErrors,
                              const std::map<std::string, std::vector<std::string>>& resolveWarnings) {
  std::stable_sort(configs.begin(), configs.end(),
                   [](const integration::Config& a, const integration::Config& b) { return a.Name < b.Name; });
  json answer = json::object();
  answer["configs"] = json::array();
  for (const auto& c : configs) answer["configs"].push_back(ConfigJSON(c));
  answer["unresolved"] = json::object();
  for (const auto& [id, list] : unresolved) {
    json l = json::array();
    for (const auto& c : list) l.push_back(ConfigJSON(c));
    answer["unresolved"][id] = l;
  }
  answer["config_errors"] = configErrors;
  answer["resolve_warnings"] = resolveWarnings;
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void SetConfigCheckSource(std::function<std::string()> fn) {
  util::MutexLock lock(source().mu);
  source().fn = std::move(fn);
}

std::optional<std::string> CurrentConfigCheck() {
  std::function<std::string()> fn;
  {
    util::MutexLock lock(source().mu);
    fn = source().fn;
  }
  if (!fn) return std::nullopt;
  return fn();
}

std::expected<integration::Config, util::Error> ConfigFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(util::Error("invalid configuration"));
  integration::Config c;
  c.Name = j.value("check_name", "");
  if (auto it = j.find("instances"); it != j.end() && it->is_array()) {
    for (const auto& i : *it) {
      if (!i.is_string()) continue;
      auto bytes = util::Base64StdEncoding().Decode(i.get<std::string>());
      if (!bytes) return std::unexpected(bytes.error());
      c.Instances.emplace_back(*bytes);
    }
  }
  auto init = Section(j, "init_config");
  if (!init) return std::unexpected(init.error());
  if (*init) c.InitConfig = **init;
  auto metric = Section(j, "metric_config");
  if (!metric) return std::unexpected(metric.error());
  c.MetricConfig = *metric;
  auto logs = Section(j, "logs");
  if (!logs) return std::unexpected(logs.error());
  c.LogsConfig = *logs;
  if (auto it = j.find("ad_identifiers"); it != j.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) c.ADIdentifiers.push_back(id.get<std::string>());
    }
  }
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto bool_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  c.Provider = text_of("provider");
  c.NodeName = text_of("node_name");
  c.Source = text_of("source");
  c.ClusterCheck = bool_of("cluster_check");
  c.MetricsExcluded = bool_of("metrics_excluded");
  c.LogsExcluded = bool_of("logs_excluded");
  return c;
}

void PrintConfig(std::string& out, const integration::Config& c, std::string_view checkName) {
  if (!checkName.empty() && checkName != c.Name) return;
  using diagnose::Blue;
  using diagnose::Cyan;
  using diagnose::Red;
  if (c.ClusterCheck) {
    out += util::Sprintf("\n=== %s cluster check ===\n", diagnose::Green(c.Name));
  } else {
    out += util::Sprintf("\n=== %s check ===\n", diagnose::Green(c.Name));
  }
  out += util::Sprintf("%s: %s\n", Blue("Configuration provider"),
                       c.Provider.empty() ? Red("Unknown provider") : Cyan(c.Provider));
  out += util::Sprintf("%s: %s\n", Blue("Configuration source"),
                       c.Source.empty() ? Red("Unknown configuration source") : Cyan(c.Source));
  for (const auto& inst : c.Instances) {
    const std::string id = collector::check::BuildID(c.Name, inst, c.InitConfig);
    out += util::Sprintf("%s: %s\n", Blue("Instance ID"), Cyan(id));
    out += inst.str();
    out += "~\n";
  }
  if (!c.InitConfig.str().empty()) out += Blue("Init Config") + ":\n" + c.InitConfig.str() + "\n";
  if (c.MetricConfig && !c.MetricConfig->str().empty()) {
    out += Blue("Metric Config") + ":\n" + c.MetricConfig->str() + "\n";
  }
  if (c.LogsConfig && !c.LogsConfig->str().empty()) out += Blue("Log Config") + ":\n" + c.LogsConfig->str() + "\n";
  if (!c.ADIdentifiers.empty()) {
    out += Blue("Auto-discovery IDs") + ":\n";
    for (const auto& id : c.ADIdentifiers) out += "* " + Cyan(id) + "\n";
    if (c.IsCheckConfig() && c.MetricsExcluded) {
      out += Blue("This configuration matched a metrics container-exclusion rule, so it will not be run by the Agent") +
             "\n";
    } else if (c.IsLogConfig() && c.LogsExcluded) {
      out +=
          Blue("This configuration matched a logs container-exclusion rule, so it will not be run by the Agent") + "\n";
    }
  }
  if (!c.NodeName.empty()) out += util::Sprintf("%s: %s\n", Blue("State"), Cyan("dispatched to " + c.NodeName));
  out += "===\n";
}

util::Error PrintConfigCheck(std::string& out, std::string_view answerJSON, bool verbose) {
  json j = json::parse(answerJSON, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Error("invalid character in the config-check answer");
  const json errors = j.value("config_errors", json::object());
  if (errors.is_object() && !errors.empty()) {
    out += util::Sprintf("=== Configuration %s ===\n", diagnose::Red("errors"));
    for (const auto& [name, e] : errors.items()) {
      out += util::Sprintf("\n%s: %s\n", diagnose::Red(name), e.is_string() ? e.get<std::string>() : e.dump());
    }
  }
  const json configs = j.value("configs", json::array());
  if (configs.is_array()) {
    for (const auto& cj : configs) {
      auto c = ConfigFromJSON(cj.dump());
      if (!c) return c.error();
      PrintConfig(out, *c, "");
    }
  }
  if (!verbose) return {};
  const json warnings = j.value("resolve_warnings", json::object());
  if (warnings.is_object() && !warnings.empty()) {
    out += util::Sprintf("\n=== Resolve %s ===\n", diagnose::Yellow("warnings"));
    for (const auto& [name, list] : warnings.items()) {
      out += util::Sprintf("\n%s\n", diagnose::Yellow(name));
      if (!list.is_array()) continue;
      for (const auto& w : list) out += util::Sprintf("* %s\n", w.is_string() ? w.get<std::string>() : w.dump());
    }
  }
  const json unresolved = j.value("unresolved", json::object());
  if (unresolved.is_object() && !unresolved.empty()) {
    out += util::Sprintf("\n=== %s Configs ===\n", diagnose::Yellow("Unresolved"));
    for (const auto& [id, list] : unresolved.items()) {
      out += util::Sprintf("\n%s: %s\n", diagnose::Blue("Auto-discovery IDs"), diagnose::Yellow(id));
      out += util::Sprintf("%s:\n", diagnose::Blue("Templates"));
      if (!list.is_array()) continue;
      for (const auto& cj : list) {
        auto c = ConfigFromJSON(cj.dump());
        if (c) out += c->String() + "\n";
      }
    }
  }
  return {};
}

util::Error GetConfigCheck(const config::Config& cfg, std::string& out, bool verbose, bool colourWriter) {
  if (!colourWriter) diagnose::SetColorEnabled(false);
  if (util::Error err = api::apiutil::SetAuthToken(cfg)) return err;
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return ipc.error();
  const std::string url = util::Sprintf("https://%s:%d/agent/config-check", *ipc, cfg.GetInt("cmd_port"));
  auto body = api::apiutil::DoGet(api::apiutil::GetClient(cfg), url);
  if (!body) {
    // A failure with an answer carries the answer's body as its text.
    json j = json::parse(body.error().message(), nullptr, false);
    if (!j.is_discarded()) {
      return util::Errorf("the agent ran into an error while checking config: %s", body.error().message());
    }
    return util::Errorf("failed to query the agent (running?): %s", body.error());
  }
  return PrintConfigCheck(out, *body, verbose);
}

}  // namespace kelvane::status
