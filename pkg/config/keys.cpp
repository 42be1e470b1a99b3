#include "pkg/config/keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "pkg/config/forwarding_config.h"
#include "pkg/util/ascii.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/winutil/winutil.h"

namespace kelvane::config {
namespace {

util::Duration Ms(int64_t n) { return std::chrono::milliseconds(n); }
util::Duration Sec(int64_t n) { return std::chrono::seconds(n); }
util::Duration Min(int64_t n) { return std::chrono::minutes(n); }
util::Duration Hours(int64_t n) { return std::chrono::hours(n); }

constexpr std::string_view kProduct = "Kelvane Agent";
constexpr std::string_view kEventSource = "KelvaneAgent";
constexpr uint32_t kEventProgramDataUnknown = 0x8000000F;

// The layout kept when the program-data folder cannot be determined.
ProductPaths FallbackPaths() {
  return ProductPaths{"/etc/kelvane/conf.d", "/etc/kelvane/checks.d", "/var/lib/kelvane/run",
                      "/var/log/kelvane/guardpost.log", "/var/log/kelvane/deepsense.log"};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- Overrides handed to the derived-settings code ----------------------------

struct OverrideSink {
  util::Mutex mu;
  std::function<void(const std::string&, const cascara::Value&)> sink GUARDED_BY(mu);
  std::vector<std::pair<std::string, cascara::Value>> pending GUARDED_BY(mu);
};

OverrideSink& OverrideSinkState() {
  static OverrideSink s;
  return s;
}

void DeliverOverride(const std::string& key, const cascara::Value& value) {
  auto& s = OverrideSinkState();
  std::function<void(const std::string&, const cascara::Value&)> sink;
  {
    util::MutexLock lock(s.mu);
    if (!s.sink) {
      s.pending.emplace_back(key, value);
      return;
    }
    sink = s.sink;
  }
  sink(key, value);
}

// ---- One registration pass --------------------------------------------------

struct ContainerDefaults {
  std::optional<std::string> procfs_path;
  std::string container_proc_root;
  std::string container_cgroup_root;
};

class Registrar {
 public:
  Registrar(Config& cfg, const KeyEnvironment& env) : cfg_(cfg), env_(env) {}

  void Register(const KeyEntry& e) {
    switch (e.reg) {
      case KeyReg::Default:
        cfg_.BindEnvAndSetDefault(e.key, Default(e), e.env);
        break;
      case KeyReg::Bound:
        cfg_.BindEnv(e.key, e.env);
        break;
      case KeyReg::BoundEmpty:
        cfg_.BindEnv(e.key, {""});
        break;
      case KeyReg::Known:
        cfg_.SetKnown(e.key);
        break;
      case KeyReg::DefaultOnly:
        cfg_.SetDefault(e.key, e.def);
        break;
      case KeyReg::ConditionalDefault:
        if (auto def = ContainerDefault(e.hook)) cfg_.SetDefault(e.key, *def);
        cfg_.BindEnv(e.key);
        break;
      case KeyReg::LogsFamily:
      case KeyReg::VectorOptions:
        break;  // expanded before registration
    }
    AfterRegistration(e);
  }

 private:
  std::optional<std::string> Env(const std::string& name) const {
    return env_.getenv ? env_.getenv(name) : std::nullopt;
  }

  cascara::Value Default(const KeyEntry& e) {
    switch (e.hook) {
      case KeyHook::SkipSSLValidation:
        return SkipSSLValidation();
      case KeyHook::ConfdFolder:
        return env_.paths.confd;
      case KeyHook::ChecksdFolder:
        return env_.paths.checksd;
      case KeyHook::RunFolder:
        return env_.paths.run;
      case KeyHook::CheckStateRoot:
        return (env_.processWide ? env_.processWide : &cfg_)->GetString("run_path");
      case KeyHook::SecretOutputMax:
        return env_.secretOutputMaxSize;
      case KeyHook::KubeletHost:
        return Env("KEL_KUBERNETES_KUBELET_HOST").value_or("");
      case KeyHook::GuardpostLog:
        return env_.paths.guardpostLog;
      case KeyHook::DeepsenseLog:
        return env_.paths.deepsenseLog;
      default:
        return e.def;
    }
  }

  bool SkipSSLValidation() const {
    std::string text = Env("KEL_SKIP_SSL_VALIDATION").value_or("");
    if (text.empty()) return false;
    if (auto b = util::ParseBoolText(text)) return *b;
    (void)log::Warnf("Could not parse `KEL_SKIP_SSL_VALIDATION` environment variable to boolean: %v",
                     util::Sprintf("parsing %q: invalid syntax", text));
    return false;
  }

  PathState Stat(const std::string& path) const { return env_.stat ? env_.stat(path) : PathState::NotExist; }

  // The container paths: in a container (DOCKER_KEL_AGENT) the host's
  // folders mounted under /host when present.
  const ContainerDefaults& Containers() {
    if (containers_) return *containers_;
    ContainerDefaults d;
    if (!Env("DOCKER_KEL_AGENT").value_or("").empty()) {
      if (Stat("/host/proc") != PathState::NotExist) {
        d.procfs_path = "/host/proc";
        d.container_proc_root = "/host/proc";
        if (Env("HOST_PROC").value_or("").empty() && env_.setenv) env_.setenv("HOST_PROC", "/host/proc");
      } else {
        d.procfs_path = "/proc";
        d.container_proc_root = "/proc";
      }
      d.container_cgroup_root =
          Stat("/host/sys/fs/cgroup/") != PathState::NotExist ? "/host/sys/fs/cgroup/" : "/sys/fs/cgroup/";
    } else {
      d.container_proc_root = "/proc";
      d.container_cgroup_root =
          Stat("/cgroup/memory/memory.stat") == PathState::NotExist ? "/sys/fs/cgroup/" : "/cgroup/";
    }
    containers_ = std::move(d);
    return *containers_;
  }

  std::optional<std::string> ContainerDefault(KeyHook hook) {
    const auto& d = Containers();
    switch (hook) {
      case KeyHook::ProcfsPath:
        return d.procfs_path;
      case KeyHook::ContainerProcRoot:
        return d.container_proc_root;
      case KeyHook::ContainerCgroupRoot:
        return d.container_cgroup_root;
      default:
        return std::nullopt;
    }
  }

  // Converters that follow their key's binding, and the override of
  // process_config.enabled.
  void AfterRegistration(const KeyEntry& e) {
    switch (e.hook) {
      case KeyHook::PrometheusChecks:
        cfg_.SetEnvKeyTransformer(e.key, ConvertPrometheusChecks);
        break;
      case KeyHook::MapperProfiles:
        cfg_.SetEnvKeyTransformer(e.key, ConvertMapperProfiles);
        break;
      case KeyHook::HttpReplaceRules:
        cfg_.SetEnvKeyTransformer(e.key, ConvertHttpReplaceRules);
        break;
      case KeyHook::TaskwatchOverride:
        // Present, even empty, the variable wins over the file at every
        // load; the key itself reads no variable.
        if (auto text = Env("ZR_TASKWATCH_ENABLED")) {
          if (env_.addOverride) env_.addOverride(e.key, cascara::Value(*text));
        }
        break;
      default:
        break;
    }
  }

  Config& cfg_;
  const KeyEnvironment& env_;
  std::optional<ContainerDefaults> containers_;
};

KeyEntry EntryOf(const KeyRow& r, std::string key) {
  return KeyEntry{r.step, r.reg, std::move(key), r.type, r.def, r.env, r.hook};
}

std::vector<KeyEntry> FamilyEntries(std::string_view prefix) {
  std::vector<KeyEntry> out;
  for (const auto& r : KeyTable()) {
    if (r.step == kLogsFamilyStep) out.push_back(EntryOf(r, std::string(prefix) + std::string(r.key)));
  }
  return out;
}

std::vector<KeyEntry> VectorEntries(DataType kind) {
  return {
      KeyEntry{45, KeyReg::Default, util::Sprintf("vector.%s.enabled", kind), KeyType::Bool, false, {}, {}},
      KeyEntry{45, KeyReg::Default, util::Sprintf("vector.%s.url", kind), KeyType::Text, "", {}, {}},
  };
}

// The entries of one step, family and vector rows expanded.
std::vector<KeyEntry> StepEntries(int step) {
  std::vector<KeyEntry> out;
  for (const auto& r : KeyTable()) {
    if (r.step != step) continue;
    if (r.reg == KeyReg::LogsFamily) {
      auto fam = FamilyEntries(r.key);
      for (auto& e : fam) e.step = step;
      out.insert(out.end(), fam.begin(), fam.end());
    } else if (r.reg == KeyReg::VectorOptions) {
      auto vec = VectorEntries(DataType(r.key));
      out.insert(out.end(), vec.begin(), vec.end());
    } else {
      out.push_back(EntryOf(r, std::string(r.key)));
    }
  }
  return out;
}

void RegisterAll(Config& cfg, const KeyEnvironment& env, const std::vector<KeyEntry>& entries) {
  Registrar reg(cfg, env);
  for (const auto& e : entries) reg.Register(e);
}

// Registration that needs nothing from the host.
const KeyEnvironment& NoHostEnvironment() {
  static const KeyEnvironment env{};
  return env;
}

void RegisterAPM(Config& cfg, const KeyEnvironment& env) {
  auto entries = StepEntries(46);
  RegisterAll(cfg, env, entries);
  // The converters, after every binding of the section.
  const std::pair<KeyHook, cascara::EnvTransformer> converters[] = {
      {KeyHook::IgnoreResources, ConvertIgnoreResources},
      {KeyHook::FilterTags, ConvertFilterTags},
      {KeyHook::ReplaceTags, ConvertReplaceTags},
      {KeyHook::AnalyzedSpans, ConvertAnalyzedSpans},
  };
  for (const auto& [hook, fn] : converters) {
    for (const auto& e : entries) {
      if (e.hook == hook && e.reg == KeyReg::Bound) cfg.SetEnvKeyTransformer(e.key, fn);
    }
  }
}

PathState StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return PathState::Exists;
  return errno == ENOENT ? PathState::NotExist : PathState::OtherError;
}

KeyEnvironment BaseProcessEnvironment() {
  KeyEnvironment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.setenv = [](const std::string& name, const std::string& value) {
    (void)::setenv(name.c_str(), value.c_str(), 1);  // a failure is ignored
  };
  env.stat = StatPath;
  env.paths = ProductFolderPaths();
  env.addOverride = DeliverOverride;
  return env;
}

}  // namespace

const std::vector<KeyRow>& KeyTable() {
  using enum KeyReg;
  using enum KeyType;
  using enum KeyHook;
  static const std::vector<KeyRow> table = {
#include "pkg/config/keys_table.inc"
  };
  return table;
}

std::vector<KeyEntry> CoreKeyEntries() {
  std::vector<KeyEntry> out;
  for (int step = 1; step <= 48; step++) {
    auto s = StepEntries(step);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<KeyEntry> DeepsenseKeyEntries() { return StepEntries(kDeepsenseStep); }

ProductPaths ComputeProductPaths(const std::expected<std::string, util::Error>& program_data,
                                 const std::function<void(uint32_t, std::string_view)>& event_log) {
  ProductPaths p = FallbackPaths();
  if (!program_data) {
    if (event_log) event_log(kEventProgramDataUnknown, p.confd);
    return p;
  }
  auto folders = winutil::GetProductFolders(kProduct);
  p.confd = folders.confd;
  p.checksd = folders.checksd;
  p.run = folders.run;
  p.guardpostLog = JoinPath(folders.logs, "guardpost.log");
  p.deepsenseLog = JoinPath(folders.logs, "deepsense.log");
  return p;
}

const ProductPaths& ProductFolderPaths() {
  static const ProductPaths paths = ComputeProductPaths(
      winutil::GetProgramDataDirForProduct(kProduct),
      [](uint32_t id, std::string_view text) { winutil::LogEventViewer(kEventSource, id, text); });
  return paths;
}

KeyEnvironment ProcessKeyEnvironment() {
  KeyEnvironment env = BaseProcessEnvironment();
  env.processWide = &Global();
  return env;
}

void SetOverrideSink(std::function<void(const std::string& key, const cascara::Value&)> sink) {
  auto& s = OverrideSinkState();
  std::vector<std::pair<std::string, cascara::Value>> pending;
  {
    util::MutexLock lock(s.mu);
    s.sink = sink;
    if (sink) pending.swap(s.pending);
  }
  for (const auto& [k, v] : pending) sink(k, v);
}

void InitConfig(Config& cfg) { InitConfig(cfg, ProcessKeyEnvironment()); }

void InitConfig(Config& cfg, const KeyEnvironment& env) {
  for (int step = 1; step <= 48; step++) {
    if (step == 46) {
      RegisterAPM(cfg, env);
    } else {
      RegisterAll(cfg, env, StepEntries(step));
    }
  }
}

namespace {

// The process-wide Config: a fixed object whose target can be replaced
// (NewConfigConverter). Each call holds the target it started with, so a
// replacement never pulls an object from under a reader. The target is
// guarded by a mutex held only to copy the pointer (g++ 12's atomic
// shared_ptr is not understood by the thread sanitizer).
class GlobalConfig final : public ForwardingConfig {
 public:
  GlobalConfig() {
    auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    // check_state_root_path reads run_path from this very object.
    InitConfig(*cfg, BaseProcessEnvironment());
    target_ = std::move(cfg);
  }

  std::shared_ptr<Config> Target() const override {
    util::MutexLock lock(mu_);
    return target_;
  }

  std::shared_ptr<Config> Replace(std::shared_ptr<Config> cfg) {
    util::MutexLock lock(mu_);
    target_.swap(cfg);
    return cfg;  // the previous target, released outside the lock
  }

 private:
  mutable util::Mutex mu_;
  std::shared_ptr<Config> target_ GUARDED_BY(mu_);
};

GlobalConfig& GlobalObject() {
  static GlobalConfig global;
  return global;
}

}  // namespace

Config& Global() { return GlobalObject(); }

std::shared_ptr<Config> CurrentGlobal() { return GlobalObject().Target(); }

std::shared_ptr<Config> ReplaceGlobal(std::shared_ptr<Config> cfg) {
  if (!cfg) return nullptr;
  return GlobalObject().Replace(std::move(cfg));
}

void bindEnvAndSetLogsConfigKeys(Config& cfg, std::string_view prefix) {
  RegisterAll(cfg, NoHostEnvironment(), FamilyEntries(prefix));
}

void bindVectorOptions(Config& cfg, DataType kind) { RegisterAll(cfg, NoHostEnvironment(), VectorEntries(kind)); }

void setupAPM(Config& cfg) { RegisterAPM(cfg, NoHostEnvironment()); }

void setupVizSec(Config& cfg) { RegisterAll(cfg, NoHostEnvironment(), StepEntries(47)); }

void SetupOTLP(Config& cfg) { RegisterAll(cfg, NoHostEnvironment(), StepEntries(48)); }

bool isDeepsenseConfigInit(Config& cfg) { return cfg.GetKnownKeys().count("deepsense_config.enabled") > 0; }

void InitDeepsenseConfig(Config& cfg) {
  if (isDeepsenseConfigInit(cfg)) return;
  KeyEnvironment env;
  env.paths = ProductFolderPaths();
  InitDeepsenseConfig(cfg, env);
}

void InitDeepsenseConfig(Config& cfg, const KeyEnvironment& env) {
  if (isDeepsenseConfigInit(cfg)) return;
  RegisterAll(cfg, env, DeepsenseKeyEntries());
}

bool setTracemallocEnabled(Config& cfg) {
  std::string version = cfg.GetString("python_version");
  bool enabled = cfg.GetBool("tracemalloc_debug");
  bool switched_off = false;
  if (version == "2" && enabled) {
    (void)log::Warnf("Tracemalloc was enabled but unavailable with python version %q, disabling.", version);
    enabled = false;
    switched_off = true;
  }
  cfg.Set("tracemalloc_debug", enabled);
  return switched_off;
}

void setNumWorkers(Config& cfg) {
  bool tracemalloc = cfg.GetBool("tracemalloc_debug");
  int64_t workers = cfg.GetInt("check_runners");
  if (tracemalloc) {
    log::Infof("Tracemalloc enabled, only one check runner enabled to run checks serially");
    workers = 1;
  }
  cfg.Set("check_runners", workers);
}

}  // namespace kelvane::config
