/*
 * Sends log lines to a syslog daemon over UDP, TCP, TLS or a Unix socket, and builds the priority
 * headers for them. SyslogReceiver::AfterParse reads the attributes, has ParseURI split the
 * address and getSyslogConnection dial it; the resulting Conn owns its socket. ReceiveMessage
 * writes to that Conn and, if this fails, dials again and retries once. The TLS settings are
 * shared by the whole process behind a mutex and are read at each TLS dial, so they must be set
 * before the connection they are meant for. HeaderFormatter stands apart: the receiver sends its
 * line as given.
 */
#include "pkg/util/log/syslog/syslog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pkg/util/ascii.h"
#include "pkg/util/mutex.h"
#include "pkg/util/poll.h"
#include "pkg/util/strfmt.h"

namespace kelvane::syslog {

namespace {

constexpr std::string_view kUnableToConnect = "Unable to connect to syslog";

void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Errno(int e) { return std::strerror(e); }

// Reports the oldest queued error and drops the rest, so that the next failure does not pick up
// stale text. An empty queue gives code 0.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// An owned socket descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so exactly one Fd closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes a blocked send or receive fail after the limit instead of hanging the logging thread. The
// limit is cut to whole seconds, and zero would mean no limit at all, so kWriteTimeout must be at
// least one second.
void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout).count();
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// connect() with a time limit; the socket is blocking again afterwards.
bool ConnectTimed(int fd, const sockaddr* addr, socklen_t len) {
  // The original flags are kept so that the last step can restore them exactly. On failure the
  // socket may stay non-blocking, so the caller has to discard it.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, addr, len);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = util::PollFor(&p, 1, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout));
    if (rc <= 0) return false;
    // Writable only means the attempt has ended; a refused connection wakes the poll too. SO_ERROR
    // tells whether it succeeded.
    int err = 0;
    socklen_t n = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) < 0 || err != 0) return false;
    rc = 0;
  }
  if (rc < 0) return false;
  return fcntl(fd, F_SETFL, flags) == 0;
}

// A stream socket may take only part of the data, so the loop goes on from off: if 4 of 10 bytes
// are accepted, the next send starts at byte 4. An error can therefore come after some bytes have
// gone out. MSG_NOSIGNAL turns a closed peer into an error, where SIGPIPE would end the process.
util::Error SendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error("write: " + Errno(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Each Write is one datagram, so there is no loop for a remainder: sending the rest would create a
// second message, and a short count is reported as an error.
class DatagramConn : public Conn {
 public:
  explicit DatagramConn(Fd fd) : fd_(std::move(fd)) {}
  util::Error Write(std::string_view data) override {
    ssize_t n;
    do {
      n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return util::Error("write: " + Errno(errno));
    if (static_cast<size_t>(n) != data.size()) return util::Error("write: short datagram");
    return {};
  }

 private:
  Fd fd_;
};

// Adds no delimiter or length, so message boundaries in the stream depend on what the line itself
// contains.
class StreamConn : public Conn {
 public:
  explicit StreamConn(Fd fd) : fd_(std::move(fd)) {}
  util::Error Write(std::string_view data) override { return SendAll(fd_.get(), data); }

 private:
  Fd fd_;
};

// ---- TLS ---------------------------------------------------------------------

// A socket BIO that never raises SIGPIPE and gives up on the socket's time
// limits instead of retrying.
int BioWrite(BIO* b, const char* data, int len) {
  // The descriptor's number itself is stored in the data pointer by WrapTLS; there is nothing to
  // dereference or free.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // With no retry flag set, OpenSSL treats a timed-out send as a hard failure and does not ask for
  // the call to be repeated.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// OpenSSL flushes its output during the handshake and needs success here, or SSL_connect cannot
// finish. Other commands are answered as unsupported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialized.
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and kept for the life of the process. No destroy callback is set, so
// freeing a BIO leaves the socket open; closing it is left to Fd.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvane syslog socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

struct TLSSettings {
  util::Mutex mu;
  KeyPairPtr pair GUARDED_BY(mu);
  bool verify GUARDED_BY(mu) = true;
  std::string testRoots GUARDED_BY(mu);
};

TLSSettings& TLS() {
  // Never deleted, so logging that still runs while static objects are destroyed can use it.
  static TLSSettings* s = new TLSSettings();
  return *s;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Member order matters: members are destroyed in reverse, so the SSL object goes first, then its
// context, and the socket closes last. The shutdown notice in the destructor thus still has an
// open descriptor to go out on.
class TLSConn : public Conn {
 public:
  TLSConn(Fd fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  ~TLSConn() override {
    if (ssl_) SSL_shutdown(ssl_.get());
  }
  util::Error Write(std::string_view data) override {
    // SSL_write returns no positive count for empty data, which the check below would take for a
    // failure.
    if (data.empty()) return {};
    // Clears leftovers so that the text reported below belongs to this write.
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (n <= 0) return util::Error("write: " + OpenSSLError());
    return {};
  }

 private:
  Fd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// ---- KeyPair -------------------------------------------------------------------

class KeyPair {
 public:
  // Takes over one reference to every pointer passed in. The key may be null, which
  // LoadX509KeyPair relies on for cleanup.
  KeyPair(X509* cert, EVP_PKEY* key, std::vector<X509*> chain) : cert_(cert), key_(key), chain_(std::move(chain)) {}
  ~KeyPair() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
    for (X509* c : chain_) X509_free(c);
  }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  bool Use(SSL_CTX* ctx) const {
    if (SSL_CTX_use_certificate(ctx, cert_) != 1) return false;
    if (SSL_CTX_use_PrivateKey(ctx, key_) != 1) return false;
    for (X509* c : chain_) {
      // The context takes over the reference it is given for a chain certificate, unlike the two
      // calls above, which add their own. The extra reference keeps the pair usable for later
      // connections, and is given back if the call fails.
      X509_up_ref(c);
      if (SSL_CTX_add_extra_chain_cert(ctx, c) != 1) {
        X509_free(c);
        return false;
      }
    }
    return true;
  }

 private:
  X509* cert_;
  EVP_PKEY* key_;
  std::vector<X509*> chain_;
};

std::expected<KeyPairPtr, util::Error> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  BIO* cb = BIO_new_file(cert_file.c_str(), "r");
  if (!cb) return std::unexpected(util::Errorf("open %s: %s", cert_file, OpenSSLError()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  std::vector<X509*> chain;
  // The first certificate in the file is the client's own; those after it form the chain, in file
  // order.
  if (cert) {
    while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) chain.push_back(extra);
    ERR_clear_error();  // the end of the file reads as an error
  }
  BIO_free(cb);
  if (!cert) return std::unexpected(util::Errorf("tls: failed to find any PEM certificate in %s", cert_file));

  BIO* kb = BIO_new_file(key_file.c_str(), "r");
  if (!kb) {
    X509_free(cert);
    for (X509* c : chain) X509_free(c);
    return std::unexpected(util::Errorf("open %s: %s", key_file, OpenSSLError()));
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Built before the key is checked so that the error returns below free the certificate, the
  // chain and the key through the pair.
  auto pair = std::make_shared<KeyPair>(cert, key, std::move(chain));
  if (!key) return std::unexpected(util::Errorf("tls: failed to find any PEM private key in %s", key_file));
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    return std::unexpected(util::Error("tls: private key does not match public key"));
  }
  return pair;
}

// Affects connections made from now on; open ones keep what they were set up with. A null pair
// means no client certificate is presented.
void SetTLSClientSettings(KeyPairPtr pair, bool verify) {
  auto& s = TLS();
  util::MutexLock lock(s.mu);
  s.pair = std::move(pair);
  s.verify = verify;
}

// The file is not opened here: a bad path shows up later as a failed connection. An empty path
// selects OpenSSL's default locations.
util::Error SetTLSRootsForTest(const std::string& ca_file) {
  auto& s = TLS();
  util::MutexLock lock(s.mu);
  s.testRoots = ca_file;
  return {};
}

// ---- Severity and header ---------------------------------------------------------

int Severity(log::LogLevel level) {
  // Lower numbers are more urgent. Debug, Trace and any value not listed share 7.
  switch (level) {
    case log::LogLevel::Info:
      return 6;
    case log::LogLevel::Warn:
      return 4;
    case log::LogLevel::Error:
      return 3;
    case log::LogLevel::Critical:
      return 2;
    default:
      return 7;
  }
}

HeaderFormatter::HeaderFormatter(std::string_view params, std::string app_name, int pid)
    : app_(std::move(app_name)), pid_(pid) {
  // Exactly one comma is required, as in "20,true". Otherwise the constructor returns early, and
  // facility_ and rfc_ keep their initial values.
  const size_t comma = params.find(',');
  if (comma == std::string_view::npos || params.find(',', comma + 1) != std::string_view::npos) {
    PrintStdout("badly formatted syslog header parameters - using defaults\n");
    return;
  }
  const std::string_view fac = params.substr(0, comma);
  int value = 0;
  // Nine characters at most keep value below 1000000000, so the arithmetic below cannot overflow
  // an int.
  bool number = !fac.empty() && fac.size() <= 9;
  for (size_t i = 0; number && i < fac.size(); i++) {
    const char c = fac[i];
    if (i == 0 && (c == '+' || c == '-') && fac.size() > 1) continue;
    if (c < '0' || c > '9') number = false;
  }
  if (number) {
    const bool neg = fac[0] == '-';
    for (char c : fac) {
      if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
    }
    if (neg) value = -value;
  }
  // "23" is kept, while "24", "-1" and "abc" all fall back to 20. The second parameter is read
  // either way.
  facility_ = number && value >= 0 && value <= 23 ? value : 20;
  rfc_ = util::ParseBoolWords(params.substr(comma + 1), util::kTrueFalse).value_or(false);
}

std::string HeaderFormatter::Format(log::LogLevel level) const {
  // The facility sits above the three severity bits: facility 20 with Error gives 20 * 8 + 3 =
  // 163, so the short form starts "<163>" and the long one "<163>1 ".
  const int pri = facility_ * 8 + Severity(level);
  if (rfc_) return util::Sprintf("<%d>1 %s %d - -", pri, app_, pid_);
  return util::Sprintf("<%d>%s[%d]:", pri, app_, pid_);
}

std::string HeaderFormatter::Priority(log::LogLevel level) const {
  return util::Sprintf("<%d>", facility_ * 8 + Severity(level));
}

HeaderFormatter createSyslogHeaderFormatter(std::string_view params) {
  std::string_view started = program_invocation_name ? program_invocation_name : "";
  // Keeps what follows the last slash: "/usr/bin/agent" becomes "agent".
  const size_t slash = started.rfind('/');
  if (slash != std::string_view::npos) started.remove_prefix(slash + 1);
  return HeaderFormatter(params, std::string(started), static_cast<int>(::getpid()));
}

// ---- URI ------------------------------------------------------------------------

std::expected<URI, util::Error> ParseURI(std::string_view text) {
  // Checks the form only. An unknown scheme or an empty host passes here and fails later, when
  // getSyslogConnection tries to dial. Percent escapes stay as written.
  URI u;
  u.text.assign(text);
  if (text.empty()) return std::unexpected(util::Error("empty url"));
  for (char c : text) {
    // As a signed char, a byte of 0x80 or more would be negative and be rejected as a control
    // character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7f) return std::unexpected(util::Errorf("parse %q: invalid character in URL", text));
  }
  // A bare path gets no scheme, so it parses but matches no transport in getSyslogConnection.
  if (text[0] == '/') {
    u.path.assign(text);
    return u;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(util::Errorf("parse %q: invalid URI for request", text));
  }
  for (size_t i = 0; i < colon; i++) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::unexpected(util::Errorf("parse %q: invalid URI for request", text));
  }
  for (size_t i = 0; i < colon; i++) {
    char c = text[i];
    // The transports are compared in lower case, so "TCP" has to become "tcp" here.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    u.scheme += c;
  }
  std::string_view rest = text.substr(colon + 1);
  const size_t frag = rest.find_first_of("?#");
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  // Without an authority the remainder is the path: "unix:/dev/log" gives "/dev/log". With three
  // slashes the authority is empty and the path comes out the same.
  if (!rest.starts_with("//")) {
    u.path.assign(rest);
    return u;
  }
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path.assign(rest.substr(slash));
  // Drops any user part. The last '@' counts, so one inside the user part does not end up in the
  // host.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:514" gives host "::1"
  // and port "514", without the brackets, as getaddrinfo expects.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(util::Errorf("parse %q: missing ']' in host", text));
    }
    u.host.assign(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(util::Errorf("parse %q: invalid port after host", text));
      port = after.substr(1);
    }
  } else {
    const size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
    }
    // A colon left after the port is cut off means an IPv6 address without brackets, where the
    // port would be ambiguous.
    if (authority.find(':') != std::string_view::npos) {
      return std::unexpected(util::Errorf("parse %q: invalid port after host", text));
    }
    u.host.assign(authority);
  }
  // An empty port passes, as does a number too large for a port; DialInet turns the empty one
  // away.
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(util::Errorf("parse %q: invalid port %q after host", text, port));
  }
  u.port.assign(port);
  return u;
}

// ---- Connection -------------------------------------------------------------------

namespace {

// Tries the resolved addresses in order and keeps the first that connects. Failure is an Fd
// holding -1, and sockets that did not connect close at the end of their loop pass.
Fd DialInet(const URI& uri, int socktype) {
  if (uri.host.empty() || uri.port.empty()) return Fd();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  if (getaddrinfo(uri.host.c_str(), uri.port.c_str(), &hints, &res) != 0) return Fd();
  Fd out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    // The time limit applies to each address, so a host with three dead addresses can take three
    // times as long. A UDP connect only records the peer and has nothing to wait for.
    const bool ok = socktype == SOCK_STREAM ? ConnectTimed(fd.get(), ai->ai_addr, ai->ai_addrlen)
                                            : ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0;
    if (ok) {
      out = std::move(fd);
      break;
    }
  }
  freeaddrinfo(res);
  if (out.get() >= 0) SetTimeouts(out.get());
  return out;
}

Fd DialUnix(const std::string& path, int socktype) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a final null byte, which the zeroed structure supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, socktype | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  SetTimeouts(fd.get());
  return fd;
}

// Runs the handshake on a connected socket and returns null on any failure, which also closes the
// socket.
std::unique_ptr<Conn> WrapTLS(Fd fd, const std::string& host) {
  KeyPairPtr pair;
  bool verify;
  std::string roots;
  {
    // Copies the settings so that the mutex is not held during a slow handshake; the shared
    // pointer keeps the pair alive if the settings change meanwhile.
    auto& s = TLS();
    util::MutexLock lock(s.mu);
    pair = s.pair;
    verify = s.verify;
    roots = s.testRoots;
  }
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (pair && !pair->Use(ctx.get())) return nullptr;
  if (verify) {
    const int ok = roots.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                 : SSL_CTX_load_verify_locations(ctx.get(), roots.c_str(), nullptr);
    if (ok != 1) return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return nullptr;
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) return nullptr;
  // Only the number is lent. The Fd stays the owner, and the number remains valid when the Fd
  // moves into TLSConn.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.get())));
  // One BIO serves both directions, and from here the SSL object frees it.
  SSL_set_bio(ssl.get(), bio, bio);
  // The server name extension carries host names only, so it is left out for an IP address.
  if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (verify && SSL_set1_host(ssl.get(), host.c_str()) != 1) return nullptr;
  ERR_clear_error();
  // DialInet has already set the socket's time limits, so each read and write of the handshake is
  // bounded.
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return std::make_unique<TLSConn>(std::move(fd), std::move(ctx), std::move(ssl));
}

}  // namespace

// An unknown scheme, a failed dial and a failed handshake all end in the same error. The tls flag
// matters for "tcp" only.
std::expected<std::unique_ptr<Conn>, util::Error> getSyslogConnection(const URI& uri, bool tls) {
  std::unique_ptr<Conn> conn;
  if (uri.scheme == "udp") {
    Fd fd = DialInet(uri, SOCK_DGRAM);
    if (fd.get() >= 0) conn = std::make_unique<DatagramConn>(std::move(fd));
  } else if (uri.scheme == "tcp") {
    Fd fd = DialInet(uri, SOCK_STREAM);
    if (fd.get() >= 0) {
      if (tls) {
        conn = WrapTLS(std::move(fd), uri.host);
      } else {
        conn = std::make_unique<StreamConn>(std::move(fd));
      }
    }
  } else if (uri.scheme == "unix" || uri.scheme == "unixgram") {
    PrintStdout(util::Sprintf("Trying to connect to: %s", uri.path));
    Fd fd = DialUnix(uri.path, SOCK_DGRAM);
    if (fd.get() >= 0) {
      conn = std::make_unique<DatagramConn>(std::move(fd));
    } else {
      // A Unix socket accepts only clients of its own type, so a daemon listening on a stream
      // socket refuses the datagram attempt. Both schemes try the two in this order.
      fd = DialUnix(uri.path, SOCK_STREAM);
      if (fd.get() >= 0) conn = std::make_unique<StreamConn>(std::move(fd));
    }
  }
  if (!conn) return std::unexpected(util::Error(std::string(kUnableToConnect)));
  return conn;
}

// ---- Receiver ----------------------------------------------------------------------

util::Error SyslogReceiver::AfterParse(const std::map<std::string, std::string>& attributes) {
  enabled_ = true;
  if (auto it = attributes.find("uri"); it != attributes.end() && !it->second.empty()) {
    auto parsed = ParseURI(it->second);
    if (parsed) {
      uri_ = std::move(*parsed);
    } else {
      // A malformed address disables the receiver for good, whereas a failed connection below does
      // not: that case still returns success with conn_ null, and ReceiveMessage dials again.
      enabled_ = false;
      uri_.reset();
    }
  }
  if (auto it = attributes.find("tls");
      it != attributes.end() && util::ParseBoolWords(it->second, util::kTrueFalse).value_or(false)) {
    tls_ = true;
  }
  if (!enabled_) return util::Error("bad syslog receiver configuration - disabling");
  auto conn = getSyslogConnection(uri_.value_or(URI{}), tls_);
  if (conn) {
    conn_ = std::move(*conn);
  } else {
    PrintStdout(conn.error().message() + "\n");
  }
  return {};
}

util::Error SyslogReceiver::Close() {
  // enabled_ stays set, so a message arriving after Close opens a new connection.
  conn_.reset();
  return {};
}

util::Error SyslogReceiver::ReceiveMessage(std::string_view line, log::LogLevel /*level*/) {
  if (!enabled_) return {};
  // Write's result tests true on error, so the negation means the line went out.
  if (conn_ && !conn_->Write(line)) return {};
  // The old socket is closed before dialing. The dial runs in the caller's thread, so while the
  // daemon is down each message waits for one attempt.
  conn_.reset();
  auto conn = getSyslogConnection(uri_.value_or(URI{}), tls_);
  if (!conn) return conn.error();
  conn_ = std::move(*conn);
  // If this write fails too, the connection is kept; the next message tries it first and then
  // dials again.
  util::Error err = conn_->Write(line);
  PrintStdout(util::Sprintf("Retried: %v\n", line));
  return err;
}

}  // namespace kelvane::syslog
