/*
 * Runs a real agent against intakes living in the test process and checks what they received, what
 * the sent counter shows and what registry.json holds afterwards. The fixture supplies a temporary
 * run directory and a configuration; Make turns them into an agent, Feed puts a message straight
 * into a pipeline, past the inputs, and Registry reads the recorded positions. The registry is
 * read only after Stop, since stopping drains the pipelines before the auditor. The remaining
 * tests cover the order of container candidates, the wait for autodiscovery, the bounded stop and
 * the memory held while nothing can be sent. Tests that may leave a stop running call JoinStops
 * before what it uses goes away.
 */
#include "pkg/logs/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "pkg/autodiscovery/autoconfig.h"
#include "pkg/autodiscovery/scheduler/scheduler.h"
#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/logs/agent_impl.h"
#include "pkg/logs/client/http/intake_testutil.h"
#include "pkg/logs/metrics/metrics.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/eventually.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/mutex.h"
#include "pkg/util/pprof/pprof.h"
#include "pkg/util/stackdump/stackdump_testutil.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs {

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory and configuration, so positions recorded by one are not seen by
// another. The process-wide metrics and logger are not reset here.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-logs-agent-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    cfg_ = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    ::kelvane::config::InitConfig(*cfg_);
    // No container features: the inputs are the host's only.
    cfg_->Set("autoconfig_from_environment", false);
    ::kelvane::config::DetectFeatures(*cfg_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The agent keeps a reference to the configuration, so it must be destroyed before the fixture;
  // a unique_ptr local to the test body is. Settings a test needs beyond these, such as additional
  // endpoints, must be set before this call, because the endpoints are built here.
  std::unique_ptr<Agent> Make(int intakePort, int graceSeconds = 30) {
    cfg_->Set("logs_config.logs_zr_url", "127.0.0.1:" + std::to_string(intakePort));
    cfg_->Set("logs_config.logs_no_ssl", true);
    cfg_->Set("logs_config.run_path", dir_);
    cfg_->Set("logs_config.batch_wait", 1);
    // Tiny back-offs let the tests that provoke retries finish in a fraction of a second.
    cfg_->Set("logs_config.sender_backoff_base", 0.01);
    cfg_->Set("logs_config.sender_backoff_max", 0.05);
    cfg_->Set("logs_config.stop_grace_period", graceSeconds);
    auto eps = config::BuildEndpoints(*cfg_, true, "logs", "agent-json", "agent");
    // An ASSERT_ macro returns without a value and so cannot be used in a function that returns
    // one.
    EXPECT_TRUE(eps && eps->UseHTTP);
    auto rules = std::make_shared<const config::ProcessingRules>();
    return std::make_unique<Agent>(*cfg_, std::make_shared<config::LogSources>(), std::make_shared<service::Services>(),
                                   rules, *eps);
  }

  // The identifier and offset given to the origin are the key and value that later appear in the
  // registry. A failed ASSERT_TRUE here leaves only Feed; the calling test goes on.
  void Feed(Agent& a, std::string content, std::string offset, int64_t ingestion) {
    auto lc = std::make_shared<config::LogsConfig>();
    lc->Type = "file";
    auto src = std::make_shared<config::LogSource>("app", lc);
    auto origin = std::make_shared<message::Origin>(src);
    origin->Identifier = "file:/var/log/app.log";
    origin->Offset = std::move(offset);
    ASSERT_TRUE(a.NextPipelineChan()->Send(message::NewMessage(std::move(content), origin, "info", ingestion)));
  }

  // A file that cannot be opened gives an empty string, not an error.
  std::string Registry() {
    std::ifstream in(dir_ + "/registry.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::shared_ptr<::kelvane::config::Config> cfg_;
};

TEST_F(AgentTest, RetriedBatchIsAuditedOnce) {
  // The two listed statuses answer the first two requests and the third is accepted, hence three
  // requests for one batch.
  client::http::testutil::Intake intake({500, 500});
  auto a = Make(intake.Port());
  a->Start();
  // The counter is shared by the whole process, so only its growth from here on can be compared.
  const int64_t sent0 = metrics::Get().LogsSent->Value();
  Feed(*a, "hello", "10", 1);
  // Seeing the third request only shows that it arrived. Its answer may still be on the way back,
  // and Stop is what lets the position reach the registry.
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().size() == 3; }));
  a->Stop();
  auto seen = intake.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/api/v2/logs");
    // A retry resends the same payload; the batch is not built again.
    EXPECT_EQ(s.body, seen[0].body);
    EXPECT_NE(s.body.find("\"message\":\"hello\""), std::string::npos) << s.body;
  }
  // One message counts once, however many attempts it took: three requests, growth of 1.
  EXPECT_EQ(metrics::Get().LogsSent->Value() - sent0, 1);
  EXPECT_NE(Registry().find(R"("file:/var/log/app.log":{)"), std::string::npos) << Registry();
  EXPECT_NE(Registry().find(R"("Offset":"10")"), std::string::npos) << Registry();
}

TEST_F(AgentTest, RefusedBatchMovesNoPosition) {
  // Unlike a 500, a 400 is final: the batch is dropped after one request, neither counted as sent
  // nor recorded.
  client::http::testutil::Intake intake({400});
  auto a = Make(intake.Port());
  a->Start();
  const int64_t sent0 = metrics::Get().LogsSent->Value();
  Feed(*a, "refused", "20", 1);
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().size() == 1; }));
  a->Stop();
  EXPECT_EQ(metrics::Get().LogsSent->Value(), sent0);
  // The whole file is compared, so an entry for any source would fail the test, not just one with
  // offset 20.
  EXPECT_EQ(Registry(), R"({"Version":2,"Registry":{}})");
}

// A reliable additional endpoint has a sender of its own: its failures are
// retried until it accepts, while the main endpoint gets the batch once.
TEST_F(AgentTest, AReliableEndpointIsRetriedOnItsOwn) {
  client::http::testutil::Intake intake;
  client::http::testutil::Intake reliable({500, 503});
  cfg_->Set("logs_config.use_http", true);  // additional endpoints would choose TCP
  cfg_->Set("logs_config.additional_endpoints",
            util::Sprintf(R"([{"api_key":"r","Host":"127.0.0.1","Port":%d,"is_reliable":true,)"
                          R"("BackoffFactor":2,"BackoffBase":0.01,"BackoffMax":0.05,"RecoveryInterval":2}])",
                          reliable.Port()));
  auto a = Make(intake.Port());
  a->Start();
  Feed(*a, "twice", "40", 1);
  // One first attempt plus a retry for each of 500 and 503 makes three.
  ASSERT_TRUE(util::Eventually([&] { return reliable.Requests().size() == 3; }));
  a->Stop();
  // The main intake accepted at once; a second request here would mean that the other endpoint's
  // failures made it resend.
  ASSERT_EQ(intake.Requests().size(), 1u);
  EXPECT_NE(intake.Requests()[0].body.find("twice"), std::string::npos);
  for (const auto& r : reliable.Requests()) EXPECT_EQ(r.body, intake.Requests()[0].body);
  EXPECT_EQ(reliable.Requests()[0].Header("Zr-Api-Key"), "r");
}

// Docker's candidate comes first unless the pods' files are to be read,
// then Kubernetes' does. With the Docker feature and no engine, Docker's
// candidate is the one unavailable for now (its retrier given).
TEST(ContainerLaunchablesTest, OrderFollowsK8sContainerUseFile) {
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*cfg);
  cfg->Set("autoconfig_include_features", cascara::StringList{"docker"});
  ::kelvane::config::FeatureProbes none;
  // These probes find nothing, so an engine or cluster on the machine running the test cannot add
  // features; Docker comes from the configuration alone.
  none.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  none.setenv = [](const std::string&, const std::string&) {};
  none.checkSocket = [](const std::string&, util::Duration) { return std::pair{false, false}; };
  none.fileExists = [](const std::string&) { return false; };
  // The probes are process-wide. The previous ones are returned here and put back at the end of
  // the test.
  const ::kelvane::config::FeatureProbes host = ::kelvane::config::SetFeatureProbes(none);
  ::kelvane::config::DetectFeatures(*cfg);
  ASSERT_TRUE(::kelvane::config::IsFeaturePresent(::kelvane::config::kDocker));
  for (bool useFile : {false, true}) {
    SCOPED_TRACE(useFile);
    cfg->Set("logs_config.k8s_container_use_file", useFile);
    // Only the configuration is filled in: the candidates are asked whether they are available,
    // and none is launched.
    InputDeps deps;
    deps.cfg = cfg.get();
    auto candidates = ContainerLaunchables(deps);
    ASSERT_EQ(candidates.size(), 2u);
    // With useFile false Docker is at 0 and Kubernetes at 1; with true they swap, so 1 - docker is
    // the Kubernetes index both times.
    const size_t docker = useFile ? 1 : 0;
    // Comparing addresses identifies the candidate: only Docker's hands out the process's Docker
    // retrier.
    EXPECT_EQ(candidates[docker].IsAvailable().retrier, &::kelvane::docker::GetDockerUtilRetrier());
    EXPECT_EQ(candidates[1 - docker].IsAvailable().retrier, nullptr);
  }
  ::kelvane::config::SetFeatureProbes(host);
  // Back to no container features, as the other tests have them.
  cfg->Set("autoconfig_from_environment", false);
  ::kelvane::config::DetectFeatures(*cfg);
}

TEST(BlockUntilAutoConfigRanOnceTest, GivesUpAfterTheTimeOutOrWithTheContext) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  int calls = 0;
  const GetACFunc none = [&]() -> autodiscovery::AutoConfig* {
    calls++;
    return nullptr;  // autodiscovery not there yet
  };
  const auto start = std::chrono::steady_clock::now();
  BlockUntilAutoConfigRanOnce(none, std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Looking every 100 ms for 300 ms gives looks at about 0, 100 and 200 ms, so at least three.
  EXPECT_GE(calls, 3);
  bool logged = false;
  for (const auto& m : rec->Messages()) logged |= m == "BlockUntilAutoConfigRanOnce timeout after 300ms";
  EXPECT_TRUE(logged);

  auto [ctx, cancel] = util::WithCancel(util::Background());
  // The context has ended before the wait begins, so the one-hour limit below must play no part;
  // five seconds merely leaves room for a slow machine.
  cancel();
  const auto before = std::chrono::steady_clock::now();
  BlockUntilAutoConfigRanOnce(none, std::chrono::hours(1), ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  log::logtest::ResetForTest();
}

TEST(BlockUntilAutoConfigRanOnceTest, ReturnsOnceAutodiscoveryRan) {
  ::kelvane::scheduler::MetaScheduler meta;
  // The scheduler is declared first so that it outlives the engine, which is given its address.
  auto ac = autodiscovery::NewAutoConfig(&meta);
  std::thread loader([&] { ac->LoadAndRun(); });
  // With a limit of an hour, coming back at all in reasonable time shows that the wait noticed the
  // load and did not time out.
  BlockUntilAutoConfigRanOnce([&]() -> autodiscovery::AutoConfig* { return ac.get(); }, std::chrono::hours(1));
  EXPECT_TRUE(ac->HasRunOnce());
  loader.join();
  ac->Stop();
}

TEST_F(AgentTest, StopIsBoundedWhenTheIntakeHangs) {
  client::http::testutil::Intake intake;
  intake.Hang(true);
  auto a = Make(intake.Port(), 1);
  a->Start();
  Feed(*a, "stuck", "30", 1);
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  a->Stop();  // the grace period, then the destinations are cancelled
  // One second of grace plus the default forced wait of five makes six, with one second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  // The forced stop may still be running in the background; it has to end before the registry is
  // read.
  JoinStops();
  intake.Hang(false);
  // The cancelled batch is not recorded: it is read again after a restart.
  EXPECT_EQ(Registry().find("Offset\":\"30\""), std::string::npos) << Registry();
}

// A stop held past its grace and its forced wait logs the forced close, then
// the stacks of all threads from the debug server (the named thread in the
// function it waits in), or, with the debug server unreachable, why they
// could not be had; the stop is left running and joined later.
TEST(StopWithinTest, AStopHeldPastItsBoundsLogsTheStacksOfAllThreads) {
  // Gives the dump a thread with a known name, waiting in a known function, to look for.
  stackdump::testutil::ParkedThreads parked("logs-parked", 1);
  httpserver::Handlers pages;
  pages.Handle("/debug/pprof/goroutine", [](const httpserver::Request& r) {
    pprof::Page p = pprof::Goroutine(r.query);
    return httpserver::Response{p.status, p.contentType, p.body};
  });
  auto debug = httpserver::Start({.name = "debug server", .threadName = "logs-test-debug"}, pages);
  ASSERT_TRUE(debug) << debug.error().message();
  int closedPort;
  {
    auto gone = httpserver::Start({.name = "gone", .threadName = "logs-test-gone"}, pages);
    ASSERT_TRUE(gone);
    // A port that was just in use and is now closed makes the connection be refused at once
    // instead of timing out.
    closedPort = (*gone)->Port();
    (*gone)->Stop();
  }
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "debug server up" : "debug server unreachable");
    auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    ::kelvane::config::InitConfig(*cfg);
    // The address and port set here are where StopWithin asks for the stacks.
    cfg->Set("ipc_address", "127.0.0.1");
    const int port = reachable ? (*debug)->Port() : closedPort;
    cfg->Set("expvar_port", std::to_string(port));
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec, "info");
    util::Mutex mu;
    util::CondVar cv;
    bool release = false;
    std::atomic<bool> forced{false};
    // Nothing sets release until this call has returned, so the stop cannot end within the 50 + 50
    // ms and the result must be false.
    const bool ended = StopWithin(
        [&] {
          util::MutexLock lock(mu);
          // The predicate runs with mu held; REQUIRES says so to the thread-safety analysis, which
          // looks at the lambda by itself.
          cv.Wait(lock, [&]() REQUIRES(mu) { return release; });
        },
        [&] { forced = true; }, {.grace = std::chrono::milliseconds(50), .forcedWait = std::chrono::milliseconds(50)},
        *cfg);
    // Detaches the recorder before the stop is released, so later lines cannot add to the warnings
    // counted below. The records stay readable through rec.
    log::logtest::ResetForTest();
    EXPECT_FALSE(ended);
    EXPECT_TRUE(forced);
    {
      // Changing the flag under the mutex keeps the waiting thread from missing it between its
      // check and its sleep.
      util::MutexLock lock(mu);
      release = true;
    }
    cv.NotifyAll();
    // The stop left running uses mu, cv and release by reference, so it must be over before this
    // iteration destroys them.
    JoinStops();
    std::vector<std::string> warnings;
    for (const auto& r : rec->Records()) {
      if (r.level == log::LogLevel::Warn) warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Force close of the Logs Agent, dumping the stacks of all threads.");
    if (reachable) {
      const std::string& dump = warnings[1];
      const size_t at = dump.find("\"logs-parked\":\n");
      ASSERT_NE(at, std::string::npos) << dump;
      // A thread's block runs from its quoted name to the next blank line. For the last block find
      // may return npos; npos - at then exceeds what is left and substr takes everything to the
      // end.
      const std::string block = dump.substr(at, dump.find("\n\n", at) - at);
      EXPECT_NE(block.find("ParkedForStackTest"), std::string::npos) << block;
      // The stop's own thread is listed too, where it waits.
      EXPECT_NE(dump.find("\"logs-stop\":\n"), std::string::npos) << dump;
    } else {
      EXPECT_EQ(warnings[1], util::Sprintf("Could not get the stacks of all threads: Get "
                                           "\"http://127.0.0.1:%d/debug/pprof/goroutine?debug=2\": dial tcp: "
                                           "Connection refused",
                                           port));
    }
  }
  (*debug)->Stop();
}

}  // namespace
}  // namespace kelvane::logs

namespace kelvane::logs {
namespace {

// The first two fields of statm are the total and resident sizes in pages: 2560 resident pages of
// 4096 bytes give 10485760. If the file cannot be read the result is 0.
int64_t RSSBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Feeds up to a million messages until the pipelines stop taking them (or
// the deadline ends the feeder); returns how many were taken.
int64_t FeedUntilBlocked(Agent& a) {
  // One deadline covers the whole loop, not each send, so feeding lasts about three seconds at
  // most once the queues are full.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(3));
  int64_t fed = 0;
  auto lc = std::make_shared<config::LogsConfig>();
  auto src = std::make_shared<config::LogSource>("app", lc);
  auto origin = std::make_shared<message::Origin>(src);
  for (int i = 0; i < 1000000; i++) {
    auto m = message::NewMessage(std::string(250, 'x'), origin, "info", i);
    // The channel is asked for anew for each message. Send waits while that channel is full and
    // returns false when the context ends; that message is not counted.
    if (!a.NextPipelineChan()->Send(ctx, std::move(m))) break;
    fed++;
  }
  cancel();
  return fed;
}

// Covers two ways of losing the intake: connections refused at once, and connections accepted but
// never answered. In both, full queues must hold back the feeder instead of growing.
TEST_F(AgentTest, MemoryStaysBoundedWhenTheIntakeRefusesOrHangs) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "black-holed" : "refusing");
    std::unique_ptr<client::http::testutil::Intake> intake;
    int port;
    {
      client::http::testutil::Intake closed;
      port = closed.Port();  // nothing listens once it is gone
    }
    if (hang) {
      intake = std::make_unique<client::http::testutil::Intake>();
      intake->Hang(true);
      port = intake->Port();
    }
    auto a = Make(port, 1);
    a->Start();
    // Measured after Start, so what the agent allocates to get going is not charged to the queued
    // messages.
    const int64_t before = RSSBytes();
    const int64_t fed = FeedUntilBlocked(*a);
    // At 250 bytes of content each, 10000 messages are about 2.5 MB, while the full million would
    // be 250 MB, far beyond the 20 MiB allowed below.
    EXPECT_LT(fed, 10000);  // the pipelines' queues, not the million
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer pads every block and keeps the freed ones for a
    // while: the process's size says nothing of what the queues hold.)
    EXPECT_LT(RSSBytes() - before, 20 << 20);
#else
    (void)before;
#endif
    a->Stop();
    // A stop that outlived its bounds must end before the agent and the intake are destroyed at
    // the end of this iteration.
    JoinStops();
    if (intake) intake->Hang(false);
  }
}

}  // namespace
}  // namespace kelvane::logs
