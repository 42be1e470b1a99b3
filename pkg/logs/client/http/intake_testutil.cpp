#include "pkg/logs/client/http/intake_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <strings.h>
#include <cstdlib>
#include <sstream>

namespace kelvane::logs::client::http::testutil {

std::string Seen::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string Gunzip(std::string_view in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

Intake::Intake(std::vector<int> statuses, int thereafter)
    : statuses_(statuses.begin(), statuses.end()), thereafter_(thereafter) {
  listen_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 64);
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe(stop_) != 0) std::abort();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Intake::~Intake() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (write(stop_[1], "x", 1) < 0) std::abort();
  acceptor_.join();
  for (auto& t : conns_) t.join();
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
}

std::vector<Seen> Intake::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void Intake::Hang(bool on) {
  {
    std::lock_guard lock(mu_);
    hang_ = on;
  }
  cv_.notify_all();
}

int Intake::NextStatus() {
  std::lock_guard lock(mu_);
  if (statuses_.empty()) return thereafter_;
  int s = statuses_.front();
  statuses_.pop_front();
  return s;
}

void Intake::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool Intake::ReadMore(int fd, std::string& buf) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  if (poll(p, 2, -1) < 0) return false;
  if (p[1].revents) return false;
  char tmp[65536];
  ssize_t n = read(fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

void Intake::Serve(int fd) {
  std::string buf;
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buf)) {
        close(fd);
        return;
      }
    }
    Seen s;
    std::istringstream head(buf.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> s.method >> s.target;
    size_t contentLength = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      s.headers.emplace_back(line.substr(0, colon), v);
    }
    if (auto cl = s.Header("Content-Length"); !cl.empty()) contentLength = std::stoul(cl);
    buf.erase(0, end + 4);
    while (buf.size() < contentLength) {
      if (!ReadMore(fd, buf)) {
        close(fd);
        return;
      }
    }
    s.rawBody = buf.substr(0, contentLength);
    s.body = s.Header("Content-Encoding") == "gzip" ? Gunzip(s.rawBody) : s.rawBody;
    buf.erase(0, contentLength);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !hang_ || stopping_; });
      if (stopping_) {
        close(fd);
        return;
      }
      seen_.push_back(s);
    }
    const int status = NextStatus();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nok";
    if (write(fd, out.data(), out.size()) < 0) {
      close(fd);
      return;
    }
  }
}

}  // namespace kelvane::logs::client::http::testutil
