#include "pkg/zepstatsd/listeners/listener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "pkg/config/config.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/strfmt.h"

namespace kelvane::zepstatsd::listeners {
namespace {

constexpr char kSubsystem[] = "zepstatsd";

// The read latency histogram, and the children the listeners' telemetry
// observes into, bound once per listener type.
struct ReadLatencyState {
  std::mutex mu;
  std::shared_ptr<telemetry::Histogram> histogram = telemetry::NewHistogramNoOp();
  // Every child ever bound, kept for the life of the process: a read may
  // still be observing into one bound before InitTelemetry.
  std::vector<std::shared_ptr<telemetry::SimpleHistogram>> bound;
  // Every listener telemetry made, to be bound again by InitTelemetry.
  std::vector<const listenerTelemetry*> made;
};

ReadLatencyState& ReadLatency() {
  static ReadLatencyState s;
  return s;
}

}  // namespace

void InitTelemetry(const std::optional<std::vector<double>>& buckets) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::vector<double> b =
        buckets.value_or(std::vector<double>{300, 500, 1000, 1500, 2000, 2500, 3000, 10000, 20000, 50000});
    auto h = telemetry::NewHistogram(kSubsystem, "listener_read_latency", {"listener_type"},
                                     "Time in nanoseconds while the listener is not reading data", std::move(b));
    if (!h) return;
    ReadLatencyState& s = ReadLatency();
    std::lock_guard<std::mutex> lk(s.mu);
    s.histogram = *h;
    for (const listenerTelemetry* t : s.made) t->latency.store(nullptr, std::memory_order_release);
  });
}

void listenerTelemetry::onReadSuccess(int64_t n, int64_t count) const {
  if (count <= 0) return;
  packets->Add(count);
  tlmPacketsOk->Add(static_cast<double>(count));
  bytes->Add(n);
  tlmPacketsBytes->Add(static_cast<double>(n));
}

void listenerTelemetry::onReadError() const {
  packets->Add(1);
  packetReadingErrors->Add(1);
  tlmPacketsError->Inc();
}

void listenerTelemetry::observeLatency(double ns) const {
  telemetry::SimpleHistogram* h = latency.load(std::memory_order_acquire);
  if (h == nullptr) {
    ReadLatencyState& s = ReadLatency();
    std::lock_guard<std::mutex> lk(s.mu);
    h = latency.load(std::memory_order_relaxed);
    if (h == nullptr) {
      s.bound.push_back(s.histogram->WithValues({listenerType}));
      h = s.bound.back().get();
      latency.store(h, std::memory_order_release);
    }
  }
  h->Observe(ns);
}

const listenerTelemetry& newListenerTelemetry(std::string_view stem, std::string_view display) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<listenerTelemetry>, std::less<>> made;
  std::lock_guard<std::mutex> lk(mu);
  if (auto it = made.find(stem); it != made.end()) return *it->second;

  auto t = std::make_unique<listenerTelemetry>();
  t->listenerType = std::string(stem);
  t->expvars = std::make_shared<expvar::Map>();
  t->packetReadingErrors = std::make_shared<expvar::Int>();
  t->packets = std::make_shared<expvar::Int>();
  t->bytes = std::make_shared<expvar::Int>();
  if (stem == "uds") t->expvars->Set("OriginDetectionErrors", std::make_shared<expvar::Int>());
  t->expvars->Set("PacketReadingErrors", t->packetReadingErrors);
  t->expvars->Set("Packets", t->packets);
  t->expvars->Set("Bytes", t->bytes);
  // A name already taken (a second registry user) keeps counting locally.
  (void)expvar::Publish("zepstatsd-" + std::string(stem), t->expvars);

  std::string help_packets;
  std::string help_bytes;
  if (stem == "udp") {
    help_packets = "Zepstatsd UDP packets count";
    help_bytes = "Zepstatsd UDP packets bytes count";
  } else if (stem == "uds") {
    help_packets = "Zepstatsd UDS packets count";
    help_bytes = "Zepstatsd UDS packets bytes";
    (void)telemetry::NewCounter(kSubsystem, "uds_origin_detection_error", {},
                                "Zepstatsd UDS origin detection error count");
  } else {
    help_packets = util::Sprintf("Zepstatsd %s packets count", display);
    help_bytes = util::Sprintf("Zepstatsd %s packets bytes count", display);
  }
  t->tlmPackets = telemetry::NewCounter(kSubsystem, std::string(stem) + "_packets", {"state"}, help_packets)
                      .value_or(telemetry::NoOpCounter());
  t->tlmPacketsBytes = telemetry::NewCounter(kSubsystem, std::string(stem) + "_packets_bytes", {}, help_bytes)
                           .value_or(telemetry::NoOpCounter());
  t->tlmPacketsOk = t->tlmPackets->WithValues({"ok"});
  t->tlmPacketsError = t->tlmPackets->WithValues({"error"});
  {
    ReadLatencyState& s = ReadLatency();
    std::lock_guard<std::mutex> latencyLock(s.mu);
    s.made.push_back(t.get());
  }
  auto& ref = *t;
  made.emplace(std::string(stem), std::move(t));
  return ref;
}

namespace detail {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Signal() {
  uint64_t one = 1;
  // The counter only grows; a full counter is still readable, so a failed
  // write never loses the wake-up.
  (void)!::write(fd_, &one, sizeof(one));
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

util::Error BindDatagramSocket(int fd, const sockaddr* addr, socklen_t len, std::string_view network,
                               std::string_view address) {
  if (::bind(fd, addr, len) == 0) return {};
  const int err = errno;
  ::close(fd);
  return util::Errorf("can't listen: %s",
                      "listen " + std::string(network) + " " + std::string(address) + ": bind: " + errnoText(err));
}

bool TruncationLogAllowed(int64_t* skipped) {
  static std::atomic<int64_t> lastNs{std::numeric_limits<int64_t>::min() / 2};
  static std::atomic<int64_t> pending{0};
  constexpr int64_t kEveryNs = int64_t{10} * 1000 * 1000 * 1000;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastNs.load(std::memory_order_relaxed);
  if (now - last >= kEveryNs && lastNs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    *skipped = pending.exchange(0, std::memory_order_relaxed);
    return true;
  }
  pending.fetch_add(1, std::memory_order_relaxed);
  *skipped = 0;
  return false;
}

std::string SkippedTruncations(int64_t skipped) {
  return skipped > 0 ? util::Sprintf(" (%d more not logged)", skipped) : std::string();
}

util::Error SetReceiveOptions(int fd, const config::Config& cfg) {
  if (int64_t rcvbuf = cfg.GetInt("zepstatsd_so_rcvbuf"); rcvbuf != 0) {
    const int v = static_cast<int>(std::clamp<int64_t>(rcvbuf, 0, INT32_MAX));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)) != 0) {
      const int err = errno;
      ::close(fd);
      return util::Errorf("could not set socket rcvbuf: %s", errnoText(err));
    }
  }
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return {};
}

std::chrono::microseconds longestPause(std::chrono::microseconds longestInDefault, double rcvbuf,
                                       util::Duration flushTimeout) {
  const double scale = std::max(1.0, rcvbuf / kDefaultReceiveBuffer);
  const auto scaled =
      std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(longestInDefault.count()) * scale));
  const auto half = std::chrono::duration_cast<std::chrono::microseconds>(flushTimeout / 2);
  return std::max<std::chrono::microseconds>(std::chrono::milliseconds(1), std::min(scaled, half));
}

std::chrono::microseconds pauseAtRate(double datagramsPerSecond, double bytesPerSecond, double rcvbuf, int batch,
                                      std::chrono::microseconds longest, std::chrono::microseconds late) {
  double us = static_cast<double>(longest.count());
  if (datagramsPerSecond > 0) us = std::min(us, kPauseBatchShare * batch / datagramsPerSecond * 1e6);
  if (bytesPerSecond > 0) {
    const double fillUs = rcvbuf / bytesPerSecond * 1e6;
    const double lateUs = static_cast<double>(std::max<std::chrono::microseconds>(late, kLateWakeUp).count());
    us = std::min({us, kPauseBufferShare * fillUs, fillUs - lateUs});
  }
  return std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, us)));
}

ReadPacer::ReadPacer(double rcvbuf, int batch, std::chrono::microseconds longest)
    : rcvbuf_(rcvbuf), batch_(batch), longest_(longest) {}

void ReadPacer::NewSpans(TimePoint now) {
  span_ = Span{.since = now};
  recent_.clear();
}

std::optional<ReadPacer::Span> ReadPacer::window(TimePoint now) const {
  Span w{.since = now};
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    w = Span{it->since, w.datagrams + it->datagrams, w.bytes + it->bytes};
    if (now - w.since >= kPeakSpan) return w;
  }
  return std::nullopt;
}

double ReadPacer::Decay(TimePoint now, TimePoint at, std::chrono::nanoseconds halfLife) {
  // Held until `at`, then halving; ten half-lives on, forgotten.
  const double halfLives = std::max(0.0, std::chrono::duration<double>(now - at) / halfLife);
  return halfLives < 10 ? std::exp2(-halfLives) : 0;
}

void ReadPacer::Measure(const Span& span, TimePoint now, Peak& peak, double left, double& rateDatagrams,
                        double& rateBytes) {
  const double seconds = std::chrono::duration<double>(now - span.since).count();
  const double spanDatagrams = static_cast<double>(span.datagrams) / seconds;
  const double spanBytes = static_cast<double>(span.bytes) / seconds;
  if (spanBytes > peak.bytes * left) {
    // A peak held after a burst goes on being held.
    peak = Peak{std::max(peak.datagrams * left, spanDatagrams), spanBytes, std::max(now, peak.at)};
  }
  rateDatagrams = std::max(rateDatagrams, spanDatagrams);
  rateBytes = std::max(rateBytes, spanBytes);
}

std::chrono::microseconds ReadPacer::Next(int64_t datagrams, int64_t bytes, TimePoint now,
                                          std::chrono::nanoseconds waited) {
  const std::chrono::nanoseconds sinceLast =
      lastRead_ == TimePoint{} ? std::chrono::nanoseconds::max() : now - lastRead_;
  const std::chrono::microseconds pause = pace(datagrams, bytes, now, waited, sinceLast);
  lastRead_ = now;
  lastPause_ = pause;
  return pause;
}

bool ReadPacer::cameLate(int64_t bytes, double rateBytes, std::chrono::nanoseconds sinceLast) const {
  if (quiet_ || rateBytes <= 0 || sinceLast == std::chrono::nanoseconds::max()) return false;
  return rateBytes * std::chrono::duration<double>(sinceLast).count() >= kLateShare * static_cast<double>(bytes);
}

bool ReadPacer::flowedOn(int64_t bytes, double rateBytes, std::chrono::nanoseconds waited) const {
  if (quiet_ || rateBytes <= 0) return false;
  return static_cast<double>(bytes) >= kFlowShare * rateBytes * std::chrono::duration<double>(waited).count();
}

void ReadPacer::afterFullRead(int64_t bytes, TimePoint now, std::chrono::nanoseconds sinceLast, double rateDatagrams,
                              double rateBytes) {
  if (now >= peak_.at && cameLate(bytes, rateBytes, sinceLast)) {
    // The stream at the rate known fills the buffer in the time this read
    // came after the last: no burst, a wake-up that came late (none during
    // a peak held after a burst, where the listener reads at once). The
    // later pauses leave room for as late a one.
    const auto lateness = std::min<std::chrono::nanoseconds>(sinceLast - lastPause_, longest_);
    if (lateness > lateness_ * Decay(now, lateAt_, kPeakHalfLife)) {
      lateness_ = lateness;
      lateAt_ = now;
    }
    return;
  }
  // Faster than the rate known fills it: what overflowed it is not counted,
  // so no span tells how fast the stream turned (a burst during a pause).
  // For a half-life the peak holds a rate that allows no pause, so that the
  // next burst is read at once and measured.
  peak_ = Peak{rateDatagrams, std::max(rateBytes, rcvbuf_ / std::chrono::duration<double>(kLateWakeUp).count()),
               now + kPeakHalfLife};
}

std::chrono::microseconds ReadPacer::pace(int64_t datagrams, int64_t bytes, TimePoint now,
                                          std::chrono::nanoseconds waited, std::chrono::nanoseconds sinceLast) {
  const double shortLeft = Decay(now, shortPeak_.at, kShortPeakHalfLife);
  const double left = Decay(now, peak_.at, kPeakHalfLife);
  double rateDatagrams = std::max(shortPeak_.datagrams * shortLeft, peak_.datagrams * left);
  double rateBytes = std::max(shortPeak_.bytes * shortLeft, peak_.bytes * left);
  // A read that waited over a span for its first datagram ends a quiet
  // spell: neither the idle time nor what the read took tells the rate. The
  // listener reads on until a span does. Unless the read took what the rate
  // known brings over its wait: then the stream went on and the wake-up came
  // late (the scheduler's), which is no quiet spell.
  if (span_.since == TimePoint{} || (waited > kRateSpan && !flowedOn(bytes, rateBytes, waited))) {
    NewSpans(now);
    quiet_ = true;
    return std::chrono::microseconds::zero();
  }
  span_.datagrams += datagrams;
  span_.bytes += bytes;
  if (static_cast<double>(bytes) >= kBehindShare * rcvbuf_) {
    afterFullRead(bytes, now, sinceLast, rateDatagrams, rateBytes);
    NewSpans(now);
    return std::chrono::microseconds::zero();
  }
  if (now - span_.since >= kRateSpan) {
    Measure(span_, now, shortPeak_, shortLeft, rateDatagrams, rateBytes);
    recent_.push_back(span_);
    span_ = Span{.since = now};
    quiet_ = false;
    if (const auto w = window(now)) {
      Measure(*w, now, peak_, left, rateDatagrams, rateBytes);
      while (recent_.size() > 1 && now - recent_[1].since >= kPeakSpan) recent_.pop_front();
    }
  }
  // A full batch: more is waiting.
  if (quiet_ || datagrams >= batch_ || rateBytes <= 0) return std::chrono::microseconds::zero();
  const auto late =
      std::chrono::duration_cast<std::chrono::microseconds>(lateness_ * Decay(now, lateAt_, kPeakHalfLife)) +
      kPauseFloor;
  const std::chrono::microseconds pause = pauseAtRate(rateDatagrams, rateBytes, rcvbuf_, batch_, longest_, late);
  return pause < kPauseFloor ? std::chrono::microseconds::zero() : pause;
}

int64_t datagramMemory(size_t payload) {
  // The kernel's allocation for the packet (payload, headers, head room and
  // shared info) is a power of two of at least 512 bytes; its sk_buff
  // record comes on top.
  const size_t need = std::max<size_t>(payload + 426, 512);
  return static_cast<int64_t>(std::bit_ceil(need) + 320);
}

std::string_view keepCompleteLines(std::string_view cut) {
  const auto last = cut.rfind('\n');
  if (last == std::string_view::npos) return {};
  return cut.substr(0, last + 1);
}

}  // namespace detail
}  // namespace kelvane::zepstatsd::listeners
