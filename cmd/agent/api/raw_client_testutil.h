// Bare loopback clients for the tests of the agent's local servers: a TCP
// connection, whether its peer closed it, a TLS client (the certificate not
// checked) that can stop reading or leave mid-answer (h2_client_testutil.h:
// an h2 client over it).
//
//   RawClient c(port);
//   c.Post("/agent/stream", token);
//   ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
//   EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(10)));
#pragma once

#include <fcntl.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "pkg/util/eventually.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::api {

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed `fd` within `limit`.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  return util::Eventually(
      [&] {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      limit);
}

// A bare TLS client that can stop reading or leave mid-answer.
class RawClient {
 public:
  // `alpn` set: the one protocol offered ("h2").
  explicit RawClient(int port, std::string_view alpn = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!alpn.empty()) {
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    ok_ = SSL_connect(ssl_) == 1;
  }
  // The protocol the server chose ("" for none).
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &p, &len);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return ok_; }
  // Sends raw bytes (a head in pieces).
  void Send(std::string_view bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }
  // An empty POST with the bearer `token`.
  void Post(std::string_view path, std::string_view token) {
    Send(util::Sprintf("POST %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 0\r\n\r\n", path,
                       token));
  }
  // Reads until `text` has arrived (true) or the connection ends.
  bool ReadUntil(std::string_view text) {
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }
  // Whether the server closes the connection within `limit` (what arrives
  // meanwhile is kept in got()).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Non-blocking meanwhile: a record that is no data (a session ticket)
    // makes the socket readable without giving SSL_read anything to return.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    struct Restore {
      int fd, flags;
      ~Restore() { ::fcntl(fd, F_SETFL, flags); }
    } restore{fd_, flags};
    for (;;) {
      if (SSL_pending(ssl_) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(ssl_, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
        continue;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

}  // namespace kelvane::agent::api
