// The statsd listeners: UDP, the Unix datagram socket and the named pipe
// (a Unix stream socket from platform/pipe on this system). Each turns
// what it receives into packets for the server's workers.
//
//   auto l = NewUDPListener(cfg, &queue, &poolManager);
//   if (!l) return l.error();
//   std::thread t([&] { (*l)->Listen(); });   // runs until Stop
//   ...
//   (*l)->Stop();                              // Listen returns, held data is sent
//   t.join();
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/log/throttle.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::expvar {
class Int;
class Map;
}  // namespace kelvane::expvar

namespace kelvane::telemetry {
class Counter;
class Histogram;
class SimpleCounter;
class SimpleHistogram;
}  // namespace kelvane::telemetry

namespace kelvane::zepstatsd::packets {
class ReaderDemand;
}  // namespace kelvane::zepstatsd::packets

namespace kelvane::zepstatsd::listeners {

// What every listener offers the server.
class StatsdListener {
 public:
  virtual ~StatsdListener() = default;
  // Receives until Stop; returns once stopped. Called from one task.
  virtual void Listen() = 0;
  // Stops receiving, waits for Listen to return, then sends on whatever the
  // listener still holds. Safe to call before Listen runs, and twice.
  virtual void Stop() = 0;
  // Tells `demand` of the lists the listener queues (see
  // packets::Buffer::SetReaderDemand). Before Listen runs.
  virtual void SetReaderDemand(packets::ReaderDemand* demand) = 0;
};

// Creates "listener_read_latency" with `buckets` (none: 300, 500, 1000,
// 1500, 2000, 2500, 3000, 10000, 20000, 50000 ns). Until then observations
// are discarded. Only the first call counts.
void InitTelemetry(const std::optional<std::vector<double>>& buckets);

// The counters of one listener kind, published in the map "zepstatsd-" +
// stem and counted in the telemetry metrics stem + "_packets" (by state)
// and stem + "_packets_bytes".
struct listenerTelemetry {
  std::shared_ptr<expvar::Map> expvars;
  std::shared_ptr<expvar::Int> packetReadingErrors;
  std::shared_ptr<expvar::Int> packets;
  std::shared_ptr<expvar::Int> bytes;
  std::shared_ptr<telemetry::Counter> tlmPackets;
  std::shared_ptr<telemetry::Counter> tlmPacketsBytes;
  // tlmPackets under "ok" and "error", looked up once.
  std::shared_ptr<telemetry::SimpleCounter> tlmPacketsOk;
  std::shared_ptr<telemetry::SimpleCounter> tlmPacketsError;
  std::string listenerType;  // the "listener_type" of listener_read_latency
  // The child of listener_read_latency under listenerType, bound at the
  // first observation (again after InitTelemetry).
  mutable std::atomic<telemetry::SimpleHistogram*> latency{nullptr};

  // `packets` packets read, of `n` bytes in all.
  void onReadSuccess(int64_t n, int64_t packets = 1) const;
  void onReadError() const;
  // Records a read latency in nanoseconds under this listener's type.
  void observeLatency(double ns) const;
};

// Once per process per stem; "udp" and "uds" use the help texts of those
// listeners, others "Zepstatsd %s packets count" with `display`.
const listenerTelemetry& newListenerTelemetry(std::string_view stem, std::string_view display);

namespace detail {

// The gate of the line about a truncated datagram: senders decide how
// often that happens, so at most one line goes out every 10 seconds for all
// listeners; its due check says how many truncations were not logged since
// the last line.
log::Throttle& TruncationLog();
// " (N more not logged)" for N > 0, else "".
std::string SkippedTruncations(uint64_t skipped);

// Start and stop of a Listen loop: Stop waits for a running Listen to
// return, and a Listen called after Stop returns at once.
class RunState {
 public:
  // False when already stopped: Listen must return.
  bool Begin() {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return false;
    running_ = true;
    return true;
  }
  void End() {
    std::lock_guard<std::mutex> lk(mu_);
    running_ = false;
    cv_.notify_all();
  }
  // Marks stopped and waits for a running Listen; false when already stopped.
  bool StopAndWait() {
    std::unique_lock<std::mutex> lk(mu_);
    const bool first = !stopped_;
    stopped_ = true;
    cv_.wait(lk, [&] { return !running_; });
    return first;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopped_ = false;
};

// An eventfd that wakes a poll when signalled; closed with the object.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Signal();

 private:
  int fd_ = -1;
};

// "Address already in use" -> "address already in use", as socket errors
// are written in this system's messages.
std::string errnoText(int err);

// The set-up the datagram listeners (UDP, Unix socket) share, in the order
// they run it: bind the socket they created, then, after their own steps,
// set its receive options. Either closes `fd` when it fails.
//
// "can't listen: listen <network> <address>: bind: ...".
util::Error BindDatagramSocket(int fd, const sockaddr* addr, socklen_t len, std::string_view network,
                               std::string_view address);
// The receive buffer of "zepstatsd_so_rcvbuf" when not 0 ("could not set
// socket rcvbuf: ..."), and a receive time-out: a blocked read returns at
// least every 200 ms, so Stop never waits long.
util::Error SetReceiveOptions(int fd, const config::Config& cfg);

// The receive buffer a socket has when nobody sets one (Linux's default
// net.core.rmem_default).
inline constexpr double kDefaultReceiveBuffer = 212992;
// The longest pause of a datagram listener whose socket buffer holds
// `rcvbuf` bytes: `longestInDefault` for a default buffer, longer in
// proportion to a larger one (a stream that turns fast during the pause
// must still fit it), never over half the flush timeout (held packets
// wait for the listener's next wake-up) nor under 1 ms.
std::chrono::microseconds longestPause(std::chrono::microseconds longestInDefault, double rcvbuf,
                                       util::Duration flushTimeout);

// The bytes of a datagram cut by the kernel (MSG_TRUNC) that can be kept:
// the complete lines before the cut line.
std::string_view keepCompleteLines(std::string_view cut);

// What a received datagram of `payload` bytes takes of a socket's receive
// buffer on Linux (its buffer and bookkeeping, which the buffer size
// counts), somewhat over rather than under: 832 bytes for a short one,
// about 4.4 KB for 2.6 KB.
int64_t datagramMemory(size_t payload);
// Paces the reads of a datagram listener: after each read, how long to
// pause so that the next one takes many datagrams (every wake-up of a
// thread costs far more than the reads it saves, so the pause is what sets
// a listener's cost below saturation) while what arrives meanwhile, and in
// a late wake-up after it, still fits the socket buffer.
//
// Each read takes what arrived since the one before, so the reads account
// for every datagram that was not dropped. From them, four figures:
//   rate      what the reads of the last kRateWindow took, a second; the
//             pause goes by the higher of it and its peak, the highest
//             rate of a whole window, halving every kPeakHalfLife (a
//             client that sends in bursts may turn back to its peak at
//             once).
//   excess    what arrived beyond the peak rate: a queue that the reads
//             fill and the peak rate drains, never below empty. A sender
//             held back for a moment owes what it then sends at once,
//             which brings no more than the stream.
//   overshoot what a read after a pause took beyond what the pause was to
//             bring at the rate (the wake-up came late, or a held-back
//             sender caught up), a whole buffer after a full read (what
//             overflowed is not counted); the highest, halving every
//             kOvershootHalfLife. The pause leaves room for it.
//   burst     a buffer's worth (kFullShare of it) in the reads of the last
//             kLateWakeUp or in the excess, or a full read whose excess,
//             less the stream's own shortfall before it (what the reads of
//             the two longest pauses before brought short of the rate), is
//             over 1 - kLateShare of what it took. It holds a whole buffer
//             of room for kPeakHalfLife, then halves every kPeakHalfLife.
//
//   state  | the pause after a read                  | ends
//   -------+-----------------------------------------+--------------------
//   quiet  | none: the listener reads at once        | its reads span
//          |                                         | kRateSpan: paced
//   paced  | the shortest of the longest pause, what | a read that waited
//          | brings kPauseBatchShare of a batch or   | over kRateWindow for
//          | kPauseBufferShare of the buffer, what   | its first datagram,
//          | fills kFullShare of it beside the room  | or gave up: quiet;
//          | of the overshoot and of a burst, and    | a burst: held
//          | what leaves room for kLateWakeUp; none  |
//          | under kPauseFloor or after a full batch |
//   held   | none (a burst's whole buffer of room),  | kPeakHalfLife after
//          | so that bursts seconds apart find the   | the last burst:
//          | listener reading, as the kernel hands   | paced, the room
//          | each datagram over, and are measured    | halving
// A listener starts quiet.
//
//   ReadPacer pacer(rcvbuf, kBatch, longest);
//   const int n = recvmmsg(...);
//   if (auto p = pacer.Next(n, bytes, returned, waited); p.count() > 0) sleep_for(p);
class ReadPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  ReadPacer(double rcvbuf, int batch, std::chrono::microseconds longest);
  // The pause after a read that returned at `now` with `datagrams`
  // datagrams of `bytes` (datagramMemory terms), having waited `waited`
  // for its first; zero: read again at once.
  std::chrono::microseconds Next(int64_t datagrams, int64_t bytes, TimePoint now, std::chrono::nanoseconds waited);
  // A read that gave up (its time-out) without a datagram: quiet.
  void NothingRead() { quiet_ = true; }

 private:
  struct Read {
    TimePoint at;
    int64_t datagrams = 0, bytes = 0;
  };
  // A figure renewed (or held until) `at`, halving after it.
  struct Held {
    double value = 0;
    TimePoint at{};
    double At(TimePoint now, std::chrono::nanoseconds halfLife) const;
  };
  // What the reads before the last one brought short of `rateBytes` at
  // most, over the two longest pauses before it.
  double Owed(double rateBytes) const;
  // The pause at the rate (the higher of the window's and its peak).
  std::chrono::microseconds PauseAt(TimePoint now, double rateDatagrams, double rateBytes) const;

  const double rcvbuf_;
  const int batch_;
  const std::chrono::microseconds longest_;
  bool quiet_ = true;
  // The read that starts the window, then the reads in it (the oldest
  // first; reads within kRateSpan joined), what they took, and the peak
  // rate.
  std::deque<Read> reads_;
  int64_t windowDatagrams_ = 0, windowBytes_ = 0;
  Held peakDatagrams_, peakBytes_;
  // The pause after the last read.
  std::chrono::microseconds lastPause_{};
  double excess_ = 0;
  // The room held for the overshoot and after a burst (bytes).
  Held overshoot_, burst_;
};
// A few longest pauses: a sender held back for a moment moves the rate of
// the window a little, and a wait this long for a first datagram is a quiet
// spell.
inline constexpr std::chrono::milliseconds kRateWindow{50};
// The shortest window that tells a rate; reads closer together are joined.
inline constexpr std::chrono::milliseconds kRateSpan{1};
// A client that sends in bursts every few seconds finds the listener
// reading at once.
inline constexpr std::chrono::seconds kPeakHalfLife{10};
// A loaded host's late wake-ups and held-back senders come in spells.
inline constexpr std::chrono::seconds kOvershootHalfLife{1};
// How late a loaded host may wake a sleeping reader, beyond its pause, at
// the least: what arrives meanwhile must still fit. A listener reading at
// once is woken as late when it blocks, so a stream that fills the buffer
// in less is lost by either.
inline constexpr std::chrono::milliseconds kLateWakeUp{4};
// The shortest pause worth a sleep: a few times a sleep's own overshoot
// (the timer's slack of 50 us and a wake-up).
inline constexpr std::chrono::microseconds kPauseFloor{250};
inline constexpr double kPauseBufferShare = 0.4;
inline constexpr double kPauseBatchShare = 0.75;
inline constexpr double kFullShare = 0.9;
inline constexpr double kLateShare = 0.75;

}  // namespace detail

}  // namespace kelvane::zepstatsd::listeners
