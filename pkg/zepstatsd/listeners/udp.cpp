#include "pkg/zepstatsd/listeners/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::zepstatsd::listeners {
namespace {

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return util::Sprintf("%s:%d", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
  return util::Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
}

}  // namespace

std::string udpListenAddress(const config::Config& cfg) {
  const std::string port = std::to_string(cfg.GetInt("zepstatsd_port"));
  if (cfg.GetBool("zepstatsd_non_local_traffic")) return ":" + port;
  const std::string host = config::GetBindHost(cfg);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::expected<std::unique_ptr<UDPListener>, util::Error> NewUDPListener(const config::Config& cfg,
                                                                        packets::PacketsChannel* out,
                                                                        packets::PoolManager* pool_manager) {
  const std::string address = udpListenAddress(cfg);
  const auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // Resolve: an IPv4 address first when the host has both (as "localhost"
  // usually has); every interface is the dual-stack wildcard.
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || p < 0 || p > 65535) {
      return std::unexpected(util::Errorf("could not resolve udp addr: %s", "address " + address + ": invalid port"));
    }
    a6->sin6_port = htons(static_cast<uint16_t>(p));
    ss_len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return std::unexpected(
          util::Errorf("could not resolve udp addr: %s", "lookup " + host + ": " + ::gai_strerror(rc)));
    }
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ss_len = pick->ai_addrlen;
    ::freeaddrinfo(res);
  }

  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    const uint16_t p = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    ss = {};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = p;
    ss_len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return std::unexpected(util::Errorf("can't listen: %s", "socket: " + detail::errnoText(errno)));
  if (ss.ss_family == AF_INET6 && host.empty()) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (util::Error err =
          detail::BindDatagramSocket(fd, reinterpret_cast<const sockaddr*>(&ss), ss_len, "udp", address)) {
    return std::unexpected(err);
  }
  if (util::Error err = detail::SetReceiveOptions(fd, cfg)) return std::unexpected(err);

  std::unique_ptr<UDPListener> l(new UDPListener());
  l->fd_ = fd;
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  l->localAddr_ = SockaddrText(local);
  l->bufferSize_ = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_buffer_size"), 1));
  int rcvbuf = 0;
  socklen_t rcvbufLen = sizeof(rcvbuf);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &rcvbufLen) != 0 || rcvbuf <= 0) rcvbuf = 212992;
  l->rcvbuf_ = rcvbuf;
  l->buffer_.reset(new char[l->bufferBytes()]);
  const auto count = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_packet_buffer_size"), 1));
  const util::Duration timeout = cfg.GetDuration("zepstatsd_packet_buffer_flush_timeout");
  l->flushTimeout_ = timeout > util::Duration::zero() ? timeout : std::chrono::milliseconds(100);
  l->packetsBuffer_ = std::make_unique<packets::Buffer>(count, l->flushTimeout_, out, pool_manager, util::RealClock(),
                                                        packets::FlushDriver::Owner);
  l->packetAssembler_ =
      std::make_unique<packets::Assembler>(l->flushTimeout_, l->packetsBuffer_.get(), pool_manager,
                                           packets::SourceType::UDP, util::RealClock(), packets::FlushDriver::Owner);
  l->tlm_ = &newListenerTelemetry("udp", "UDP");
  log::Debugf("zepstatsd-udp: %s successfully initialized", l->localAddr_);
  return l;
}

UDPListener::~UDPListener() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

std::string_view UDPListener::truncated(std::string_view data) {
  // The kernel cut the datagram at the read buffer's size: the last line
  // is incomplete and would be parsed as a wrong value.
  if (const auto due = detail::TruncationLog().Due()) {
    log::Errorf("zepstatsd-udp: error reading packet: %v%s",
                util::Sprintf("datagram larger than the %d-byte read buffer was truncated; its last line is dropped",
                              bufferSize_),
                detail::SkippedTruncations(due.turnedDown));
  }
  tlm_->onReadError();
  return detail::keepCompleteLines(data);
}

namespace {

void SetReadTimeout(int fd, std::chrono::microseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000000), static_cast<suseconds_t>(t.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

void UDPListener::flushDue() {
  const util::Time now = util::RealClock().Now();
  // The assembler first: what it hands on joins the buffer's list.
  const bool assembling = packetAssembler_->FlushIfDue(now);
  const bool held = packetsBuffer_->FlushIfDue(now) || assembling;
  // Changed only when that changes: under a steady stream something is
  // always held, and an idle socket holds nothing.
  if (held == readTimeoutShort_) return;
  readTimeoutShort_ = held;
  SetReadTimeout(fd_, readTimeout());
}

std::chrono::microseconds UDPListener::readTimeout() const {
  return readTimeoutShort_ ? std::chrono::duration_cast<std::chrono::microseconds>(flushTimeout_)
                           : std::chrono::microseconds(kIdleReadTimeout);
}

bool UDPListener::resumeRead(std::chrono::steady_clock::time_point called) {
  // A signal ended the wait (every stack dump sends one to each thread),
  // or the time-out ended it early: the same wait goes on for what is left
  // of it.
  const auto left =
      readTimeout() - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - called);
  if (left.count() <= 0) return false;
  SetReadTimeout(fd_, left);
  return true;
}

void UDPListener::releaseAreas() {
  // Whole pages only: the areas' contents are never read before a read
  // writes them, and a page given back comes back zeroed when touched.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<uintptr_t>(area(0)) + page - 1) & ~(page - 1);
  const auto to = reinterpret_cast<uintptr_t>(area(areasUsed_)) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  areasUsed_ = 0;
}

void UDPListener::Listen() {
  if (!state_.Begin()) return;
  log::Infof("zepstatsd-udp: starting to listen on %s", localAddr_);
  // The socket buffer waits on every wake-up of this thread: at 100,000
  // short datagrams a second a default one is full in 2.5 ms, about the
  // slice another task on the processor may run out first.
  if (!util::RequestPromptWakeUps(kPromptSlice)) {
    log::Debug("zepstatsd-udp: the scheduler keeps its slice for the listener");
  }
  // On the heap: 77 KiB for kBatch datagrams.
  const auto msgs = std::make_unique<mmsghdr[]>(kBatch);
  const auto iovs = std::make_unique<iovec[]>(2 * kBatch);
  const auto views = std::make_unique<std::string_view[]>(kBatch);
  const size_t slotBytes = slotSize();
  for (int i = 0; i < kBatch; ++i) {
    iovec* iov = &iovs[2 * static_cast<size_t>(i)];
    iov[0].iov_base = slot(i);
    iov[0].iov_len = slotBytes;
    iov[1].iov_base = area(i) + slotBytes;
    iov[1].iov_len = bufferSize_ - slotBytes;
    msgs[i].msg_hdr.msg_iov = iov;
    msgs[i].msg_hdr.msg_iovlen = bufferSize_ > slotBytes ? 2 : 1;
  }
  detail::ReadPacer pacer(rcvbuf_, kBatch, detail::longestPause(kLongestPause, rcvbuf_, flushTimeout_));
  readTimeoutShort_ = false;
  SetReadTimeout(fd_, kIdleReadTimeout);
  auto called = std::chrono::steady_clock::now();
  bool resumed = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    // One system call per wake-up: waits for the first datagram, then takes
    // whatever else is queued. Stop shuts the socket down, which wakes it.
    // The headers need no reset between reads: the kernel writes only
    // their lengths and flags, which are read before the next call.
    if (!resumed) called = std::chrono::steady_clock::now();
    const int n = ::recvmmsg(fd_, msgs.get(), kBatch, MSG_WAITFORONE, nullptr);
    const int err = n < 0 ? errno : 0;
    if (resumed) {
      // The time-out was shortened to what was left of the interrupted
      // wait's: back to the whole one.
      SetReadTimeout(fd_, readTimeout());
      resumed = false;
    }
    if (stopping_.load(std::memory_order_acquire)) break;
    // The kernel counts a socket's time-out in clock ticks, so it may end
    // up to a tick before it is due: like a signal, that goes on too.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) resumed = resumeRead(called);
    if (resumed) continue;
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        quietReads_.fetch_add(1, std::memory_order_relaxed);
        pacer.NothingRead();
        flushDue();
        // Nothing arrived for the read time-out, and nothing is held: idle.
        if (!readTimeoutShort_ && areasUsed_ > 0) releaseAreas();
        continue;
      }
      if (err == EBADF) break;
      log::Errorf("zepstatsd-udp: error reading packet: %v", detail::errnoText(err));
      tlm_->onReadError();
      flushDue();
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t okPackets = 0;
    int64_t okBytes = 0;
    int64_t memory = 0;
    size_t kept = 0;
    for (int i = 0; i < n; ++i) {
      const size_t len = std::min<size_t>(msgs[i].msg_len, bufferSize_);
      const char* at = slot(i);
      if (len > slotBytes) {
        // The rest went on into the datagram's area: its start joins it there.
        std::memcpy(area(i), at, slotBytes);
        at = area(i);
        areasUsed_ = std::max(areasUsed_, i + 1);
      }
      const std::string_view data(at, len);
      memory += detail::datagramMemory(msgs[i].msg_len);
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || msgs[i].msg_len > bufferSize_) {
        if (const std::string_view keep = truncated(data); !keep.empty()) views[kept++] = keep;
        continue;
      }
      views[kept++] = data;
      okPackets++;
      okBytes += static_cast<int64_t>(data.size());
    }
    packetAssembler_->AddMessages(std::span<const std::string_view>(views.get(), kept));
    flushDue();
    // Counted once per system call rather than per datagram.
    tlm_->onReadSuccess(okBytes, okPackets);
    // One observation per system call: the time spent away from reading.
    tlm_->observeLatency(static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
    // Below saturation: let datagrams gather for a moment so that one system
    // call takes many, for as long as the rate seen lately allows without
    // filling much of the socket's buffer.
    if (const auto pause = pacer.Next(n, memory, start, start - called); pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
  }
  state_.End();
}

void UDPListener::Stop() {
  stopping_.store(true, std::memory_order_release);
  // Wakes a blocked read (it returns at once); the receive time-out set at
  // creation bounds the wait should the wake-up be missed.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (!state_.StopAndWait()) return;
  // Reading has ended: what the assembler and the buffer hold goes on to
  // the workers instead of being lost.
  packetAssembler_->Close();
  packetsBuffer_->Close();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kelvane::zepstatsd::listeners
