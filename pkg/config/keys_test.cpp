#include "pkg/config/keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "pkg/util/log/logtest.h"

namespace kelvane::config {
namespace {

using namespace std::chrono_literals;
using cascara::List;

// A host for the registration: variables, file-system answers, folders.
struct FakeHost {
  std::map<std::string, std::string> vars;
  std::map<std::string, PathState> paths;  // absent paths do not exist
  std::vector<std::pair<std::string, std::string>> setenvCalls;
  std::vector<std::pair<std::string, Value>> overrides;

  KeyEnvironment Env() {
    KeyEnvironment env;
    env.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.setenv = [this](const std::string& n, const std::string& v) { setenvCalls.emplace_back(n, v); };
    env.stat = [this](const std::string& p) {
      auto it = paths.find(p);
      return it == paths.end() ? PathState::NotExist : it->second;
    };
    env.paths = ProductPaths{"/kt/conf.d", "/kt/checks.d", "/kt/run", "/kt/logs/guardpost.log",
                             "/kt/logs/deepsense.log"};
    env.addOverride = [this](const std::string& k, const Value& v) { overrides.emplace_back(k, v); };
    return env;
  }
};

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    log::SetupLogger(recorder_, "debug");
  }
  void TearDown() override {
    for (const auto& name : setVars_) ::unsetenv(name.c_str());
    log::logtest::ResetForTest();
  }
  void Setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    setVars_.push_back(name);
  }
  std::vector<std::string> Logged(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : recorder_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::shared_ptr<Config> Fresh() {
    auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    InitConfig(*cfg, host_.Env());
    return cfg;
  }

  FakeHost host_;
  std::vector<std::string> setVars_;
  std::shared_ptr<log::logtest::Recorder> recorder_ = std::make_shared<log::logtest::Recorder>();
};

std::set<std::string> Names(const std::vector<KeyEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.key);
  return out;
}

// ---- The table -----------------------------------------------------------------

TEST(KeyTableTest, GoldenCounts) {
  // 721 registrations of 716 names: cluster_name and process_config.enabled
  // are registered twice, and apm_config.sync_flushing,
  // apm_config.filter_tags.require and .reject are made known and bound;
  // logs_config.tcp_idle_timeout and process_config.process_kel_url (read
  // by taskwatch) are the agent's own, and so is
  // logs_config.eventlog_journal_namespace and
  // experimental.otlp.telemetry_port, and the writers'
  // flush_period_seconds that spanhub reads.
  auto core = CoreKeyEntries();
  EXPECT_EQ(core.size(), 734u);
  EXPECT_EQ(Names(core).size(), 729u);
  auto deepsense = DeepsenseKeyEntries();
  EXPECT_EQ(deepsense.size(), 65u);
  auto all = core;
  all.insert(all.end(), deepsense.begin(), deepsense.end());
  EXPECT_EQ(all.size(), 799u);
  EXPECT_EQ(Names(all).size(), 794u);
}

TEST(KeyTableTest, StepsInRegistrationOrder) {
  // First and last key of each of the 48 steps.
  const std::map<int, std::pair<std::string, std::string>> want = {
      {1, {"site", "tag_value_split_separator"}},
      {2, {"conf_path", "additional_checksd"}},
      {3, {"jmx_log_file", "syslog_tls_verify"}},
      {4, {"cmd_host", "remote_tagger_timeout_seconds"}},
      {5, {"remote_configuration.enabled", "remote_configuration.refresh_interval"}},
      {6, {"auto_exit.validation_period", "auto_exit.noprocess.excluded_processes"}},
      {7, {"check_sampler_bucket_commits_count_expiry", "check_sampler_expire_metrics"}},
      {8, {"host_aliases", "skip_validate_clustername"}},
      {9, {"batcher_capacity", "tracemalloc_blacklist"}},
      {10, {"run_path", "transactional_forwarder_retry_max"}},
      {11, {"python3_linter_timeout", "disable_cluster_name_tag_key"}},
      {12, {"secret_backend_command", "secret_backend_skip_checks"}},
      {13, {"log_format_json", "GUI_port"}},
      {14, {"procfs_path", "proc_root"}},
      {15, {"histogram_aggregates", "basic_telemetry_add_container_tags"}},
      {16, {"enable_stream_payload_serialization", "enable_payloads.json_to_v1_intake"}},
      {17, {"additional_endpoints", "forwarder_requeue_buffer_size"}},
      {18, {"use_zepstatsd", "statsd_metric_blocklist"}},
      {19, {"autoconf_template_dir", "collect_swarm_topology"}},
      {20, {"kubernetes_kubelet_host", "kubernetes_apiserver_use_protobuf"}},
      {21, {"prometheus_scrape.enabled", "prometheus_scrape.checks"}},
      {22, {"snmp_listener.discovery_interval", "snmp_traps_config.stop_timeout"}},
      {23, {"kubernetes_kubeconfig_path", "fleetward.server.idle_timeout_seconds"}},
      {24, {"metrics_port", "test_endpoints.ntp_hosts"}},
      {25, {"jmx_custom_jars", "jmx_reconnection_timeout"}},
      {26, {"expvar_port", "internal_profiling.enable_goroutine_stacktraces"}},
      {27, {"process_config.enabled", "process_config.process_kel_url"}},
      {28, {"logs_enabled", "logs_config.file_scan_period"}},
      {29, {"checks_tag_cardinality", "histogram_copy_to_distribution_prefix"}},
      {30, {"api_key", "api_key"}},
      {31, {"hpa_watcher_polling_freq", "external_metrics_provider.local_copy_refresh_rate"}},
      {32, {"cluster_checks.enabled", "clc_runner_server_readheader_timeout"}},
      {33, {"admission_controller.enabled", "admission_controller.namespace_selector_fallback"}},
      {34, {"telemetry.enabled", "telemetry.zepstatsd.listeners_channel_latency_buckets"}},
      {35, {"metadata_providers", "proxy.no_proxy"}},
      {36, {"orchestrator_explorer.enabled", "orchestrator_explorer.extra_tags"}},
      {37, {"process_config.zr_agent_env", "process_config.process_discovery.interval"}},
      {38, {"network.id", "network.id"}},
      {39, {"inventories_enabled", "inventories_min_interval"}},
      {40, {"guardpost.cmd_port", "guardpost.remote_tagger"}},
      {41, {"compliance_config.enabled", "compliance_config.endpoints.use_v2_api"}},
      {42, {"runtime_security_config.enabled", "runtime_security_config.enable_remote_configuration"}},
      {43, {"serverless.logs_enabled", "enhanced_metrics"}},
      {44, {"cmd.check.fullsketches", "cmd.check.fullsketches"}},
      {45, {"vector.metrics.enabled", "vector.metrics.url"}},
      {46, {"apm_config.obfuscation.elasticsearch.enabled", "apm_config.obfuscation.credit_cards.luhn"}},
      {47, {"appsec_config.enabled", "appsec_config.max_payload_size"}},
      {48, {"experimental.otlp.internal_traces_port", "experimental.otlp.receiver.*"}},
  };
  std::map<int, std::pair<std::string, std::string>> got;
  int last_step = 0;
  for (const auto& e : CoreKeyEntries()) {
    ASSERT_GE(e.step, last_step) << e.key;
    last_step = e.step;
    auto [it, fresh] = got.try_emplace(e.step, e.key, e.key);
    if (!fresh) it->second.second = e.key;
  }
  EXPECT_EQ(got, want);
}

TEST(KeyTableTest, DefaultsHaveTheTypeOfTheirRow) {
  auto kind_of = [](KeyType t) {
    switch (t) {
      case KeyType::Bool: return Value::Kind::Bool;
      case KeyType::Int: return Value::Kind::Int;
      case KeyType::Float: return Value::Kind::Float;
      case KeyType::Text: return Value::Kind::String;
      case KeyType::List: return Value::Kind::StringList;
      case KeyType::Map:
      case KeyType::MapOfLists: return Value::Kind::Map;
      case KeyType::Duration: return Value::Kind::Duration;
      default: return Value::Kind::None;
    }
  };
  auto all = CoreKeyEntries();
  auto ds = DeepsenseKeyEntries();
  all.insert(all.end(), ds.begin(), ds.end());
  for (const auto& e : all) {
    if (e.reg == KeyReg::Default) {
      EXPECT_EQ(e.def.kind(), kind_of(e.type)) << e.key;
    } else if (e.reg == KeyReg::Bound || e.reg == KeyReg::Known || e.reg == KeyReg::BoundEmpty) {
      EXPECT_TRUE(e.def.IsNone()) << e.key;
    }
  }
}

// ---- Registration on a Config ----------------------------------------------------

TEST_F(KeysTest, SpotDefaults) {
  auto cfg = Fresh();
  const std::vector<std::pair<std::string, Value>> cases = {
      {"cmd_port", 5001},
      {"GUI_port", 5002},
      {"check_runners", 4},
      {"log_file_max_size", "10Mb"},
      {"serializer_max_payload_size", 2621440},
      {"apm_config.receiver_port", 8126},
      {"logs_config.compression_level", 6},
      {"logs_config.use_compression", true},
      {"database_monitoring.metrics.batch_max_size", 100},
      {"runtime_security_config.endpoints.sender_backoff_max", 120.0},
      // Text and number, as written.
      {"expvar_port", "5000"},
      {"zepstatsd_stats_port", 5000},
      {"leader_lease_duration", "60"},
      {"metrics_port", "5000"},
      {"process_config.enabled", "false"},
      {"clc_runner_port", 5005},
      {"cluster_checks.clc_runners_port", 5005},
      {"fleetward.cmd_port", 5005},
      // Durations in nanoseconds; integers keep the number of their unit.
      {"check_sampler_stateful_metric_expiration_time", util::Duration(25h)},
      {"zepstatsd_packet_buffer_flush_timeout", util::Duration(100ms)},
      {"process_config.process_discovery.interval", util::Duration(4h)},
      {"ac_load_timeout", 30000},
      {"logs_config.file_scan_period", 10.0},
      {"vector.metrics.enabled", false},
      {"proc_root", "/proc"},
      {"appsec_config.max_payload_size", 5242880},
      {"apm_config.windows_pipe_security_descriptor", "D:AI(A;;GA;;;WD)"},
      // Folders.
      {"confd_path", "/kt/conf.d"},
      {"additional_checksd", "/kt/checks.d"},
      {"run_path", "/kt/run"},
      {"logs_config.run_path", "/kt/run"},
      {"compliance_config.run_path", "/kt/run"},
      {"runtime_security_config.run_path", "/kt/run"},
      {"guardpost.log_file", "/kt/logs/guardpost.log"},
      {"check_state_root_path", "/kt/run"},
      {"secret_backend_output_max_size", 1048576},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(cfg->Get(key), want) << key << " = " << cfg->Get(key).String();
  }
  auto gce = cfg->GetStringSlice("exclude_gce_tags");
  ASSERT_EQ(gce.size(), 23u);
  EXPECT_EQ(gce.front(), "kube-env");
  EXPECT_EQ(gce.back(), "kubeconfig");
  auto blacklist = cfg->GetStringSlice("statsd_metric_namespace_blacklist");
  ASSERT_EQ(blacklist.size(), 21u);
  EXPECT_EQ(blacklist.front(), "zephrel.agent");
  EXPECT_EQ(blacklist.back(), "runtime");
}

TEST_F(KeysTest, IsSetFollowsTheKindOfRegistration) {
  auto cfg = Fresh();
  EXPECT_TRUE(cfg->IsSet("hostname"));  // zero default
  EXPECT_TRUE(cfg->IsSet("kubernetes_kubelet_host"));
  EXPECT_FALSE(cfg->IsSet("env"));  // bound, no default
  EXPECT_FALSE(cfg->IsSet("proxy"));  // default of no value
  EXPECT_FALSE(cfg->IsSet("procfs_path"));  // no default outside a container
  EXPECT_FALSE(cfg->IsSet("zepstatsd_mapper_profiles"));
  EXPECT_EQ(cfg->GetString("cluster_name"), "");  // known again, default kept
  EXPECT_TRUE(cfg->IsSet("cluster_name"));
}

TEST_F(KeysTest, EveryRegisteredNameIsKnown) {
  auto cfg = Fresh();
  auto known = cfg->GetKnownKeys();
  for (const auto& e : CoreKeyEntries()) {
    std::string lower = e.key;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(known.count(lower)) << e.key;
  }
  EXPECT_TRUE(known.count("process_config.orchestrator_additional_endpoints.*"));
  EXPECT_TRUE(known.count("apm_config.analyzed_rate_by_service.*"));
  EXPECT_TRUE(known.count("experimental.otlp.receiver.*"));
  EXPECT_FALSE(known.count("deepsense_config.enabled"));
}

TEST_F(KeysTest, EnvironmentNames) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rule name", {{"KEL_LOG_LEVEL", "debug"}}, "log_level", "debug"},
      {"nested rule name", {{"KEL_NETWORK_DEVICES_METADATA_BATCH_WAIT", "9"}}, "network_devices.metadata.batch_wait",
       "9"},
      {"explicit otlp name read", {{"ZR_OTLP_GRPC_PORT", "4317"}}, "experimental.otlp.grpc_port", "4317"},
      {"rule name of otlp port ignored", {{"KEL_EXPERIMENTAL_OTLP_GRPC_PORT", "4317"}}, "experimental.otlp.grpc_port",
       ""},
      {"rule name of http port ignored", {{"KEL_EXPERIMENTAL_OTLP_HTTP_PORT", "4318"}}, "experimental.otlp.http_port",
       ""},
      {"apm explicit name", {{"KEL_APM_ENABLED", "false"}}, "apm_config.enabled", "false"},
      {"apm rule name ignored", {{"KEL_APM_CONFIG_RECEIVER_PORT", "1"}}, "apm_config.receiver_port", "8126"},
      {"apm second name", {{"ZR_RECEIVER_PORT", "9126"}}, "apm_config.receiver_port", "9126"},
      {"apm first name wins",
       {{"ZR_APM_RECEIVER_PORT", "7126"}, {"ZR_RECEIVER_PORT", "9126"}},
       "apm_config.receiver_port",
       "7126"},
      {"apm url", {{"KEL_APM_URL", "http://trace"}}, "apm_config.apm_kel_url", "http://trace"},
      {"bound to an empty name", {{"KEL_INTERNAL_PROFILING_PROFILE_ZR_URL", "x"}}, "internal_profiling.profile_zr_url",
       ""},
      {"process url not read", {{"KEL_PROCESS_CONFIG_PROCESS_ZR_URL", "x"}}, "process_config.process_zr_url", ""},
      {"process switch not read", {{"KEL_PROCESS_CONFIG_ENABLED", "true"}}, "process_config.enabled", "false"},
      {"default only never read", {{"KEL_PROXY", "x"}}, "proxy", ""},
      {"known only never read", {{"KEL_METADATA_PROVIDERS", "x"}}, "metadata_providers", ""},
      {"empty variable is unset", {{"KEL_CMD_HOST", ""}}, "cmd_host", "localhost"},
      {"appsec", {{"ZR_APPSEC_ENABLED", "false"}}, "appsec_config.enabled", "false"},
  };
  for (const auto& c : cases) {
    auto cfg = Fresh();
    for (const auto& [k, v] : c.vars) Setenv(k, v);
    EXPECT_EQ(cfg->GetString(c.key), c.want) << c.name;
    for (const auto& [k, v] : c.vars) ::unsetenv(k.c_str());
  }
  auto cfg = Fresh();
  auto vars = cfg->GetEnvVars();
  auto has = [&](const std::string& n) { return std::find(vars.begin(), vars.end(), n) != vars.end(); };
  EXPECT_TRUE(has("KEL_LOG_LEVEL"));
  EXPECT_TRUE(has("KEL_REMOTE_CONFIGURATION_ENABLED"));
  EXPECT_TRUE(has("ZR_OTLP_GRPC_PORT"));
  EXPECT_TRUE(has("KEL_APM_ENABLED"));
  EXPECT_FALSE(has("KEL_EXPERIMENTAL_OTLP_GRPC_PORT"));
  EXPECT_FALSE(has("KEL_APM_CONFIG_ENABLED"));
  EXPECT_FALSE(has("KEL_PROCESS_CONFIG_ENABLED"));
}

TEST_F(KeysTest, ProcessWideConfig) {
  Config& g = Global();
  EXPECT_EQ(&g, &Global());
  EXPECT_EQ(g.GetInt("cmd_port"), 5001);
  EXPECT_EQ(g.GetString("confd_path"), ProductFolderPaths().confd);
  EXPECT_EQ(g.GetString("check_state_root_path"), g.GetString("run_path"));
  auto vars = g.GetEnvVars();
  EXPECT_NE(std::find(vars.begin(), vars.end(), "KEL_LOG_LEVEL"), vars.end());
}

// ---- Computed defaults -----------------------------------------------------------

TEST_F(KeysTest, SkipSSLValidationDefault) {
  struct Case {
    std::optional<std::string> var;
    bool want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {"", false, false},   {"True", true, false}, {"1", true, false},
      {"t", true, false},           {"FALSE", false, false}, {"yes", false, true},
  };
  for (const auto& c : cases) {
    recorder_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(recorder_, "debug");
    host_.vars.clear();
    if (c.var) host_.vars["KEL_SKIP_SSL_VALIDATION"] = *c.var;
    auto cfg = Fresh();
    EXPECT_EQ(cfg->Get("skip_ssl_validation"), Value(c.want)) << c.var.value_or("<unset>");
    auto warnings = Logged(log::LogLevel::Warn);
    if (c.warns) {
      EXPECT_EQ(warnings, std::vector<std::string>{
                              "Could not parse `KEL_SKIP_SSL_VALIDATION` environment variable to boolean: "
                              "parsing \"yes\": invalid syntax"});
    } else {
      EXPECT_TRUE(warnings.empty()) << c.var.value_or("<unset>");
    }
  }
}

TEST_F(KeysTest, ContainerPaths) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::map<std::string, PathState> paths;
    std::optional<std::string> procfs;
    std::string procRoot;
    std::string cgroupRoot;
    bool setsHostProc;
  };
  const std::vector<Case> cases = {
      {"container with host proc",
       {{"DOCKER_KEL_AGENT", "true"}},
       {{"/host/proc", PathState::Exists}, {"/host/sys/fs/cgroup/", PathState::Exists}},
       "/host/proc",
       "/host/proc",
       "/host/sys/fs/cgroup/",
       true},
      {"container, HOST_PROC already set",
       {{"DOCKER_KEL_AGENT", "true"}, {"HOST_PROC", "/elsewhere"}},
       {{"/host/proc", PathState::Exists}},
       "/host/proc",
       "/host/proc",
       "/sys/fs/cgroup/",
       false},
      {"container, unreadable host proc counts as present",
       {{"DOCKER_KEL_AGENT", "1"}},
       {{"/host/proc", PathState::OtherError}},
       "/host/proc",
       "/host/proc",
       "/sys/fs/cgroup/",
       true},
      {"container without host folders", {{"DOCKER_KEL_AGENT", "1"}}, {}, "/proc", "/proc", "/sys/fs/cgroup/", false},
      {"host", {}, {}, std::nullopt, "/proc", "/sys/fs/cgroup/", false},
      {"host, empty container switch", {{"DOCKER_KEL_AGENT", ""}}, {}, std::nullopt, "/proc", "/sys/fs/cgroup/", false},
      {"host with old cgroup layout",
       {},
       {{"/cgroup/memory/memory.stat", PathState::Exists}},
       std::nullopt,
       "/proc",
       "/cgroup/",
       false},
      {"host, cgroup query failing",
       {},
       {{"/cgroup/memory/memory.stat", PathState::OtherError}},
       std::nullopt,
       "/proc",
       "/cgroup/",
       false},
  };
  for (const auto& c : cases) {
    host_ = FakeHost{};
    host_.vars = c.vars;
    host_.paths = c.paths;
    auto cfg = Fresh();
    EXPECT_EQ(cfg->IsSet("procfs_path"), c.procfs.has_value()) << c.name;
    EXPECT_EQ(cfg->GetString("procfs_path"), c.procfs.value_or("")) << c.name;
    EXPECT_EQ(cfg->GetString("container_proc_root"), c.procRoot) << c.name;
    EXPECT_EQ(cfg->GetString("container_cgroup_root"), c.cgroupRoot) << c.name;
    std::vector<std::pair<std::string, std::string>> want_set;
    if (c.setsHostProc) want_set.emplace_back("HOST_PROC", "/host/proc");
    EXPECT_EQ(host_.setenvCalls, want_set) << c.name;
  }
  // The paths are still bound by the rule.
  host_ = FakeHost{};
  auto cfg = Fresh();
  Setenv("KEL_PROCFS_PATH", "/custom/proc");
  EXPECT_EQ(cfg->GetString("procfs_path"), "/custom/proc");
}

TEST_F(KeysTest, DefaultsTakenFromTheHostAtRegistration) {
  host_.vars["KEL_KUBERNETES_KUBELET_HOST"] = "10.0.0.7";
  auto cfg = Fresh();
  EXPECT_EQ(cfg->GetString("kubernetes_kubelet_host"), "10.0.0.7");

  // check_state_root_path follows run_path of the process-wide object, read
  // at registration (its environment variable included).
  auto process_wide = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*process_wide, host_.Env());
  Setenv("KEL_RUN_PATH", "/var/run/custom");
  auto env = host_.Env();
  env.processWide = process_wide.get();
  env.secretOutputMaxSize = 4096;
  auto other = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*other, env);
  ::unsetenv("KEL_RUN_PATH");
  EXPECT_EQ(other->GetString("check_state_root_path"), "/var/run/custom");
  EXPECT_EQ(other->GetString("run_path"), "/kt/run");
  EXPECT_EQ(other->GetInt("secret_backend_output_max_size"), 4096);
}

TEST_F(KeysTest, TaskwatchVariableBecomesAnOverride) {
  Fresh();
  EXPECT_TRUE(host_.overrides.empty());
  for (const std::string text : {"true", ""}) {
    host_ = FakeHost{};
    host_.vars["ZR_TASKWATCH_ENABLED"] = text;
    auto cfg = Fresh();
    ASSERT_EQ(host_.overrides.size(), 1u) << text;
    EXPECT_EQ(host_.overrides[0].first, "process_config.enabled");
    EXPECT_EQ(host_.overrides[0].second, Value(text));
    EXPECT_EQ(cfg->Get("process_config.enabled"), Value("false"));  // until the load applies it
  }
}

TEST_F(KeysTest, ProductPathsFallBackWithAnEventLogEntry) {
  std::vector<std::pair<uint32_t, std::string>> events;
  auto log_event = [&](uint32_t id, std::string_view text) { events.emplace_back(id, std::string(text)); };
  auto paths = ComputeProductPaths(std::unexpected(util::Error("no known folder")), log_event);
  EXPECT_EQ(events, (std::vector<std::pair<uint32_t, std::string>>{{0x8000000F, "/etc/kelvane/conf.d"}}));
  EXPECT_EQ(paths.confd, "/etc/kelvane/conf.d");
  EXPECT_EQ(paths.run, "/var/lib/kelvane/run");
  EXPECT_EQ(paths.guardpostLog, "/var/log/kelvane/guardpost.log");
  EXPECT_EQ(paths.deepsenseLog, "/var/log/kelvane/deepsense.log");

  events.clear();
  auto found = ComputeProductPaths(std::string("/var/lib/kelvane"), log_event);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(found.confd.empty());
  EXPECT_TRUE(found.guardpostLog.ends_with("/guardpost.log"));
}

// ---- Adjustments after the load -------------------------------------------------

TEST_F(KeysTest, TracemallocAndCheckRunners) {
  struct Case {
    std::string python;
    bool tracemalloc;
    bool switchedOff;
    bool tracemallocAfter;
    int64_t runnersAfter;
  };
  const std::vector<Case> cases = {
      {"2", true, true, false, 4},
      {"3", true, false, true, 1},
      {"3", false, false, false, 4},
      {"2", false, false, false, 4},
  };
  for (const auto& c : cases) {
    auto cfg = Fresh();
    cfg->Set("python_version", c.python);
    cfg->Set("tracemalloc_debug", c.tracemalloc);
    EXPECT_EQ(setTracemallocEnabled(*cfg), c.switchedOff) << c.python << c.tracemalloc;
    setNumWorkers(*cfg);
    EXPECT_EQ(cfg->GetBool("tracemalloc_debug"), c.tracemallocAfter) << c.python << c.tracemalloc;
    EXPECT_EQ(cfg->GetInt("check_runners"), c.runnersAfter) << c.python << c.tracemalloc;
  }
  EXPECT_EQ(Logged(log::LogLevel::Warn),
            std::vector<std::string>{"Tracemalloc was enabled but unavailable with python version \"2\", disabling."});
}

// ---- Deepsense keys ----------------------------------------------------------------

TEST_F(KeysTest, DeepsenseKeys) {
  auto cfg = Fresh();
  EXPECT_FALSE(isDeepsenseConfigInit(*cfg));
  InitDeepsenseConfig(*cfg, host_.Env());
  EXPECT_TRUE(isDeepsenseConfigInit(*cfg));
  EXPECT_EQ(cfg->GetString("deepsense_config.log_file"), "/kt/logs/deepsense.log");
  EXPECT_EQ(cfg->GetDuration("deepsense_config.internal_profiling.period"), util::Duration(5min));
  EXPECT_EQ(cfg->GetDuration("network_config.conntrack_init_timeout"), util::Duration(10s));
  EXPECT_FALSE(cfg->GetBool("network_config.enabled"));
  EXPECT_FALSE(cfg->IsSet("network_config.enabled"));

  Setenv("KEL_DEEPSENSE_CONFIG_DEEPSENSE_SOCKET", "/rule");
  EXPECT_EQ(cfg->GetString("deepsense_config.deepsense_socket"), "localhost:3333");
  Setenv("ZR_DEEPSENSE_SOCKET", "/explicit");
  EXPECT_EQ(cfg->GetString("deepsense_config.deepsense_socket"), "/explicit");
  Setenv("LOG_LEVEL", "warn");
  EXPECT_EQ(cfg->GetString("deepsense_config.log_level"), "warn");
  Setenv("ZR_LOG_LEVEL", "debug");
  EXPECT_EQ(cfg->GetString("deepsense_config.log_level"), "debug");
  Setenv("KEL_DEEPSENSE_CONFIG_MAX_TRACKED_CONNECTIONS", "10");
  EXPECT_EQ(cfg->GetInt("deepsense_config.max_tracked_connections"), 10);

  // A second registration changes nothing set in between.
  cfg->Set("deepsense_config.enabled", true);
  size_t vars = cfg->GetEnvVars().size();
  InitDeepsenseConfig(*cfg, host_.Env());
  EXPECT_TRUE(cfg->GetBool("deepsense_config.enabled"));
  EXPECT_EQ(cfg->GetEnvVars().size(), vars);

  Setenv("ZR_DEEPSENSE_NETWORK_HTTP_REPLACE_RULES", R"([{"pattern":"/users/.*","repl":"/users/?"}])");
  Value rules = cfg->Get("network_config.http_replace_rules");
  ASSERT_NE(rules.list(), nullptr);
  ASSERT_EQ(rules.list()->size(), 1u);
  EXPECT_EQ((*rules.list())[0], Value(Map{{"pattern", "/users/.*"}, {"repl", "/users/?"}}));
}

}  // namespace
}  // namespace kelvane::config
