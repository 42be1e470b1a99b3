#include "pkg/zepstatsd/listeners/uds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/replay/capture.h"

namespace kelvane::zepstatsd::listeners {

std::expected<std::unique_ptr<UDSListener>, util::Error> NewUDSListener(const config::Config& cfg,
                                                                        packets::PacketsChannel* out,
                                                                        packets::PoolManager* pool_manager,
                                                                        replay::TrafficCapture* capture) {
  const std::string path = cfg.GetString("zepstatsd_socket");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(util::Errorf(
          "zepstatsd-uds: cannot reuse %s socket path: path already exists and is not a UNIX socket", path));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(util::Errorf("zepstatsd-usd: cannot remove stale UNIX socket: %v",
                                          "remove " + path + ": " + detail::errnoText(errno)));
    }
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return std::unexpected(util::Errorf("can't listen: %s", "listen unixgram " + path + ": bind: invalid argument"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(util::Errorf("can't listen: %s", "socket: " + detail::errnoText(errno)));
  if (util::Error err =
          detail::BindDatagramSocket(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), "unixgram", path)) {
    return std::unexpected(err);
  }
  if (::chmod(path.c_str(), 0722) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        util::Errorf("can't set the socket at write only: %s", "chmod " + path + ": " + detail::errnoText(err)));
  }
  if (cfg.GetBool("zepstatsd_origin_detection")) {
    log::Errorf("zepstatsd-uds: error enabling origin detection: %s", "only implemented on Linux hosts");
  }
  if (util::Error err = detail::SetReceiveOptions(fd, cfg)) return std::unexpected(err);

  std::unique_ptr<UDSListener> l(new UDSListener());
  l->fd_ = fd;
  l->path_ = path;
  l->sharedPacketPoolManager_ = pool_manager;
  const auto count = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_packet_buffer_size"), 1));
  l->packetsBuffer_ = std::make_unique<packets::Buffer>(
      count, cfg.GetDuration("zepstatsd_packet_buffer_flush_timeout"), out, pool_manager);
  l->tlm_ = &newListenerTelemetry("uds", "UDS");
  if (capture != nullptr) {
    if (util::Error err = capture->Writer().RegisterSharedPoolManager(pool_manager)) return std::unexpected(err);
    l->trafficCapture_ = capture;
  }
  log::Debugf("zepstatsd-uds: %s successfully initialized", path);
  return l;
}

UDSListener::~UDSListener() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

void UDSListener::Listen() {
  if (!state_.Begin()) return;
  log::Infof("zepstatsd-uds: starting to listen on %s", path_);
  // Packets waiting for datagrams: each is read into directly.
  std::vector<packets::Packet*> pending(kBatch);
  for (auto& p : pending) p = sharedPacketPoolManager_->Get();
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  auto last_read = std::chrono::steady_clock::now();
  while (!stopping_.load(std::memory_order_acquire)) {
    {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i].iov_base = pending[i]->Buffer.data();
        iovs[i].iov_len = pending[i]->Buffer.size();
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      tlm_->observeLatency(static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - last_read).count()));
      // Waits for the first datagram, then takes whatever else is queued;
      // Stop shuts the socket down, which wakes it.
      const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
      last_read = std::chrono::steady_clock::now();
      const bool capturing = n > 0 && trafficCapture_ != nullptr && trafficCapture_->IsOngoing();
      const int64_t receivedNs = capturing ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()
                                           : 0;
      if (stopping_.load(std::memory_order_acquire)) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (errno == EBADF) break;
        log::Errorf("zepstatsd-uds: error reading packet: %v", detail::errnoText(errno));
        tlm_->onReadError();
        continue;
      }
      for (int i = 0; i < n; ++i) {
        packets::Packet* p = pending[i];
        const size_t cap = p->Buffer.size();
        std::string_view data(p->Buffer.data(), std::min<size_t>(msgs[i].msg_len, cap));
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || msgs[i].msg_len > cap) {
          // Cut at the buffer's size: keep only the complete lines.
          if (const auto due = detail::TruncationLog().Due()) {
            log::Errorf(
                "zepstatsd-uds: error reading packet: %v%s",
                util::Sprintf("datagram larger than the %d-byte buffer was truncated; its last line is dropped", cap),
                detail::SkippedTruncations(due.turnedDown));
          }
          tlm_->onReadError();
          data = detail::keepCompleteLines(data);
          if (data.empty()) continue;  // the packet stays pending for the next read
        } else {
          tlm_->onReadSuccess(static_cast<int64_t>(data.size()));
        }
        p->Contents = data;
        p->Source = packets::SourceType::UDS;
        if (capturing) HandOver(p, std::min<size_t>(msgs[i].msg_len, cap), receivedNs);
        packetsBuffer_->Append(p);
        pending[i] = sharedPacketPoolManager_->Get();
      }
      // A light stream: let datagrams gather so one call takes many.
      if (n < kBatch / 4) std::this_thread::sleep_for(kCoalesce);
    }
  }
  for (auto* p : pending) sharedPacketPoolManager_->Put(p);
  state_.End();
}

void UDSListener::HandOver(packets::Packet* p, size_t length, int64_t receivedNs) {
  // Held for the writer before the worker can release it.
  sharedPacketPoolManager_->Hold(p);
  replay::CaptureBuffer b;
  b.Pb.Timestamp = receivedNs;
  b.Pb.Payload = std::string_view(p->Buffer.data(), length);
  b.Buff = p;
  // A capture that ended meanwhile takes nothing: its hold goes.
  if (!trafficCapture_->Writer().Enqueue(std::move(b))) sharedPacketPoolManager_->Put(p);
}

void UDSListener::Stop() {
  stopping_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (!state_.StopAndWait()) return;
  packetsBuffer_->Close();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty() && ::unlink(path_.c_str()) != 0) {
    log::Infof("zepstatsd-uds: error removing socket file: %s", "remove " + path_ + ": " + detail::errnoText(errno));
  }
}

}  // namespace kelvane::zepstatsd::listeners
