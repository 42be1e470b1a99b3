/*
 * Tests the conversions and the collector without a running containerd. ConvertLinux is called
 * directly with a hand-built v1 message. The v2 tests put OneTaskTransport under a real
 * ContainerdUtil, so a query passes through the client, the decoder, the cache and the conversion,
 * while process and network files come from a FixtureTree. The transport's call counter shows
 * whether an answer came from the cache, which is process-wide and so is flushed before each
 * scenario that relies on that count.
 */
#include "pkg/util/containers/v2/metrics/containerd/containerd.h"

#include <gtest/gtest.h>

#include <atomic>

#include "containerd/cgroups_v2.pb.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containerd/transport.h"
#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"

namespace kelvane::containers::metrics::containerd {
namespace {

namespace cd = kelvane::containerd;

TEST(ConvertLinuxTest, LimitsAndIO) {
  cd::CgroupV1Metrics m;
  m.cpu = cd::CgroupCPU{true, 100, 30, 70, true, 9, 2, 500};
  // The entry's first number is the limit and the second the usage, as the two memory expectations
  // below show.
  m.memory = cd::CgroupMemory{4096, 8192, cd::CgroupMemoryEntry{1 << 20, 12288, 0, 0}, std::nullopt, std::nullopt};
  m.hasBlkio = true;
  // The "Total" entry sits on a device of its own, 8:16, so the sums would show 999 more if it
  // were counted.
  m.ioServiceBytes = {{"Read", "", 8, 0, 100}, {"Write", "", 8, 0, 50}, {"Total", "", 8, 16, 999}};
  m.ioServiced = {{"Read", "", 8, 0, 4}};
  auto s = ConvertLinux(m, std::chrono::seconds(10), 50000, 100000, 4);
  EXPECT_EQ(s.CPU->Total, 100);
  EXPECT_EQ(s.CPU->ThrottledPeriods, 2);
  EXPECT_FALSE(s.CPU->ElapsedPeriods);  // not taken
  // 50000 / 100000 * 1e10 ns.
  EXPECT_DOUBLE_EQ(*s.CPU->Limit, 5e9);  // half a CPU over 10 s
  EXPECT_EQ(s.Memory->UsageTotal, 12288);
  EXPECT_EQ(s.Memory->Limit, 1 << 20);
  EXPECT_FALSE(s.Memory->Swap);
  EXPECT_EQ(s.IO->ReadBytes, 100);
  EXPECT_EQ(s.IO->WriteBytes, 50);
  EXPECT_TRUE(s.IO->Devices.contains("8:16"));  // recorded, counts for nothing
  EXPECT_EQ(s.IO->ReadOperations, 4);
  // A quota and period of 0 fall back to the host: 4 CPUs * 1e10 ns.
  EXPECT_DOUBLE_EQ(*ConvertLinux(m, std::chrono::seconds(10), 0, 0, 4).CPU->Limit, 4e10);  // host CPUs
  EXPECT_FALSE(ConvertLinux(m, std::chrono::seconds(-5), 0, 0, 4).CPU->Limit);        // created in the future
}

// containerd's v2 message for the fixture's unified files
// (cgroups::SampleUnifiedFiles): the figures a v2 node's daemon reads from them.
std::string SampleV2Message() {
  // The figures have to agree with SampleUnifiedFiles, because the test compares the converted
  // message with what the cgroup reader finds in those files. A change to one needs the same
  // change in the other.
  io::containerd::cgroups::v2::Metrics m;
  m.mutable_pids()->set_current(2);
  auto* cpu = m.mutable_cpu();
  cpu->set_usage_usec(3123456);
  cpu->set_user_usec(2500000);
  cpu->set_system_usec(300000);
  cpu->set_nr_periods(10);
  cpu->set_nr_throttled(2);
  cpu->set_throttled_usec(5);
  auto* mem = m.mutable_memory();
  mem->set_anon(8192);
  mem->set_file(4096);
  mem->set_usage(12288);
  mem->set_usage_limit(67108864);
  m.mutable_memory_events()->set_max(3);
  // Each row is minor, bytes read, bytes written, reads, writes. Over both devices this makes 101
  // bytes read, 50 written and 5 reads, the sums expected of the collector.
  for (auto [minor, rb, wb, r, w] :
       {std::array<uint64_t, 5>{0, 100, 50, 4, 2}, std::array<uint64_t, 5>{16, 1, 0, 1, 0}}) {
    auto* e = m.mutable_io()->add_usage();
    e->set_major(8);
    e->set_minor(minor);
    e->set_rbytes(rb);
    e->set_wbytes(wb);
    e->set_rios(r);
    e->set_wios(w);
  }
  return m.SerializeAsString();
}

// A daemon with one running task whose metrics are `typeURL` and `data`.
class OneTaskTransport final : public cd::Transport {
 public:
  // The type URL and data are handed out unchanged, so a test can pass a payload that does not
  // decode. The pids are what TaskPids lists, and the first one decides whose network file is
  // read.
  OneTaskTransport(std::string id, std::string typeURL, std::string data, std::vector<uint32_t> pids)
      : id_(std::move(id)), typeURL_(std::move(typeURL)), data_(std::move(data)), pids_(std::move(pids)) {}
  // Counts TaskMetrics calls only. Loading the container or listing its processes does not raise
  // it, so it measures scrapes even though each stats query also makes those other calls.
  std::atomic<int> metricCalls{0};

  std::expected<cd::VersionInfo, util::Error> Version(const cd::CallOptions&) override {
    return cd::VersionInfo{"2.0", "x"};
  }
  std::expected<cd::Container, util::Error> GetContainer(const cd::CallOptions&, const std::string& id) override {
    if (id != id_) return std::unexpected(util::Error("not found"));
    cd::Container c;
    c.ID = id_;
    // Computed afresh on each call, so the container looks 10 s old whenever it is loaded, however
    // long the test has been running.
    c.CreatedAt = util::Now() - std::chrono::seconds(10);
    // Half a CPU: a quota of 50000 in a period of 100000.
    c.SpecJSON = R"({"linux":{"resources":{"cpu":{"quota":50000,"period":100000}}}})";
    return c;
  }
  std::expected<std::vector<cd::Container>, util::Error> ListContainers(const cd::CallOptions& o) override {
    // Asking for id_ itself cannot take the "not found" branch, so the result holds a value to
    // dereference.
    auto c = GetContainer(o, id_);
    return std::vector<cd::Container>{*c};
  }
  std::expected<cd::Image, util::Error> GetImage(const cd::CallOptions&, const std::string&) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::string, util::Error> ReadBlob(const cd::CallOptions&, const std::string&, size_t) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::string, util::Error> TaskStatus(const cd::CallOptions&, const std::string&) override {
    return std::string("running");
  }
  std::expected<cd::Metric, util::Error> TaskMetrics(const cd::CallOptions&, const std::string&) override {
    ++metricCalls;
    return cd::Metric{util::Now(), id_, typeURL_, data_};
  }
  std::expected<std::vector<cd::ProcessInfo>, util::Error> TaskPids(const cd::CallOptions&,
                                                                    const std::string&) override {
    std::vector<cd::ProcessInfo> out;
    for (uint32_t p : pids_) out.push_back(cd::ProcessInfo{p});
    return out;
  }
  // There is no event stream; the null is enough because these tests query the collector and do
  // not subscribe.
  std::unique_ptr<cd::EventStream> Subscribe(const std::string&, const std::vector<std::string>&) override {
    return nullptr;
  }

 private:
  std::string id_, typeURL_, data_;
  std::vector<uint32_t> pids_;
};

// A task on a v2 node under containerd's two cgroup drivers: the daemon's
// v2 message gives what the task's unified files hold, the interfaces come
// from its first process under the configured proc root, and the second
// query of the same run is answered from the cache.
TEST(V2NodeTest, TheTasksFiguresFromItsV2Message) {
  for (auto layout : {cgroups::Layout::ContainerdSystemd, cgroups::Layout::ContainerdCgroupfs}) {
    SCOPED_TRACE(cgroups::LayoutName(layout));
    cache::SharedCache().Flush();
    // Each layout gets its own 64-character id, so the cache keys of the two passes differ too.
    const std::string id(64, layout == cgroups::Layout::ContainerdSystemd ? 'a' : 'b');
    cgroups::FixtureTree tree(std::string("cd-v2-") + cgroups::LayoutName(layout));
    // Process 42 ties the parts together: the tree places it in the cgroup, the transport lists it
    // as the task's only process, and its descriptors and network file are read under the tree's
    // roots.
    auto placed = tree.AddUnified(layout, id, 42, cgroups::SampleUnifiedFiles());
    // The fixture's files, read by the cgroup reader: the reference figures.
    const auto files = cgroups::ReadCgroupStats(tree.roots(), cgroups::ParseProcCgroup(placed.procCgroup));

    auto transport = std::make_shared<OneTaskTransport>(id, "types.containerd.io/io.containerd.cgroups.v2.Metrics",
                                                        SampleV2Message(), std::vector<uint32_t>{42});
    // The socket path does not exist; the transport set below has to be in place before the first
    // query.
    cd::ContainerdUtil client("/nonexistent/containerd.sock", "k8s.io", std::chrono::seconds(1),
                              std::chrono::seconds(1));
    client.SetTransportForTest(transport);
    Collector c(&client, tree.roots());

    auto s = c.GetContainerStats(id, std::chrono::seconds(10));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // The records are optional, so all four are asserted before the expectations below dereference
    // them.
    ASSERT_TRUE(*s && (*s)->CPU && (*s)->Memory && (*s)->IO && (*s)->PID);
    const auto& st = **s;
    EXPECT_EQ(st.CPU->Total, static_cast<double>(*files.cpuUsageNs));
    EXPECT_EQ(st.CPU->User, static_cast<double>(*files.cpuUserNs));
    EXPECT_EQ(st.CPU->System, static_cast<double>(*files.cpuSystemNs));
    EXPECT_EQ(st.CPU->ThrottledPeriods, static_cast<double>(*files.nrThrottled));
    // The tolerance of 0.5e9 ns stands for one second of extra elapsed time at half a CPU, as the
    // clock moves on between loading the container and computing the limit.
    EXPECT_NEAR(*st.CPU->Limit, 0.5 * 10e9, 0.5 * 1e9);  // half a CPU since its creation 10 s ago
    EXPECT_EQ(st.Memory->UsageTotal, static_cast<double>(*files.memUsage));
    EXPECT_EQ(st.Memory->Limit, static_cast<double>(*files.memLimit));
    EXPECT_EQ(st.Memory->RSS, static_cast<double>(files.memoryStat.at("rss")));
    EXPECT_EQ(st.Memory->Cache, static_cast<double>(files.memoryStat.at("cache")));
    EXPECT_EQ(st.Memory->OOMEvents, static_cast<double>(*files.memFailCnt));
    EXPECT_FALSE(st.Memory->KernelMemory);  // no v2 source: absent, not 0
    EXPECT_FALSE(st.Memory->Softlimit);
    // The sums over devices 8:0 and 8:16: 100 + 1 bytes read, 50 + 0 written, 4 + 1 reads.
    EXPECT_EQ(st.IO->ReadBytes, 101);
    EXPECT_EQ(st.IO->WriteBytes, 50);
    EXPECT_EQ(st.IO->ReadOperations, 5);
    EXPECT_EQ(st.IO->OpenFiles, 2);  // the fixture's process 42 holds two descriptors
    EXPECT_EQ(st.PID->ThreadCount, static_cast<double>(*files.pidsCurrent));

    // Comes within the 10 s validity of the stats query. The map renames eth0 for the report, so
    // its figures are found under "bridge".
    auto net = c.GetContainerNetworkStats(id, std::chrono::seconds(10), {{"eth0", "bridge"}});
    ASSERT_TRUE(net.has_value()) << net.error().message();
    ASSERT_TRUE(net->has_value());
    EXPECT_EQ((*net)->BytesRcvd, 1000);
    EXPECT_EQ((*net)->BytesSent, 2000);
    EXPECT_EQ((*net)->PacketsSent, 20);
    EXPECT_TRUE((*net)->Interfaces.contains("bridge"));
    EXPECT_FALSE((*net)->Interfaces.contains("lo"));
    EXPECT_EQ(transport->metricCalls.load(), 1);  // the network figures came from the cache

    // A validity of 0 asks the daemon again.
    ASSERT_TRUE(c.GetContainerStats(id, util::Duration::zero()).has_value());
    // The validity of 0 makes the entry cached moments ago too old, hence a second scrape.
    EXPECT_EQ(transport->metricCalls.load(), 2);
  }
}

// A payload of neither Linux type, or bytes that do not decode: the error
// names the container, nothing is cached.
TEST(V2NodeTest, UndecodablePayloads) {
  cache::SharedCache().Flush();
  const std::string id(64, 'e');
  cgroups::FixtureTree tree("cd-bad");
  // The first case has a type the decoder knows but bytes it rejects; the second fails on the
  // type. Both have to end in the same conversion error.
  for (auto [type, data] : {std::pair<std::string, std::string>{"io.containerd.cgroups.v2.Metrics", "\xff\xff\xff"},
                            std::pair<std::string, std::string>{"types.containerd.io/other.Stats", ""}}) {
    SCOPED_TRACE(type);
    auto transport = std::make_shared<OneTaskTransport>(id, type, data, std::vector<uint32_t>{42});
    cd::ContainerdUtil client("/nonexistent/containerd.sock", "k8s.io", std::chrono::seconds(1),
                              std::chrono::seconds(1));
    client.SetTransportForTest(transport);
    Collector c(&client, tree.roots());
    auto s = c.GetContainerStats(id, std::chrono::seconds(10));
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("could not convert the metrics data from container with ID " + id),
              std::string::npos)
        << s.error().message();
    // The same validity as before, yet the daemon is asked again: the failed call left no entry to
    // find. The counter belongs to this pass's own transport, so 2 means one scrape per query.
    ASSERT_FALSE(c.GetContainerStats(id, std::chrono::seconds(10)).has_value());
    EXPECT_EQ(transport->metricCalls.load(), 2);
  }
}

}  // namespace
}  // namespace kelvane::containers::metrics::containerd
