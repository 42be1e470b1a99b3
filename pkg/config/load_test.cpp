/*
 * Drives Load over a real temporary file, process variables and a faked host, then checks what a
 * load leaves behind: the values in the Config, the published proxy record, the returned result
 * and the log lines. The fixture clears the process-wide state around each test. Table tests go
 * further and replace the Config and the recorder for every row, since values and messages of one
 * row would otherwise count for the next. Most tests use the small key set of NewTestConfig; the
 * last two register the full set through InitConfig.
 */
#include "pkg/config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/cascara/errors.h"
#include "pkg/config/keys.h"
#include "pkg/config/load_testutil.h"

namespace kelvane::config {
namespace {

using testutil::LoadFixture;

class LoadTest : public LoadFixture {};

// The folder is searched but holds no file, so the load stops at the read. The variables set here
// are bait for the steps that must then be skipped, while detection and the overrides still have
// to run.
TEST_F(LoadTest, MissingFileStillDetectsFeaturesAndAppliesOverrides) {
  cfg_->AddConfigPath(dir_);
  env_.Set("KEL_API_KEY", "  abc  ");
  env_.Set("KEL_PYTHON_VERSION", "3");
  env_.Set("HTTP_PROXY", "http://proxy:3128");
  env_.Set("ZR_NOBODY_BINDS_THIS", "1");
  // Detection asks the installed probes, so this goes into the fake host's map and not into the
  // process environment.
  host_.env["ECS_FARGATE"] = "true";

  LoadResult r = Load(*cfg_, "kelvane.yaml", true);

  ASSERT_TRUE(util::As<cascara::ConfigFileNotFoundError>(r.error)) << r.error.message();
  EXPECT_FALSE(r.warnings.TraceMallocEnabledWithPy2);
  // Equality with a single message also shows that ZR_NOBODY_BINDS_THIS was not reported: the
  // search for unknown variables comes after a successful read.
  EXPECT_EQ(Logged(log::LogLevel::Warn), std::vector<std::string>{"Error loading config: " + r.error.message()});
  EXPECT_EQ(GetProxies(), nullptr);
  EXPECT_FALSE(cfg_->IsSet("proxy.http"));
  // The spaces survive because the value comes straight from the variable and the trimming step
  // was not reached.
  EXPECT_EQ(cfg_->GetString("api_key"), "  abc  ");
  // Steps 10 and 11 ran anyway.
  EXPECT_TRUE(IsFeaturePresent(kECSFargate));
  EXPECT_EQ(cfg_->GetString("python_version"), kDefaultPython);
}

// The check state folder follows the run folder the file names, unless
// the file names a state folder of its own.
TEST_F(LoadTest, CheckStateFolderFollowsTheLoadedRunPath) {
  struct Case {
    std::string file;
    std::string want;
  };
  for (const Case& c : {Case{"run_path: /srv/run\n", "/srv/run"},
                        Case{"run_path: /srv/run\ncheck_state_root_path: /srv/state\n", "/srv/state"}}) {
    // The new Config must come before WriteConfig, which adds the search folder to whatever cfg_
    // points to at that moment. It also keeps the folder derived in the first case out of the
    // second.
    cfg_ = testutil::NewTestConfig();
    WriteConfig(c.file);
    LoadResult r = Load(*cfg_, "kelvane.yaml", true);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(cfg_->GetString("check_state_root_path"), c.want) << c.file;
  }
}

// The open bracket makes the file invalid YAML. The file exists and can be opened, so the warning
// carries the plain error without the permission hint.
TEST_F(LoadTest, ReadFailuresAreReturnedUnchanged) {
  WriteConfig("api_key: [unclosed\n");
  LoadResult r = Load(*cfg_, "kelvane.yaml", true);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(Logged(log::LogLevel::Warn), std::vector<std::string>{"Error loading config: " + r.error.message()});
  // Features can be asked for even after a failed read, since detection runs on that way out as
  // well.
  EXPECT_NO_FATAL_FAILURE(GetDetectedFeatures());
}

TEST_F(LoadTest, UnreadableFileNamesThePermissionHint) {
  // Mode 0 does not stop the superuser from reading, so the load would succeed and the assertions
  // below would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
  WriteConfig("api_key: x\n");
  ASSERT_EQ(::chmod((dir_ + "/kelvane.yaml").c_str(), 0), 0);
  LoadResult r = Load(*cfg_, "kelvane.yaml", true);
  ASSERT_TRUE(r.error);
  // The hint is added to the log line only; the returned error keeps the store's own text, which
  // is why the expected line is built from it.
  EXPECT_EQ(Logged(log::LogLevel::Warn),
            std::vector<std::string>{"Error loading config: " + r.error.message() +
                                     " (check config file permissions for zr-agent user)"});
}

// Of the file's keys only foo.bar is unknown, and it is reported by its full dotted path, not as
// foo. Both entries below analyzed_rate_by_service fall under that key's star pattern, including
// the name that itself contains a dot.
TEST_F(LoadTest, ReportsUnknownKeysAndVariables) {
  WriteConfig(
      "log_level: debug\n"
      "foo:\n"
      "  bar: 1\n"
      "apm_config:\n"
      "  env: prod\n"
      "  analyzed_rate_by_service:\n"
      "    web|http.request: 0.5\n"
      "    anything: 1\n");
  env_.Set("ZR_NOBODY_BINDS_THIS", "1");
  env_.Set("ZR_APM_ENV", "staging");       // bound explicitly
  env_.Set("KEL_NOBODY_BINDS_THIS", "1");  // other prefixes are not examined

  LoadResult r = Load(*cfg_, "kelvane.yaml", false);
  ASSERT_FALSE(r.error) << r.error.message();
  // The order is part of the check: unknown keys are logged before unknown variables.
  EXPECT_EQ(Logged(log::LogLevel::Warn),
            (std::vector<std::string>{"Unknown key in config file: foo.bar",
                                      "Unknown environment variable: ZR_NOBODY_BINDS_THIS"}));
  // The variable beats the file, which says prod.
  EXPECT_EQ(cfg_->GetString("apm_config.env"), "staging");
}

// A trailing star covers any depth below its prefix, so a.* accepts a.b.c. It does not reach
// siblings: x.y.* accepts x.y.z but leaves x.w unknown. It also accepts the prefix itself as a
// plain value, as whole.key shows. log_level is known through its registered default.
TEST_F(LoadTest, UnknownKeyPatterns) {
  cfg_->SetKnown("a.*");
  cfg_->SetKnown("x.y.*");
  cfg_->SetKnown("whole.key.*");
  WriteConfig(
      "a: {b: {c: 1}}\n"
      "x: {y: {z: 1}, w: 2}\n"
      "whole: {key: 3}\n"
      "log_level: info\n"
      "other: 1\n");
  // Only the read is done here, so findUnknownKeys is tested without the other steps of Load.
  ASSERT_FALSE(cfg_->ReadInConfig());
  std::vector<std::string> want = {"other", "x.w"};
  auto got = findUnknownKeys(*cfg_);
  // Sorted so that the test does not depend on the order in which the store lists its keys.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// An empty variable counts as unset. If it counted as a value, exporting KEL_API_KEY with nothing
// in it would hide the key from the file.
TEST_F(LoadTest, EmptyVariableDoesNotWipeAFileValue) {
  WriteConfig("log_level: debug\napi_key: from-file\n");
  env_.Set("KEL_LOG_LEVEL", "");
  env_.Set("KEL_API_KEY", "");
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);
  EXPECT_EQ(cfg_->GetString("log_level"), "debug");
  EXPECT_EQ(cfg_->GetString("api_key"), "from-file");
}

// The doubled backslashes put \t and \n into the file as escapes, and YAML's double quotes turn
// them into a real tab and newline. Trimming therefore has to remove spaces, a tab and a line
// break.
TEST_F(LoadTest, TrimsTheAPIKey) {
  WriteConfig("api_key: \"  \\t0123456789abcdef \\n\"\n");
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);
  EXPECT_EQ(cfg_->GetString("api_key"), "0123456789abcdef");
}

// Row one keeps the default version 3, so tracing stays on and 7 runners become 1. In row two
// version 2 switches tracing off and raises the flag, the runners stay at their default of 4, and
// the version is then forced to 3. Row three has no tracing, so its 6 runners stand.
TEST_F(LoadTest, PythonAndTracemalloc) {
  struct Case {
    std::string file;
    bool wantFlag;
    bool wantTracemalloc;
    int64_t wantRunners;
    // Expected only where the file's version differs from the forced one; forcing 3 onto 3 logs
    // nothing.
    bool wantForcedWarning;
  };
  const Case cases[] = {
      // The forced version is 3: tracing stays on and needs one runner.
      {"tracemalloc_debug: true\ncheck_runners: 7\n", false, true, 1, false},
      // The file's version decides about tracing; the forced one wins after.
      {"tracemalloc_debug: true\npython_version: \"2\"\n", true, false, 4, true},
      {"check_runners: 6\n", false, false, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    cfg_ = testutil::NewTestConfig();
    // A new recorder per row: the forced-version message of row two would otherwise still be found
    // in row three, which expects none.
    rec_ = std::make_shared<log::logtest::Recorder>();
    ASSERT_FALSE(log::ChangeLogLevel(rec_, "debug"));
    WriteConfig(c.file);
    LoadResult r = Load(*cfg_, "kelvane.yaml", false);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.warnings.TraceMallocEnabledWithPy2, c.wantFlag);
    EXPECT_EQ(cfg_->GetBool("tracemalloc_debug"), c.wantTracemalloc);
    EXPECT_EQ(cfg_->GetInt("check_runners"), c.wantRunners);
    EXPECT_EQ(LoggedMessage("Python version has been forced to 3"), c.wantForcedWarning);
    EXPECT_EQ(cfg_->GetString("python_version"), kDefaultPython);
  }
}

// Of two overrides for the same key the later one wins, so error replaces warn. Override functions
// run after the plain values are applied, which is why the function already sees error and not
// debug.
TEST_F(LoadTest, OverridesWinOverTheFile) {
  WriteConfig("log_level: debug\n");
  AddOverride("log_level", "warn");
  AddOverride("log_level", "error");
  std::vector<std::string> order;
  // The function keeps a reference to the local `order`, so no load may run between the end of
  // this test and the reset of the overrides in TearDown.
  AddOverrideFunc([&](Config& c) { order.push_back("func saw " + c.GetString("log_level")); });
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);
  EXPECT_EQ(cfg_->GetString("log_level"), "error");
  // One entry also means that a load calls the function exactly once.
  EXPECT_EQ(order, std::vector<std::string>{"func saw error"});
}

// ---- Proxy ---------------------------------------------------------------------

TEST_F(LoadTest, ProxyFromTheEnvironment) {
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> vars;
    // The values expected under the proxy keys of the Config. The published record is checked
    // separately, because its no-proxy list is longer.
    Proxy wantStored;
    std::vector<std::string> wantLogs;
  };
  // The KEL_ variable beats the standard one, and either replaces only its own field of the file's
  // section. The two no-proxy forms split differently: the own variable at spaces, the standard
  // one at commas, where "a.example," gives a.example and an empty item.
  const Case cases[] = {
      {"own variable wins", "", {{"KEL_PROXY_HTTP", "http://own:1"}, {"HTTP_PROXY", "http://std:2"}},
       {"http://own:1", "", {}}, {"Found 'KEL_PROXY_HTTP' env var, using it for the Agent proxy settings"}},
      {"lower-case form logged upper-case", "", {{"http_proxy", "http://low:3"}},
       {"http://low:3", "", {}}, {"Found 'HTTP_PROXY' env var, using it for the Agent proxy settings"}},
      {"https", "", {{"HTTPS_PROXY", "https://s:4"}},
       {"", "https://s:4", {}}, {"Found 'HTTPS_PROXY' env var, using it for the Agent proxy settings"}},
      {"own no-proxy splits at spaces", "", {{"KEL_PROXY_NO_PROXY", "a.example b.example"}, {"NO_PROXY", "c"}},
       {"", "", {"a.example", "b.example"}},
       {"Found 'KEL_PROXY_NO_PROXY' env var, using it for the Agent proxy settings"}},
      {"standard no-proxy splits at commas", "", {{"NO_PROXY", "a.example,b.example"}},
       {"", "", {"a.example", "b.example"}},
       {"Found 'NO_PROXY' env var, using it for the Agent proxy settings"}},
      {"trailing comma keeps an empty item", "", {{"no_proxy", "a.example,"}},
       {"", "", {"a.example", ""}}, {"Found 'NO_PROXY' env var, using it for the Agent proxy settings"}},
      {"file section alone", "proxy:\n  http: http://file:5\n  no_proxy: [x]\n", {},
       {"http://file:5", "", {"x"}}, {}},
      {"variable replaces one field of the file", "proxy:\n  http: http://file:5\n  https: https://file:6\n",
       {{"HTTPS_PROXY", "https://env:7"}}, {"http://file:5", "https://env:7", {}},
       {"Found 'HTTPS_PROXY' env var, using it for the Agent proxy settings"}},
      {"empty variables are unset", "proxy:\n  http: http://file:5\n",
       {{"KEL_PROXY_HTTP", ""}, {"HTTP_PROXY", ""}, {"NO_PROXY", ""}}, {"http://file:5", "", {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row. Its destructor puts the variables back to the unset state the fixture
    // made, so a row never sees those of the row before.
    testutil::ScopedEnv vars;
    for (const auto& [k, v] : c.vars) vars.Set(k, v);
    // A load that finds no proxy leaves the earlier record in place, so without this reset a row
    // could pass on the result of the previous one.
    ResetProxiesForTest();
    cfg_ = testutil::NewTestConfig();
    rec_ = std::make_shared<log::logtest::Recorder>();
    ASSERT_FALSE(log::ChangeLogLevel(rec_, "debug"));
    std::filesystem::remove(dir_ + "/kelvane.yaml");
    // An empty text still creates the file. Without a file the load would end at the read and
    // never reach the proxy step.
    WriteConfig(c.file);
    ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);

    EXPECT_EQ(cfg_->GetString("proxy.http"), c.wantStored.HTTP);
    EXPECT_EQ(cfg_->GetString("proxy.https"), c.wantStored.HTTPS);
    EXPECT_EQ(cfg_->GetStringSlice("proxy.no_proxy"), c.wantStored.NoProxy);
    std::vector<std::string> found_logs;
    // Other steps may log too, so only the lines about proxy variables are compared, in the order
    // they were written.
    for (const auto& m : rec_->Messages()) {
      if (m.starts_with("Found '")) found_logs.push_back(m);
    }
    EXPECT_EQ(found_logs, c.wantLogs);

    // The published record also skips the proxy for the metadata services.
    Proxy want = c.wantStored;
    // The metadata hosts go behind the configured entries, and vector equality checks that order.
    // The list [x] of the file-only row becomes x followed by these two. They are added because
    // use_proxy_for_cloud_metadata is false by default.
    want.NoProxy.push_back("169.254.169.254");
    want.NoProxy.push_back("100.100.100.200");
    ASSERT_NE(GetProxies(), nullptr);
    EXPECT_EQ(*GetProxies(), want);
  }
}

// Finding nothing must also write nothing: empty values stored under the proxy keys would make
// IsSet report them as configured.
TEST_F(LoadTest, NoProxyAnywherePublishesNothing) {
  WriteConfig("log_level: info\n");
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);
  EXPECT_EQ(GetProxies(), nullptr);
  EXPECT_FALSE(cfg_->IsSet("proxy.http"));
  EXPECT_FALSE(cfg_->IsSet("proxy.no_proxy"));
}

// With this setting on, the two metadata hosts are not appended, so the published list is exactly
// what NO_PROXY held.
TEST_F(LoadTest, ProxyForCloudMetadataOnKeepsTheList) {
  WriteConfig("use_proxy_for_cloud_metadata: true\n");
  env_.Set("NO_PROXY", "internal");
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);
  ASSERT_NE(GetProxies(), nullptr);
  EXPECT_EQ(GetProxies()->NoProxy, std::vector<std::string>{"internal"});
}

// A plain text cannot be decoded into the fields of Proxy. The load carries on without a proxy and
// returns no error; the log line is the only sign.
TEST_F(LoadTest, UndecodableProxySectionIsIgnored) {
  WriteConfig("proxy: just-a-text\n");
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", false).error);
  EXPECT_EQ(GetProxies(), nullptr);
  // Asserted, not merely expected, because the next check indexes the first entry.
  ASSERT_EQ(Logged(log::LogLevel::Error).size(), 1u);
  EXPECT_TRUE(
      Logged(log::LogLevel::Error)[0].starts_with("Could not load proxy setting from the configuration (ignoring): "));
}

// ---- Secrets ---------------------------------------------------------------------

TEST_F(LoadTest, SecretsLeftAloneWithoutACommand) {
  WriteConfig("api_key: ENC[key]\n");
  bool decrypt_called = false;
  SecretBackendSettings seen;
  SetSecretsHooks({[&](const SecretBackendSettings& s) { seen = s; },
                   [&](const std::string& doc, std::string_view) -> std::expected<std::string, util::Error> {
                     decrypt_called = true;
                     return doc;
                   }});
  ASSERT_FALSE(Load(*cfg_, "kelvane.yaml", true).error);
  EXPECT_FALSE(decrypt_called);
  EXPECT_EQ(seen.timeoutSeconds, 30);
  EXPECT_EQ(seen.outputMaxSize, 1048576);
  EXPECT_EQ(cfg_->GetString("api_key"), "ENC[key]");
}

TEST_F(LoadTest, SecretsResolvedThroughTheBackend) {
  WriteConfig(
      "api_key: ENC[key]\n"
      "secret_backend_command: /usr/local/bin/fetch-secrets\n"
      "secret_backend_arguments: [--vault, main]\n"
      "secret_backend_command_allow_group_exec_perm: true\n");
  SecretBackendSettings seen;
  std::string seen_origin;
  SetSecretsHooks({[&](const SecretBackendSettings& s) { seen = s; },
                   [&](const std::string& doc, std::string_view origin) -> std::expected<std::string, util::Error> {
                     // Copies the text, since a view must not be kept beyond the call.
                     seen_origin = origin;
                     std::string out = doc;
                     auto pos = out.find("ENC[key]");
                     if (pos != std::string::npos) out.replace(pos, 8, "resolved-key");
                     return out;
                   }});
  LoadResult r = Load(*cfg_, "kelvane.yaml", true);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(cfg_->GetString("api_key"), "resolved-key");
  EXPECT_EQ(seen.command, "/usr/local/bin/fetch-secrets");
  EXPECT_EQ(seen.arguments, (std::vector<std::string>{"--vault", "main"}));
  EXPECT_TRUE(seen.commandAllowGroupExecPerm);
  EXPECT_EQ(seen_origin, "kelvane.yaml");
  EXPECT_TRUE(LoggedMessage(
      "Agent configuration relax permissions constraint on the secret backend cmd, Group can read and exec"));
}

// The backend's error ends the load between the secrets step and the proxy step, so later steps
// leave no trace while the final two still run.
TEST_F(LoadTest, SecretFailureEndsTheLoadAfterDetectionAndOverrides) {
  WriteConfig(
      "api_key: ENC[key]\n"
      "python_version: \"2\"\n"
      "secret_backend_command: /usr/local/bin/fetch-secrets\n");
  // Set so that the null record below proves the proxy step was skipped, not that it found
  // nothing.
  env_.Set("HTTP_PROXY", "http://proxy:3128");
  // The init hook is left empty on purpose: the load has to test a hook before calling it, as
  // calling an empty std::function throws.
  SetSecretsHooks({nullptr, [](const std::string&, std::string_view) -> std::expected<std::string, util::Error> {
                     return std::unexpected(util::Error("backend exited with 1"));
                   }});
  LoadResult r = Load(*cfg_, "kelvane.yaml", true);
  EXPECT_EQ(r.error.message(), "unable to decrypt secret from zephrel.yaml: backend exited with 1");
  EXPECT_EQ(GetProxies(), nullptr);  // steps after the secrets were skipped
  EXPECT_NO_FATAL_FAILURE(GetDetectedFeatures());
  EXPECT_EQ(cfg_->GetString("python_version"), kDefaultPython);
  // The version still ends as 3, but the message belongs to a step that was not reached.
  EXPECT_FALSE(LoggedMessage("Python version has been forced to 3"));
}

TEST_F(LoadTest, ABackendNothingCanRunIsAnErrorNamingIt) {
  WriteConfig(
      "api_key: ENC[key42]\n"
      "secret_backend_command: /usr/local/bin/fetch-secrets\n");
  // With a command configured but no hooks installed, the handles cannot be resolved. That is an
  // error which names the command, not a silent pass.
  SetSecretsHooks({});
  LoadResult r = Load(*cfg_, "kelvane.yaml", true);
  EXPECT_NE(r.error.message().find("\"/usr/local/bin/fetch-secrets\""), std::string::npos) << r.error.message();
  EXPECT_NE(r.error.message().find("no secrets backend"), std::string::npos) << r.error.message();
  // Without a command the handles are no one's business.
  WriteConfig("api_key: ENC[key42]\n");
  // A new Config, because cfg_ has already loaded the command. WriteConfig adds the folder to cfg_
  // only, so this one needs it added by hand.
  auto plain = testutil::NewTestConfig();
  plain->AddConfigPath(dir_);
  EXPECT_FALSE(Load(*plain, "kelvane.yaml", true).error);
}

TEST_F(LoadTest, RealKeysAcceptEveryPatternAndBinding) {
  // Uses the real registration, so a pattern or variable binding dropped from InitConfig shows up
  // here as an extra warning.
  auto full = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*full);
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // Load reads it.
  std::ofstream(dir_ + "/kelvane.yaml") << "apm_config:\n  analyzed_rate_by_service:\n    web|op: 1\n"
                                           "proxy:\n  http: http://p:1\n"
                                           "not_a_key: 1\n";
  full->AddConfigPath(dir_);
  env_.Set("ZR_APM_ENV", "prod");
  env_.Set("ZR_OTLP_GRPC_PORT", "4317");
  LoadResult r = Load(*full, "kelvane.yaml", false);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(Logged(log::LogLevel::Warn), std::vector<std::string>{"Unknown key in config file: not_a_key"});
}

// Every key of the writer sections that spanhub reads is known: none of
// them is warned about.
TEST_F(LoadTest, TraceWriterSectionsAreKnown) {
  auto full = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  InitConfig(*full);
  std::ofstream(dir_ + "/kelvane.yaml")
      << "apm_config:\n"
         "  trace_writer: {connection_limit: 2, queue_size: 3, flush_period_seconds: 0.5}\n"
         "  stats_writer: {connection_limit: 2, queue_size: 3, flush_period_seconds: 0.5}\n";
  full->AddConfigPath(dir_);
  LoadResult r = Load(*full, "kelvane.yaml", false);
  ASSERT_FALSE(r.error) << r.error.message();
  // The whole warning log has to be empty, so this fails on any other warning of the load as well.
  EXPECT_EQ(Logged(log::LogLevel::Warn), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::config
