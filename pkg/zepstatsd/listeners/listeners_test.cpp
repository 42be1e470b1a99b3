#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/eventually.h"
#include "pkg/util/signal_testutil.h"
#include "pkg/zepstatsd/listeners/listener.h"
#include "pkg/zepstatsd/listeners/named_pipe.h"
#include "pkg/zepstatsd/listeners/udp.h"
#include "pkg/zepstatsd/listeners/uds.h"
#include "pkg/zepstatsd/replay/capture.h"
#include "pkg/zepstatsd/replay/reader.h"
#include "platform/pipe/pipe.h"

namespace kelvane::zepstatsd::listeners {
namespace {

using namespace std::chrono_literals;
using packets::Packet;
using packets::Packets;
using ::testing::ElementsAre;

// Only a failing test waits this long: every wait ends as soon as its condition holds.
constexpr auto kWait = 20s;

std::shared_ptr<config::Config> NewCfg() {
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_LISTENERS", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  // No timer flush during a test: what is held is sent at Stop.
  cfg->Set("zepstatsd_packet_buffer_flush_timeout", std::string("1h"));
  return cfg;
}

// NewCfg with the UDP listener on a free loopback port.
std::shared_ptr<config::Config> LoopbackCfg() {
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_port", 0);
  cfg->Set("bind_host", std::string("127.0.0.1"));
  return cfg;
}

int64_t Counter(const std::string& map, const std::string& key) {
  auto m = std::dynamic_pointer_cast<expvar::Map>(expvar::Get(map));
  if (!m) return 0;
  auto v = std::dynamic_pointer_cast<expvar::Int>(m->Get(key));
  return v ? v->Value() : 0;
}

bool WaitFor(const std::function<bool()>& cond) {
  return util::Eventually(cond, kWait);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zsdlXXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ignored;  // a closing listener may still be unlinking its socket
    std::filesystem::remove_all(path, ignored);
  }
};

// Takes every list on the queue and returns the packets' contents.
struct Drain {
  packets::Pool pool{8192, false};
  packets::PoolManager mgr{&pool};
  packets::PacketsChannel queue{64};

  std::vector<std::pair<std::string, packets::SourceType>> Take() {
    std::vector<std::pair<std::string, packets::SourceType>> out;
    while (auto list = queue.TryRecv()) {
      for (Packet* p : *list) {
        out.emplace_back(std::string(p->Contents), p->Source);
        mgr.Put(p);
      }
    }
    return out;
  }
  // The non-empty lines of every packet, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (auto& [text, src] : Take()) {
      size_t pos = 0;
      while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        if (nl > pos) lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
      }
    }
    return lines;
  }
};

void SendUDP(const std::string& addr, const std::string& data) {
  const auto colon = addr.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// A UDP listener's reads against a simulated socket buffer, for the
// properties of the read pacer.
namespace sim {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Clients' traffic: `burst` datagrams of `payload` bytes sent `pace` a
// second apart, a burst every `every` from `firstBurst` on (a steady
// stream is one endless burst: every 0), on top of a steady `background`
// a second from other clients. A sender held back for `stall` every
// `stallEvery` (a loaded host's) sends what fell due meanwhile at once when
// it runs again.
struct Traffic {
  const char* name;
  double pace;
  int burst;
  milliseconds every;
  size_t payload;
  double background = 0;
  milliseconds firstBurst{1};
  milliseconds stall{}, stallEvery{};
};

std::vector<nanoseconds> Arrivals(const Traffic& t, nanoseconds length) {
  std::vector<nanoseconds> out;
  const nanoseconds gap(static_cast<int64_t>(1e9 / t.pace));
  if (t.every.count() == 0) {
    for (nanoseconds at = gap; at < length; at += gap) out.push_back(at);
  } else {
    for (nanoseconds start = t.firstBurst; start < length; start += t.every) {
      for (int i = 0; i < t.burst && start + i * gap < length; ++i) out.push_back(start + i * gap);
    }
  }
  if (t.background > 0) {
    const nanoseconds other(static_cast<int64_t>(1e9 / t.background));
    for (nanoseconds at = other / 3; at < length; at += other) out.push_back(at);
  }
  if (t.stall.count() > 0) {
    for (auto& at : out) {
      if (at % t.stallEvery < t.stall) at += t.stall - at % t.stallEvery;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A wake-up due in one millisecond of eight (a busy neighbour's, the same
// for every reader) comes `late`; any other after the timer's slack and
// the switch.
nanoseconds WakeUpDelay(nanoseconds due, nanoseconds late) {
  uint64_t slot = static_cast<uint64_t>(due.count() / 1000000) * 0x9E3779B97F4A7C15ull;
  slot ^= slot >> 29;
  return microseconds(50) + ((slot & 7) == 0 ? late : nanoseconds::zero());
}

struct Outcome {
  int64_t sent = 0, dropped = 0, wakeUps = 0;
};

// The listener's loop over `length` of traffic in a default buffer: a
// read that blocks until a datagram (giving up after the idle read
// time-out) and takes up to a batch, its work, then the pacer's pause
// (none without a pacer: reading at once). Over a steady stream a pacer
// can only know of bursts once it has read one: there drops count from
// the first read after the first burst.
Outcome Run(const Traffic& t, nanoseconds late, detail::ReadPacer* pacer,
            nanoseconds length = std::chrono::seconds(12)) {
  constexpr double kRcvbuf = detail::kDefaultReceiveBuffer;
  const auto arrivals = Arrivals(t, length);
  const int64_t mem = detail::datagramMemory(t.payload);
  const nanoseconds firstBurstEnd = t.every.count() > 0 && t.background > 0
                                        ? t.firstBurst + nanoseconds(static_cast<int64_t>(1e9 / t.pace)) * t.burst
                                        : nanoseconds::zero();
  nanoseconds countFrom = firstBurstEnd.count() == 0 ? nanoseconds::zero() : nanoseconds::max();
  const auto epoch = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Outcome o;
  o.sent = static_cast<int64_t>(arrivals.size());
  size_t next = 0;     // the next arrival
  int64_t queued = 0;  // datagrams in the buffer
  double used = 0;     // their memory
  nanoseconds now{};
  // Arrivals up to `until` enter the buffer or are dropped; nothing is read
  // meanwhile.
  auto arrive = [&](nanoseconds until) {
    for (; next < arrivals.size() && arrivals[next] <= until; ++next) {
      if (used + static_cast<double>(mem) <= kRcvbuf) {
        queued++;
        used += static_cast<double>(mem);
      } else if (arrivals[next] >= countFrom) {
        o.dropped++;
      }
    }
  };
  while (next < arrivals.size()) {
    nanoseconds called = now;
    arrive(now);
    if (queued == 0) {
      while (arrivals[next] - now > UDPListener::kIdleReadTimeout) {
        now += UDPListener::kIdleReadTimeout;
        if (pacer) pacer->NothingRead();
        called = now;
      }
      now = arrivals[next] + WakeUpDelay(arrivals[next], late);
      o.wakeUps++;
      arrive(now);
    }
    if (now >= firstBurstEnd) countFrom = std::min(countFrom, now);
    const int64_t n = std::min<int64_t>(queued, UDPListener::kBatch);
    queued -= n;
    used -= static_cast<double>(n * mem);
    const nanoseconds returned = now;
    now += microseconds(5) + nanoseconds(300) * n;  // the call and the parse
    const nanoseconds pause =
        pacer ? nanoseconds(pacer->Next(n, n * mem, epoch + returned, returned - called)) : nanoseconds::zero();
    if (pause.count() > 0) {
      arrive(now);
      now += pause;
      now += WakeUpDelay(now, late);
      o.wakeUps++;
    }
  }
  return o;
}

}  // namespace sim

// The pacer in a default socket buffer, over traffic shapes clients make
// (short datagrams and full 1,432-byte ones; steady streams, bursts, bursts
// over a steady stream) and wake-ups that come up to 3 ms late: it never
// lets the buffer overflow where reading at once would not, and it keeps
// its saving on a steady stream: a small share of the wake-ups of reading
// at once.
TEST(ReadPacerTest, NoDropsReadingAtOnceWouldNotHaveAndFewerWakeUps) {
  using sim::Traffic;
  const Traffic shapes[] = {
      {"100/s of short datagrams", 100, 0, 0ms, 60},
      {"1,000/s of short datagrams", 1000, 0, 0ms, 60},
      {"10,000/s of short datagrams", 10000, 0, 0ms, 60},
      {"50,000/s of short datagrams", 50000, 0, 0ms, 60},
      {"200,000/s of short datagrams", 200000, 0, 0ms, 60},
      {"2,000/s of full datagrams", 2000, 0, 0ms, 1432},
      {"20,000/s of full datagrams", 20000, 0, 0ms, 1432},
      {"bursts of 1,000 at 100,000/s every 20 ms", 100000, 1000, 20ms, 60},
      {"bursts of 1,000 at 50,000/s every 20 ms", 50000, 1000, 20ms, 60},
      {"bursts of 1,000 at 100,000/s every 100 ms", 100000, 1000, 100ms, 60},
      {"bursts of 200 at 400,000/s every 10 ms", 400000, 200, 10ms, 60},
      {"bursts of 5,000 at 200,000/s every 1 s", 200000, 5000, 1000ms, 60},
      {"bursts of 1,000 at 100,000/s every 3 s", 100000, 1000, 3000ms, 60},
      {"bursts of 100 full datagrams at 50,000/s every 20 ms", 50000, 100, 20ms, 1432},
      {"bursts of 50 at 100,000/s every 50 ms", 100000, 50, 50ms, 60},
      {"bursts of 1,000 at 100,000/s every 500 ms over 1,000/s", 100000, 1000, 500ms, 60, 1000, 300ms},
      {"bursts of 300 at 200,000/s every 2 s over 2,000/s", 200000, 300, 2000ms, 60, 2000, 300ms},
      {"bursts of 2,000 at 50,000/s every 1 s over 5,000/s", 50000, 2000, 1000ms, 60, 5000, 300ms},
      {"bursts of 500 at 200,000/s every 5 s over 10,000/s", 200000, 500, 5000ms, 60, 10000, 300ms},
  };
  constexpr double kRcvbuf = detail::kDefaultReceiveBuffer;
  const auto longest = detail::longestPause(UDPListener::kLongestPause, kRcvbuf, 100ms);
  for (const auto& shape : shapes) {
    for (const auto late : {0ms, 1ms, 2ms, 3ms}) {
      SCOPED_TRACE(std::string(shape.name) + ", wake-ups up to " + std::to_string(late.count()) + " ms late");
      detail::ReadPacer pacer(kRcvbuf, UDPListener::kBatch, longest);
      const sim::Outcome paced = sim::Run(shape, late, &pacer);
      const sim::Outcome atOnce = sim::Run(shape, late, nullptr);
      EXPECT_LE(paced.dropped, atOnce.dropped) << "of " << paced.sent;
      // A steady stream of 1,000 a second or more that wakes a listener
      // reading at once for most datagrams (slower, each datagram is a
      // wake-up either way).
      if (shape.every.count() == 0 && shape.pace >= 1000 && atOnce.wakeUps * 2 > atOnce.sent) {
        EXPECT_LE(paced.wakeUps * 4, atOnce.wakeUps);
      }
    }
  }
}

// A sender held back on a loaded host: its stream stops for a moment, then
// what fell due meanwhile arrives at once. It brings no more than the
// stream, so the listener keeps close to the pauses of the stream sent on
// time (reading at once for a while after each would cost several times
// more), and loses nothing reading at once would not.
TEST(ReadPacerTest, ASenderHeldBackKeepsTheStreamsPauses) {
  using sim::Traffic;
  const Traffic plain{"10,000/s of short datagrams", 10000, 0, 0ms, 60};
  const Traffic shapes[] = {
      {"10,000/s whose sender stalls 10 ms every 200 ms", 10000, 0, 0ms, 60, 0, 1ms, 10ms, 200ms},
      {"10,000/s whose sender stalls 5 ms every 50 ms", 10000, 0, 0ms, 60, 0, 1ms, 5ms, 50ms},
      {"10,000/s whose sender stalls 15 ms every second", 10000, 0, 0ms, 60, 0, 1ms, 15ms, 1000ms},
  };
  constexpr double kRcvbuf = detail::kDefaultReceiveBuffer;
  const auto longest = detail::longestPause(UDPListener::kLongestPause, kRcvbuf, 100ms);
  for (const auto late : {0ms, 3ms}) {
    detail::ReadPacer onTime(kRcvbuf, UDPListener::kBatch, longest);
    const sim::Outcome steady = sim::Run(plain, late, &onTime);
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", wake-ups up to " + std::to_string(late.count()) + " ms late");
      detail::ReadPacer pacer(kRcvbuf, UDPListener::kBatch, longest);
      const sim::Outcome paced = sim::Run(shape, late, &pacer);
      EXPECT_LE(paced.dropped, sim::Run(shape, late, nullptr).dropped) << "of " << paced.sent;
      EXPECT_LE(paced.wakeUps * 5, steady.wakeUps * 7) << "the plain stream's " << steady.wakeUps;
    }
  }
}

// A loaded host's scheduling over steady streams: wake-ups far later than
// kLateWakeUp at times, and a sender that catches up at once on what it
// could not send on time. A read that finds the buffer nearly full because
// it came late met no burst, nor does a short catch-up: the listener keeps
// pausing (at most three times the wake-ups of the same stream read on
// time, which are a tenth of reading at once's at most) and loses no
// more than reading at once would besides what the first late wake-up
// lost (the pacer learns of the lateness only there).
TEST(ReadPacerTest, LateWakeUpsOverASteadyStreamKeepItsPauses) {
  using sim::Traffic;
  const Traffic shapes[] = {
      {"1,000/s of short datagrams", 1000, 0, 0ms, 60},
      {"10,000/s of short datagrams", 10000, 0, 0ms, 60},
      {"20,000/s of short datagrams", 20000, 0, 0ms, 60},
      {"2,000/s of full datagrams", 2000, 0, 0ms, 1432},
      {"10,000/s whose sender catches up 30 at once every 50 ms", 1e6, 30, 50ms, 60, 10000},
      {"10,000/s whose sender catches up 60 at once every 200 ms", 1e6, 60, 200ms, 60, 10000},
  };
  constexpr double kRcvbuf = detail::kDefaultReceiveBuffer;
  const auto longest = detail::longestPause(UDPListener::kLongestPause, kRcvbuf, 100ms);
  for (const auto& shape : shapes) {
    detail::ReadPacer onTime(kRcvbuf, UDPListener::kBatch, longest);
    const sim::Outcome steady = sim::Run(shape, 0ms, &onTime);
    EXPECT_LE(steady.wakeUps * 10, sim::Run(shape, 0ms, nullptr).wakeUps) << shape.name << ", read on time";
    for (const auto late : {8ms, 15ms}) {
      SCOPED_TRACE(std::string(shape.name) + ", wake-ups up to " + std::to_string(late.count()) + " ms late");
      detail::ReadPacer pacer(kRcvbuf, UDPListener::kBatch, longest);
      const sim::Outcome paced = sim::Run(shape, late, &pacer);
      const sim::Outcome atOnce = sim::Run(shape, late, nullptr);
      const auto firstLoss = static_cast<int64_t>(shape.pace * std::chrono::duration<double>(late).count());
      EXPECT_LE(paced.dropped, atOnce.dropped + firstLoss) << "of " << paced.sent;
      // Where reading at once loses nothing (else no pause can help).
      if (atOnce.dropped == 0) {
        EXPECT_LE(paced.wakeUps, 3 * steady.wakeUps);
      }
    }
  }
}

// The longest pause grows with the socket buffer, within half the flush
// timeout and at least 1 ms.
TEST(LongestPauseTest, FollowsTheBufferWithinTheFlushTimeout) {
  using std::chrono::milliseconds;
  struct Case {
    double rcvbuf;
    util::Duration flush;
    int64_t wantUs;
  };
  for (const Case& c : {Case{212992, milliseconds(100), 20000}, Case{106496, milliseconds(100), 20000},
                        Case{425984, milliseconds(100), 40000}, Case{4 << 20, milliseconds(100), 50000},
                        Case{212992, milliseconds(10), 5000}, Case{212992, std::chrono::microseconds(500), 1000}}) {
    EXPECT_EQ(detail::longestPause(milliseconds(20), c.rcvbuf, c.flush).count(), c.wantUs)
        << c.rcvbuf << " " << c.flush.count();
  }
}

// What a datagram takes of the receive buffer, as the kernel counts it
// (the rx_queue of /proc/net/udp): never under, at most twice over.
TEST(DatagramMemoryTest, CoversWhatTheKernelCounts) {
  for (const size_t payload : {size_t{20}, size_t{130}, size_t{440}, size_t{1400}, size_t{2600}, size_t{8000}}) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    socklen_t len = sizeof(at);
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len), 0);
    constexpr int kCount = 8;
    for (int i = 0; i < kCount; ++i)
      SendUDP("127.0.0.1:" + std::to_string(ntohs(at.sin_port)), std::string(payload, 'x'));
    char key[32];
    std::snprintf(key, sizeof(key), "0100007F:%04X", ntohs(at.sin_port));
    std::ifstream table("/proc/net/udp");
    std::string line;
    long queued = -1;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      fields >> sl >> local >> remote >> state >> queues;
      if (local == key) queued = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    ::close(rx);
    ASSERT_GT(queued, 0) << payload;
    const double each = static_cast<double>(queued) / kCount;
    EXPECT_GE(static_cast<double>(detail::datagramMemory(payload)), each) << payload;
    EXPECT_LE(static_cast<double>(detail::datagramMemory(payload)), 2 * each) << payload;
  }
}

TEST(UDPListenerTest, ListenAddress) {
  struct Case {
    bool non_local;
    std::string bind_host;  // empty: unset
    std::string want;
  };
  for (const Case& c : {Case{false, "", "localhost:8125"}, Case{true, "", ":8125"}, Case{false, "::1", "[::1]:8125"},
                        Case{false, "10.1.2.3", "10.1.2.3:8125"}, Case{true, "::1", ":8125"}}) {
    auto cfg = NewCfg();
    cfg->Set("zepstatsd_non_local_traffic", c.non_local);
    if (!c.bind_host.empty()) cfg->Set("bind_host", c.bind_host);
    EXPECT_EQ(udpListenAddress(*cfg), c.want) << c.bind_host << " " << c.non_local;
  }
}

TEST(UDPListenerTest, DatagramsAreJoinedAndSentAtStop) {
  auto cfg = LoopbackCfg();
  Drain d;
  auto l = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_THAT((*l)->LocalAddr(), ::testing::StartsWith("127.0.0.1:"));
  std::thread t([&] { (*l)->Listen(); });
  const int64_t before = Counter("zepstatsd-udp", "Packets");
  const int64_t bytes_before = Counter("zepstatsd-udp", "Bytes");
  SendUDP((*l)->LocalAddr(), "a:1|c\nb:2|c\nc:3|c");
  SendUDP((*l)->LocalAddr(), "d:4|g");
  SendUDP((*l)->LocalAddr(), "e:5|ms");
  // The packets are counted before their bytes: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    return Counter("zepstatsd-udp", "Packets") == before + 3 &&
           Counter("zepstatsd-udp", "Bytes") >= bytes_before + 17 + 5 + 6;
  }));
  EXPECT_EQ(Counter("zepstatsd-udp", "Bytes"), bytes_before + 17 + 5 + 6);
  (*l)->Stop();
  t.join();
  auto got = d.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "a:1|c\nb:2|c\nc:3|c\nd:4|g\ne:5|ms");
  EXPECT_EQ(got[0].second, packets::SourceType::UDP);
  EXPECT_EQ(d.pool.Idle(), d.pool.Made());
}

// The listener keeps the flush timeout itself: a datagram followed by
// silence is handed on after it (the blocked read gives up in time), and
// so is one after the listener sat idle with nothing held.
TEST(UDPListenerTest, HeldDatagramsGoOnAfterTheFlushTimeoutWithoutMoreTraffic) {
  auto cfg = LoopbackCfg();
  cfg->Set("zepstatsd_packet_buffer_flush_timeout", std::string("50ms"));
  Drain d;
  auto l = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::thread t([&] { (*l)->Listen(); });
  for (const std::string line : {"a:1|c", "b:2|c"}) {
    SendUDP((*l)->LocalAddr(), line);
    auto list = d.queue.RecvFor(kWait);
    ASSERT_TRUE(list.has_value()) << line;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]->Contents, line);
    for (Packet* p : *list) d.mgr.Put(p);
  }
  (*l)->Stop();
  t.join();
  EXPECT_TRUE(d.Take().empty());
  EXPECT_EQ(d.pool.Idle(), d.pool.Made());
}

// A signal every 2 ms (as every stack dump sends one to each thread) ends
// the idle listener's read each time; the read goes on for what is left of
// its time-out, so the pacer is told the stream went quiet only when the
// time-out has passed, and is told so still while the signals keep coming.
TEST(UDPListenerTest, SignalsAreNoReadTimeOut) {
  auto cfg = LoopbackCfg();
  Drain d;
  auto l = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] { (*l)->Listen(); });
  util::SignalHammer hammer(t.native_handle());
  ASSERT_TRUE(WaitFor([&] { return (*l)->QuietReadsForTest() >= 1; }));
  const auto took = std::chrono::steady_clock::now() - start;
  const int64_t sent = hammer.Sent();
  const int64_t quiet = (*l)->QuietReadsForTest();
  hammer.Stop();
  EXPECT_GE(took, UDPListener::kIdleReadTimeout);
  // At most one time-out a second ended a read.
  EXPECT_LE(quiet, 1 + took / UDPListener::kIdleReadTimeout) << sent << " signals";
  EXPECT_GE(sent, 20);
  (*l)->Stop();
  t.join();
  EXPECT_TRUE(d.Take().empty());
}

TEST(UDPListenerTest, TruncatedDatagramKeepsOnlyCompleteLinesAndCounts) {
  auto cfg = LoopbackCfg();
  cfg->Set("zepstatsd_buffer_size", 16);
  Drain d;
  auto l = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(l.has_value());
  std::thread t([&] { (*l)->Listen(); });
  const int64_t errors = Counter("zepstatsd-udp", "PacketReadingErrors");
  const int64_t bytes = Counter("zepstatsd-udp", "Bytes");
  // 24 bytes in a 16-byte buffer: "gauge:123456" would be cut to "gauge:12".
  SendUDP((*l)->LocalAddr(), "a:1|c\ngauge:123456|g");
  // Cut with no complete line: nothing of it is kept.
  SendUDP((*l)->LocalAddr(), "abcdefghijklmnopqrstuvwxyz:1|c");
  SendUDP((*l)->LocalAddr(), "b:2|c");
  ASSERT_TRUE(WaitFor([&] { return Counter("zepstatsd-udp", "PacketReadingErrors") == errors + 2; }));
  // Only the last datagram is read whole.
  ASSERT_TRUE(WaitFor([&] { return Counter("zepstatsd-udp", "Bytes") == bytes + 5; }));
  (*l)->Stop();
  t.join();
  EXPECT_THAT(d.Lines(), ElementsAre("a:1|c", "b:2|c"));
}

// Datagrams of every length up to the read buffer come out whole from one
// read, short and long ones mixed (the start of a long one is read apart
// from its rest), and a longer one keeps its complete lines.
TEST(UDPListenerTest, ShortAndLongDatagramsOfOneReadArriveWhole) {
  auto cfg = LoopbackCfg();
  cfg->Set("zepstatsd_buffer_size", 2048);
  Drain d;
  auto l = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // A line of `n` bytes, the value showing which one it is.
  auto line = [](size_t n, int value) {
    std::string v = ":" + std::to_string(value) + "|c";
    return std::string(n - v.size(), 'm') + v;
  };
  std::vector<std::string> want;
  std::vector<std::string> grams;
  int value = 0;
  for (size_t n : {5, 511, 512, 513, 700, 1500, 2048, 3, 1024}) {
    std::string g = line(std::max<size_t>(n, 5), ++value);
    want.push_back(g);
    grams.push_back(g);
  }
  // Two lines of 1,000 bytes and a third cut at the buffer's size.
  grams.push_back(line(1000, 100) + "\n" + line(1000, 101) + "\n" + line(500, 102));
  want.push_back(line(1000, 100));
  want.push_back(line(1000, 101));
  grams.push_back(line(40, 200));
  want.push_back(line(40, 200));
  // Queued before the listener reads: one read takes them all.
  for (const std::string& g : grams) SendUDP((*l)->LocalAddr(), g);
  const int64_t errors = Counter("zepstatsd-udp", "PacketReadingErrors");
  std::thread t([&] { (*l)->Listen(); });
  ASSERT_TRUE(WaitFor([&] { return Counter("zepstatsd-udp", "PacketReadingErrors") == errors + 1; }));
  (*l)->Stop();
  t.join();
  EXPECT_EQ(d.Lines(), want);
  EXPECT_EQ(d.pool.Idle(), d.pool.Made());
}

TEST(UDPListenerTest, PortInUseFails) {
  auto cfg = LoopbackCfg();
  Drain d;
  auto first = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(first.has_value());
  const auto addr = (*first)->LocalAddr();
  cfg->Set("zepstatsd_port", std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto second = NewUDPListener(*cfg, &d.queue, &d.mgr);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(), ::testing::StartsWith("can't listen: "));
  EXPECT_THAT(second.error().message(), ::testing::HasSubstr("address already in use"));
  // Stop without Listen returns at once.
  (*first)->Stop();
}

TEST(UDSListenerTest, BindFailureNamesTheSocketPath) {
  TempDir dir;
  const auto path = (dir.path / "missing" / "statsd.sock").string();
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_socket", path);
  Drain d;
  auto l = NewUDSListener(*cfg, &d.queue, &d.mgr);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "can't listen: listen unixgram " + path + ": bind: no such file or directory");
}

// The set-up both datagram listeners share, on a socket of their making.
TEST(DatagramSetUpTest, BindFailureClosesTheSocket) {
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  util::Error err = detail::BindDatagramSocket(fd, reinterpret_cast<sockaddr*>(&addr), len, "udp", "here:1");
  EXPECT_EQ(err.message(), "can't listen: listen udp here:1: bind: address already in use");
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(taken);
}

TEST(DatagramSetUpTest, ReceiveOptions) {
  struct Case {
    int64_t rcvbuf;  // zepstatsd_so_rcvbuf
    bool changed;    // the socket's receive buffer is set
  };
  for (const Case c : {Case{0, false}, Case{32768, true}}) {
    auto cfg = NewCfg();
    cfg->Set("zepstatsd_so_rcvbuf", c.rcvbuf);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int before = 0;
    socklen_t len = sizeof(before);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &before, &len), 0);
    ASSERT_FALSE(detail::SetReceiveOptions(fd, *cfg)) << c.rcvbuf;
    int after = 0;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &after, &len), 0);
    // Linux keeps twice the size asked for, for its own bookkeeping.
    EXPECT_EQ(after, c.changed ? 2 * c.rcvbuf : before) << c.rcvbuf;
    // A blocked read gives up after 200 ms, so Stop never waits long.
    timeval tv{};
    len = sizeof(tv);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 200000);
    ::close(fd);
  }
}

TEST(UDSListenerTest, RegularFileAtThePathIsRefused) {
  TempDir dir;
  const auto path = (dir.path / "statsd.sock").string();
  std::ofstream(path) << "x";
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_socket", path);
  Drain d;
  auto l = NewUDSListener(*cfg, &d.queue, &d.mgr);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "zepstatsd-uds: cannot reuse " + path +
                                     " socket path: path already exists and is not a UNIX socket");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(UDSListenerTest, StaleSocketReplacedDatagramsArriveAsOwnPackets) {
  TempDir dir;
  const auto path = (dir.path / "statsd.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  {
    // A socket file left behind by an earlier run.
    int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(stale);
  }
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_socket", path);
  cfg->Set("zepstatsd_origin_detection", true);  // logs an error, no origin
  Drain d;
  auto l = NewUDSListener(*cfg, &d.queue, &d.mgr);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0722u);
  std::thread t([&] { (*l)->Listen(); });
  const int64_t before = Counter("zepstatsd-uds", "Packets");
  int c = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  for (std::string m : {"a:1|c\nb:2|c", "c:3|g"}) {
    ASSERT_EQ(::sendto(c, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              static_cast<ssize_t>(m.size()));
  }
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return Counter("zepstatsd-uds", "Packets") == before + 2; }));
  (*l)->Stop();
  t.join();
  auto got = d.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a:1|c\nb:2|c");
  EXPECT_EQ(got[1].first, "c:3|g");
  EXPECT_EQ(got[0].second, packets::SourceType::UDS);
  EXPECT_FALSE(std::filesystem::exists(path));  // removed at stop
  EXPECT_EQ(d.pool.Idle(), d.pool.Made());
}

// While a capture runs, every datagram read is handed to it as received,
// and each packet goes back to the pool once the worker and the writer
// have both released it; the UDP listener hands nothing over.
TEST(UDSListenerTest, DatagramsGoToARunningCapture) {
  TempDir dir;
  const auto path = (dir.path / "statsd.sock").string();
  const auto capDir = (dir.path / "cap").string();
  std::filesystem::create_directory(capDir);
  ::chmod(capDir.c_str(), 01777);
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_socket", path);
  cfg->Set("zepstatsd_port", int64_t{0});
  Drain d;
  replay::TrafficCapture capture(*cfg);
  auto l = NewUDSListener(*cfg, &d.queue, &d.mgr, &capture);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // One pool manager per capture: a second listener is refused.
  auto cfg2 = NewCfg();
  cfg2->Set("zepstatsd_socket", (dir.path / "second.sock").string());
  auto second = NewUDSListener(*cfg2, &d.queue, &d.mgr, &capture);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "OOB Pool Manager already registered with the writer");
  std::thread t([&] { (*l)->Listen(); });
  ASSERT_FALSE(capture.Start(capDir, std::chrono::hours(1), false));
  ASSERT_TRUE(WaitFor([&] { return capture.IsOngoing(); }));
  const int64_t before = Counter("zepstatsd-uds", "Packets");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int c = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  const std::vector<std::string> sent = {"a:1|c\nb:2|c", "c:3|g|#t:v", "d:4|c"};
  for (const std::string& m : sent) {
    ASSERT_EQ(::sendto(c, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              static_cast<ssize_t>(m.size()));
  }
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return capture.Writer().RecordsWritten() == 3; }));
  EXPECT_GE(Counter("zepstatsd-uds", "Packets"), before + 3);
  const std::string file = *capture.Path();
  capture.Stop();
  (*l)->Stop();
  t.join();
  std::vector<std::string> parsed;
  for (auto& [text, src] : d.Take()) parsed.push_back(text);
  EXPECT_EQ(parsed, sent);
  auto r = replay::NewTrafficCaptureReader(file, 1, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> recorded;
  while (auto rec = (*r)->ReadNext()) {
    recorded.push_back(rec->Payload);
    EXPECT_GT(rec->Timestamp, int64_t{1600000000} * 1000000000);
  }
  EXPECT_EQ(recorded, sent);
  EXPECT_EQ(d.pool.Idle(), d.pool.Made());
}

TEST(PipeLineReaderTest, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> blocks;
    int refused;
    size_t pending;
  };
  const std::vector<Case> cases = {
      {"line split over two reads", {"a:1|c\nb:2", "|c\n"}, {"a:1|c\n", "b:2|c\n"}, 0, 0},
      {"several lines are one block", {"a:1|c\nb:2|c\nc"}, {"a:1|c\nb:2|c\n"}, 0, 1},
      {"unterminated line is held", {"abc"}, {}, 0, 3},
      // 16 bytes of buffer: a 19-byte line is refused whole, then the next
      // line goes through.
      {"long line refused whole", {"0123456789abcdef", "ghi\nok\n"}, {"ok\n"}, 1, 0},
      {"long line over several buffers", {"0123456789abcdef", "0123456789abcdef", "x\n"}, {}, 1, 0},
      {"line filling the buffer exactly with its line feed", {"0123456789abcde\n"}, {"0123456789abcde\n"}, 0, 0},
  };
  for (const Case& c : cases) {
    PipeLineReader r(std::vector<char>(16, 0));
    std::vector<std::string> blocks;
    int refused = 0;
    for (const std::string& rd : c.reads) {
      std::string_view rest = rd;
      while (!rest.empty()) {
        const size_t n = std::min(rest.size(), r.readRoom());
        std::memcpy(r.readPtr(), rest.data(), n);
        rest.remove_prefix(n);
        r.onRead(n, [&](std::string_view b) { blocks.emplace_back(b); }, [&] { ++refused; });
      }
    }
    EXPECT_EQ(blocks, c.blocks) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
    EXPECT_EQ(r.pending(), c.pending) << c.name;
  }
}

struct PipeFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<config::Config> cfg = NewCfg();
  Drain d;
  std::unique_ptr<NamedPipeListener> l;
  std::thread t;

  void SetUp() override {
    platform::pipe::SetPipeFolder(dir.path.string());
    auto made = NewNamedPipeListener(*cfg, "zsd_test", &d.queue, &d.mgr);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    l = std::move(*made);
    EXPECT_EQ(l->Address(), "\\\\.\\pipe\\zsd_test");
    t = std::thread([this] { l->Listen(); });
  }
  void TearDown() override {
    if (l) l->Stop();
    if (t.joinable()) t.join();
  }
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto sock = platform::pipe::SocketPath(l->Address());
    std::strcpy(addr.sun_path, sock.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }
  static void Write(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
};

TEST_F(PipeFixture, LinesSplitOverWritesAndUnterminatedTailAtDisconnect) {
  int c = Connect();
  Write(c, "a:1|c\nb:2");
  Write(c, "|c\n");
  Write(c, "lost:1|c");
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return l->activeConnCount() == 0 && Counter("zepstatsd-named_pipe", "Packets") > 0; }));
  l->Stop();
  t.join();
  EXPECT_THAT(d.Lines(), ElementsAre("a:1|c", "b:2|c"));
}

TEST_F(PipeFixture, LineLongerThanTheBufferIsRefusedNotHandedOnAsAFragment) {
  const int64_t errors = Counter("zepstatsd-named_pipe", "PacketReadingErrors");
  int c = Connect();
  std::string longline = "big:" + std::string(9000 - 6, '1') + "|g";
  ASSERT_EQ(longline.size(), 9000u);
  std::thread w([&] { Write(c, longline + "\nok:1|c\n"); });
  w.join();
  ASSERT_TRUE(WaitFor([&] { return Counter("zepstatsd-named_pipe", "PacketReadingErrors") == errors + 1; }));
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return l->activeConnCount() == 0; }));
  l->Stop();
  t.join();
  EXPECT_THAT(d.Lines(), ElementsAre("ok:1|c"));
}

TEST_F(PipeFixture, StopWithIdleClientsClosesThem) {
  int a = Connect();
  int b = Connect();
  ASSERT_TRUE(WaitFor([&] { return l->activeConnCount() == 2; }));
  Write(a, "x:1|c\n");
  ASSERT_TRUE(WaitFor([&] { return !d.queue.Closed() && Counter("zepstatsd-named_pipe", "Bytes") > 0; }));
  l->Stop();
  t.join();
  EXPECT_EQ(l->activeConnCount(), 0);
  char buf[4];
  EXPECT_EQ(::read(b, buf, sizeof(buf)), 0);  // closed by the listener
  ::close(a);
  ::close(b);
  EXPECT_THAT(d.Lines(), ElementsAre("x:1|c"));
}

}  // namespace
}  // namespace kelvane::zepstatsd::listeners
