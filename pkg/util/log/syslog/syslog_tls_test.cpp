// The TLS output against a loopback TLS server that demands a client
// certificate. Certificates are made for the run with the openssl tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/util/log/syslog/syslog.h"

namespace kelvane::syslog {
namespace {

namespace fs = std::filesystem;

// A throwaway PKI: a trusted CA with a server and a client certificate, and
// a second CA, unknown to the client, with a server certificate of its own.
class Pki {
 public:
  static const Pki& Get() {
    static const Pki pki;
    return pki;
  }
  ~Pki() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  bool ok = false;
  fs::path dir;
  std::string Path(const std::string& name) const { return (dir / name).string(); }

 private:
  Pki() {
    char tmpl[] = "/tmp/kelvane-syslog-tls-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string script = R"(set -e
cd ")" + dir.string() + R"("
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in ca other-ca; do
  openssl req -x509 $ec -keyout $ca.key -out $ca.crt -days 2 -subj "/CN=$ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
done
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
sign() { # name ca cn ext
  openssl req $ec -keyout $1.key -out $1.csr -subj "/CN=$3"
  openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -out $1.crt -days 2 -extfile $4
}
sign server ca localhost server.ext
sign client ca kelvane-syslog-client client.ext
sign rogue other-ca localhost server.ext
)";
    const std::string script_file = (dir / "make.sh").string();
    FILE* f = fopen(script_file.c_str(), "w");
    if (!f) return;
    fputs(script.c_str(), f);
    fclose(f);
    ok = std::system(("sh " + script_file + " >" + (dir / "make.log").string() + " 2>&1").c_str()) == 0;
  }
};

// A TLS server on a free loopback port that requires a client certificate
// signed by `ca` and serves one connection: it records whether the
// handshake succeeded, the client certificate's common name and the bytes
// received until the client closes or a line count is reached.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, const std::string& ca, int lines)
      : ctx_(SSL_CTX_new(TLS_server_method())), lines_(lines) {
    ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) == 1;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ok_ = ok_ && bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0 &&
          getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      close(listen_);
    }
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return ok_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  struct Result {
    bool accepted = false;   // a connection arrived
    bool handshake = false;  // and completed the TLS handshake
    std::string peerCN;
    std::string data;
  };
  // Waits (up to a deadline) for the connection to end and returns what
  // the server saw.
  Result Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; });
    return result_;
  }

 private:
  void Serve() {
    Result r;
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 30000) == 1) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd >= 0) {
        r.accepted = true;
        timeval tv{20, 0};  // a stalled client cannot hold the test for ever
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          r.handshake = true;
          if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            char cn[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
            r.peerCN = cn;
            X509_free(peer);
          }
          char buf[4096];
          int seen = 0;
          while (seen < lines_) {
            const int got = SSL_read(ssl, buf, sizeof buf);
            if (got <= 0) break;
            r.data.append(buf, static_cast<size_t>(got));
            seen = 0;
            for (char c : r.data) seen += c == '\n';
          }
          SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
      }
    }
    // Later connection attempts (the output's one reconnect) are refused
    // at once instead of waiting in the backlog for a handshake.
    close(listen_);
    std::lock_guard lock(mu_);
    result_ = r;
    done_ = true;
    cv_.notify_all();
  }

  SSL_CTX* ctx_;
  int lines_;
  bool ok_ = false;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Result result_;
};

class SyslogTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok) << "making the certificates failed; see " << pki_.Path("make.log");
    ASSERT_FALSE(SetTLSRootsForTest(pki_.Path("ca.crt")));
  }
  void TearDown() override {
    SetTLSClientSettings(nullptr, true);
    (void)SetTLSRootsForTest("");  // back to the system roots; nothing to check in tear-down
  }
  void UseClientCertificate() {
    auto pair = LoadX509KeyPair(pki_.Path("client.crt"), pki_.Path("client.key"));
    ASSERT_TRUE(pair) << pair.error().message();
    SetTLSClientSettings(*pair, true);
  }

  const Pki& pki_ = Pki::Get();
};

TEST_F(SyslogTLSTest, LinesArriveOverTLSWithTheClientCertificate) {
  UseClientCertificate();
  TlsServer server(pki_.Path("server.crt"), pki_.Path("server.key"), pki_.Path("ca.crt"), 2);
  ASSERT_TRUE(server.ok());
  {
    SyslogReceiver r;
    ASSERT_FALSE(r.AfterParse({{"uri", server.uri()}, {"tls", "true"}}));
    ASSERT_TRUE(r.connected());
    ASSERT_FALSE(r.ReceiveMessage("<166>agent[1]: CORE | INFO | first\n", log::LogLevel::Info));
    ASSERT_FALSE(r.ReceiveMessage("<163>1 agent 1 - - CORE | ERROR | second\n", log::LogLevel::Error));
    auto got = server.Wait();
    EXPECT_TRUE(got.handshake);
    EXPECT_EQ(got.peerCN, "kelvane-syslog-client");
    EXPECT_EQ(got.data, "<166>agent[1]: CORE | INFO | first\n<163>1 agent 1 - - CORE | ERROR | second\n");
    EXPECT_FALSE(r.Close());
  }
}

TEST_F(SyslogTLSTest, ServerRefusesAClientWithoutCertificate) {
  SetTLSClientSettings(nullptr, true);
  TlsServer server(pki_.Path("server.crt"), pki_.Path("server.key"), pki_.Path("ca.crt"), 1);
  ASSERT_TRUE(server.ok());
  SyslogReceiver r;
  testing::internal::CaptureStdout();
  // The refusal is seen on the server's side; what the client's calls
  // return depends on when the handshake fails.
  (void)r.AfterParse({{"uri", server.uri()}, {"tls", "true"}});
  (void)r.ReceiveMessage("<166>agent[1]: CORE | INFO | unauthenticated\n", log::LogLevel::Info);
  auto got = server.Wait();
  (void)r.Close();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.accepted);
  EXPECT_FALSE(got.handshake);
  EXPECT_EQ(got.data, "");
}

TEST_F(SyslogTLSTest, UntrustedServerIsNeverSentALine) {
  UseClientCertificate();
  // The server trusts our client, but its own certificate comes from a CA
  // the client does not know.
  TlsServer server(pki_.Path("rogue.crt"), pki_.Path("rogue.key"), pki_.Path("ca.crt"), 1);
  ASSERT_TRUE(server.ok());
  SyslogReceiver r;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(r.AfterParse({{"uri", server.uri()}, {"tls", "true"}}));
  EXPECT_FALSE(r.connected());
  auto got = server.Wait();
  const util::Error err = r.ReceiveMessage("<166>agent[1]: CORE | INFO | secret\n", log::LogLevel::Info);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_TRUE(got.accepted);
  EXPECT_FALSE(got.handshake);
  EXPECT_EQ(got.data, "");
}

}  // namespace
}  // namespace kelvane::syslog
