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

log::Throttle& TruncationLog() {
  static log::Throttle truncationLog(std::chrono::seconds(10));
  return truncationLog;
}

std::string SkippedTruncations(uint64_t skipped) {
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

ReadPacer::ReadPacer(double rcvbuf, int batch, std::chrono::microseconds longest)
    : rcvbuf_(rcvbuf), batch_(batch), longest_(longest) {}

double ReadPacer::Held::At(TimePoint now, std::chrono::nanoseconds halfLife) const {
  // Ten half-lives on, forgotten.
  const double halfLives = std::max(0.0, std::chrono::duration<double>(now - at) / halfLife);
  return halfLives < 10 ? value * std::exp2(-halfLives) : 0;
}

double ReadPacer::Owed(double rateBytes) const {
  // What the reads before this one, over the two longest pauses before the
  // last of them, brought short of the rate at most: a sender held back
  // owes it, and sends it at once when it runs again.
  const size_t last = reads_.size() - 2;
  double owed = 0, got = 0;
  for (size_t k = last; k > 0; --k) {
    const auto span = reads_[last].at - reads_[k - 1].at;
    if (span > 2 * longest_) break;
    got += static_cast<double>(reads_[k].bytes);
    owed = std::max(owed, rateBytes * std::chrono::duration<double>(span).count() - got);
  }
  return owed;
}

std::chrono::microseconds ReadPacer::PauseAt(TimePoint now, double rateDatagrams, double rateBytes) const {
  using std::chrono::duration;
  const double reserve = std::max(burst_.At(now, kPeakHalfLife), overshoot_.At(now, kOvershootHalfLife));
  const double seconds =
      std::min({duration<double>(longest_).count(), kPauseBatchShare * batch_ / rateDatagrams,
                kPauseBufferShare * rcvbuf_ / rateBytes, (kFullShare * rcvbuf_ - reserve) / rateBytes,
                rcvbuf_ / rateBytes - duration<double>(kLateWakeUp).count()});
  const auto pause = std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1e6));
  return pause < kPauseFloor ? std::chrono::microseconds::zero() : pause;
}

std::chrono::microseconds ReadPacer::Next(int64_t datagrams, int64_t bytes, TimePoint now,
                                          std::chrono::nanoseconds waited) {
  using std::chrono::duration;
  const std::chrono::microseconds asked = lastPause_;
  lastPause_ = std::chrono::microseconds::zero();
  // A quiet spell: what the read took arrived in its wait, which tells no
  // rate. The window starts again.
  if (quiet_ || reads_.empty() || waited > kRateWindow) {
    quiet_ = false;
    reads_.assign(1, Read{now});
    windowDatagrams_ = windowBytes_ = 0;
    excess_ = 0;
    return std::chrono::microseconds::zero();
  }
  const std::chrono::nanoseconds since = now - reads_.back().at;
  // The window's rate before this read.
  const std::chrono::nanoseconds span = reads_.back().at - reads_.front().at;
  const double windowSeconds = duration<double>(span).count();
  const double rateDatagrams = span < kRateSpan ? 0 : static_cast<double>(windowDatagrams_) / windowSeconds;
  const double rateBytes = span < kRateSpan ? 0 : static_cast<double>(windowBytes_) / windowSeconds;
  // A read within kRateSpan of the one before the last joins the last: the
  // window holds two for each kRateSpan at most, however often it reads.
  if (reads_.size() >= 2 && now - reads_[reads_.size() - 2].at <= kRateSpan) {
    reads_.back().at = now;
    reads_.back().datagrams += datagrams;
    reads_.back().bytes += bytes;
  } else {
    reads_.push_back(Read{now, datagrams, bytes});
  }
  windowDatagrams_ += datagrams;
  windowBytes_ += bytes;
  while (reads_.size() > 2 && now - reads_[1].at >= kRateWindow) {
    windowDatagrams_ -= reads_[1].datagrams;
    windowBytes_ -= reads_[1].bytes;
    reads_.pop_front();
  }
  if (rateBytes <= 0) return std::chrono::microseconds::zero();
  if (span >= kRateWindow && rateBytes > peakBytes_.At(now, kPeakHalfLife)) {
    peakDatagrams_ = Held{std::max(rateDatagrams, peakDatagrams_.At(now, kPeakHalfLife)), now};
    peakBytes_ = Held{rateBytes, now};
  }
  const double peakDatagrams = std::max(rateDatagrams, peakDatagrams_.At(now, kPeakHalfLife));
  const double peakBytes = std::max(rateBytes, peakBytes_.At(now, kPeakHalfLife));
  const double took = static_cast<double>(bytes);
  excess_ = std::max(0.0, excess_ + took - peakBytes * duration<double>(since).count());
  // A burst: a buffer's worth (nearly) in the reads of a late wake-up, or
  // beyond the peak rate, or a full read (whose overflow is not counted)
  // whose excess a sender held back does not explain.
  double recent = 0;
  for (size_t k = reads_.size() - 1; k > 0 && now - reads_[k - 1].at <= kLateWakeUp; --k) {
    recent += static_cast<double>(reads_[k].bytes);
  }
  const bool full = took >= kFullShare * rcvbuf_;
  if (std::max(recent, excess_) >= kFullShare * rcvbuf_ ||
      (full && excess_ - Owed(rateBytes) > (1 - kLateShare) * took)) {
    burst_ = Held{rcvbuf_, now + kPeakHalfLife};
  }
  // A full read took less than arrived: a whole buffer's room, for a while.
  const double over = full ? took : asked.count() > 0 ? took - rateBytes * duration<double>(asked).count() : 0;
  if (over > overshoot_.At(now, kOvershootHalfLife)) overshoot_ = Held{over, now};
  // A full batch: more is waiting.
  if (datagrams >= batch_) return std::chrono::microseconds::zero();
  lastPause_ = PauseAt(now, peakDatagrams, peakBytes);
  return lastPause_;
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
