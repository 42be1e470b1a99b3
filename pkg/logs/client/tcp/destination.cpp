/*
 * Frames payloads and pushes them through one cached connection that is opened on demand. Send and
 * SendMany both end in send(), which replaces a connection the peer has closed, writes the whole
 * batch as one buffer and discards the connection when a write fails. NewConnection repeats
 * attempt(), which dials directly or through the proxy and then runs the TLS handshake if asked.
 * Sockets are non-blocking, so reads, writes and handshakes wait in WaitFd, under a deadline and a
 * context. SendAsync fills a bounded queue that one background thread drains through the same
 * send(); conn_, frames_ and frameEnds_ have no lock, so direct and background sends must not
 * overlap on one destination.
 */
#include "pkg/logs/client/tcp/destination.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "pkg/logs/metrics/metrics.h"
#include "pkg/logs/status/status.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::client::tcp {

namespace {

// One budget for a whole attempt: attempt() turns it into a single deadline that the dial, the
// SOCKS5 exchange and the TLS handshake share.
constexpr auto kConnectTimeout = std::chrono::seconds(20);
// Bounds how late a wait notices that its context has ended, about a tenth of a second.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// Gives a number in [0, 1). The generator is shared by all connection managers and is not
// thread-safe by itself, hence the mutex.
double RandomUnit() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard l(mu);
  return std::uniform_real_distribution<double>(0, 1)(gen);
}

// Takes the code as an argument because Dial also reports a value read from SO_ERROR, which never
// passes through errno.
util::Error SysErr(std::string_view op, int code) { return util::Errorf("%s: %s", op, std::strerror(code)); }

// Waits until `fd` is ready for `events`, the deadline passes or the
// context ends, looking at the context every slice.
util::Error WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline, const util::Context& ctx,
                   std::string_view what) {
  for (;;) {
    // Looked at before the deadline, so that a cancelled caller gets the context's error even when
    // the time is up too.
    if (ctx.Done().Closed()) return ctx.Err();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return util::Errorf("%s: i/o timeout", what);
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
    pollfd p{fd, events, 0};
    // The cast rounds down, so with 0.4 ms left poll would get 0 and the loop would spin until the
    // deadline. The extra millisecond makes it sleep; a full slice polls for 101 ms.
    const int n =
        ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
    if (n < 0 && errno != EINTR) return SysErr(what, errno);
    // An error or hang-up on the socket also counts as ready. The caller learns of it from its
    // next call on the socket, or from SO_ERROR in Dial.
    if (n > 0) return {};
  }
}

// Writes all of `data`; `written` tells how much went out, also on a
// failure.
util::Error WriteAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
                     const util::Context& ctx, size_t& written) {
  written = 0;
  while (written < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket's send buffer is full. Sending is tried first and waiting comes only after a
      // refusal, so a small frame usually costs one system call.
      if (errno == EAGAIN) {
        if (auto err = WaitFd(fd, POLLOUT, deadline, ctx, "write")) return err;
        continue;
      }
      return SysErr("write", errno);
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

// For the SOCKS5 exchange, where a partial count is of no use because the caller closes the socket
// on any failure.
util::Error WriteAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
                     const util::Context& ctx) {
  size_t written = 0;
  return WriteAll(fd, data, deadline, ctx, written);
}

// Reads exactly `n` bytes and never asks for more, so whatever follows a SOCKS5 reply stays in the
// socket for the TLS handshake.
util::Error ReadFull(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline,
                     const util::Context& ctx) {
  while (n > 0) {
    if (auto err = WaitFd(fd, POLLIN, deadline, ctx, "read")) return err;
    const ssize_t r = ::recv(fd, buf, n, 0);
    // The peer closed before all the bytes came; a short read is an error here, not a result.
    if (r == 0) return util::Error("EOF");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysErr("read", errno);
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// A non-blocking TCP connection to host:port, or an error.
std::expected<int, util::Error> Dial(const std::string& host, int64_t port,
                                     std::chrono::steady_clock::time_point deadline, const util::Context& ctx) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 alike; the addresses are then tried one by one in the order the resolver
  // gives them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(util::Errorf("dial tcp: lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // Overwritten by each address that fails, so the caller sees the error of the last one tried.
  util::Error last("dial tcp: no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysErr("dial tcp: socket", errno);
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS, which means started, not failed.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = SysErr("dial tcp " + host + ":" + service + ": connect", errno);
      ::close(fd);
      continue;
    }
    // A failed wait ends the whole dial instead of moving to the next address: the deadline and
    // the context are shared, so once either is over the other addresses could not be waited for.
    if (auto err = WaitFd(fd, POLLOUT, deadline, ctx, "dial tcp " + host + ":" + service)) {
      ::close(fd);
      ::freeaddrinfo(res);
      return std::unexpected(err);
    }
    // Writable only says that the connect has finished. SO_ERROR says how; zero means connected.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      last = SysErr("dial tcp " + host + ":" + service + ": connect", soErr);
      ::close(fd);
      continue;
    }
    // Without this a small frame could be held back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    // The caller owns the descriptor from here on and must close it.
    return fd;
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

// The SOCKS5 CONNECT exchange (no authentication) on a connected socket.
util::Error Socks5Connect(int fd, const std::string& host, int64_t port, std::chrono::steady_clock::time_point deadline,
                          const util::Context& ctx) {
  // The request carries the length of a host name in one byte, so 255 is the longest that fits.
  if (host.size() > 255) return util::Error("socks connect: host name too long");
  // The explicit length 3 keeps the trailing zero byte, which a plain C string would lose. The
  // bytes are version 5, one method offered, and method 0, no authentication.
  if (auto err = WriteAll(fd, std::string("\x05\x01\x00", 3), deadline, ctx)) return err;
  char hello[2];
  if (auto err = ReadFull(fd, hello, 2, deadline, ctx)) return util::Errorf("socks connect: %v", err);
  if (hello[0] != 0x05 || hello[1] != 0x00) return util::Error("socks connect: no acceptable authentication methods");
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  // A literal address goes as type 1 with 4 raw bytes or type 4 with 16, already in network order.
  // Anything else goes as type 3, a length byte and the name, and the proxy resolves it, so the
  // name need not resolve on this host.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 10516 is 0x2914, sent as 0x29 0x14.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto err = WriteAll(fd, req, deadline, ctx)) return err;
  // Version, reply code, a reserved byte and the type of the bound address that follows.
  char head[4];
  if (auto err = ReadFull(fd, head, 4, deadline, ctx)) return util::Errorf("socks connect: %v", err);
  if (head[0] != 0x05) return util::Error("socks connect: unexpected protocol version");
  if (head[1] != 0x00) return util::Errorf("socks connect: request failed (reply %d)", static_cast<int>(head[1]));
  // Two bytes for the port, plus the address: 6 in all for IPv4, 18 for IPv6. A name brings its
  // own length byte, which is read first.
  size_t rest = 2;
  if (head[3] == 0x01) {
    rest += 4;
  } else if (head[3] == 0x04) {
    rest += 16;
  } else if (head[3] == 0x03) {
    char l;
    if (auto err = ReadFull(fd, &l, 1, deadline, ctx)) return util::Errorf("socks connect: %v", err);
    rest += static_cast<unsigned char>(l);
  } else {
    return util::Error("socks connect: unknown address type");
  }
  // The bound address is not used but must be taken off the socket, or the TLS handshake would
  // read it as the server's first bytes.
  std::string skip(rest, '\0');
  if (auto err = ReadFull(fd, skip.data(), rest, deadline, ctx)) return util::Errorf("socks connect: %v", err);
  return {};
}

// Reports the oldest entry of this thread's OpenSSL error queue and clears the rest, since
// leftovers would confuse SSL_get_error in later calls. The fixed text covers an empty queue.
std::string SSLErrorText() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "tls: handshake failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// One connection: a socket, in TLS or not.
class Connection {
 public:
  // Takes ownership of all three; `ctx` and `ssl` are both null for a plain connection.
  Connection(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~Connection() { Close(); }
  // May run twice, first from CloseConnection and then from the destructor, so each handle is
  // reset once it is released.
  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool Closed() const { return fd_ < 0; }

  // True when the server has closed its side; bytes it sent are dropped.
  bool PeerClosed() {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a glance that never waits. Nothing to read and no hang-up means
    // the connection is still usable.
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (ssl_) {
      char buf[4096];
      // A readable socket need not hold application data: it may be a session ticket, which
      // SSL_read consumes before asking for more. That counts as open, while a close notice or a
      // hard error counts as closed.
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return false;
      const int e = SSL_get_error(ssl_, n);
      return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Only a read of zero bytes means end of stream; data, or a negative result, leaves the
    // connection in use.
    return n == 0;
  }

  // Writes all of `data`; `written` tells how much went out, also on a
  // failure.
  util::Error Write(std::string_view data, const util::Context& ctx, size_t& written) {
    // One minute for the whole buffer, however many rounds it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    if (!ssl_) return WriteAll(fd_, data, deadline, ctx, written);
    written = 0;
    while (written < data.size()) {
      size_t n = 0;
      // OpenSSL wants an interrupted write repeated with the same arguments. `written` moves only
      // on success, so a retry passes the same pointer and length.
      const int rc = SSL_write_ex(ssl_, data.data() + written, data.size() - written, &n);
      if (rc == 1) {
        written += n;
        continue;
      }
      const int e = SSL_get_error(ssl_, rc);
      // A TLS write may have to read first, so the wait follows whichever direction the library
      // asks for.
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (auto err = WaitFd(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline, ctx, "write")) return err;
        continue;
      }
      return util::Errorf("write: %s", SSLErrorText());
    }
    return {};
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

void AppendFrame(std::string& out, std::string_view apiKey, std::string_view payload, bool useProto) {
  // Key, space and payload, without the length prefix itself: "abc" and "hello" give 3 + 1 + 5 =
  // 9, sent as 00 00 00 09.
  const size_t body = apiKey.size() + 1 + payload.size();
  if (useProto) {
    const auto l = static_cast<uint32_t>(body);
    const char length[4] = {static_cast<char>((l >> 24) & 0xff), static_cast<char>((l >> 16) & 0xff),
                            static_cast<char>((l >> 8) & 0xff), static_cast<char>(l & 0xff)};
    out.append(length, 4);
  }
  out += apiKey;
  out += ' ';
  out += payload;
  if (!useProto) out += '\n';
}

std::string Frame(std::string_view apiKey, std::string_view payload, bool useProto) {
  std::string out;
  // Five spare bytes cover the larger form, the space and the 4-byte length; a raw line needs only
  // two.
  out.reserve(apiKey.size() + payload.size() + 5);
  AppendFrame(out, apiKey, payload, useProto);
  return out;
}

util::Duration BackoffDuration(int attempt, double randomUnit) {
  // The cap stops the growth at a base of 64 seconds and keeps the shift below small for any
  // attempt number.
  const int e = std::min(attempt, 7);
  if (e < 1) return util::Duration::zero();
  const int64_t base = int64_t{1} << (e - 1);
  const auto extra = static_cast<int64_t>(std::floor(randomUnit * static_cast<double>(base)));
  // For attempt 3 and 0.5 the base is 4 and the extra 2, so 6 s. The min matters only if
  // `randomUnit` reaches 1: the extra would be 4 and is cut to 3, for 7 s.
  return std::chrono::seconds(base + std::min(extra, base - 1));
}

ConnectionManager::ConnectionManager(config::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

std::string ConnectionManager::address() const {
  const std::string host = endpoint_.Host.find(':') != std::string::npos ? "[" + endpoint_.Host + "]" : endpoint_.Host;
  return host + ":" + std::to_string(endpoint_.Port);
}

// A zero interval turns resets off. send() asks after a successful write, so an idle connection is
// not reset by the passing of time alone.
bool ConnectionManager::ShouldReset(util::Time created) const {
  return endpoint_.ConnectionResetInterval != util::Duration::zero() &&
         util::Now() - created > endpoint_.ConnectionResetInterval;
}

void ConnectionManager::CloseConnection(Connection& conn) {
  conn.Close();
  log::Debug("Connection closed");
}

// One try, without retries. Until a Connection takes over the descriptor, each error path after
// the dial has to close it.
std::expected<std::unique_ptr<Connection>, util::Error> ConnectionManager::attempt(const util::Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  int fd;
  if (!endpoint_.ProxyAddress.empty()) {
    auto proxy = config::parseAddress(endpoint_.ProxyAddress);
    if (!proxy) {
      log::Warn(proxy.error().message());
      return std::unexpected(proxy.error());
    }
    // The socket goes to the proxy, and the endpoint's own host is named only inside the SOCKS5
    // request. TLS, if used, then runs through the tunnel and still checks the endpoint's host,
    // not the proxy's.
    auto pfd = Dial(proxy->first, proxy->second, deadline, ctx);
    if (!pfd) return std::unexpected(pfd.error());
    if (auto err = Socks5Connect(*pfd, endpoint_.Host, endpoint_.Port, deadline, ctx)) {
      ::close(*pfd);
      return std::unexpected(err);
    }
    fd = *pfd;
  } else {
    auto dfd = Dial(endpoint_.Host, endpoint_.Port, deadline, ctx);
    if (!dfd) return std::unexpected(dfd.error());
    fd = *dfd;
  }
  log::Debugf("connected to %v", address());
  if (!endpoint_.UseSSL) return std::make_unique<Connection>(fd, nullptr, nullptr);

  // Each connection has its own context, so the trusted roots are loaded anew at every attempt.
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = sctx ? SSL_new(sctx) : nullptr;
  // Releases whatever exists so far; `ssl` or `sctx` may still be null.
  auto fail = [&](util::Error err) -> std::expected<std::unique_ptr<Connection>, util::Error> {
    if (ssl) SSL_free(ssl);
    if (sctx) SSL_CTX_free(sctx);
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  if (!ssl) return fail(util::Error(SSLErrorText()));
  SSL_CTX_set_default_verify_paths(sctx);  // honours SSL_CERT_FILE / SSL_CERT_DIR
  // A client does not verify by default; with this flag an untrusted chain makes the handshake
  // itself fail.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  in_addr v4{};
  in6_addr v6{};
  const bool isIP =
      ::inet_pton(AF_INET, endpoint_.Host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, endpoint_.Host.c_str(), &v6) == 1;
  // A literal address is matched against the certificate's IP entries. A name is matched as a host
  // name and also announced to the server, which the server name extension does not allow for
  // addresses.
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_.Host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, endpoint_.Host.c_str());
    SSL_set1_host(ssl, endpoint_.Host.c_str());
  }
  // The descriptor stays ours: SSL_free does not close it, so Connection and fail() do.
  SSL_set_fd(ssl, fd);
  log::Debug("Start TLS handshake");
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (util::Error err = WaitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx, "tls")) {
        // With the context still live the wait is reported as a handshake timeout; otherwise the
        // context's own error goes through unchanged.
        if (!ctx.Done().Closed()) err = util::Error("tls: Handshake timed out");
        log::Debug("TLS handshake ended");
        return fail(err);
      }
      continue;
    }
    std::string text = SSLErrorText();
    // A rejected certificate shows in the queue only as a general failure, so the precise reason
    // is fetched from the verification result.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      text = util::Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
    log::Debug("TLS handshake ended");
    return fail(util::Error(text));
  }
  log::Debug("TLS handshake ended");
  log::Debug("SSL handshake successful");
  return std::make_unique<Connection>(fd, sctx, ssl);
}

std::expected<std::unique_ptr<Connection>, util::Error> ConnectionManager::NewConnection(const util::Context& ctx) {
  // Held through all retries and their waits, so a second caller stays here until the first has a
  // connection or its context ends.
  util::MutexLock l(mu_);
  if (firstConn_) {
    firstConn_ = false;
    if (!endpoint_.ProxyAddress.empty()) {
      log::Infof("Connecting to the backend: %v, via socks5: %v, with SSL: %v", address(), endpoint_.ProxyAddress,
                 endpoint_.UseSSL);
    } else {
      log::Infof("Connecting to the backend: %v, with SSL: %v", address(), endpoint_.UseSSL);
    }
  }
  // Empty until an attempt fails, so the first pass raises no warning; later passes refresh it
  // before they wait.
  util::Error last;
  for (int n = 0;; n++) {
    if (last) {
      status::AddGlobalWarning("connection_error",
                               util::Sprintf("Connection to the log intake cannot be established: %v", last));
    }
    if (n > 0) {
      log::Debugf("Connect attempt #%d", n);
      // Sleeps for the back-off but wakes at once when the context ends. The first try does not
      // wait, and the first retry waits 1 s.
      util::Select().Recv(ctx.Done(), [] {}).Timeout(BackoffDuration(n, RandomUnit()), [] {}).Wait();
    }
    if (ctx.Done().Closed()) return std::unexpected(ctx.Err());
    auto conn = attempt(ctx);
    if (!conn) {
      // An attempt cut off by the context is not logged as a connection failure.
      if (ctx.Done().Closed()) return std::unexpected(ctx.Err());
      log::Warn(conn.error().message());
      last = conn.error();
      continue;
    }
    status::RemoveGlobalWarning("connection_error");
    return conn;
  }
}

Destination::Destination(const config::Endpoint& endpoint, bool useProto, std::shared_ptr<DestinationsContext> ctx)
    : apiKey_(endpoint.APIKey),
      host_(endpoint.Host),
      useProto_(useProto),
      connManager_(endpoint),
      destinationsCtx_(std::move(ctx)) {}

Destination::~Destination() {
  // A reconnection of the background task ends with the destination.
  if (cancelAsync_) cancelAsync_();
  // The cancellation comes first because a thread busy reconnecting does not look at the queue.
  // Closing the queue then ends a waiting receive, and the join must finish before the members the
  // thread uses are destroyed.
  inputChan_.Close();
  if (async_.joinable()) async_.join();
}

util::Context Destination::context() const {
  auto c = destinationsCtx_ ? destinationsCtx_->Context() : std::nullopt;
  return c ? *c : util::Background();
}

util::Error Destination::Send(std::string_view payload) {
  // A span of one, local to this call: send() trims it, but the caller learns the outcome from the
  // error alone.
  std::span<const std::string_view> one(&payload, 1);
  return send(one, context());
}

util::Error Destination::SendMany(std::span<const std::string_view>& pending) { return send(pending, context()); }

util::Error Destination::send(std::span<const std::string_view>& pending, const util::Context& ctx) {
  if (pending.empty()) return {};
  // A connection the server closed is replaced before writing.
  if (conn_ && conn_->PeerClosed()) {
    connManager_.CloseConnection(*conn_);
    conn_.reset();
  }
  if (!conn_) {
    auto c = connManager_.NewConnection(ctx);
    // Returned as it is, not as retryable: connecting gives up only when the context has ended.
    if (!c) return c.error();
    conn_ = std::move(*c);
    connCreationTime_ = util::Now();
  }
  frames_.clear();
  frameEnds_.clear();
  int64_t bytes = 0;
  for (std::string_view payload : pending) {
    AppendFrame(frames_, apiKey_, payload, useProto_);
    // The offset just past this frame, so the list is ascending and can be searched after a failed
    // write.
    frameEnds_.push_back(frames_.size());
    bytes += static_cast<int64_t>(payload.size());
  }
  // Counts payload bytes, without key and framing. Plain and encoded figures are equal because
  // nothing is compressed here.
  const auto& m = metrics::Get();
  m.BytesSent->Add(bytes);
  m.EncodedBytesSent->Add(bytes);
  m.TlmBytesSent->Add(static_cast<double>(bytes));
  m.TlmEncodedBytesSent->Add(static_cast<double>(bytes));
  size_t written = 0;
  if (util::Error err = conn_->Write(frames_, ctx, written)) {
    // The frames written whole are delivered; the first one cut short is
    // sent again whole on the next connection.
    const auto whole = std::upper_bound(frameEnds_.begin(), frameEnds_.end(), written) - frameEnds_.begin();
    // With frames ending at 10, 20 and 30 and 25 bytes written, two are whole and `pending` keeps
    // the third. At exactly 20 the result is the same, as upper_bound passes over an end equal to
    // `written`.
    pending = pending.subspan(static_cast<size_t>(whole));
    // The connection cannot be kept: the server may hold part of a frame, and the next one would
    // be read as its continuation.
    connManager_.CloseConnection(*conn_);
    conn_.reset();
    return NewRetryableError(err);
  }
  pending = {};
  if (connManager_.ShouldReset(connCreationTime_)) {
    log::Debug("Resetting TCP connection");
    connManager_.CloseConnection(*conn_);
    conn_.reset();
  }
  return {};
}

void Destination::SendAsync(std::string payload) {
  std::call_once(once_, [this] {
    // Creates the host's counter before the first drop can look it up.
    metrics::Get().DestinationLogsDropped->Set(host_, std::make_shared<expvar::Int>(0));
    // A child context lets the destructor stop this thread alone, without stopping the context
    // shared with other destinations.
    auto cancellable = util::WithCancel(context());
    const util::Context ctx = cancellable.first;
    cancelAsync_ = std::move(cancellable.second);
    async_ = util::StartThread("logs-tcp-async", [this, ctx] {
      for (bool stop = false; !stop;) {
        util::Select()
            .Recv(ctx.Done(), [&] { stop = true; })
            .Recv(inputChan_,
                  [&](std::optional<std::string> p) {
                    if (!p) {
                      stop = true;
                      return;
                    }
                    // Points into `p`, which lives until this handler returns, long enough for the
                    // send below.
                    std::string_view payload = *p;
                    std::span<const std::string_view> one(&payload, 1);
                    (void)send(one, ctx);
                  })
            .Wait();
      }
    });
  });
  if (inputChan_.TrySend(std::move(payload))) return;
  const auto& m = metrics::Get();
  auto counter = std::dynamic_pointer_cast<expvar::Int>(m.DestinationLogsDropped->Get(host_));
  // Read before the increment, so the warning comes at the first drop and then once per thousand:
  // at counts 0, 1000, 2000.
  if (!counter || counter->Value() % 1000 == 0) {
    log::Warnf("Some logs sent to additional destination %v were dropped", host_);
  }
  m.DestinationLogsDropped->Add(host_, 1);
  m.TlmLogsDropped->Inc({host_});
}

}  // namespace kelvane::logs::client::tcp
