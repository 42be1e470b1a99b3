#include "pkg/util/docker/fake_engine_testutil.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kelvane::docker {

FakeEngine::FakeEngine() {
  char tmpl[] = "/tmp/kfeXXXXXX";
  dir_ = ::mkdtemp(tmpl);
  path_ = dir_ + "/docker.sock";
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  (void)::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::listen(listenFd_, 16);
  Handle("/_ping", [](const std::string&) { return Reply{200, "OK"}; });
  thread_ = std::thread([this] { Serve(); });
}

FakeEngine::~FakeEngine() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  for (auto& t : conns_) t.join();
  std::filesystem::remove_all(dir_);
}

void FakeEngine::Handle(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(h);
}

void FakeEngine::HandleStream(const std::string& path, StreamHandler h) {
  std::lock_guard lock(mu_);
  streams_[path] = std::move(h);
}

std::vector<std::string> FakeEngine::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeEngine::Serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] { Conn(fd); });
  }
}

namespace {
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

void FakeEngine::Conn(int fd) {
  std::string buf;
  char tmp[4096];
  while (!stop_) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) break;
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (stop_) break;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    Handler h;
    StreamHandler sh;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(target);
      for (const auto& [p, fn] : handlers_) {
        if (path == p || path.ends_with(p)) h = fn;
      }
      for (const auto& [p, fn] : streams_) {
        if (path == p || path.ends_with(p)) sh = fn;
      }
    }
    if (sh) {
      ++openStreams_;
      bool ok = WriteAll(fd, "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n");
      auto write = [&](const std::string& chunk) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", chunk.size());
        return !stop_ && WriteAll(fd, std::string(len) + chunk + "\r\n");
      };
      while (ok && !stop_ && sh(target, write)) {
      }
      if (ok) (void)WriteAll(fd, "0\r\n\r\n");
      --openStreams_;
      continue;
    }
    Reply r = h ? h(target) : Reply{404, R"({"message":"page not found"})"};
    std::string resp = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nApi-Version: 1.41\r\nContent-Length: " +
                       std::to_string(r.body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + r.body;
    if (!WriteAll(fd, resp)) break;
  }
  ::close(fd);
}

}  // namespace kelvane::docker
