/*
 * Runs the check against a fake client with scripted containers, payloads and errors, and compares
 * what reaches a recording sender. The fixture hands each check the same shared fake, so a test
 * can change the daemon's answers between two runs of one check. Event decoding, event conversion,
 * the subscriber's flush and the config parser are called directly, without a run. Where the event
 * task is involved, the tests poll with a time limit, because the task ends and lets go of its
 * stream on its own thread.
 */
#include "pkg/collector/corechecks/containers/containerd/containerd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "containerd/cgroups_v1.pb.h"
#include "containerd/cgroups_v2.pb.h"
#include "containerd/container_events.pb.h"
#include "containerd/image_task_events.pb.h"
#include "containerd/runhcs_stats.pb.h"
#include "containerd/task_create.pb.h"
#include "pkg/batcher/batcher_testutil.h"
#include "pkg/collector/corechecks/containers/containerd/containerd_impl.h"
#include "pkg/collector/corechecks/containers/topology/check_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::corechecks::containers::containerd {
namespace {

using check::FakeSender;
using metrics::ServiceCheckStatus;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
namespace cg = ::io::containerd::cgroups::v1;

// Answers from its public fields at the time of each call, so changing a field takes effect at the
// next run without building a new check.
class FakeClient final : public Client {
 public:
  util::Error Version() override { return versionErr; }
  std::expected<std::vector<cd::Container>, util::Error> Containers() override { return containers; }
  std::expected<cd::Metric, util::Error> TaskMetrics(const cd::Container& c) override {
    auto it = metrics.find(c.ID);
    // A container without an entry in metrics plays one that has no running task.
    if (it == metrics.end()) return std::unexpected(util::Error("no running task found"));
    return it->second;
  }
  std::expected<cd::Spec, util::Error> GetSpec(const cd::Container&) override { return spec; }
  std::expected<int64_t, util::Error> ImageSize(const cd::Container&) override {
    if (imageErr) return std::unexpected(imageErr);
    return 4096;
  }
  std::expected<std::vector<cd::ProcessInfo>, util::Error> TaskPids(const cd::Container&) override {
    // Two processes on purpose: NumFileDescriptors fails for 12 and gives 5 for 11, so the
    // expected sum is 5 and not 10.
    return std::vector<cd::ProcessInfo>{{11}, {12}};
  }
  std::expected<std::string, util::Error> Status(const cd::Container&) override { return std::string("running"); }
  std::unique_ptr<cd::Subscription> Subscribe(const std::vector<std::string>& filters) override {
    subscribedWith = filters;
    auto s = std::make_unique<cd::Subscription>();
    // Keeps a share of both channels before the subscription is handed over, so the test can feed
    // the event task and later see from the use count that the task has let go. A second call
    // replaces them, and the test then talks to the newest stream.
    events = s->events;
    errors = s->errors;
    subscriptions++;
    return s;
  }
  std::expected<int, util::Error> NumFileDescriptors(int pid) override {
    if (pid == 12) return std::unexpected(util::Error("gone"));
    return 5;
  }
  std::expected<std::vector<topology::Container>, util::Error> GetContainers(const util::Context&) override {
    if (topoErr) return std::unexpected(topoErr);
    return std::vector<topology::Container>{};
  }

  util::Error versionErr, imageErr, topoErr;
  std::vector<cd::Container> containers;
  std::map<std::string, cd::Metric> metrics;
  cd::Spec spec;
  std::vector<std::string> subscribedWith;
  std::shared_ptr<util::Chan<cd::Envelope>> events;
  std::shared_ptr<util::Chan<util::Error>> errors;
  int subscriptions = 0;
};

// Packs a v1 message as the daemon would, under its bare type name with no prefix.
cd::Metric Linux(const cg::Metrics& m) {
  return cd::Metric{util::Now(), "c", "io.containerd.cgroups.v1.Metrics", m.SerializeAsString()};
}

// The "which" label becomes a tag on each series, which lets a test pick out one container's
// metrics. A negative age puts the creation time in the future.
cd::Container Ctr(const std::string& id, int64_t ageSeconds = 100) {
  cd::Container c;
  c.ID = id;
  c.Image = "docker.io/library/kelbusy:1";
  c.Runtime = "io.containerd.runc.v2";
  c.Labels = {{"team", "a"}, {"which", id}};
  c.CreatedAt = util::Now() - std::chrono::seconds(ageSeconds);
  return c;
}

// Gives each test its own fake client and installs a fake batcher globally for the test's
// duration.
class ContainerdCheckTest : public topology::testutil::ContainerCheckTest {
 protected:
  void SetUp() override {
    ContainerCheckTest::SetUp();
    client_ = std::make_shared<FakeClient>();
    batcher_ = std::make_shared<batcher::FakeBatcher>();
    batcher::SetBatcherForTest(batcher_);
  }
  void TearDown() override {
    // Undone before the base class tears down, in the reverse order of SetUp, so that the next
    // test does not meet this one's batcher.
    batcher::SetBatcherForTest(nullptr);
    ContainerCheckTest::TearDown();
  }
  std::shared_ptr<ContainerdCheck> Check(const std::string& yaml) {
    // The lambda captures a copy of the shared pointer rather than the fixture, so the fake lives
    // as long as the check that calls the getter.
    auto client = client_;
    auto c = std::make_shared<ContainerdCheck>(
        [client] { return std::expected<std::shared_ptr<Client>, util::Error>(client); });
    // An Error reads as true when it is set, so EXPECT_FALSE here and on Run means success.
    EXPECT_FALSE(c->Configure(yaml, "", "test"));
    // Replaces the collector made by the constructor with one that has a fixed host name, which
    // spares the test from depending on the machine it runs on.
    c->SetTopologyCollectorForTest(topology::MakeContainerTopologyCollectorWithHostname("containerd", "h"));
    return c;
  }
  // Renders each service check as its status number and message: "0 " is OK with no message, and a
  // critical one begins with "2 ".
  static std::vector<std::string> Health(const FakeSender& s) {
    std::vector<std::string> out;
    for (const auto& sc : s.ServiceChecks())
      out.push_back(std::to_string(static_cast<int>(sc.status)) + " " + sc.message);
    return out;
  }
  static std::set<std::string> Names(const FakeSender& s) {
    std::set<std::string> out;
    for (const auto& m : s.Metrics()) out.insert(m.name);
    return out;
  }
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<batcher::FakeBatcher> batcher_;
};

// Follows one v1 payload through a whole run, from decoding to the tags on the series, with a CPU
// quota in the spec.
TEST_F(ContainerdCheckTest, LinuxFigures) {
  cg::Metrics m;
  m.mutable_cpu()->mutable_usage()->set_total(900);
  m.mutable_cpu()->mutable_usage()->set_kernel(100);
  m.mutable_cpu()->mutable_throttling()->set_throttled_time(3);
  m.mutable_memory()->set_rss(1234);
  m.mutable_memory()->mutable_usage()->set_limit(33554432);
  m.mutable_memory()->mutable_usage()->set_usage(2000);
  m.mutable_memory()->mutable_swap();  // all zero: not sent
  // This entry has no operation and the next one has, which covers both ways that computeBlkio
  // builds its tags.
  auto* e = m.mutable_blkio()->add_io_service_bytes_recursive();
  e->set_device("sda");
  e->set_value(77);
  auto* op = m.mutable_blkio()->add_io_serviced_recursive();
  op->set_device("sda");
  op->set_op("Read");
  op->set_value(2);
  m.add_hugetlb()->set_usage(1);
  m.add_hugetlb()->set_usage(2);
  client_->containers = {Ctr("c1")};
  client_->metrics["c1"] = Linux(m);
  // 50000 over 100000 is half a CPU, the factor in the expected limit below.
  client_->spec.CPUQuota = 50000;
  client_->spec.CPUPeriod = 100000;
  // Both lists are expected on the series, after the tags that the check builds itself.
  tags().Set("container_id://c1", {"short_image:kelbusy"}, {"container_id:c1"});
  auto check = Check("");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  EXPECT_THAT(Health(*s), ElementsAre("0 "));
  EXPECT_EQ(s->Commits(), 1);
  EXPECT_EQ(Named(*s, "containerd.mem.current.limit")[0].value, 33554432);
  EXPECT_EQ(Named(*s, "containerd.mem.rss")[0].value, 1234);
  EXPECT_TRUE(Named(*s, "containerd.mem.swap.usage").empty());
  EXPECT_EQ(Named(*s, "containerd.cpu.total")[0].kind, "rate");
  // Half a CPU: half a second of CPU time per second of the 100 s since creation.
  EXPECT_NEAR(Named(*s, "containerd.cpu.limit")[0].value, 0.5 * 100e9, 1e9);
  // The age is measured against the real clock, which moves on between Ctr and Run, so exact
  // values cannot be expected. The tolerance of 2 s matches the 1e9 allowed for the limit above:
  // at half a CPU that is also 2 s.
  EXPECT_NEAR(Named(*s, "containerd.uptime")[0].value, 100, 2);
  EXPECT_EQ(Named(*s, "containerd.image.size")[0].value, 4096);
  // The sum is sent even though one of the two processes could not be counted.
  EXPECT_EQ(Named(*s, "containerd.proc.open_fds")[0].value, 5) << "a process whose count fails adds nothing";
  EXPECT_EQ(Named(*s, "containerd.hugetlb.usage").size(), 2u);
  auto bytes = Named(*s, "containerd.blkio.service_recursive_bytes");
  ASSERT_EQ(bytes.size(), 1u);
  // ElementsAre fixes the order too: image, labels, runtime, the tagger's tags, then the device
  // pair. There is no operation tag, as this entry has none.
  EXPECT_THAT(bytes[0].tags,
              ElementsAre("image:docker.io/library/kelbusy:1", "team:a", "which:c1", "runtime:io.containerd.runc.v2",
                          "short_image:kelbusy", "container_id:c1", "device:sda", "device_name:sda"));
  EXPECT_EQ(Named(*s, "containerd.blkio.serviced_recursive")[0].tags.back(), "operation:Read");
}

// Runs one row per kind of payload and checks which metric names come out for container c1. The
// rows show how far a container gets: uptime goes out before the payload is decoded, while image
// size and descriptors need a payload that was converted.
TEST_F(ContainerdCheckTest, PayloadCases) {
  namespace hcs = ::containerd::runhcs::stats::v1;
  hcs::Statistics win;
  win.mutable_windows()->mutable_processor()->set_total_runtime_ns(10);
  win.mutable_windows()->mutable_memory()->set_memory_usage_private_working_set_bytes(20);
  win.mutable_windows()->mutable_storage()->set_write_size_bytes(30);
  // Has a Linux part and no Windows part: it decodes without giving figures, so the image size
  // must still be sent while rss and CPU are absent.
  hcs::Statistics winLinux;
  winLinux.mutable_linux()->mutable_memory()->set_rss(1);
  struct Case {
    const char* name;
    cd::Metric metric;
    bool imageFails;
    // Names that must and must not appear among c1's series; names in neither set are not judged.
    std::set<std::string> has, lacks;
  } cases[] = {
      {"windows statistics",
       {util::Now(), "c", "containerd.runhcs.stats.v1.Statistics", win.SerializeAsString()},
       false,
       {"containerd.cpu.total", "containerd.mem.private_working_set", "containerd.storage.write",
        "containerd.image.size", "containerd.proc.open_fds"},
       {"containerd.mem.rss", "containerd.cpu.limit"}},
      {"windows shim with a linux part",
       {util::Now(), "c", "containerd.runhcs.stats.v1.Statistics", winLinux.SerializeAsString()},
       false,
       {"containerd.uptime", "containerd.image.size"},
       {"containerd.mem.rss", "containerd.cpu.total"}},
      {"malformed payload",
       {util::Now(), "c", "io.containerd.cgroups.v1.Metrics", std::string("\xff\xff\xff", 3)},
       false,
       {"containerd.uptime"},
       {"containerd.image.size", "containerd.proc.open_fds"}},
      {"unknown payload type",
       {util::Now(), "c", "example.Other", ""},
       false,
       {"containerd.uptime"},
       {"containerd.image.size"}},
      {"image size fails",
       Linux(cg::Metrics()),
       true,
       {"containerd.uptime"},
       {"containerd.image.size", "containerd.proc.open_fds"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // c1 carries the row's payload, "no-task" has no entry in the metrics map, and "future" was
    // created 100 s ahead of the clock.
    client_->containers = {Ctr("c1"), Ctr("no-task"), Ctr("future", -100)};
    // Fields are assigned anew in each row, so no payload or image error leaks from one into the
    // next.
    client_->metrics = {{"c1", k.metric}, {"future", Linux(cg::Metrics())}};
    client_->imageErr = k.imageFails ? util::Error("no image") : util::Error();
    auto check = Check("collect_container_topology: false\n");
    auto s = SenderFor(check->ID());
    // The run succeeds even in the failing rows, because trouble with a single container never
    // fails the check.
    ASSERT_FALSE(check->Run());
    std::set<std::string> names, future;
    for (const auto& m : s->Metrics()) {
      if (std::find(m.tags.begin(), m.tags.end(), "which:c1") != m.tags.end()) names.insert(m.name);
      if (std::find(m.tags.begin(), m.tags.end(), "which:future") != m.tags.end()) future.insert(m.name);
      EXPECT_EQ(std::find(m.tags.begin(), m.tags.end(), "which:no-task"), m.tags.end()) << "a container without task";
    }
    // Its elapsed time is negative, so no uptime may be sent, although the container is otherwise
    // collected.
    EXPECT_FALSE(future.contains("containerd.uptime")) << "created in the future";
    EXPECT_FALSE(future.contains("containerd.cpu.limit"));
    for (const auto& n : k.has) EXPECT_TRUE(names.contains(n)) << n;
    for (const auto& n : k.lacks) EXPECT_FALSE(names.contains(n)) << n;
  }
}

// A v2 node's task: containerd's v2 message gives the v1 series (CPU times
// from microseconds, memory from the usage and its limit, I/O per device
// and operation), a figure the unified hierarchy has no source for is not
// sent, and a payload that cannot be converted is logged once per
// container, not once per run.
TEST_F(ContainerdCheckTest, V2NodeFiguresAndOneLineForAnUndecodablePayload) {
  namespace cg2 = ::io::containerd::cgroups::v2;
  cg2::Metrics m;
  m.mutable_cpu()->set_usage_usec(3123456);
  m.mutable_cpu()->set_system_usec(300000);
  m.mutable_cpu()->set_user_usec(2500000);
  m.mutable_cpu()->set_nr_throttled(2);
  m.mutable_cpu()->set_throttled_usec(5);
  m.mutable_memory()->set_anon(8192);
  m.mutable_memory()->set_file(4096);
  m.mutable_memory()->set_usage(12288);
  m.mutable_memory()->set_usage_limit(67108864);
  m.mutable_memory_events()->set_max(3);
  // Whether 8:0 has a name depends on the partition table that is read, so the assertions further
  // down look at the operation tag and leave the device tag alone.
  auto* io = m.mutable_io()->add_usage();
  io->set_major(8);
  io->set_minor(0);
  io->set_rbytes(100);
  io->set_wbytes(50);
  io->set_rios(4);
  io->set_wios(2);
  client_->containers = {Ctr("v2"), Ctr("bad")};
  // The type URL here has a prefix, so the figures below also prove that the prefix does not keep
  // the payload from the v2 decoder.
  client_->metrics["v2"] =
      cd::Metric{util::Now(), "v2", "types.containerd.io/io.containerd.cgroups.v2.Metrics", m.SerializeAsString()};
  // This payload does not parse, so computePayload returns false for it in each of the runs.
  client_->metrics["bad"] = cd::Metric{util::Now(), "bad", "io.containerd.cgroups.v2.Metrics", "\xff\xff\xff"};
  log::logtest::ResetForTest();
  // Captures the log lines so they can be counted. The logger is global, hence the reset before
  // this and again at the end of the test.
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  auto check = Check("collect_container_topology: false\n");
  auto s = SenderFor(check->ID());
  // The same check has to run all three times: the memory of logged containers lives in the check,
  // and a new check per run would log the line three times.
  for (int run = 0; run < 3; ++run) ASSERT_FALSE(check->Run());
  // Filters by container, because "bad" sends some series too, such as its uptime.
  auto of = [&](const std::string& name) {
    std::vector<check::FakeSender::MetricCall> out;
    for (const auto& x : Named(*s, name)) {
      if (std::find(x.tags.begin(), x.tags.end(), "which:v2") != x.tags.end()) out.push_back(x);
    }
    return out;
  };
  // 3123456 microseconds times 1000, in the nanoseconds of the v1 series.
  EXPECT_EQ(of("containerd.cpu.total").at(0).value, 3123456000.0);
  EXPECT_EQ(of("containerd.cpu.system").at(0).value, 300000000.0);
  EXPECT_EQ(of("containerd.cpu.throttled.time").at(0).value, 5000.0);
  EXPECT_EQ(of("containerd.mem.current.usage").at(0).value, 12288);
  EXPECT_EQ(of("containerd.mem.current.limit").at(0).value, 67108864);
  EXPECT_EQ(of("containerd.mem.current.failcnt").at(0).value, 3);
  EXPECT_EQ(of("containerd.mem.rss").at(0).value, 8192);
  EXPECT_EQ(of("containerd.mem.cache").at(0).value, 4096);
  EXPECT_TRUE(of("containerd.mem.current.max").empty()) << "no v2 source: not sent";
  EXPECT_TRUE(of("containerd.mem.kernel.usage").empty());
  // Swap usage and limit are both zero in this payload, so neither is sent.
  EXPECT_TRUE(of("containerd.mem.swap.usage").empty());
  auto bytes = of("containerd.blkio.service_recursive_bytes");
  ASSERT_EQ(bytes.size(), 6u);  // read and write, three runs
  // Calls are recorded in sending order, so index 0 is the first run's read.
  EXPECT_EQ(bytes[0].value, 100);
  EXPECT_EQ(bytes[0].tags.back(), "operation:Read");
  // Index 1 is the first run's write: wios is 2, while rios would give 4.
  EXPECT_EQ(of("containerd.blkio.serviced_recursive")[1].value, 2);
  EXPECT_FALSE(of("containerd.image.size").empty());
  int lines = 0;
  // Each comparison adds 0 or 1, so the sum is the number of exact matches; three runs must yield
  // one.
  for (const auto& msg : rec->Messages()) lines += msg == "Can't convert the metrics data from bad";
  EXPECT_EQ(lines, 1);
  log::logtest::ResetForTest();
}

// Runs one check three times, with a healthy daemon, one that refuses connections, and one that
// answers while the topology fails.
TEST_F(ContainerdCheckTest, HealthFollowsTheDaemonEveryRun) {
  auto check = Check("");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  client_->versionErr = util::Error("rpc error: code = 14 desc = connection refused");
  EXPECT_TRUE(check->Run());
  // The daemon answers again before the topology error is set; otherwise the run would stop at the
  // connectivity error and never reach the topology.
  client_->versionErr = {};
  client_->topoErr = util::Error("topology broke");
  EXPECT_TRUE(check->Run());
  // Three runs give four entries, since the last sends OK before the topology fails and then a
  // critical one. That message has no "Connectivity error" prefix, which tells the two failures
  // apart.
  EXPECT_THAT(Health(*s), ElementsAre("0 ", "2 Connectivity error rpc error: code = 14 desc = connection refused", "0 ",
                                      "2 topology broke"));
  // One commit per run, the two failing ones included; without it their critical status would not
  // be delivered.
  EXPECT_EQ(s->Commits(), 3);
}

// Nothing set here names the payload's message type, so the decoder has only the topic to go by.
cd::Envelope Env(const std::string& topic, const google::protobuf::MessageLite& m) {
  cd::Envelope e;
  e.Timestamp = util::Time(std::chrono::seconds(1700000000));
  e.Namespace = "X";
  e.Topic = topic;
  e.Payload = m.SerializeAsString();
  return e;
}

// Pairs each collected topic with its own message and checks the text, the ID and the number of
// extra entries, then tries a topic that is not collected and a payload that does not parse.
TEST(DecodeEnvelopeTest, EveryTopic) {
  namespace pbe = ::containerd::events;
  namespace pbi = ::containerd::services::images::v1;
  pbe::ContainerCreate cc;
  cc.set_id("abc");
  cc.set_image("img");
  pbe::ContainerUpdate cu;
  cu.set_id("abc");
  cu.set_image("img");
  cu.set_snapshot_key("k");
  (*cu.mutable_labels())["l"] = "v";
  pbe::ContainerDelete cdl;
  cdl.set_id("abc");
  pbi::ImageCreate ic;
  ic.set_name("img");
  (*ic.mutable_labels())["l"] = "v";
  pbi::ImageUpdate iu;
  iu.set_name("img");
  pbi::ImageDelete idl;
  idl.set_name("img");
  pbe::TaskCreate tc;
  tc.set_container_id("abc");
  tc.set_pid(42);
  pbe::TaskExit te;
  te.set_container_id("abc");
  te.set_exit_status(137);
  pbe::TaskDelete td;
  td.set_container_id("abc");
  td.set_exit_status(3);
  pbe::TaskOOM to;
  to.set_container_id("abc");
  pbe::TaskPaused tp;
  tp.set_container_id("abc");
  pbe::TaskResumed tr;
  tr.set_container_id("abc");
  // The last field is the expected size of Extra: 1 for the two messages given a label above and 0
  // for the others.
  struct Case {
    cd::Envelope env;
    std::string id, message;
    size_t extra;
  } cases[] = {
      {Env("/containers/create", cc), "abc", "Container abc started, running the image img", 0},
      {Env("/containers/update", cu), "abc", "Container abc updated, running image img. Snapshot key: k", 1},
      {Env("/containers/delete", cdl), "abc", "Container abc deleted", 0},
      {Env("/images/create", ic), "img", "Image img created", 1},
      {Env("/images/update", iu), "img", "Image img updated", 0},
      {Env("/images/delete", idl), "img", "Image img deleted", 0},
      {Env("/tasks/create", tc), "abc", "Task abc created with PID 42", 0},
      {Env("/tasks/exit", te), "abc", "Task abc exited with exit code 137", 0},
      {Env("/tasks/delete", td), "abc", "Task abc deleted with exit code 3", 0},
      {Env("/tasks/oom", to), "abc", "Task abc ran out of memory", 0},
      {Env("/tasks/paused", tp), "abc", "Task abc was paused", 0},
      {Env("/tasks/resumed", tr), "abc", "Task abc was resumed", 0},
  };
  for (const auto& k : cases) {
    auto ev = DecodeEnvelope(k.env);
    // ASSERT rather than EXPECT, because the lines below dereference the event.
    ASSERT_TRUE(ev.has_value()) << k.env.Topic;
    EXPECT_EQ(ev->ID, k.id) << k.env.Topic;
    EXPECT_EQ(ev->Message, k.message);
    EXPECT_EQ(ev->Extra.size(), k.extra) << k.env.Topic;
    EXPECT_EQ(ev->Namespace, "X");
  }
  // The payload itself is valid, so it is the topic alone that makes the decoder return nothing.
  EXPECT_FALSE(DecodeEnvelope(Env("/tasks/start", tc)).has_value()) << "not collected";
  cd::Envelope bad = Env("/tasks/exit", te);
  bad.Payload = std::string("\x0a\xff", 2);
  // A collected topic with a broken payload must give no event at all, not one with empty fields.
  EXPECT_FALSE(DecodeEnvelope(bad).has_value());
}

// Calls computeEvents without a check or a stream: three events go in, the filter removes one, and
// the tags of the remaining two come from different sources.
TEST_F(ContainerdCheckTest, EventsTheirTextAndTheFilter) {
  tags().Set("container_id://abc", {"short_image:kelbusy"});
  // For an image event the ID is the image's name, so this exclusion rule, anchored at both ends,
  // matches the event "excluded" and not "img".
  auto filter = ::kelvane::containers::NewFilter({}, {"image:^excluded$"}).filter;
  std::vector<containerdEvent> evs = {
      {"abc",
       util::Time(std::chrono::seconds(1700000000)),
       "/tasks/exit",
       "X",
       "Task abc exited with exit code 137",
       {}},
      {"excluded", util::Time{}, "/images/create", "X", "Image excluded created", {}},
      {"img", util::Time{}, "/images/create", "X", "Image img created", {{"l", "v"}}},
  };
  FakeSender s;
  computeEvents(evs, s, filter.get());
  auto out = s.Events();
  ASSERT_EQ(out.size(), 2u);
  // The title takes its middle word from the topic: "/tasks/exit" gives "tasks". The aggregation
  // key keeps the topic whole.
  EXPECT_EQ(out[0].Title, "Event on tasks from Containerd");
  EXPECT_EQ(out[0].Text, "Task abc exited with exit code 137");
  EXPECT_EQ(out[0].AggregationKey, "containerd:/tasks/exit");
  EXPECT_EQ(out[0].Ts, 1700000000);
  EXPECT_EQ(out[0].SourceTypeName, "containerd");
  // The task event gets the tags that the tagger holds for container abc, set at the top of the
  // test.
  EXPECT_THAT(out[0].Tags, ElementsAre("short_image:kelbusy"));
  EXPECT_THAT(out[1].Tags, ElementsAre("l:v")) << "image events carry their labels only";
}

// Takes the event task through its life: started by a run, ended by a stream error, started again
// by the next run, then still reading after the check is cancelled and destroyed, until its second
// stream ends.
TEST_F(ContainerdCheckTest, TheEventTaskRestartsAfterABreakAndOutlivesCancelAndTheCheck) {
  auto check = Check("collect_events: true\nfilters: ['topic~=\"/tasks/\"']\ncollect_container_topology: false\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  EXPECT_TRUE(check->sub().IsRunning());
  // The filter from the YAML has to arrive unchanged at the subscription.
  EXPECT_THAT(client_->subscribedWith, ElementsAre("topic~=\"/tasks/\""));
  namespace pbe = ::containerd::events;
  pbe::TaskExit te;
  te.set_container_id("abc");
  te.set_exit_status(137);
  ASSERT_TRUE(client_->events->Send(Env("/tasks/exit", te)));
  // The stream breaks after that event: the next run starts another task
  // and still hands the stored event over.
  ASSERT_TRUE(client_->errors->TrySend(util::Error("EOF")));
  // The task ends on its own thread. Without this wait the next run could still find it running
  // and would not subscribe again.
  EXPECT_TRUE(util::Eventually([&] { return !check->sub().IsRunning(); }, std::chrono::seconds(5)));
  ASSERT_FALSE(check->Run());
  EXPECT_EQ(client_->subscriptions, 2);
  // The event was stored before the break, so this shows that stored events outlast the task that
  // collected them.
  ASSERT_EQ(s->Events().size(), 1u);
  EXPECT_EQ(s->Events()[0].Text, "Task abc exited with exit code 137");
  EXPECT_TRUE(check->sub().IsRunning());
  // Cancelling the check leaves the task running and reading its stream.
  check->Cancel();
  EXPECT_TRUE(check->sub().IsRunning());
  // The fake's channels now belong to the second subscription, so this event goes to the restarted
  // task.
  EXPECT_TRUE(util::Eventually([&] { return client_->events->TrySend(Env("/tasks/exit", te)); },
                               std::chrono::seconds(5)));
  // So does destroying it; the task ends with its stream.
  check.reset();
  EXPECT_TRUE(util::Eventually([&] { return client_->events->TrySend(Env("/tasks/exit", te)); },
                               std::chrono::seconds(5)));
  // An error on the stream is what ends the task; without it the task would go on running after
  // the test.
  ASSERT_TRUE(client_->errors->Send(util::Error("EOF")));
  // A count of 1 means that only the fake still holds the channel. The task releases its share on
  // its own thread, hence the polling.
  EXPECT_TRUE(util::Eventually([&] { return client_->events.use_count() == 1; }, std::chrono::seconds(5)))
      << "the task let go of its subscription";
}

// Flushes at 150 with nothing stored: the timestamp has to stay at the 100 given to the
// constructor and not move to the time of the flush.
TEST_F(ContainerdCheckTest, FlushKeepsTheTimestampWhenEmpty) {
  subscriber sub("", "", {}, 100);
  EXPECT_TRUE(sub.Flush(150).empty());
  EXPECT_EQ(sub.CollectionTimestamp(), 100);
}

// Covers the defaults for an empty document, both switches set against their defaults, and a value
// of the wrong kind.
TEST(ContainerdConfigTest, Defaults) {
  ContainerdConfig c;
  ASSERT_FALSE(c.Parse(""));
  EXPECT_TRUE(c.CollectContainerTopology);
  EXPECT_FALSE(c.CollectEvents);
  ASSERT_FALSE(c.Parse("collect_container_topology: false\ncollect_events: true\n"));
  EXPECT_FALSE(c.CollectContainerTopology);
  EXPECT_TRUE(c.CollectEvents);
  // A list where a boolean belongs must be reported as an error, not read as false.
  EXPECT_TRUE(c.Parse("collect_events: [1]\n"));
}

}  // namespace
}  // namespace kelvane::collector::corechecks::containers::containerd
