// Shared set-up of the load, feature and derived-settings tests: a
// temporary folder, a Config with the keys the tests read, environment
// variables set for one test only, and a log recorder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/features.h"
#include "pkg/config/load.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::config::testutil {

// Sets and unsets process variables; restores them when destroyed.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    // Newest first, so that a variable changed twice ends at its oldest value. If X was a and was
    // set to b and then c, the entries are a, b; undoing them backwards writes b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // No saved value means the variable did not exist, and it is removed again. One that existed
      // but was empty is put back as empty.
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    // Has to come before the change, or the new value would be recorded as the old one.
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }
  // Set to `value`, or unset without one.
  void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      Set(name, *value);
    } else {
      Unset(name);
    }
  }

 private:
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Copied at once, because the pointer from getenv may stop being valid when the variable is
    // changed.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // One entry per change, not per name, oldest first; the destructor relies on this order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The keys the load reads, registered as the agent registers them.
inline void RegisterLoadKeys(Config& cfg) {
  cfg.BindEnvAndSetDefault("log_level", "info");
  cfg.BindEnvAndSetDefault("python_version", std::string(kDefaultPython));
  cfg.BindEnvAndSetDefault("tracemalloc_debug", false);
  cfg.BindEnvAndSetDefault("check_runners", 4);
  cfg.BindEnvAndSetDefault("use_proxy_for_cloud_metadata", false);
  // A null default and known children: the proxy fields are accepted in the file but count as not
  // set until something supplies them. They get no variable binding here, since loadProxyFromEnv
  // reads those variables itself.
  cfg.SetDefault("proxy", Value());
  cfg.SetKnown("proxy.http");
  cfg.SetKnown("proxy.https");
  cfg.SetKnown("proxy.no_proxy");
  // Bound without a default, so the key has a value only when the file or the variable gives one.
  cfg.BindEnv("api_key");
  cfg.BindEnvAndSetDefault("secret_backend_command", "");
  cfg.BindEnvAndSetDefault("secret_backend_arguments", StringList{});
  cfg.BindEnvAndSetDefault("secret_backend_output_max_size", 1048576);
  cfg.BindEnvAndSetDefault("secret_backend_timeout", 30);
  cfg.BindEnvAndSetDefault("secret_backend_command_allow_group_exec_perm", false);
  cfg.BindEnvAndSetDefault("autoconfig_from_environment", true);
  cfg.BindEnvAndSetDefault("autoconfig_exclude_features", StringList{});
  cfg.BindEnvAndSetDefault("autoconfig_include_features", StringList{});
  cfg.BindEnvAndSetDefault("cri_socket_path", "");
  cfg.BindEnvAndSetDefault("eks_fargate", false);
  cfg.BindEnvAndSetDefault("cloud_foundry", false);
  cfg.BindEnvAndSetDefault("orchestrator_explorer.enabled", false);
  // Names its variables explicitly. ZR_APM_ENV is accepted by findUnknownEnvVars because of this
  // list.
  cfg.BindEnvAndSetDefault("apm_config.env", "", {"ZR_APM_ENV", "KEL_ENV"});
  // The names below this key are free text, such as web|http.request, so they can only be allowed
  // by pattern.
  cfg.SetKnown("apm_config.analyzed_rate_by_service.*");
}

inline std::shared_ptr<Config> NewTestConfig() {
  // With this prefix and replacer a key such as log_level is read from KEL_LOG_LEVEL, and dots in
  // a key become underscores.
  auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  RegisterLoadKeys(*cfg);
  return cfg;
}

// Probes of an imaginary host: no variables, no sockets, no files, unless
// a test says otherwise. Counts the socket probes.
struct FakeHost {
  std::map<std::string, std::string> env;
  std::map<std::string, std::pair<bool, bool>> sockets;
  std::vector<std::string> files;
  // Every socket probe in call order, repeated paths included.
  std::vector<std::string> probed;
  // Collects what detection sets. It is kept apart from `env`, so a variable written through the
  // probes is not read back by them.
  std::map<std::string, std::string> setEnv;

  // The returned functions hold the address of this object, so it must stay in place and alive for
  // as long as they are installed.
  FeatureProbes Probes() {
    FeatureProbes p;
    p.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.setenv = [this](const std::string& name, const std::string& value) { setEnv[name] = value; };
    // Answers at once and ignores the duration. A path that is not listed gives false for both
    // results.
    p.checkSocket = [this](const std::string& path, util::Duration) {
      probed.push_back(path);
      auto it = sockets.find(path);
      return it == sockets.end() ? std::make_pair(false, false) : it->second;
    };
    p.fileExists = [this](const std::string& path) {
      for (const auto& f : files) {
        if (f == path) return true;
      }
      return false;
    };
    return p;
  }
};

// Resets the process-wide state the load touches, records log lines and
// gives a temporary folder.
class LoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/config-load-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ResetOverridesForTest();
    ResetProxiesForTest();
    ResetDetectedFeaturesForTest();
    // The earlier probes are kept for TearDown to put back.
    savedProbes_ = SetFeatureProbes(host_.Probes());
    // The proxy and unknown-variable steps read the real environment.
    for (const char* name : {"KEL_PROXY_HTTP", "HTTP_PROXY", "http_proxy", "KEL_PROXY_HTTPS", "HTTPS_PROXY",
                             "https_proxy", "KEL_PROXY_NO_PROXY", "NO_PROXY", "no_proxy"}) {
      // Done through env_, so the developer's own proxy variables return when the fixture is
      // destroyed.
      env_.Unset(name);
    }
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    cfg_ = NewTestConfig();
  }
  void TearDown() override {
    log::logtest::ResetForTest();
    // Has to happen before host_ is destroyed, since the installed probes point into it.
    SetFeatureProbes(savedProbes_);
    // Hooks set by a test may refer to locals of its body, which has ended by now.
    SetSecretsHooks({});
    ResetOverridesForTest();
    ResetProxiesForTest();
    ResetDetectedFeaturesForTest();
    std::filesystem::remove_all(dir_);
  }

  // Overwrites the file, and closes it before returning. The folder is added to the current cfg_,
  // so a test that replaces cfg_ must do so before this call.
  void WriteConfig(const std::string& text, const std::string& name = "kelvane.yaml") {
    std::ofstream(dir_ + "/" + name) << text;
    cfg_->AddConfigPath(dir_);
  }

  // Messages logged at `level` or above.
  std::vector<std::string> Logged(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : rec_->Records()) {
      // Relies on the levels being ordered by severity: asking for Warn also returns errors.
      if (r.level >= level) out.push_back(r.message);
    }
    return out;
  }
  bool LoggedMessage(const std::string& msg) const {
    for (const auto& m : rec_->Messages()) {
      // Compares the whole message and disregards its level.
      if (m == msg) return true;
    }
    return false;
  }

  std::string dir_;
  ScopedEnv env_;
  FakeHost host_;
  FeatureProbes savedProbes_;
  std::shared_ptr<log::logtest::Recorder> rec_;
  std::shared_ptr<Config> cfg_;
};

}  // namespace kelvane::config::testutil
