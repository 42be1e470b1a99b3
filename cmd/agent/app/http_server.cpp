#include "cmd/agent/app/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {
namespace {

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Answer(int fd, const HTTPResponse& r, bool head) {
  std::string out = util::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                                  r.status, StatusText(r.status), r.contentType, r.body.size());
  if (!head) out += r.body;
  SendAll(fd, out);
}

}  // namespace

void HTTPHandlers::Handle(std::string path, HTTPHandler h) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(h);
}

HTTPResponse HTTPHandlers::Serve(const HTTPRequest& req) const {
  HTTPHandler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(req.path);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) return HTTPResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
  return h(req);
}

HTTPHandlers& HandlerTable() {
  static HTTPHandlers table;
  return table;
}

std::expected<std::unique_ptr<HTTPServer>, util::Error> HTTPServer::Listen(std::string_view host,
                                                                           std::string_view port,
                                                                           HTTPHandlers& handlers,
                                                                           std::chrono::milliseconds read_timeout) {
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return std::unexpected(util::Errorf("listen tcp: address %s:%s: invalid port", host, port));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(p));
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(util::Errorf("listen tcp: lookup %s: invalid address", host));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(util::Errorf("listen tcp: %s", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::Errorf("listen tcp %s:%s: bind: %s", host, port, std::strerror(e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<HTTPServer>(new HTTPServer(fd, ntohs(addr.sin_port), handlers, read_timeout));
}

HTTPServer::HTTPServer(int fd, int port, HTTPHandlers& handlers, std::chrono::milliseconds read_timeout)
    : fd_(fd), port_(port), handlers_(handlers), readTimeout_(read_timeout) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  thread_ = std::thread([this] { Loop(); });
}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Stop() {
  std::call_once(stopped_, [this] {
    if (wake_[1] >= 0) {
      const char c = 'x';
      while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  });
}

void HTTPServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ServeConn(c);
      ::close(c);
    }
  }
}

void HTTPServer::ServeConn(int fd) {
  // The request line and headers, read with a time limit and a size limit;
  // the pages are small and the clients local, so one connection at a time.
  std::string buf;
  size_t header_end = std::string::npos;
  // One time limit for the whole request, however slowly it trickles in.
  const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  while (header_end == std::string::npos) {
    if (buf.size() >= kMaxRequestHeader) {
      Answer(fd, HTTPResponse{431, "text/plain; charset=utf-8", "request header too large\n"}, false);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    pollfd w{wake_[0], POLLIN, 0};
    pollfd both[2] = {p, w};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    const int n = ::poll(both, wake_[0] >= 0 ? 2 : 1, static_cast<int>(left));
    if (n <= 0 || (wake_[0] >= 0 && (both[1].revents & POLLIN))) return;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, kMaxRequestHeader - buf.size()), 0);
    if (got <= 0) return;
    buf.append(chunk, static_cast<size_t>(got));
    header_end = buf.find("\r\n\r\n");
    if (header_end == std::string::npos) header_end = buf.find("\n\n");
  }
  const size_t line_end = buf.find_first_of("\r\n");
  const std::string_view line(buf.data(), line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    Answer(fd, HTTPResponse{400, "text/plain; charset=utf-8", "malformed request\n"}, false);
    return;
  }
  HTTPRequest req;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  const bool head = req.method == "HEAD";
  if (req.method != "GET" && !head) {
    Answer(fd, HTTPResponse{405, "text/plain; charset=utf-8", "method not allowed\n"}, false);
    return;
  }
  Answer(fd, handlers_.Serve(req), head);
}

}  // namespace kelvane::agent::app
