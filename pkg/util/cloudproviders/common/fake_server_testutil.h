// Tests only: a loopback HTTP/1.1 server answering from a handler, one
// request per connection, keeping every request it got.
//
//   testutil::FakeServer srv([](const testutil::FakeRequest& r) {
//     return r.path == "/latest/meta-data/hostname" ? testutil::FakeReply{200, "ip-10"} : testutil::FakeReply{404, ""};
//   });
//   config.Set("test_endpoints.ec2_metadata", srv.URL());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::testutil {

// The head of a request is parsed into this by ParseHead; Serve adds the body afterwards.
struct FakeRequest {
  std::string method;
  std::string path;  // with the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The look-up is exact, so the caller passes the name in lower case. An absent header and an
  // empty one both give "".
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeReply {
  int status = 200;
  std::string body;
  // The wait runs on the one server thread, so it also holds up connections that arrive meanwhile.
  std::chrono::milliseconds delay{0};
};

// One background thread accepts and serves connections in turn, and the handler runs on that
// thread. The request log is shared with the test's thread under mu_; stop_ is atomic because the
// destructor sets it while Loop and Serve read it.
class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one and several servers can run side by side.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // Reads back the port that was picked; URL() depends on it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: Loop needs the listening socket, and mu_ and requests_, though declared after
    // thread_, are built by now.
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread is joined before the socket is closed, so Loop does not poll a closed descriptor.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, which stays valid while the server goes on recording.
  std::vector<FakeRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Matches by prefix, query included: "/a" counts "/a", "/ab" and "/a?x=1".
  size_t Count(const std::string& path_prefix) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path.starts_with(path_prefix) ? 1 : 0;
    return n;
  }
  void Reset() {
    std::lock_guard l(mu_);
    requests_.clear();
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  // Reads until head and announced body are complete, records the request, then answers. A peer
  // that closes early or takes over five seconds gets no reply and leaves no record.
  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // The 4 is the blank line's "\r\n\r\n": a head of 50 bytes with Content-Length 10 is
      // complete at 64 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline) return;
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        FakeRequest tmp = ParseHead(data.substr(0, head_end));
        auto cl = tmp.Header("content-length");
        // Without a Content-Length the request is taken to have no body.
        want = cl.empty() ? 0 : std::stoul(cl);
      }
    }
    FakeRequest r = ParseHead(data.substr(0, head_end));
    r.body = data.substr(head_end + 4, want);
    {
      // The lock is released before the handler runs, so a handler may itself call Requests() or
      // Count().
      std::lock_guard l(mu_);
      requests_.push_back(r);
    }
    FakeReply rep = handler_(r);
    if (rep.delay.count() > 0) {
      // Sleeps in 5 ms steps so that a long delay does not hold up the destructor.
      auto until = std::chrono::steady_clock::now() + rep.delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Length: " + std::to_string(rep.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + rep.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
  static FakeRequest ParseHead(const std::string& head) {
    FakeRequest r;
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    // The path lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are at 3
    // and 10, which gives the 6 characters "/a?b=1".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.path = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header line has no line end, since the head was cut before the blank line.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A header sent twice keeps its last value.
        r.headers[k] = v;
      }
      pos = e + 2;
    }
    return r;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

}  // namespace kelvane::testutil
