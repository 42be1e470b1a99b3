/*
 * Checks the containerd client at two levels. The first three tests need no daemon: they run a
 * connection to a socket path that does not exist, the JSON decoding of an OCI configuration, and
 * the protobuf decoding of event IDs. The last test runs only when KELVANE_TEST_CONTAINERD is set;
 * it asks one running container for its status, image size, process IDs and metrics, then compares
 * the figures with the kernel's cgroup v1 files and with the topology listing.
 */
#include "pkg/util/containerd/containerd.h"

#include <gtest/gtest.h>

#include "containerd/container_events.pb.h"
#include "pkg/util/containerd/grpc/grpc.h"

namespace kelvane::containerd {
namespace {

TEST(ConnectTest, AFailedReconnectReportsItsOwnError) {
  // Nothing listens at this path, so each connect lasts until the 100 ms connection time-out ends
  // it.
  ContainerdUtil cu("/nonexistent/containerd.sock", "ns", std::chrono::seconds(1), std::chrono::milliseconds(100));
  util::Error first = cu.connect();
  ASSERT_TRUE(first);
  util::Error again = cu.connect();  // a reconnect: still an error, never a closed client handed out
  ASSERT_TRUE(again);
  // The text is the one DialGrpc gives, which shows that the second attempt dialled again and
  // failed by itself.
  EXPECT_NE(again.message().find("failed to dial"), std::string::npos) << again.message();
  EXPECT_FALSE(cu.Metadata().has_value());
}

TEST(SpecTest, EnvHostnameMountsAndBadDocuments) {
  // The second variable has a further equals sign in its value; only the number of entries is
  // checked here, not how they are split.
  auto s = DecodeSpec(R"({"hostname":"h","process":{"env":["PATH=/bin","A=b=c"]},
                         "mounts":[{"destination":"/proc","type":"proc","source":"proc"}],
                         "linux":{"resources":{"cpu":{"quota":50000,"period":100000}}}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Hostname, "h");
  EXPECT_EQ(s->Env.size(), 2u);
  EXPECT_EQ(s->Mounts.at(0).Destination, "/proc");
  EXPECT_EQ(s->CPUQuota, 50000);
  EXPECT_EQ(s->CPUPeriod, 100000u);
  EXPECT_TRUE(DecodeSpec("{}").has_value());  // no process section: no environment
  EXPECT_FALSE(DecodeSpec("[").has_value());
  EXPECT_FALSE(DecodeSpec("").has_value());
}

TEST(EventIDsTest, ByTopic) {
  ::containerd::events::TaskExit exit;
  // Both fields are set because a task exit carries two IDs, while the container deletion below
  // has only the one and must leave ContainerID empty.
  exit.set_container_id("c1");
  exit.set_id("c1");
  Envelope e;
  ASSERT_TRUE(DecodeEventIDs("/tasks/exit", exit.SerializeAsString(), e));
  EXPECT_EQ(e.ContainerID.value(), "c1");
  ::containerd::events::ContainerDelete del;
  del.set_id("c2");
  Envelope d;
  ASSERT_TRUE(DecodeEventIDs("/containers/delete", del.SerializeAsString(), d));
  EXPECT_EQ(d.ID.value(), "c2");
  EXPECT_FALSE(d.ContainerID);
  Envelope bad;
  // Each of the three bytes has its continuation bit set, so the first field tag never ends and
  // the parse must fail. The explicit length gives the string exactly these bytes.
  EXPECT_FALSE(DecodeEventIDs("/tasks/start", std::string("\xff\xff\xff", 3), bad));
  // An empty payload is a valid protobuf message, so this false comes from the topic alone.
  EXPECT_FALSE(DecodeEventIDs("/snapshot/prepare", "", bad));
}

}  // namespace
}  // namespace kelvane::containerd

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/util/containerd/metrics.h"

namespace kelvane::containerd {
namespace {

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Gives 0 when the file cannot be opened or does not start with a number, so a wrong path shows up
// as a failed comparison.
uint64_t ReadU64(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  in >> v;
  return v;
}

// Against a live daemon (the end-to-end tests run it with their private
// engine's containerd): KELVANE_TEST_CONTAINERD=<socket>,<namespace>,<container>,<ctr's image size in bytes>.
TEST(LiveDaemonTest, FiguresMatchCtrAndTheCgroupFiles) {
  const std::string spec = Env("KELVANE_TEST_CONTAINERD");
  if (spec.empty()) GTEST_SKIP() << "no live containerd";
  std::vector<std::string> parts;
  std::stringstream ss(spec);
  for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 4u);
  ContainerdUtil cu(parts[0], parts[1], std::chrono::seconds(5), std::chrono::seconds(2));
  ASSERT_FALSE(cu.connect());
  auto c = cu.LoadContainer(parts[2]);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(cu.Status(*c).value(), "running");
  auto size = cu.ImageSize(*c);
  ASSERT_TRUE(size.has_value()) << size.error().message();
  const double want = std::stod(parts[3]);
  // The tolerance is 0.06 MiB, about 62,915 bytes either way.
  EXPECT_NEAR(static_cast<double>(*size), want, 0.06 * 1024 * 1024) << "ctr shows " << want;
  auto pids = cu.TaskPids(*c);
  ASSERT_TRUE(pids.has_value() && !pids->empty());
  auto m = cu.TaskMetrics(*c);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto decoded = DecodeTaskMetrics(m->TypeURL, m->Data);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const auto* d = std::get_if<CgroupV1Metrics>(&*decoded);
  ASSERT_NE(d, nullptr) << "a v1 payload on this host";
  // The same cgroup, read from its files.
  std::ifstream cg("/proc/" + std::to_string(pids->front().Pid) + "/cgroup");
  std::string line, cpuPath, memPath;
  while (std::getline(cg, line)) {
    // A line reads hierarchy:controllers:path. For "4:cpu,cpuacct:/x" the colons are at 1 and 13,
    // giving the controllers "cpu,cpuacct" and the path "/x". The CPU test searches within the
    // list because controllers can be mounted together.
    auto a = line.find(':'), b = line.find(':', a + 1);
    std::string ctrl = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (ctrl.find("cpuacct") != std::string::npos) cpuPath = "/sys/fs/cgroup/cpuacct" + path;
    if (ctrl == "memory") memPath = "/sys/fs/cgroup/memory" + path;
  }
  // Read after the metrics call on purpose: the counter only grows, so the daemon's earlier figure
  // cannot exceed it. With 1000 here, a total from 900 to 1000 passes.
  const uint64_t usageAfter = ReadU64(cpuPath + "/cpuacct.usage");
  ASSERT_TRUE(d->cpu && d->cpu->hasUsage);
  EXPECT_GT(d->cpu->total, 0u);
  EXPECT_LE(d->cpu->total, usageAfter);
  EXPECT_GE(d->cpu->total, usageAfter * 9 / 10);
  ASSERT_TRUE(d->memory && d->memory->usage);
  EXPECT_EQ(d->memory->usage->limit, ReadU64(memPath + "/memory.limit_in_bytes"));
  EXPECT_GT(d->memory->usage->usage, 0u);
  ASSERT_TRUE(d->pidsCurrent);
  // The kernel's pids counter counts threads, so this holds for a container whose processes have
  // one thread each and start no others between the two calls.
  EXPECT_EQ(*d->pidsCurrent, pids->size());

  // The topology listing: named after the ID (no Kubernetes label), the
  // task's status, the OCI configuration's mounts.
  auto topo = cu.GetContainers(util::Background());
  ASSERT_TRUE(topo.has_value()) << topo.error().message();
  // Points into the vector held by topo, which has to outlive it.
  const containers::spec::Container* rec = nullptr;
  for (const auto& t : *topo) {
    if (t.ID == parts[2]) rec = &t;
  }
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name, parts[2]);
  EXPECT_EQ(rec->Runtime, "containerd");
  EXPECT_EQ(rec->Image, c->Image);
  EXPECT_EQ(rec->State, "running");
  auto oci = cu.GetSpec(*c);
  ASSERT_TRUE(oci.has_value());
  ASSERT_EQ(rec->Mounts.size(), oci->Mounts.size());
  // Equal sizes alone would also pass with no mounts on either side.
  ASSERT_FALSE(rec->Mounts.empty());
  bool proc = false;
  for (const auto& m : rec->Mounts) proc = proc || (m.Destination == "/proc" && m.Type == "proc");
  EXPECT_TRUE(proc);
}

}  // namespace
}  // namespace kelvane::containerd
