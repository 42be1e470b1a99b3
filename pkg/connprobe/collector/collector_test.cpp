/*
 * Runs the netstat collector against a made-up /proc tree in the temp directory, so no real socket
 * is read. A test writes table text, links process fds to socket inodes, then reads through one
 * collector and looks up the resulting rows. The inode number joins the two halves: a table row
 * gets its owner only when some fd link names the same inode. Rewriting a table between reads of
 * one collector exercises the listeners it remembers, so the order of writes and reads matters.
 */
#include "pkg/connprobe/collector/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::connprobe::collector {
namespace {

namespace fs = std::filesystem;
using common::Direction;
using common::State;

// A scratch /proc root, removed when the object goes. The path depends only on the test process's
// id, so two trees alive at once in one process would share a directory, and building the second
// would wipe the first.
class ProcTree {
 public:
  ProcTree() : root_(fs::temp_directory_path() / ("netstat-test-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left behind; stale tables or fd
    // links would add rows.
    fs::remove_all(root_);
    fs::create_directories(root_ / "net");
  }
  ~ProcTree() { fs::remove_all(root_); }
  // Replaces the whole file, which is how a test moves a table on between reads. The temporary
  // stream is closed at the end of the statement, so the text is on disk before the collector
  // reads it.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void Socket(int pid, int fd, uint64_t inode) {
    fs::create_directories(root_ / std::to_string(pid) / "fd");
    // The link dangles on purpose: the inode is in the link's text, as in the real /proc, and no
    // such target exists. Using the same pid and fd twice throws, because the link is already
    // there.
    fs::create_directory_symlink("socket:[" + std::to_string(inode) + "]",
                                 root_ / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  void Remove(const std::string& rel) { fs::remove_all(root_ / rel); }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

constexpr const char* kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table row in the kernel's layout. Only the addresses, state and inode vary; the inode is the
// tenth blank-separated field, so the fixed fields before it must keep their number.
std::string Line(const std::string& local, const std::string& remote, const std::string& st, uint64_t inode) {
  return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(Netstat, ParseAddress) {
  std::string a;
  uint16_t p = 0;
  // The address is a 32-bit word printed in little-endian host order: 0100007F holds the bytes 7F
  // 00 00 01, hence 127.0.0.1. The port is plain hex, 0x1F90 = 8080.
  ASSERT_TRUE(ParseAddress("0100007F:1F90", false, a, p));
  EXPECT_EQ(a, "127.0.0.1");
  EXPECT_EQ(p, 8080);
  // An IPv6 address is four such words, each swapped by itself: the last, 01000000, gives 00 00 00
  // 01.
  ASSERT_TRUE(ParseAddress("00000000000000000000000001000000:0050", true, a, p));
  EXPECT_EQ(a, "::1");
  EXPECT_EQ(p, 80);
  // The third word, FFFF0000, becomes 00 00 FF FF, which makes this an IPv4-mapped address with a
  // dotted tail.
  ASSERT_TRUE(ParseAddress("0000000000000000FFFF00000100007F:0016", true, a, p));
  EXPECT_EQ(a, "::ffff:127.0.0.1");
  EXPECT_FALSE(ParseAddress("0100007F", false, a, p));
  EXPECT_FALSE(ParseAddress("zz00007F:0050", false, a, p));
}

TEST(Netstat, StateNames) {
  EXPECT_EQ(StateName(1), "ESTABLISHED");
  EXPECT_EQ(StateName(0x0A), "LISTEN");
  EXPECT_EQ(StateName(0x0C), "SYN_RECEIVED");
  EXPECT_EQ(StateName(0x07), "CLOSED");
  // 13 is the first number past the table, and gives an empty name instead of an error.
  EXPECT_EQ(StateName(13), "");
}

// The pid is part of the lookup because a shared socket yields one row per owner. Remote port 0
// selects a listener. The result points into `v`, so it is good only until that vector is changed
// or reassigned.
const common::ConnectionStats* Find(const std::vector<common::ConnectionStats>& v, uint32_t pid, uint16_t lport,
                                    uint16_t rport) {
  for (const auto& c : v) {
    if (c.Pid == pid && c.LocalPort == lport && c.RemotePort == rport) return &c;
  }
  return nullptr;
}

TEST(Netstat, DirectionsOverTheWholeRead) {
  ProcTree t;
  // Accepted rows come before their listeners in the table; one server
  // listens on the wildcard, one on 127.0.0.1; a client of pid 60.
  t.Write("net/tcp", std::string(kHead) +
                         Line("0100007F:1388", "0100007F:9C40", "01", 11) +   // accepted on 127.0.0.1:5000
                         Line("0100007F:1389", "0100007F:9C41", "01", 12) +   // accepted on 0.0.0.0:5001
                         Line("0100007F:9C40", "0100007F:1388", "01", 13) +   // the client's side
                         Line("0100007F:1388", "00000000:0000", "0A", 14) +   // LISTEN 127.0.0.1:5000
                         Line("00000000:1389", "00000000:0000", "0A", 15) +   // LISTEN 0.0.0.0:5001
                         Line("0100007F:138A", "0100007F:9C42", "0C", 0) +    // half-open, no owner
                         Line("0100007F:9C43", "0100007F:1388", "06", 0));    // TIME_WAIT, no owner
  t.Socket(40, 3, 14);
  t.Socket(40, 4, 11);
  t.Socket(41, 3, 15);
  t.Socket(41, 4, 12);
  t.Socket(42, 3, 15);  // a forked worker shares the listener
  t.Socket(60, 3, 13);
  NetstatCollector c(std::make_shared<ProcNetstat>(t.Root()));
  auto conns = c.GetTCPConnections();
  ASSERT_TRUE(conns);
  // Seven table lines make eight rows, since inode 15 belongs to both pid 41 and pid 42.
  ASSERT_EQ(conns->size(), 8u);  // the shared listener twice
  // This row stands above its listener in the table, so it is incoming only if all listeners are
  // gathered before any row is judged.
  EXPECT_EQ(Find(*conns, 40, 5000, 40000)->Direction, Direction::Incoming);
  EXPECT_EQ(Find(*conns, 41, 5001, 40001)->Direction, Direction::Incoming);  // the wildcard listener
  // Port 5000 has a listener, but it is the remote end here; pid 60 itself listens on nothing, so
  // its side is outgoing.
  EXPECT_EQ(Find(*conns, 60, 40000, 5000)->Direction, Direction::Outgoing);
  EXPECT_EQ(Find(*conns, 40, 5000, 0)->State, State::Active);
  EXPECT_NE(Find(*conns, 42, 5001, 0), nullptr);
  // Inode 0 has no owner, hence pid 0. With no process to match against a listener, the direction
  // comes from the half-open state alone.
  const auto* half = Find(*conns, 0, 5002, 40002);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->Direction, Direction::Incoming);
  EXPECT_EQ(half->State, State::Initializing);
  const auto* tw = Find(*conns, 0, 40003, 5000);
  ASSERT_NE(tw, nullptr);
  EXPECT_EQ(tw->State, State::ActiveClosed);
  EXPECT_EQ(tw->Direction, Direction::Unknown);

  // The listener closed while its accepted connection lives on: later reads
  // remember it, until it has been missing from 10 reads.
  t.Write("net/tcp", std::string(kHead) + Line("0100007F:1388", "0100007F:9C40", "01", 11));
  // The listener was last seen by the read above. Passes 1 to 9 leave it missing from at most 9
  // reads, so it still counts; pass 10 reaches the limit and forgets it before the row is judged.
  for (int read = 1; read <= 10; read++) {
    SCOPED_TRACE(read);
    conns = c.GetTCPConnections();
    ASSERT_TRUE(conns);
    ASSERT_EQ(conns->size(), 1u);
    EXPECT_EQ((*conns)[0].Direction, read < 10 ? Direction::Incoming : Direction::Outgoing);
  }
}

// An accepted row read before its listener was ever seen is outgoing; once
// the listener has been read, the same row is incoming in later reads.
TEST(Netstat, ListenerOfAnEarlierRead) {
  ProcTree t;
  t.Socket(40, 3, 14);
  t.Socket(40, 4, 11);
  t.Write("net/tcp", std::string(kHead) + Line("0100007F:1388", "0100007F:9C40", "01", 11));
  // All three reads must go through this one collector, since the remembered listeners live in it.
  NetstatCollector c(std::make_shared<ProcNetstat>(t.Root()));
  auto first = c.GetTCPConnections();
  ASSERT_TRUE(first && first->size() == 1u);
  EXPECT_EQ((*first)[0].Direction, Direction::Outgoing);
  t.Write("net/tcp", std::string(kHead) + Line("0100007F:1388", "00000000:0000", "0A", 14));
  // Read only for its effect: it records the listener of pid 40 that the next read depends on.
  ASSERT_TRUE(c.GetTCPConnections());
  t.Write("net/tcp", std::string(kHead) + Line("0100007F:1388", "0100007F:9C40", "01", 11));
  auto later = c.GetTCPConnections();
  ASSERT_TRUE(later && later->size() == 1u);
  EXPECT_EQ((*later)[0].Direction, Direction::Incoming);
}

TEST(Netstat, UDPTables) {
  ProcTree t;
  t.Write("net/udp", std::string(kHead) + Line("00000000:0035", "00000000:0000", "07", 31) +  // unconnected
                         Line("0100007F:A000", "0100007F:0035", "01", 32));                   // connected
  t.Write("net/udp6", std::string(kHead) + Line("00000000000000000000000001000000:0202",
                                                "00000000000000000000000000000000:0000", "07", 33));
  t.Socket(70, 3, 31);
  t.Socket(71, 3, 32);
  t.Socket(72, 3, 33);
  NetstatCollector c(std::make_shared<ProcNetstat>(t.Root()));
  auto udp = c.GetUDPConnections();
  ASSERT_TRUE(udp);
  ASSERT_EQ(udp->size(), 3u);
  // Rows keep table order, IPv4 before IPv6, so index 2 is the udp6 row.
  const auto& a = (*udp)[0];
  EXPECT_EQ(a.Type, common::ConnectionType::UDP);
  EXPECT_EQ(a.Pid, 70u);
  EXPECT_EQ(a.LocalPort, 53);
  // An all-zero remote with port 0 means no peer and is reported as an empty address.
  EXPECT_EQ(a.Remote, "");
  EXPECT_EQ(a.RemotePort, 0);
  // State 07 is CLOSED for TCP, but on a UDP row it marks an unconnected socket, which counts as
  // active.
  EXPECT_EQ(a.State, State::Active);
  EXPECT_EQ(a.Direction, Direction::Unknown);
  EXPECT_EQ((*udp)[1].Remote, "127.0.0.1");
  EXPECT_EQ((*udp)[1].Direction, Direction::Unknown);
  EXPECT_EQ((*udp)[2].Family, common::ConnectionFamily::IPv6);
  EXPECT_TRUE(c.GetTCPConnections()->empty()) << "UDP rows never enter the TCP read";
}

TEST(Netstat, SixTableAndItsAbsence) {
  ProcTree t;
  t.Write("net/tcp", kHead);
  NetstatCollector c(std::make_shared<ProcNetstat>(t.Root()));
  auto none = c.GetTCPConnections();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // no tcp6 table: no rows from it
  t.Write("net/tcp6", std::string(kHead) +
                          Line("00000000000000000000000001000000:1F90", "00000000000000000000000000000000:0000", "0A",
                               21) +
                          Line("00000000000000000000000001000000:1F90", "00000000000000000000000001000000:A000", "01",
                               22));
  // These owners appear after the collector's first read, so the expected direction also needs the
  // owner map to be rebuilt for the second.
  t.Socket(50, 3, 21);
  t.Socket(50, 4, 22);
  auto v6 = c.GetTCPConnections();
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 2u);
  EXPECT_EQ((*v6)[1].Local, "::1");
  EXPECT_EQ((*v6)[1].Family, common::ConnectionFamily::IPv6);
  // Incoming through an exact match: pid 50 listens on ::1 port 8080, the accepted row's own local
  // address and port.
  EXPECT_EQ((*v6)[1].Direction, Direction::Incoming);
}

}  // namespace
}  // namespace kelvane::connprobe::collector
