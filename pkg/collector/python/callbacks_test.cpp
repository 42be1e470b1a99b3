// The callbacks behind the Python modules, called through their C
// signatures, and the modules themselves through the running interpreter
// (started by the environment of python_test.cpp in this binary).
#include "pkg/collector/python/callbacks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/keys.h"
#include "pkg/health/health.h"
#include "pkg/metrics/event.h"
#include "pkg/persistentcache/persistentcache.h"
#include "pkg/tagger/local/tagger_impl.h"
#include "pkg/tagger/tagger.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/topology/topology.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/eventually.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::python {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

// Records every submission as one line of text.
class LineSender final : public aggregator::Sender {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<metrics::Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  void Commit() override {}
  void Count(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    Add("count", m, v, h, t);
  }
  void Counter(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    Add("counter", m, v, h, t);
  }
  void DisableDefaultHostname(bool) override {}
  void Event(metrics::Event e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  void EventPlatformEvent(std::string raw, std::string type) override { Push("epe " + raw + " " + type); }
  void FinalizeCheckServiceTag() override {}
  void Gauge(std::string m, double v, std::string h, std::vector<std::string> t) override { Add("gauge", m, v, h, t); }
  aggregator::SenderStats GetSenderStats() override { return {}; }
  void Histogram(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    Add("histogram", m, v, h, t);
  }
  void HistogramBucket(const std::string& m, int64_t v, double lo, double hi, bool mono, const std::string& h,
                       const std::vector<std::string>& t, bool flush) override {
    Push("bucket " + m + " " + std::to_string(v) + " " + std::to_string(lo) + " " + std::to_string(hi) + " " +
         (mono ? "mono" : "plain") + " " + h + " " + Join(t) + (flush ? " flush" : ""));
  }
  void Historate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    Add("historate", m, v, h, t);
  }
  void MonotonicCount(const std::string& m, double v, const std::string& h,
                      const std::vector<std::string>& t) override {
    Add("monotonic_count", m, v, h, t);
  }
  void MonotonicCountWithFlushFirstValue(const std::string& m, double v, const std::string& h,
                                         const std::vector<std::string>& t, bool flush) override {
    Add(flush ? "monotonic_count_flush" : "monotonic_count_noflush", m, v, h, t);
  }
  void OrchestratorMetadata(std::vector<schema::MessageBody>, std::string, int) override {}
  void Rate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) override {
    Add("rate", m, v, h, t);
  }
  void ServiceCheck(const std::string& name, metrics::ServiceCheckStatus s, const std::string& h,
                    const std::vector<std::string>& t, const std::string& msg) override {
    Push("sc " + name + " " + std::to_string(static_cast<int>(s)) + " " + h + " " + Join(t) + " " + msg);
  }
  void SetCheckCustomTags(std::vector<std::string>) override {}
  void SetCheckService(std::string) override {}

 private:
  void Add(const char* kind, const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) {
    char value[32];
    std::snprintf(value, sizeof(value), "%g", v);
    Push(std::string(kind) + " " + m + " " + value + " " + h + " " + Join(t));
  }
  void Push(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<metrics::Event> events_;
};

// Records every handler operation as one line of text.
class LineHandler final : public check::handler::CheckHandler {
 public:
  explicit LineHandler(std::string id) : id_(std::move(id)) {}
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<metrics::Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  std::string ConfigSource() const override { return ""; }
  check::ID ID() const override { return id_; }
  std::string String() const override { return id_; }
  void DiscardTransaction(std::string reason) override { Push("discard " + reason); }
  check::handler::HandlerConfig GetConfig() const override { return {}; }
  std::string GetState(std::string_view key) override { return "state of " + std::string(key); }
  std::string Name() const override { return "LineHandler"; }
  void SetState(std::string_view key, std::string_view state) override {
    Push("set_state " + std::string(key) + " " + std::string(state));
  }
  void SetTransactionState(std::string key, std::string state) override { Push("tx_state " + key + " " + state); }
  std::string StartTransaction() override {
    Push("start_tx");
    return "tx1";
  }
  void StopTransaction() override { Push("stop_tx"); }
  void SubmitComplete() override {}
  void SubmitComponent(topology::Instance i, topology::Component c) override {
    Push("component " + i.Type + " " + i.URL + " " + c.ExternalID + " " + c.Type.Name);
  }
  void SubmitDelete(topology::Instance i, std::string id) override { Push("delete " + i.Type + " " + id); }
  void SubmitEvent(metrics::Event e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  void SubmitHealthCheckData(healthdata::Stream s, healthdata::CheckData d) override {
    Push("health " + s.Urn + " " + s.SubStream + " " + (d.IsEmpty() ? "empty" : "data"));
  }
  void SubmitHealthStartSnapshot(healthdata::Stream s, int64_t interval, int64_t expiry) override {
    Push("health_start " + s.Urn + " interval=" + std::to_string(interval) + " expiry=" + std::to_string(expiry));
  }
  void SubmitHealthStopSnapshot(healthdata::Stream s) override { Push("health_stop " + s.Urn); }
  void SubmitRawMetricsData(telemetry::RawMetrics m) override {
    char value[32];
    std::snprintf(value, sizeof(value), "%g", m.Value);
    Push("raw " + m.Name + " " + value + " " + std::to_string(m.Timestamp) + " " + m.HostName + " " + Join(m.Tags));
  }
  void SubmitRelation(topology::Instance, topology::Relation r) override { Push("relation " + r.ExternalID); }
  void SubmitStartSnapshot(topology::Instance i) override { Push("start_snapshot " + i.Type + " " + i.URL); }
  void SubmitStopSnapshot(topology::Instance i) override { Push("stop_snapshot " + i.Type + " " + i.URL); }

 private:
  void Push(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  const std::string id_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<metrics::Event> events_;
};

class LineManager final : public check::handler::CheckManager {
 public:
  std::shared_ptr<LineHandler> handler = std::make_shared<LineHandler>("cb:1");
  std::shared_ptr<check::handler::CheckHandler> GetCheckHandler(const check::ID&) override { return handler; }
  std::shared_ptr<check::handler::CheckHandler> RegisterCheckHandler(std::shared_ptr<check::handler::CheckIdentifier>,
                                                                     integration::Data, integration::Data) override {
    return handler;
  }
  std::shared_ptr<check::handler::CheckHandler> MakeCheckHandlerTransactional(const check::ID&) override {
    return nullptr;
  }
  void Stop() override {}
};

char* C(const char* s) { return const_cast<char*>(s); }

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(aggregator::SetSender(sender_, "cb:1"));
    saved_ = check::handler::GetCheckManager();
    check::handler::SetCheckManagerForTest(manager_);
  }
  void TearDown() override {
    check::handler::SetCheckManagerForTest(saved_);
    aggregator::DestroySender("cb:1");
  }
  std::shared_ptr<LineSender> sender_ = std::make_shared<LineSender>();
  std::shared_ptr<LineManager> manager_ = std::make_shared<LineManager>();
  std::shared_ptr<check::handler::CheckManager> saved_;
};

TEST_F(CallbacksTest, SubmitMetricSelectsTheSenderOperationByTypeCode) {
  struct Case {
    int32_t code;
    uint8_t flush;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {0, 1, "gauge m 1.5 h [a:1 b]"},  // the flag is read for code 3 only
      {1, 0, "rate m 1.5 h [a:1 b]"},
      {2, 0, "count m 1.5 h [a:1 b]"},
      {3, 1, "monotonic_count_flush m 1.5 h [a:1 b]"},
      {3, 0, "monotonic_count_noflush m 1.5 h [a:1 b]"},
      {4, 0, "counter m 1.5 h [a:1 b]"},
      {5, 0, "histogram m 1.5 h [a:1 b]"},
      {6, 0, "historate m 1.5 h [a:1 b]"},
      {7, 0, std::nullopt},
      {-1, 0, std::nullopt},
  };
  char* tags[] = {C("a:1"), C("b"), nullptr};
  for (const auto& c : cases) {
    auto s = std::make_shared<LineSender>();
    ASSERT_FALSE(aggregator::SetSender(s, "cb:1"));
    SubmitMetric(C("cb:1"), c.code, C("m"), 1.5, tags, C("h"), c.flush);
    auto lines = s->Lines();
    if (c.want) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.want}) << "code " << c.code;
    } else {
      EXPECT_TRUE(lines.empty()) << "code " << c.code;
    }
  }
}

TEST_F(CallbacksTest, NullTextsAndNullTagListsReadAsEmpty) {
  SubmitMetric(C("cb:1"), 0, nullptr, 2, nullptr, nullptr, 0);
  SubmitServiceCheck(C("cb:1"), nullptr, 7, nullptr, nullptr, nullptr);
  SubmitHistogramBucket(C("cb:1"), C("b"), 3, 0.5f, 1.5f, 2, nullptr, nullptr, 1);
  SubmitEventPlatformEvent(C("cb:1"), nullptr, C("dbm"));
  EXPECT_EQ(sender_->Lines(), (std::vector<std::string>{"gauge  2  []", "sc  7  [] ",
                                                        "bucket b 3 0.500000 1.500000 mono  [] flush", "epe  dbm"}));
}

TEST_F(CallbacksTest, EventFieldsGoToTheHandlerWithNullsAsEmpty) {
  char* tags[] = {C("t:1"), nullptr};
  event_record_t rec{nullptr, C("body"), -1, C("low"), nullptr, tags, C("error"), C("k"), C("src")};
  SubmitEvent(C("cb:1"), &rec);
  auto events = manager_->handler->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Title, "");
  EXPECT_EQ(events[0].Host, "");
  EXPECT_EQ(events[0].Text, "body");
  EXPECT_EQ(events[0].Ts, -1);
  EXPECT_EQ(events[0].Priority, "low");
  EXPECT_EQ(events[0].Tags, std::vector<std::string>{"t:1"});
  EXPECT_EQ(events[0].AlertType, "error");
  EXPECT_EQ(events[0].AggregationKey, "k");
  EXPECT_EQ(events[0].SourceTypeName, "src");
  EXPECT_EQ(events[0].EventContext, nullptr);
  EXPECT_TRUE(sender_->Events().empty()) << "events go through the handler, not the sender";
}

TEST_F(CallbacksTest, TopologyHealthTransactionAndStateReachTheHandler) {
  instance_ref_t inst{C("k8s"), C("c1")};
  stream_ref_t stream{C("urn:s"), nullptr};
  stream_ref_t otherStream{C("urn:other"), C("sub")};
  SubmitStartSnapshot(C("cb:1"), &inst);
  SubmitComponent(C("cb:1"), &inst, nullptr, nullptr, C(R"({"externalId":"a","type":{"name":"svc"}})"));
  SubmitComponent(C("cb:1"), &inst, nullptr, nullptr, C("{}"));
  SubmitComponent(C("cb:1"), &inst, nullptr, nullptr, C("not json"));
  SubmitRelation(C("cb:1"), &inst, nullptr, nullptr, nullptr,
                 C(R"({"externalId":"ignored","sourceId":"a","targetId":"b","type":{"name":"uses"}})"));
  SubmitRelation(C("cb:1"), &inst, nullptr, nullptr, nullptr, C(R"({"sourceId":"a","targetId":"b"})"));
  SubmitDelete(C("cb:1"), &inst, C("x"));
  SubmitStopSnapshot(C("cb:1"), &inst);
  SubmitHealthCheckData(C("cb:1"), &otherStream, C(R"({"stream":{"urn":"urn:u"},"data":{}})"));
  SubmitHealthCheckData(C("cb:1"), &otherStream, C(R"({"Stream":{"urn":"urn:u"},"Data":{"a":1}})"));
  SubmitHealthStartSnapshot(C("cb:1"), &stream, 0, 30);
  SubmitHealthStopSnapshot(C("cb:1"), &stream);
  char* tags[] = {C("r:1"), nullptr};
  SubmitRawMetricsData(C("cb:1"), C("raw.m"), 1.5f, tags, C("h"), 1600000000);
  StartTransaction(C("cb:1"));
  SetTransactionState(C("cb:1"), C("k"), C("v"));
  StopTransaction(C("cb:1"));
  DiscardTransaction(C("cb:1"), nullptr);
  SetState(C("cb:1"), C("k"), C("{}"));
  EXPECT_EQ(manager_->handler->Lines(), (std::vector<std::string>{
                                            "start_snapshot k8s c1",
                                            "component k8s c1 a svc",
                                            "component k8s c1  ",
                                            "relation a-uses-b",
                                            "relation a--b",
                                            "delete k8s x",
                                            "stop_snapshot k8s c1",
                                            "health urn:u  data",
                                            "health_start urn:s interval=30 expiry=0",
                                            "health_stop urn:s",
                                            "raw raw.m 1.5 1600000000 h [r:1]",
                                            "start_tx",
                                            "tx_state k v",
                                            "stop_tx",
                                            "discard ",
                                            "set_state k {}",
                                        }));
  char* state = GetState(C("cb:1"), C("key"));
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state, "state of key");
  _free(state);
}

TEST_F(CallbacksTest, TopologyEventCarriesItsContext) {
  SubmitTopologyEvent(C("cb:1"), C(R"({"msg_title":"t","timestamp":5,"tags":["a"],"event_type":"e",
      "context":{"source_identifier":"s","element_identifiers":["x"],"source":"src","category":"c",
                 "data":{"k":1},"source_links":[{"title":"l","url":"u"}]}})"));
  SubmitTopologyEvent(C("cb:1"), C(R"({"msg_title":5})"));  // wrong kind: logged, not sent
  // Not UTF-8 inside the free-form data: logged, not sent, nothing thrown.
  SubmitTopologyEvent(C("cb:1"), C("{\"context\":{\"data\":{\"k\":\"\xff\"}}}"));
  SubmitTopologyEvent(C("cb:1"), C("[1"));
  // Free-form data nested past the bound: logged, not sent.
  const std::string deep =
      R"({"msg_title":"deep","context":{"data":{"k":)" + std::string(5000, '[') + std::string(5000, ']') + "}}}";
  SubmitTopologyEvent(C("cb:1"), C(deep.c_str()));
  auto events = manager_->handler->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Title, "t");
  EXPECT_EQ(events[0].Ts, 5);
  EXPECT_EQ(events[0].EventType, "e");
  ASSERT_NE(events[0].EventContext, nullptr);
  EXPECT_EQ(events[0].EventContext->ElementIdentifiers, std::vector<std::string>{"x"});
  EXPECT_EQ(events[0].EventContext->Data.at("k"), "1");
  ASSERT_EQ(events[0].EventContext->SourceLinks.size(), 1u);
  EXPECT_EQ(events[0].EventContext->SourceLinks[0].URL, "u");
}

// ---- Commands ----------------------------------------------------------------------

struct Output {
  std::string out, err, error;
  int32_t code = -100;
  bool wrote = false;
};

Output RunCommand(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char *out = nullptr, *err = nullptr, *error = nullptr;
  Output o;
  GetSubprocessOutput(argv.data(), envp.data(), &out, &err, &o.code, &error);
  o.wrote = out != nullptr || err != nullptr || error != nullptr;
  if (out) o.out = out;
  if (err) o.err = err;
  if (error) o.error = error;
  _free(out);
  _free(err);
  _free(error);
  return o;
}

TEST(SubprocessTest, BothStreamsAndTheExitCodeComeBackWithoutTheAgentsSettings) {
  setenv("KEL_API_KEY", "secret-key", 1);
  setenv("ZR_TOKEN", "secret-token", 1);
  setenv("CB_PLAIN", "kept", 1);
  Output o = RunCommand({"sh", "-c", "echo out; echo err >&2; env; exit 3"});
  unsetenv("KEL_API_KEY");
  unsetenv("ZR_TOKEN");
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, "err\n");
  EXPECT_EQ(o.out.rfind("out\n", 0), 0u);
  EXPECT_EQ(o.out.find("KEL_"), std::string::npos);
  EXPECT_EQ(o.out.find("ZR_"), std::string::npos);
  EXPECT_NE(o.out.find("CB_PLAIN=kept"), std::string::npos);
  EXPECT_EQ(o.error, "");
}

TEST(SubprocessTest, AGivenEnvironmentIsTheWholeEnvironment) {
  Output o = RunCommand({"/usr/bin/env"}, {"ONLY=1", "KEL_GIVEN=2"});
  EXPECT_EQ(o.out, "ONLY=1\nKEL_GIVEN=2\n");
}

TEST(SubprocessTest, NoArgumentsWriteNothingAndAMissingProgramGivesEmptyOutput) {
  char* argv[] = {nullptr};
  char *out = nullptr, *err = nullptr, *error = nullptr;
  int32_t code = 42;
  GetSubprocessOutput(argv, nullptr, &out, &err, &code, &error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(code, 42);

  Output missing = RunCommand({"/nonexistent/program"});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.error, "");
}

TEST(SubprocessTest, ACommandPastTheLimitIsKilledWithItsGroup) {
  SetSubprocessTimeLimitForTest(std::chrono::milliseconds(300));
  // The background sleeper would keep the pipe open if only the shell died.
  auto start = std::chrono::steady_clock::now();
  Output o = RunCommand({"sh", "-c", "echo started; sleep 60 & sleep 60"});
  SetSubprocessTimeLimitForTest(std::chrono::milliseconds(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(o.out, "started\n");
  EXPECT_NE(o.error.find("timed out after 300 ms"), std::string::npos) << o.error;
  EXPECT_NE(o.error.find("process group was killed"), std::string::npos) << o.error;
}

TEST(SubprocessTest, TerminateRunningProcessesKillsARunningCommand) {
  std::optional<Output> result;
  std::atomic<bool> done{false};
  std::string marker = "/tmp/kelvane-cb-started-" + std::to_string(getpid());
  std::thread t([&] {
    result = RunCommand({"sh", "-c", "touch " + marker + "; sleep 60 & sleep 60"});
    done = true;
  });
  ASSERT_TRUE(util::Eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  TerminateRunningProcesses();
  EXPECT_TRUE(util::Eventually([&] { return done.load(); }));
  t.join();
  unlink(marker.c_str());
  EXPECT_EQ(result->code, -1);
  EXPECT_EQ(result->error, "");
  // The next command runs normally.
  EXPECT_EQ(RunCommand({"sh", "-c", "echo again"}).out, "again\n");
}

// A command starts with its standard streams only: none of the agent's
// sockets, its listeners among them, even one opened without close-on-exec.
TEST(SubprocessTest, ACommandHoldsNoneOfTheAgentsSockets) {
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  Output o = RunCommand({"sh", "-c", "ls -l /proc/$$/fd"});
  ::close(leaked);
  EXPECT_NE(o.out.find(" 1 -> pipe:"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("socket:"), std::string::npos) << o.out;
}

// ---- Agent utilities -------------------------------------------------------------

std::optional<std::string> Take(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string s = text;
  _free(text);
  return s;
}

TEST(AgentCallbacksTest, GetConfigWritesYamlOrNothing) {
  char* out = nullptr;
  GetConfig(C("cb_test_never_set_key"), &out);
  EXPECT_EQ(out, nullptr);
  config::Global().Set("cb_test_list", cascara::Value(cascara::StringList{"a", "b c"}));
  GetConfig(C("cb_test_list"), &out);
  EXPECT_EQ(Take(out), R"(- "a"
- "b c")");
}

TEST(AgentCallbacksTest, PersistentCacheReadsWritesAndKeepsKeysInsideTheRunFolder) {
  namespace fs = std::filesystem;
  fs::path run = fs::temp_directory_path() / ("kelvane-cb-cache-" + std::to_string(getpid()));
  fs::create_directories(run);
  persistentcache::SetRunPathSource([run] { return run.string(); });
  EXPECT_EQ(Take(ReadPersistentCache(C("never:written"))), std::optional<std::string>(""));
  WritePersistentCache(C("a:b/c"), C("value"));
  std::ifstream f(run / "a" / "bc");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "value");
  EXPECT_EQ(Take(ReadPersistentCache(C("a:b/c"))), std::optional<std::string>("value"));
  // A key naming a folder fails; the failure is logged, nothing is thrown.
  fs::create_directories(run / "a" / "dir");
  WritePersistentCache(C("a:dir"), C("x"));
  EXPECT_EQ(ReadPersistentCache(C("a:dir")), nullptr);
  fs::remove_all(run);
}

TEST(AgentCallbacksTest, ContainerExclusionFollowsTheSharedFilter) {
  cascara::List exclude;
  exclude.emplace_back(std::string("name:^skip"));
  config::Global().Set("container_exclude", cascara::Value(exclude));
  containers::ResetSharedFilterForTest();
  initContainerFilter();
  EXPECT_EQ(IsContainerExcluded(C("skip-me"), C("redis"), nullptr), 1);
  EXPECT_EQ(IsContainerExcluded(C("keep"), C("redis"), nullptr), 0);
  EXPECT_EQ(IsContainerExcluded(C("p"), C("kubernetes/pause"), C("ns")), 1);  // the pause list
  config::Global().Set("container_exclude", cascara::Value());
  containers::ResetSharedFilterForTest();
}

TEST(AgentCallbacksTest, AbsentSubsystemsGiveTheirFallbacks) {
  EXPECT_EQ(Tags(C("container_id://x"), 2), nullptr);
  EXPECT_EQ(IsContainerExcluded(C("n"), C("i"), nullptr), 0);
  char* pid = nullptr;
  GetPid(&pid);
  EXPECT_EQ(Take(pid), std::to_string(getpid()));
  char* created = nullptr;
  GetCreateTime(&created);
  EXPECT_GT(std::stoll(*Take(created)), 0);
}

TEST(AgentCallbacksTest, TagsComeFromTheTagger) {
  tagger::ResetForTest();
  auto t = std::make_shared<tagger::local::LocalTagger>(tagger::collectors::Catalog{}, nullptr);
  t->StoreForTest().ProcessTagInfo({tagger::collectors::TagInfo{
      .Source = "s", .Entity = "container_id://x", .HighCardTags = {"h:1"}, .LowCardTags = {"l:1"}}});
  tagger::SetDefaultTagger(t);
  char** tags = Tags(C("container_id://x"), tagger::collectors::HighCardinality);
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(cStringArrayToSlice(tags), (std::vector<std::string>{"l:1", "h:1"}));
  for (char** p = tags; *p != nullptr; ++p) _free(*p);
  _free(tags);
  EXPECT_EQ(Tags(C("container_id://y"), tagger::collectors::HighCardinality), nullptr);
  tagger::ResetForTest();
}

TEST(AgentCallbacksTest, TagsWhoseArrayCannotBeAllocatedAreNoneWithAnError) {
  tagger::ResetForTest();
  auto t = std::make_shared<tagger::local::LocalTagger>(tagger::collectors::Catalog{}, nullptr);
  t->StoreForTest().ProcessTagInfo({tagger::collectors::TagInfo{
      .Source = "s", .Entity = "container_id://x", .HighCardTags = {"h:1"}, .LowCardTags = {"l:1"}}});
  tagger::SetDefaultTagger(t);
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  SetTagsAllocatorForTest([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(Tags(C("container_id://x"), tagger::collectors::HighCardinality), nullptr);
  SetTagsAllocatorForTest(nullptr);
  bool logged = false;
  for (const auto& r : rec->Records()) {
    logged |= r.level == log::LogLevel::Error && r.message == "could not allocate memory for tags";
  }
  EXPECT_TRUE(logged);
  log::logtest::ResetForTest();
  tagger::ResetForTest();
}

TEST(AgentCallbacksTest, KubeletConnectionInfoIsAskedOnceWithinItsCacheLifetime) {
  std::atomic<int> asked{0};
  auto previous =
      kubelet::SetKubeUtilGetter([&]() -> std::expected<std::shared_ptr<kubelet::KubeUtilInterface>, util::Error> {
        asked++;
        return std::unexpected(util::Error("no kubelet here"));
      });
  char* first = nullptr;
  char* second = nullptr;
  GetKubeletConnectionInfo(&first);
  GetKubeletConnectionInfo(&second);
  kubelet::SetKubeUtilGetter(previous);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(Take(first), std::optional<std::string>(R"("err": "no kubelet here")"));
  EXPECT_EQ(Take(second), std::optional<std::string>(R"("err": "no kubelet here")"));
}

TEST(AgentCallbacksTest, CheckMetadataAndExternalTagsAreKept) {
  SetCheckMetadata(C("cb:meta"), C("version.raw"), C("1.2.3"));
  char* tags[] = {C("env:a"), nullptr};
  (void)TakeExternalHostTags();
  SetExternalTags(C("h1"), C("vsphere"), tags);
  EXPECT_EQ(CheckMetadataOf("cb:meta").at("version.raw"), "1.2.3");
  auto ext = TakeExternalHostTags();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].hostname, "h1");
  EXPECT_EQ(ext[0].sourceType, "vsphere");
  EXPECT_EQ(ext[0].tags, std::vector<std::string>{"env:a"});
}

// Run in a child: the recorder replaces the process's logger. 0 when every
// number gave its level.
int LogLevelsInChild() {
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "trace");
  const std::pair<int, log::LogLevel> cases[] = {
      {50, log::LogLevel::Critical}, {40, log::LogLevel::Error}, {30, log::LogLevel::Warn}, {20, log::LogLevel::Info},
      {10, log::LogLevel::Debug},    {7, log::LogLevel::Trace},  {25, log::LogLevel::Info}, {0, log::LogLevel::Info},
  };
  for (const auto& [number, level] : cases) LogMessage(C("from the script"), number);
  std::vector<log::logtest::Recorder::Record> records;
  for (auto& r : rec->Records()) {
    if (r.message == "from the script") records.push_back(r);
  }
  if (records.size() != std::size(cases)) return 1;
  for (size_t i = 0; i < records.size(); i++) {
    if (records[i].level != cases[i].second) return 2;
  }
  return 0;
}

TEST(AgentCallbacksTest, LogMessageLevelsFollowTheScriptsNumbers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(LogLevelsInChild()), ::testing::ExitedWithCode(0), "");
}

// ---- The modules, through the interpreter ------------------------------------------

bool RunPython(const std::string& code) {
  auto lock = newStickyLock();
  if (!lock) return false;
  return run_simple_string(RuntimeHandle(), code.c_str()) == 1;
}

TEST_F(CallbacksTest, ModulesCallTheCallbacksWithTheirArguments) {
  ASSERT_TRUE(RunPython(R"(
import aggregator, state, topology, util
aggregator.submit_metric("cb:1", aggregator.MONOTONIC_COUNT, "py.m", 2, ["a", "b", "c"], "h", True)
aggregator.submit_metric("cb:1", aggregator.GAUGE, "py.none", 1, None, None)
aggregator.submit_service_check("cb:1", "py.sc", 2, ["x"], None, "msg")
aggregator.submit_event("cb:1", {"msg_title": "t", "timestamp": 7, "tags": ["e"]})
topology.submit_relation("cb:1", {"type": "k8s", "url": "c"}, "a", "b", "", '{"sourceId": "a", "targetId": "b"}')
assert state.get_state("cb:1", "k") == "state of k"
assert util.get_subprocess_output(["sh", "-c", "echo o; echo e >&2; exit 3"], []) == ("o\n", "e\n", 3)
try:
    aggregator.submit_metric("cb:1", 0, "py.bad", 1, [1], "h")
    raise AssertionError("a non-text tag was accepted")
except TypeError:
    pass
)"));
  EXPECT_EQ(sender_->Lines(), (std::vector<std::string>{"monotonic_count_flush py.m 2 h [a b c]", "gauge py.none 1  []",
                                                        "sc py.sc 2  [x] msg"}));
  auto events = manager_->handler->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Title, "t");
  EXPECT_EQ(events[0].Ts, 7);
  EXPECT_EQ(manager_->handler->Lines(), std::vector<std::string>{"relation a--b"});
}

// What scripts read from the agent, through the interpreter: the host
// name, settings and tags come as the agent's texts, which the modules
// take and free.
TEST_F(CallbacksTest, ModulesReadTheHostNameSettingsAndTags) {
  config::Global().Set("hostname", cascara::Value(std::string("cb-host")));
  hostname::ResetHostnameCacheForTest();
  config::Global().Set("cb_test_list", cascara::Value(cascara::StringList{"a", "b c"}));
  tagger::ResetForTest();
  auto t = std::make_shared<tagger::local::LocalTagger>(tagger::collectors::Catalog{}, nullptr);
  t->StoreForTest().ProcessTagInfo({tagger::collectors::TagInfo{
      .Source = "s", .Entity = "container_id://x", .HighCardTags = {"h:1"}, .LowCardTags = {"l:1"}}});
  tagger::SetDefaultTagger(t);
  const bool ok = RunPython(R"(
import tagger, zephrel_agent
assert zephrel_agent.get_hostname() == "cb-host", zephrel_agent.get_hostname()
assert zephrel_agent.get_config("cb_test_list") == ["a", "b c"], zephrel_agent.get_config("cb_test_list")
assert zephrel_agent.get_config("cb_test_never_set_key") is None
assert tagger.tags("container_id://x", tagger.HIGH) == ["l:1", "h:1"], tagger.tags("container_id://x", tagger.HIGH)
assert tagger.tags("container_id://y", tagger.HIGH) is None
)");
  tagger::ResetForTest();
  config::Global().Set("hostname", cascara::Value());
  hostname::ResetHostnameCacheForTest();
  EXPECT_TRUE(ok);
}

TEST_F(CallbacksTest, ACommandPastItsLimitRaisesWithTheError) {
  SetSubprocessTimeLimitForTest(std::chrono::milliseconds(200));
  bool ok = RunPython(R"(
import util
try:
    util.get_subprocess_output(["sh", "-c", "sleep 30"], [])
    raise AssertionError("no error")
except RuntimeError as e:
    assert "timed out after 200 ms" in str(e), str(e)
)");
  SetSubprocessTimeLimitForTest(std::chrono::milliseconds(0));
  EXPECT_TRUE(ok);
}

TEST_F(CallbacksTest, AWaitingCommandLeavesTheInterpreterToOtherChecks) {
  std::string marker = "/tmp/kelvane-cb-gil-" + std::to_string(getpid());
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = RunPython("import util\nutil.get_subprocess_output(['sh', '-c', 'touch " + marker + "; sleep 60'], [])\n");
    done = true;
  });
  ASSERT_TRUE(util::Eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  // Would wait for the command's end if the command held the interpreter lock.
  EXPECT_TRUE(RunPython("x = 1 + 1\n"));
  EXPECT_FALSE(done.load());
  TerminateRunningProcesses();
  t.join();
  unlink(marker.c_str());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace kelvane::collector::python
