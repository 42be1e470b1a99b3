#include "pkg/zepstatsd/listeners/named_pipe.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "pkg/config/config.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "platform/pipe/pipe.h"

namespace kelvane::zepstatsd::listeners {

void PipeLineReader::onRead(size_t n, const std::function<void(std::string_view)>& block,
                            const std::function<void()>& refused) {
  const size_t end = fill_ + n;
  size_t start = 0;
  if (discarding_) {
    // The rest of a refused line: dropped up to its line feed.
    const void* lf = std::memchr(buf_.data(), '\n', end);
    if (lf == nullptr) {
      fill_ = 0;
      return;
    }
    start = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
    discarding_ = false;
  }
  size_t last = std::string_view::npos;
  for (size_t i = end; i > start; --i) {
    if (buf_[i - 1] == '\n') {
      last = i - 1;
      break;
    }
  }
  size_t tail_start = start;
  if (last != std::string_view::npos) {
    block(std::string_view(buf_.data() + start, last + 1 - start));
    tail_start = last + 1;
  }
  const size_t tail = end - tail_start;
  if (tail == buf_.size()) {
    // A whole buffer without a line end: the line can never fit.
    refused();
    discarding_ = true;
    fill_ = 0;
    return;
  }
  if (tail > 0 && tail_start > 0) std::memmove(buf_.data(), buf_.data() + tail_start, tail);
  fill_ = tail;
}

std::expected<std::unique_ptr<NamedPipeListener>, util::Error> NewNamedPipeListener(const config::Config& cfg,
                                                                                    std::string_view pipe_name,
                                                                                    packets::PacketsChannel* out,
                                                                                    packets::PoolManager* pool_manager) {
  const std::string address = "\\\\.\\pipe\\" + std::string(pipe_name);
  // No security descriptor of our own: the platform's default access (the
  // agent's own user) applies.
  auto fd = platform::pipe::Listen(address);
  if (!fd) return std::unexpected(fd.error());
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<NamedPipeListener> l(new NamedPipeListener());
  l->listenFd_ = *fd;
  l->address_ = address;
  l->packetManager_ = packets::NewPacketManagerFromConfig(cfg, out, pool_manager);
  l->tlm_ = &newListenerTelemetry("named_pipe", "Named Pipe");
  log::Debugf("zepstatsd-named-pipes: %s successfully initialized", address);
  return l;
}

NamedPipeListener::~NamedPipeListener() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void NamedPipeListener::Listen() {
  if (!state_.Begin()) return;
  struct Client {
    int fd;
    PipeLineReader reader;
  };
  std::unordered_map<int, std::unique_ptr<Client>> clients;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    log::Errorf("zepstatsd-named-pipes: %s", detail::errnoText(errno));
    state_.End();
    return;
  }
  auto add = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  add(listenFd_);
  add(stop_.fd());
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients.erase(fd);
    activeConnCount_.fetch_sub(1);
  };
  auto& assembler = packetManager_->PacketAssembler;
  const auto on_block = [&](std::string_view b) {
    tlm_->onReadSuccess(static_cast<int64_t>(b.size()));
    assembler.AddMessage(b);
  };
  const auto on_refused = [&] {
    log::Debugf("zepstatsd-named-pipes: line longer than %d bytes dropped", packetManager_->BufferSize());
    tlm_->onReadError();
  };

  epoll_event events[64];
  bool stopping = false;
  while (!stopping) {
    const int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Errorf("zepstatsd-named-pipes: %s", detail::errnoText(errno));
      break;
    }
    for (int i = 0; i < n && !stopping; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_.fd()) {
        stopping = true;
      } else if (fd == listenFd_) {
        for (;;) {
          int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
              log::Error(util::Sprintf("accept %s: %s", address_, detail::errnoText(errno)));
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
          }
          clients.emplace(c, std::make_unique<Client>(Client{c, PipeLineReader(packetManager_->CreateBuffer())}));
          activeConnCount_.fetch_add(1);
          if (!add(c)) {
            drop(c);
            continue;
          }
          log::Debugf("zepstatsd-named-pipes: start listening a new named pipe client on %s", address_);
        }
      } else {
        auto it = clients.find(fd);
        if (it == clients.end()) continue;
        Client& cl = *it->second;
        // A few reads per wake-up, so one busy client does not starve others.
        for (int round = 0; round < 16; ++round) {
          const auto start = std::chrono::steady_clock::now();
          const ssize_t r = ::read(fd, cl.reader.readPtr(), cl.reader.readRoom());
          if (r == 0) {
            log::Debugf("zepstatsd-named-pipes: client disconnected from %s", address_);
            drop(fd);
            break;
          }
          if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            log::Errorf("zepstatsd-named-pipes: error reading packet: %v", detail::errnoText(errno));
            tlm_->onReadError();
            tlm_->observeLatency(static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count()));
            if (errno == ECONNRESET || errno == EPIPE) {
              drop(fd);
            }
            break;
          }
          cl.reader.onRead(static_cast<size_t>(r), on_block, on_refused);
          tlm_->observeLatency(static_cast<double>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
        }
      }
    }
  }
  for (auto& [fd, cl] : clients) {
    log::Debugf("zepstatsd-named-pipes: stop listening a named pipe client on %s", address_);
    ::close(fd);
  }
  activeConnCount_.store(0);
  clients.clear();
  ::close(ep);
  log::Debug("zepstatsd-named-pipes: stop listening");
  state_.End();
}

void NamedPipeListener::Stop() {
  stop_.Signal();
  if (!state_.StopAndWait()) return;
  // Every client is closed; what the assembler and the buffer hold goes on.
  packetManager_->Close();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

}  // namespace kelvane::zepstatsd::listeners
