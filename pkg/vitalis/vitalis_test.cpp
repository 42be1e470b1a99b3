/*
 * Checks the host fact gathering against fixtures, so that expected values can be written out as
 * literals. Tests that need files fill a Tree with proc, sys, etc or usr files and hand its
 * Roots() to the function under test, while the mount table, network and Python tests pass strings
 * or structs straight to the parsing step. The payload tests then check how an Info built from
 * such sections becomes JSON. A few checks depend on the running machine, and these test for
 * presence or type, or for values that hold on Linux.
 */
#include "pkg/vitalis/vitalis.h"

#include <gtest/gtest.h>
#include "pkg/util/nlohmann/json.h"

#include <filesystem>
#include <fstream>

namespace kelvane::vitalis {
namespace {

namespace fs = std::filesystem;

// A throwaway directory that plays the root of a host's file system. It starts empty, so a source
// that a test does not write is a missing source, and the destructor removes the whole directory.
class Tree {
 public:
  // The process id keeps test processes running at the same time apart, and the counter keeps two
  // trees of one test apart: in process 4711 the first two are vitalis-4711-0 and vitalis-4711-1.
  Tree() : root_(fs::temp_directory_path() / ("vitalis-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  // Parent folders come first because an ofstream does not create them. The stream is a temporary,
  // so the text is flushed and closed before Write returns and the code under test can read it at
  // once.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& Root() const { return root_; }
  // The proc and sys folders named here need not exist. The tree root itself is passed too, so
  // that etc and usr are looked up below it.
  platform::sysinfo::Roots Roots() const {
    return {.proc = (root_ / "proc").string(), .sys = (root_ / "sys").string(), .tree = root_.string()};
  }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

TEST(CpuInfo, TopologyCachesAndIdentityFromFixtures) {
  Tree t;
  // The second processor block repeats just the vendor, so the other facts have to come from the
  // first. The clock of 2400.123 is expected as "2400", without its fraction.
  t.Write(
      "proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\nmodel name\t: Test CPU @ 2.40GHz\n"
      "stepping\t: 7\ncpu MHz\t\t: 2400.123\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\n");
  // One package, two cores with two threads each, on two NUMA nodes.
  const char* cores[] = {"0", "0", "1", "1"};
  // Processors 0 and 1 share core 0, and 2 and 3 share core 1, all in package 0. Hence 4 logical
  // processors, 2 cores and 1 package are expected.
  for (int i = 0; i < 4; ++i) {
    const std::string d = "sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
    t.Write(d + "physical_package_id", "0\n");
    t.Write(d + "core_id", std::string(cores[i]) + "\n");
  }
  // The name starts with "cpu" but no number follows; counting it would turn the 4 logical
  // processors into 5.
  t.Write("sys/devices/system/cpu/cpufreq/policy0", "");  // not a processor folder
  t.Write("sys/devices/system/node/node0/cpulist", "0-1\n");
  t.Write("sys/devices/system/node/node1/cpulist", "2-3\n");
  // Level 1 data then instruction: the later index wins, nothing is summed.
  const std::string c = "sys/devices/system/cpu/cpu0/cache/";
  // Sizes are expected in bytes: 32K of index1 gives 32 * 1024 = 32768 and replaces the 48K of
  // index0, 1280K gives 1310720 and 32M gives 33554432.
  t.Write(c + "index0/level", "1\n");
  t.Write(c + "index0/size", "48K\n");
  t.Write(c + "index1/level", "1\n");
  t.Write(c + "index1/size", "32K\n");
  t.Write(c + "index2/level", "2\n");
  t.Write(c + "index2/size", "1280K\n");
  t.Write(c + "index3/level", "3\n");
  t.Write(c + "index3/size", "32M\n");

  CpuResult r = GetCpuInfo(t.Roots());
  EXPECT_FALSE(r.err);
  const Section want = {
      {"cache_size_l1", "32768"},
      {"cache_size_l2", "1310720"},
      {"cache_size_l3", "33554432"},
      {"cpu_cores", "2"},
      {"cpu_logical_processors", "4"},
      {"cpu_numa_nodes", "2"},
      {"cpu_pkgs", "1"},
      {"family", "6"},
      {"mhz", "2400"},
      {"model", "85"},
      {"model_name", "Test CPU @ 2.40GHz"},
      {"stepping", "7"},
      {"vendor_id", "GenuineIntel"},
  };
  // The whole map is compared, so an extra key fails the test just as a missing one does.
  EXPECT_EQ(r.facts, want);
}

TEST(CpuInfo, MissingSourcesKeepEveryKeyAndReportTheDescriptionError) {
  Tree t;
  CpuResult r = GetCpuInfo(t.Roots());
  EXPECT_TRUE(r.err);
  // Checked before the lookups below, because operator[] inserts an empty value for a missing key.
  // Without this check a lost "model_name" would still compare equal to "".
  EXPECT_EQ(r.facts.size(), 13u);
  EXPECT_EQ(r.facts["mhz"], "0");
  EXPECT_EQ(r.facts["model_name"], "");
  EXPECT_EQ(r.facts["cpu_cores"], "0");
  EXPECT_EQ(r.facts["cache_size_l3"], "0");
}

TEST(FileSystem, BlockDevicesOnceWithTheirFirstMountPoint) {
  // The number of optional fields before the lone "-" varies from none (card reader) to two
  // (/data), so the type and device must be found from that separator. /dev/sda1 appears twice and
  // keeps its first mount point "/", "\040" is the octal escape for a space, and the malformed
  // last line is skipped.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "24 22 0:5 / /dev rw - devtmpfs udev rw\n"
      "25 22 8:1 /srv /srv/bind rw - ext4 /dev/sda1 rw\n"
      "26 22 8:16 / /mnt/card\\040reader rw - vfat /dev/sdb rw\n"
      "27 22 259:2 / /data rw shared:5 master:1 - xfs /dev/nvme0n1p2 rw\n"
      "garbage line\n";
  // Stands in for the size query, in bytes. The extra 1023 bytes on "/" prove that kilobytes round
  // down to 10240, and a size of 0 is expected as "Unknown".
  auto size = [](const std::string& mp) -> uint64_t {
    if (mp == "/") return 10 * 1024 * 1024 + 1023;
    if (mp == "/data") return 2048;
    return 0;  // the card reader without a card
  };
  auto vols = ParseMountInfo(mountinfo, size);
  ASSERT_EQ(vols.size(), 3u);
  EXPECT_EQ(vols[0], (Section{{"kb_size", "10240"}, {"mounted_on", "/"}, {"name", "/dev/sda1"}}));
  EXPECT_EQ(vols[1], (Section{{"kb_size", "Unknown"}, {"mounted_on", "/mnt/card reader"}, {"name", "/dev/sdb"}}));
  EXPECT_EQ(vols[2], (Section{{"kb_size", "2"}, {"mounted_on", "/data"}, {"name", "/dev/nvme0n1p2"}}));
}

TEST(FileSystem, NoMountTableGivesNoList) {
  Tree t;
  EXPECT_FALSE(GetFileSystemInfo(t.Roots()).has_value());
}

TEST(Memory, TotalIsMemTotalInBytes) {
  Tree t;
  t.Write("proc/meminfo", "MemTotal:       16303428 kB\nMemFree:  1000 kB\nMemAvailable:   8000000 kB\n");
  auto m = GetMemoryInfo(t.Roots());
  ASSERT_TRUE(m) << m.error().message();
  // 16303428 kB is 16694710272 bytes, more than 32 bits can hold, hence the ull literal. The free
  // and available figures must not show up in the section.
  EXPECT_EQ(*m, (Section{{"total", std::to_string(16303428ull * 1024)}}));
}

// The two flags are easy to swap: up comes first, loopback second. In an address the leading bool
// is true for IPv4, and the last number is the prefix length.
Iface If(std::string name, bool up, bool lo, std::vector<uint8_t> mac, std::vector<IfaceAddress> addrs) {
  return Iface{std::move(name), up, lo, std::move(mac), std::move(addrs)};
}

TEST(Network, ChoosesTheFirstConnectedInterface) {
  const std::vector<uint8_t> mac1{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const std::vector<uint8_t> mac2{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  std::vector<Iface> ifaces = {
      If("lo", true, true, {}, {{true, "127.0.0.1", 8}, {false, "::1", 128}}),
      If("down0", false, false, mac2, {{true, "10.9.9.9", 8}}),
      If("tun0", true, false, {}, {{true, "10.8.0.2", 24}}),  // no hardware address: listed, not chosen
      If("eth0", true, false, mac1,
         {{false, "fe80::42:acff:fe11:2", 64}, {true, "10.1.2.3", 8}, {true, "10.1.2.4", 16}}),
      If("eth1", true, false, mac2, {{true, "10.5.0.1", 24}}),
      If("only-lo-addr", true, false, mac2, {{true, "127.0.0.2", 8}}),
  };
  auto n = CollectNetwork(ifaces);
  ASSERT_TRUE(n) << n.error().message();
  // eth0 wins because it is the first that is up, has a hardware address and has an address
  // outside loopback; eth1 would qualify too but comes later. Of its two IPv4 addresses the last
  // one is reported.
  EXPECT_EQ(n->top, (std::map<std::string, std::string>{{"ipaddress", "10.1.2.4"},
                                                        {"ipaddressv6", "fe80::42:acff:fe11:2"},
                                                        {"macaddress", "02:42:ac:11:00:02"}}));
  // Of the six, lo, down0 and only-lo-addr are left out. The rest keep their input order, which
  // the indexes below rely on.
  ASSERT_EQ(n->interfaces.size(), 3u);
  EXPECT_EQ(n->interfaces[0], (Section{{"ipv4", "10.8.0.2"}, {"ipv4-network", "10.8.0.0/24"}, {"name", "tun0"}}));
  EXPECT_EQ(n->interfaces[1], (Section{{"ipv4", "10.1.2.4"},
                                       {"ipv4-network", "10.1.0.0/16"},
                                       {"ipv6", "fe80::42:acff:fe11:2"},
                                       {"ipv6-network", "fe80::/64"},
                                       {"macaddress", "02:42:ac:11:00:02"},
                                       {"name", "eth0"}}));
  EXPECT_EQ(n->interfaces[2].at("name"), "eth1");
}

TEST(Network, NothingConnected) {
  std::vector<Iface> ifaces = {If("lo", true, true, {}, {{true, "127.0.0.1", 8}}),
                               If("tun0", true, false, {}, {{true, "10.8.0.2", 24}})};
  auto n = CollectNetwork(ifaces);
  // tun0 would be listed, but without a hardware address it cannot be chosen, so the call ends in
  // an error instead of a result without top-level addresses.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "not connected to the network");
}

TEST(Platform, PythonVersionText) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  };
  // The version must end with a line break, which is why the fourth case has no result. A carriage
  // return is stripped, earlier lines are skipped and a suffix such as rc1 stays.
  for (const auto& c : std::vector<Case>{{"Python 3.11.2\n", "3.11.2"},
                                         {"Python 2.7.18\r\n", "2.7.18"},
                                         {"warning\nPython 3.12.0rc1\n", "3.12.0rc1"},
                                         {"Python 3.11.2", std::nullopt},
                                         {"command not found\n", std::nullopt}}) {
    auto v = ParsePythonVersion(c.out);
    EXPECT_EQ(v ? std::optional<std::string>(*v) : std::nullopt, c.want) << c.out;
  }
}

TEST(Platform, ArchInfoTellsTheTruthAboutThisHost) {
  Tree t;
  t.Write("etc/os-release", "PRETTY_NAME=\"Test Linux 12 (fixture)\"\nNAME=\"Test Linux\"\nVERSION_ID=\"12\"\n");
  Section a = GetArchInfo(t.Roots());
  EXPECT_EQ(a["os"], "Test Linux 12 (fixture)");
  EXPECT_EQ(a["kernel_name"], "Linux");
  EXPECT_EQ(a["family"], "Unknown");
  // The fixture holds neither a kernel release nor a host name; these come from the running
  // machine, so just their presence can be checked.
  EXPECT_FALSE(a["kernel_release"].empty());
  EXPECT_FALSE(a["hostname"].empty());
}

TEST(Platform, ArchInfoReadsTheOsOfTheTreeThatHoldsEtc) {
  // A host's etc/os-release is often a link into usr/lib: an absolute one is
  // followed inside the tree (never to this machine's own file), and without
  // PRETTY_NAME the NAME is shown.
  Tree t;
  t.Write("usr/lib/os-release", "NAME=\"Tree Linux\"\nVERSION_ID=\"3\"\n");
  fs::create_directories(t.Root() / "etc");
  // Opened plainly, this absolute link would lead to the machine's own /usr/lib. The etc folder is
  // made by hand above because create_symlink does not create parents.
  fs::create_symlink("/usr/lib/os-release", t.Root() / "etc/os-release");
  EXPECT_EQ(GetArchInfo(t.Roots())["os"], "Tree Linux");

  Tree bare;  // no os-release in the tree: no OS, not this machine's
  EXPECT_EQ(GetArchInfo(bare.Roots())["os"], "");
}

TEST(Payload, NullRecordAndNullSectionsKeepTheirKeysAndOrder) {
  EXPECT_EQ(MarshalInfo(nullptr), "null");
  Info info;
  info.cpu = Section{{"b", "2"}, {"a", "1"}};
  Network net;
  net.top = {{"macaddress", "m"}, {"ipaddress", "i"}, {"ipaddressv6", ""}};
  net.interfaces = {Section{{"name", "eth0"}}};
  info.network = net;
  // Keys come out sorted whatever the order of insertion, the interface list sits beside the
  // top-level addresses, an empty address stays as "", and unset sections are written as null.
  EXPECT_EQ(MarshalInfo(&info),
            "{\"cpu\":{\"a\":\"1\",\"b\":\"2\"},\"filesystem\":null,\"memory\":null,"
            "\"network\":{\"interfaces\":[{\"name\":\"eth0\"}],\"ipaddress\":\"i\",\"ipaddressv6\":\"\","
            "\"macaddress\":\"m\"},\"platform\":null}");
  // An empty list drops its key altogether, unlike an unset section.
  info.network->interfaces.clear();
  EXPECT_EQ(nlohmann::json::parse(MarshalInfo(&info))["network"].count("interfaces"), 0u);
}

TEST(Payload, LiveHostRecordParses) {
  Info info = GetVitalisInfo(platform::sysinfo::RootsFor("/proc"));
  auto doc = nlohmann::json::parse(MarshalInfo(&info));
  // Looking up a missing key in this non-const document yields null instead of throwing, so an
  // absent section fails the check without ending the test.
  EXPECT_TRUE(doc["cpu"].is_object());
  EXPECT_TRUE(doc["memory"].is_object());
  EXPECT_GT(std::stoull(doc["memory"]["total"].get<std::string>()), 0u);
  EXPECT_TRUE(doc["platform"].is_object());
  EXPECT_EQ(doc["platform"]["GOOS"], "linux");
}

}  // namespace
}  // namespace kelvane::vitalis
