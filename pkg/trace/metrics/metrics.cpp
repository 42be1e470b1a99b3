/*
 * Turns metric calls into statsd text lines and sends them over a connected datagram socket, UDP
 * or Unix. Send builds a line, Buffer appends it to the calling thread's shard, and a full buffer,
 * a Flush or the flusher thread passes it on to SendDatagram. NewClient picks the transport from
 * the address, and both transports share UDPClient. The free functions forward to one process-wide
 * client, which Configure creates under a mutex and publishes through an atomic pointer, so
 * sending a metric takes no global lock.
 */
#include "pkg/trace/metrics/metrics.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "platform/pipe/pipe.h"

namespace kelvane::trace::metrics {
namespace {

std::string FormatValue(double v) { return util::Sprintf("%v", v); }

// The largest datagram the client sends: what fits one Ethernet frame, as
// statsd clients send over UDP.
constexpr size_t kMaxDatagram = 1432;
// How long a metric waits in its buffer at most.
constexpr auto kFlushInterval = std::chrono::milliseconds(100);
// Buffers that threads share: a thread keeps to one, so its metrics keep
// their order and threads rarely meet on a lock.
constexpr size_t kShards = 8;

// Metrics go into per-thread buffers as newline-separated lines and leave
// in datagrams of up to kMaxDatagram bytes: when a line does not fit, when
// a buffer has waited kFlushInterval, and on Flush. A line longer than a
// datagram goes alone. The flusher thread waits without waking while
// nothing is buffered.
class UDPClient final : public StatsClient {
 public:
  // Takes ownership of `fd`, which must already be connected because send names no destination.
  // The thread starts in the body, when every member it uses is initialized.
  UDPClient(int fd, std::vector<std::string> tags) : fd_(fd), globalTags_(std::move(tags)) {
    flusher_ = util::StartThread("statsd-flush", [this] { FlushLoop(); });
  }
  ~UDPClient() override {
    {
      // Setting stop_ under the mutex keeps the flusher from missing it between testing its
      // condition and going to sleep.
      util::MutexLock lock(flushMu_);
      stop_ = true;
    }
    flushCv_.NotifyOne();
    flusher_.join();
    (void)Flush();  // what the last interval buffered still leaves
    ::close(fd_);
  }

  util::Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate) override {
    return Send(name, std::to_string(value), "c", tags, rate);
  }
  // Goes on to the remaining shards after a failure and returns the first error. Shards are locked
  // one at a time, so threads on other shards keep buffering meanwhile.
  util::Error Flush() override {
    util::Error err;
    for (Shard& sh : shards_) {
      util::MutexLock lock(sh.mu);
      if (auto e = SendBuffer(sh); e && !err) err = std::move(e);
    }
    return err;
  }
  util::Error Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) override {
    return Send(name, FormatValue(value), "g", tags, rate);
  }
  util::Error Histogram(std::string_view name, double value, const std::vector<std::string>& tags,
                        double rate) override {
    return Send(name, FormatValue(value), "h", tags, rate);
  }
  util::Error Timing(std::string_view name, std::chrono::nanoseconds value, const std::vector<std::string>& tags,
                     double rate) override {
    // A floating-point duration keeps the fraction: 1500 microseconds become 1.5, not 1.
    const double ms = std::chrono::duration<double, std::milli>(value).count();
    return Send(name, FormatValue(ms), "ms", tags, rate);
  }

 private:
  struct Shard {
    util::Mutex mu;
    std::string buf GUARDED_BY(mu);
  };

  // The shard of the calling thread, fixed at its first metric.
  Shard& ShardOfThisThread() {
    // The index belongs to the thread, not to the client: a thread that uses several clients keeps
    // the index its first one gave it. That stays in range because every client has kShards
    // shards.
    thread_local const size_t index = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards_[index];
  }

  util::Error Send(std::string_view name, const std::string& value, std::string_view kind,
                   const std::vector<std::string>& tags, double rate) {
    // Reused between calls so that its capacity is kept and most lines need no allocation. Buffer
    // copies or sends the text before it returns.
    thread_local std::string line;
    line.clear();
    line.append(name).append(":").append(value).append("|").append(kind);
    // The rate is only written into the line; nothing is sampled or dropped here.
    if (rate < 1) line.append("|@").append(FormatValue(rate));
    bool first = true;
    // The first tag opens the list with "|#", later ones follow a comma, and without tags neither
    // appears: "b:1|c".
    auto addTag = [&](const std::string& t) {
      line.append(first ? "|#" : ",").append(t);
      first = false;
    };
    for (const auto& t : globalTags_) addTag(t);
    for (const auto& t : tags) addTag(t);
    return Buffer(ShardOfThisThread(), line);
  }

  // An error returned here may concern earlier lines that had to leave to make room, not `line`
  // itself.
  util::Error Buffer(Shard& sh, std::string_view line) {
    util::Error err;
    bool wake = false;
    {
      util::MutexLock lock(sh.mu);
      // The 1 is the newline between lines. With 1400 bytes buffered, a line of 31 still fits
      // (1432), while one of 32 sends the buffer first. Sending the old lines first also keeps the
      // order when `line` then goes alone.
      if (!sh.buf.empty() && sh.buf.size() + 1 + line.size() > kMaxDatagram) err = SendBuffer(sh);
      if (line.size() >= kMaxDatagram) {
        // Too long to share a datagram: it leaves alone, now.
        if (auto e = SendDatagram(line); e && !err) err = std::move(e);
        return err;
      }
      if (!sh.buf.empty()) sh.buf.push_back('\n');
      sh.buf.append(line);
      // Only the caller that turns pending_ from false to true wakes the flusher, so a burst of
      // metrics costs one notification per interval.
      wake = !pending_.exchange(true, std::memory_order_acq_rel);
    }
    if (wake) {
      // Runs after the shard lock is released, so the two mutexes are never held together. Holding
      // flushMu_ ensures the flusher either sees pending_ set or is already waiting for the
      // notification.
      util::MutexLock lock(flushMu_);
      flushCv_.NotifyOne();
    }
    return err;
  }

  // Empties the buffer even when the send failed: those lines are lost, but an unreachable server
  // cannot make the buffer grow.
  util::Error SendBuffer(Shard& sh) REQUIRES(sh.mu) {
    if (sh.buf.empty()) return {};
    util::Error err = SendDatagram(sh.buf);
    sh.buf.clear();
    return err;
  }

  util::Error SendDatagram(std::string_view d) {
    // MSG_DONTWAIT makes a full socket buffer an error instead of a wait, which would block every
    // thread that shares the shard. MSG_NOSIGNAL prevents a SIGPIPE.
    if (::send(fd_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      return util::Errorf("statsd: %s", std::strerror(errno));
    }
    return {};
  }

  // Sleeps until a metric is buffered, lets the interval pass, sends every
  // buffer; until the client goes.
  void FlushLoop() {
    util::MutexLock lock(flushMu_);
    for (;;) {
      flushCv_.Wait(lock, [&]() REQUIRES(flushMu_) { return stop_ || pending_.load(std::memory_order_acquire); });
      if (stop_) return;
      if (flushCv_.WaitFor(lock, kFlushInterval, [&]() REQUIRES(flushMu_) { return stop_; })) return;
      // Cleared before the flush, not after: a metric buffered while Flush runs sets it again and
      // gets another round. Clearing it afterwards could leave that metric waiting until the next
      // one came.
      pending_.store(false, std::memory_order_release);
      // Released so that threads waking the flusher need not wait for the sends.
      lock.Unlock();
      (void)Flush();  // best effort: metrics never stop the program
      lock.Lock();
    }
  }

  int fd_;
  std::vector<std::string> globalTags_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> nextShard_{0};
  // Set by the first metric buffered since the last timed flush.
  std::atomic<bool> pending_{false};
  util::Mutex flushMu_;
  util::CondVar flushCv_;
  bool stop_ GUARDED_BY(flushMu_) = false;
  std::thread flusher_;
};

// gMu guards gClient, the owner; gCurrent is the same pointer for readers that do not lock.
std::mutex gMu;
std::unique_ptr<StatsClient> gClient;
std::atomic<StatsClient*> gCurrent{nullptr};

}  // namespace

std::expected<std::unique_ptr<StatsClient>, util::Error> NewUDPClient(const std::string& host, int64_t port,
                                                                      std::vector<std::string> globalTags) {
  if (port <= 0 || port > 65535) return std::unexpected(util::Errorf("invalid zepstatsd port: %d", port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(util::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  int fd = -1;
  // Tries the resolved addresses in turn, IPv6 or IPv4, and keeps the first that connects. For
  // UDP, connect only sets the peer, so success does not show that a server listens.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(util::Errorf("dial udp %s:%d: %s", host, port, std::strerror(errno)));
  return std::make_unique<UDPClient>(fd, std::move(globalTags));
}

// The order is port, pipe, socket: a pipe name wins even when a socket path is given. Negative
// ports count as unset.
std::expected<std::string, util::Error> FindAddr(const std::string& host, int64_t port, const std::string& socket,
                                                 const std::string& pipeName) {
  if (port > 0) return util::Sprintf("%s:%d", host, port);
  if (!pipeName.empty()) return "\\\\.\\pipe\\" + pipeName;
  if (!socket.empty()) return "unix://" + socket;
  return std::unexpected(util::Error("zepstatsd_port is set to 0 and no alternative is available"));
}

std::expected<std::unique_ptr<StatsClient>, util::Error> NewClient(const std::string& addr,
                                                                   std::vector<std::string> globalTags) {
  std::string path;
  if (addr.starts_with("unix://")) {
    path = addr.substr(7);
  } else if (addr.starts_with("\\\\.\\pipe\\")) {
    // Named pipes are served by Unix sockets of the pipe folder here.
    path = platform::pipe::SocketPath(addr);
  } else {
    // The last colon splits off the port, so "[::1]:8125" gives "[::1]" and 8125; the brackets are
    // then removed because getaddrinfo takes the bare address.
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return std::unexpected(util::Errorf("invalid zepstatsd address %q", addr));
    std::string host = addr.substr(0, colon);
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    int64_t port = 0;
    for (char c : addr.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::unexpected(util::Errorf("invalid zepstatsd address %q", addr));
      port = port * 10 + (c - '0');
      // Stops before a long digit string can overflow. The value is already out of range, so
      // NewUDPClient rejects it, as it does the 0 of an empty port.
      if (port > 65535) break;
    }
    return NewUDPClient(host, port, std::move(globalTags));
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero, which the zeroed structure supplies after the
  // copy.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return std::unexpected(util::Errorf("dial unixgram %s: invalid socket path", path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(util::Errorf("dial unixgram %s: %s", path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::Errorf("dial unixgram %s: %s", path, std::strerror(e)));
  }
  return std::make_unique<UDPClient>(fd, std::move(globalTags));
}

util::Error Configure(const std::string& addr, std::vector<std::string> globalTags) {
  std::lock_guard lock(gMu);
  // A failed attempt leaves gClient empty, so a later call can try again.
  if (gClient) return {};
  auto c = NewClient(addr, std::move(globalTags));
  if (!c) return c.error();
  gClient = std::move(*c);
  gCurrent.store(gClient.get(), std::memory_order_release);
  return {};
}

bool Configured() { return gCurrent.load(std::memory_order_acquire) != nullptr; }

void Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Count(name, value, tags, rate);  // best effort
}
void Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Gauge(name, value, tags, rate);  // best effort
}
void Histogram(std::string_view name, double value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Histogram(name, value, tags, rate);  // best effort
}
void Timing(std::string_view name, std::chrono::nanoseconds value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Timing(name, value, tags, rate);  // best effort
}
void Flush() {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Flush();  // best effort
}

// Passing null turns the forwarding functions back into no-ops. The caller owns the returned
// client and must keep it until calls that already loaded its pointer are done.
std::unique_ptr<StatsClient> SetClientForTest(std::unique_ptr<StatsClient> c) {
  std::lock_guard lock(gMu);
  auto old = std::move(gClient);
  gClient = std::move(c);
  gCurrent.store(gClient.get(), std::memory_order_release);
  return old;
}

}  // namespace kelvane::trace::metrics
