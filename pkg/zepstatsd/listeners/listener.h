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

// Whether a line about a truncated datagram may be logged now: senders
// decide how often that happens, so at most one line goes out every 10
// seconds for all listeners. `skipped` receives the truncations not logged
// since the last line. Safe for concurrent use.
bool TruncationLogAllowed(int64_t* skipped);
// " (N more not logged)" for N > 0, else "".
std::string SkippedTruncations(int64_t skipped);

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
// The pause after which a stream of `datagramsPerSecond` datagrams, taking
// `bytesPerSecond` of a socket buffer of `rcvbuf` bytes (datagramMemory
// terms), has filled at most kPauseBufferShare of the buffer, and at most
// kPauseBatchShare of a read of `batch` (so that a read after a pause is not
// full), and leaves room for what arrives in a wake-up `late` (at least
// kLateWakeUp) after it; at most `longest`. It may be under 1 ms; 0 for a
// stream that fills the buffer within that lateness.
std::chrono::microseconds pauseAtRate(double datagramsPerSecond, double bytesPerSecond, double rcvbuf, int batch,
                                      std::chrono::microseconds longest, std::chrono::microseconds late);

// Paces the reads of a datagram listener: after each read, how long to
// pause so that the next one takes many datagrams (every wake-up of a
// thread costs far more than the reads it saves, so the pause is what sets
// a listener's cost below saturation) while what arrives meanwhile, and in
// a late wake-up after it, still fits the socket buffer (pauseAtRate).
//
// It goes by the arrival rate, measured over spans of at least kRateSpan,
// or by the highest rate of late if that is higher: the highest of those
// spans, halving every kShortPeakHalfLife, and the highest over windows of
// kPeakSpan sliding over them, halving every kPeakHalfLife. A client that
// flushes its datagrams at once, every few milliseconds or seconds, looks
// slow between its bursts, and a pause by that rate would last into the
// next burst: the window's peak remembers the burst for seconds. A burst
// shorter than the window shows whole in it, while a sender that catches up
// at once on a few milliseconds it could not send (a loaded host) leaves a
// peak the size of what it caught up on: the window's, not that of the
// millisecond the catch-up took, so that it keeps the pauses of a steady
// stream instead of reading at once for seconds.
//
// A read that waited over kRateSpan for its first datagram ends a quiet
// spell, which says nothing of the rate (a burst may have just begun): the
// listener reads on without pausing until a span tells it. Unless the read
// took what the rate known brings over its wait (kFlowShare of it): then the
// stream went on while the wake-up came late. A read that found the buffer
// (nearly) full (kBehindShare of it) either came late (the rate known, over
// the time since the read before, brings kLateShare of what it took at
// least) or met a burst during a pause, faster than any span showed. After
// a late one the pauses leave room for a wake-up as late (at most
// `longest`; it halves every kPeakHalfLife), so that the listener goes on
// pausing without losing more to the next; after a burst, for a half-life
// the peak holds a rate that allows no pause, so that the next burst is
// read as it comes and measured. No pause either where it would be under
// kPauseFloor, nor after a full batch (more is waiting).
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
  // A read that gave up (its time-out) without a datagram: the next read
  // ends a quiet spell, however soon it finds one.
  void NothingRead() { span_.since = TimePoint{}; }

 private:
  // What arrived since `since`.
  struct Span {
    TimePoint since{};
    int64_t datagrams = 0, bytes = 0;
  };
  // The highest rate (per second) measured over spans of one length, and
  // when it was last renewed (or until when it holds, after a full buffer).
  struct Peak {
    double datagrams = 0, bytes = 0;
    TimePoint at{};
  };
  std::chrono::microseconds pace(int64_t datagrams, int64_t bytes, TimePoint now, std::chrono::nanoseconds waited,
                                 std::chrono::nanoseconds sinceLast);
  void NewSpans(TimePoint now);
  // After a read that found the buffer (nearly) full: a late wake-up noted,
  // or the peak held after a burst.
  void afterFullRead(int64_t bytes, TimePoint now, std::chrono::nanoseconds sinceLast, double rateDatagrams,
                     double rateBytes);
  // The rate of what arrived since `since` (`datagrams` of `bytes`), into
  // `rateDatagrams` and `rateBytes` where higher; `peak` renewed where it is
  // higher than what is left of it (`left`).
  static void Measure(const Span& span, TimePoint now, Peak& peak, double left, double& rateDatagrams,
                      double& rateBytes);
  // The span of the latest short spans that covers kPeakSpan, once they do.
  std::optional<Span> window(TimePoint now) const;
  // What is left at `now` of a peak renewed (or held until) `at`.
  static double Decay(TimePoint now, TimePoint at, std::chrono::nanoseconds halfLife);
  // Whether a read of `bytes` that found the buffer full, `sinceLast` after
  // the read before, came late rather than met a burst.
  bool cameLate(int64_t bytes, double rateBytes, std::chrono::nanoseconds sinceLast) const;
  // Whether a read of `bytes` that waited `waited` for its first datagram
  // took what the rate known brings over the wait (kFlowShare of it).
  bool flowedOn(int64_t bytes, double rateBytes, std::chrono::nanoseconds waited) const;

  const double rcvbuf_;
  const int batch_;
  const std::chrono::microseconds longest_;
  // The span being measured, of kRateSpan at least, and the latest ones
  // before it (the oldest first).
  Span span_;
  std::deque<Span> recent_;
  // Since a quiet spell, until a span tells the rate.
  bool quiet_ = true;
  // The peaks of the short spans (halving every kShortPeakHalfLife) and of
  // the windows of kPeakSpan (every kPeakHalfLife).
  Peak shortPeak_, peak_;
  // The last read, and the pause after it.
  TimePoint lastRead_{};
  std::chrono::microseconds lastPause_{};
  // The latest wake-up seen of late, and when.
  std::chrono::nanoseconds lateness_{};
  TimePoint lateAt_{};
};
inline constexpr std::chrono::milliseconds kRateSpan{1};
inline constexpr std::chrono::milliseconds kShortPeakHalfLife{100};

inline constexpr std::chrono::seconds kPeakHalfLife{10};
// The shortest pause worth a sleep: a few times a sleep's own overshoot
// (the timer's slack of 50 us and a wake-up).
inline constexpr std::chrono::microseconds kPauseFloor{250};
inline constexpr double kPauseBufferShare = 0.4;
inline constexpr double kBehindShare = 0.9;
// A full read came late when the rate known brings this share of it over
// the time since the read before (a pause leaves room for what the rate
// brings in kLateWakeUp, so a full read at that rate came later still).
inline constexpr double kLateShare = 0.75;
// A read that waited came late when it took this share of what the rate
// known brings over its wait.
inline constexpr double kFlowShare = 0.5;
inline constexpr double kPauseBatchShare = 0.75;
// How late a loaded host may wake a sleeping reader, beyond its pause:
// what arrives meanwhile must still fit. A listener reading at once is
// woken as late when it blocks, so a stream that fills the buffer in less
// is lost by either.
inline constexpr std::chrono::milliseconds kLateWakeUp{4};
// The window the long-lived peak is measured over, sliding over the short
// spans: a burst within it shows whole. A rate that allows a pause (the
// buffer fills in more than kLateWakeUp) brings less than a buffer in it.
inline constexpr std::chrono::milliseconds kPeakSpan = kLateWakeUp;

}  // namespace detail

}  // namespace kelvane::zepstatsd::listeners
