/*
 * Runs both table readers against a made-up proc and sys tree, then once against the real host.
 * The fixture writes a small, fixed network whose rows are chosen for their edge cases: a counter
 * above 32 bits, a speed that does not fit, and a route on an interface that is not listed. Tests
 * then either compare the rows with those inputs or change one file first to see the effect. The
 * host test can only check that the two tables agree with each other.
 */
#include "pkg/util/winutil/iphelper/iphelper.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvane::iphelper {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, with roots_ pointing into it, so a test may
// overwrite or remove files without affecting another.
class FakeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-iphelper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    roots_.proc = base_ + "/proc";
    roots_.sys = base_ + "/sys";
    Populate();
  }
  // A host with three interfaces and three routes.
  void Populate() {
    // In the eth0 row the received side reads 4294967396 bytes, 10 packets, 1 error, 2 drops and 4
    // multicast; the sent side reads 500 bytes, 5 packets, 3 errors and 1 drop. InterfaceRows
    // depends on these numbers.
    Write("proc/net/dev",
          "Inter-|   Receive |  Transmit\n face |bytes packets ...|bytes packets ...\n"
          "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
          "  eth0: 4294967396 10 1 2 0 0 0 4 500 5 3 1 0 0 0 0\n"
          "  wlan0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    // The loopback state is "unknown", yet InterfaceRows expects it to count as operational.
    Iface("lo", {{"ifindex", "1"}, {"type", "772"}, {"mtu", "65536"}, {"flags", "0x9"}, {"operstate", "unknown"}});
    Iface("eth0", {{"ifindex", "7"}, {"type", "1"}, {"mtu", "1500"}, {"flags", "0x1003"}, {"operstate", "up"},
                   {"speed", "10000"}, {"address", "02:42:ac:11:00:02"}});
    // The lowest flag bit means up: it is set in 0x1003 for eth0 and clear in 0x1002 here, so
    // wlan0 is the interface that is administratively down.
    Iface("wlan0", {{"ifindex", "3"}, {"type", "801"}, {"flags", "0x1002"}, {"operstate", "down"}});
    // Flags 0003 include the gateway bit 0x2 and give an indirect route; 0001 gives a direct one.
    // The docker9 interface is deliberately absent from the device file above, which makes its
    // route's index 0.
    Write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
          "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
          "docker9\t000012AC\t00000000\t0001\t0\t0\t5\t0000FFFF\t0\t0\t0\n");
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(base_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a reader opens it.
    std::ofstream(p, std::ios::binary) << text;
  }
  void Iface(const std::string& name, const std::map<std::string, std::string>& attrs) {
    for (const auto& [k, v] : attrs) Write("sys/class/net/" + name + "/" + k, v + "\n");
  }
  std::string base_;
  platform::sysinfo::Roots roots_;
};

// Follows the join a caller makes: take the index from a route, look it up in the interface table
// and compare the name. The expected addresses are the same hex words as in the route file, with
// no byte swapping.
TEST_F(FakeNet, RoutesJoinInterfaces) {
  auto routes = GetIPv4RouteTable(roots_);
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  auto ifs = GetIFTable(roots_);
  ASSERT_TRUE(ifs.has_value()) << ifs.error().message();

  struct Want {
    uint32_t dest, mask, nextHop, ifIndex, type, metric;
    const char* name;  // nullptr: interface not listed
  } want[] = {
      {0x00000000, 0x00000000, 0x010011AC, 7, kRouteTypeIndirect, 0, "eth0"},
      {0x000011AC, 0x0000FFFF, 0, 7, kRouteTypeDirect, 0, "eth0"},
      {0x000012AC, 0x0000FFFF, 0, 0, kRouteTypeDirect, 5, nullptr},
  };
  ASSERT_EQ(routes->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& r = (*routes)[i];
    EXPECT_EQ(r.DwForwardDest, want[i].dest);
    EXPECT_EQ(r.DwForwardMask, want[i].mask);
    EXPECT_EQ(r.DwForwardNextHop, want[i].nextHop);
    EXPECT_EQ(r.DwForwardIfIndex, want[i].ifIndex);
    EXPECT_EQ(r.DwForwardType, want[i].type);
    EXPECT_EQ(r.DwForwardMetric1, want[i].metric);
    auto it = ifs->find(r.DwForwardIfIndex);
    if (want[i].name) {
      ASSERT_NE(it, ifs->end());
      EXPECT_EQ(it->second.WszName, want[i].name);
    } else {
      // Index 0 marks an unlisted interface and must have no row of its own, or the docker9 route
      // would be matched to a wrong name.
      EXPECT_EQ(it, ifs->end());
    }
  }
}

TEST_F(FakeNet, InterfaceRows) {
  auto ifs = GetIFTable(roots_);
  ASSERT_TRUE(ifs.has_value()) << ifs.error().message();
  ASSERT_EQ(ifs->size(), 3u);
  const MIB_IFROW& eth = ifs->at(7);
  EXPECT_EQ(eth.WszName, "eth0");
  EXPECT_EQ(eth.DwType, kIfTypeEthernet);
  EXPECT_EQ(eth.DwMtu, 1500u);
  EXPECT_EQ(eth.DwSpeed, UINT32_MAX);  // 10 Gbit/s does not fit in 32 bits
  EXPECT_EQ(eth.DwPhysAddrLen, 6u);
  EXPECT_EQ(eth.BPhysAddr[0], 0x02);
  EXPECT_EQ(eth.BPhysAddr[5], 0x02);
  EXPECT_EQ(eth.DwAdminStatus, kAdminStatusUp);
  EXPECT_EQ(eth.DwOperStatus, kOperStatusOperational);
  EXPECT_EQ(eth.DwInOctets, 100u);  // 2^32 + 100 wraps
  // 10 received packets less 4 multicast ones.
  EXPECT_EQ(eth.DwInUcastPkts, 6u);
  EXPECT_EQ(eth.DwInNUcastPkts, 4u);
  EXPECT_EQ(eth.DwInErrors, 1u);
  EXPECT_EQ(eth.DwInDiscards, 2u);
  EXPECT_EQ(eth.DwOutErrors, 3u);
  EXPECT_EQ(eth.DwOutDiscards, 1u);
  EXPECT_EQ(ifs->at(1).DwType, kIfTypeLoopback);
  EXPECT_EQ(ifs->at(1).DwOperStatus, kOperStatusOperational);
  EXPECT_EQ(ifs->at(3).DwType, kIfTypeIeee80211);
  EXPECT_EQ(ifs->at(3).DwAdminStatus, kAdminStatusDown);
  EXPECT_EQ(ifs->at(3).DwOperStatus, kOperStatusNonOperational);
}

TEST_F(FakeNet, SameIndexLaterRowWins) {
  // wlan0 comes after eth0 in the device file, so giving it index 7 makes its row replace eth0's.
  // Two rows remain, under 1 and 7.
  Write("sys/class/net/wlan0/ifindex", "7\n");
  auto ifs = GetIFTable(roots_);
  ASSERT_TRUE(ifs.has_value());
  EXPECT_EQ(ifs->size(), 2u);
  EXPECT_EQ(ifs->at(7).WszName, "wlan0");
}

// The top-level text carries only the code, 2 for a missing file and 13 for contents that do not
// parse. The route table is also tried without the device file, because it needs both reads to
// succeed.
TEST_F(FakeNet, ErrorTexts) {
  struct Case {
    const char* name;
    const char* file;
    const char* contents;  // nullptr: remove the file
    const char* want;
    bool routes;  // which table
  } cases[] = {
      {"no route file", "proc/net/route", nullptr, "Unexpected error 2", true},
      {"bad route row", "proc/net/route", "h\neth0 x\n", "Unexpected error 13", true},
      {"no interface file (routes)", "proc/net/dev", nullptr, "Unexpected error 2", true},
      {"no interface file", "proc/net/dev", nullptr, "Unexpected error 2", false},
      {"bad interface row", "proc/net/dev", "a\nb\n  eth0: 1 2\n", "Unexpected error 13", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the files the previous case damaged, so that each case has a single cause of
    // failure.
    Populate();
    if (c.contents) {
      Write(c.file, c.contents);
    } else {
      fs::remove(fs::path(base_) / c.file);
    }
    util::Error err = c.routes ? GetIPv4RouteTable(roots_).error() : GetIFTable(roots_).error();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Unwrap()) << "the cause is kept";
  }
}

// The host's contents are unknown, so only the join is checked: a nonzero route index must exist
// in the interface table. On failure the wrapped cause is printed, as the outer message has just
// the code.
TEST(RealHostTest, TablesRead) {
  const auto roots = platform::sysinfo::RootsFor("/proc");
  auto routes = GetIPv4RouteTable(roots);
  ASSERT_TRUE(routes.has_value()) << routes.error().Unwrap().message();
  auto ifs = GetIFTable(roots);
  ASSERT_TRUE(ifs.has_value()) << ifs.error().Unwrap().message();
  for (const auto& r : *routes) {
    if (r.DwForwardIfIndex != 0) {
      EXPECT_TRUE(ifs->contains(r.DwForwardIfIndex));
    }
  }
}

}  // namespace
}  // namespace kelvane::iphelper
