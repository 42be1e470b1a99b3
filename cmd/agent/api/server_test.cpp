#include "cmd/agent/api/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/api/security/security.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::api {
namespace apiutil = ::kelvane::api::apiutil;
namespace {

namespace security = ::kelvane::api::security;
namespace fs = std::filesystem;

const std::string kServerTok(64, 'b');

// One certificate for the whole suite: RSA generation is slow.
const security::RootCert& Cert() {
  static const security::RootCert c = *security::GenerateRootCert({"127.0.0.1", "localhost", "::1"}, 2048);
  return c;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apiutil::SetAuthTokenForTest(kServerTok);
    dir_ = fs::path(::testing::TempDir()) / ("kel-api-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ipc_cert.pem") << Cert().certPEM;
    client_.caFile = (dir_ / "ipc_cert.pem").string();
    auto router = std::make_shared<Router>();
    router->Agent("GET", "/version", [](const Request&) { return JSONReply(R"({"Major":7})"); });
    router->Agent("POST", "/echo", [](const Request& r) { return Response{200, "", {}, r.body}; });
    router->Agent("POST", "/fail", [](const Request&) { return ErrorReply(500, "it broke"); });
    ServerOptions o{.address = "127.0.0.1", .port = 0, .certPEM = Cert().certPEM, .keyPEM = Cert().keyPEM};
    o.maxBodyBytes = 64 * 1024;
    o.readTimeout = std::chrono::milliseconds(500);
    o.maxConnections = 4;
    auto s = Listen(o, router);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    apiutil::ResetAuthTokenForTest();
    fs::remove_all(dir_);
  }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") {
    return util::Sprintf("https://%s:%d%s", host, srv_->Port(), path);
  }

  fs::path dir_;
  apiutil::Client client_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ServerTest, ClientCallsAndStatusRules) {
  auto v = apiutil::DoGet(client_, URL("/agent/version"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, R"({"Major":7})");
  auto byName = apiutil::DoGet(client_, URL("/agent/version", "localhost"));
  EXPECT_TRUE(byName) << "the certificate names localhost: " << byName.error().message();

  auto missing = apiutil::DoGet(client_, URL("/agent/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "404 page not found\n");

  auto echo = apiutil::DoPost(client_, URL("/agent/echo"), "text/plain", "hello");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "hello");
}

TEST_F(ServerTest, ChunkedPiecesAndErrors) {
  const std::string big(10000, 'x');
  std::vector<size_t> sizes;
  std::string got;
  util::Error err = apiutil::DoPostChunked(client_, URL("/agent/echo"), "text/plain", big, [&](std::string_view p) {
    sizes.push_back(p.size());
    got.append(p);
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, big);
  for (size_t s : sizes) EXPECT_LE(s, 4096u);

  got.clear();
  err =
      apiutil::DoPostChunked(client_, URL("/agent/fail"), "text/plain", "", [&](std::string_view p) { got.append(p); });
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_EQ(got, "it broke\n");
}

TEST_F(ServerTest, ClientRefusesAServerItDoesNotTrust) {
  auto other = security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
  ASSERT_TRUE(other);
  std::ofstream(dir_ / "other.pem") << other->certPEM;
  apiutil::Client c{(dir_ / "other.pem").string(), {}};
  auto r = apiutil::DoGet(c, URL("/agent/version"));
  EXPECT_FALSE(r) << "the token must not go to a server with another certificate";
}

TEST_F(ServerTest, BodiesAreBounded) {
  auto r = apiutil::DoPost(client_, URL("/agent/echo"), "text/plain", std::string(65 * 1024, 'y'));
  // Refused: the 413 answer, or a reset when the server closes with the
  // rest of the body unread.
  ASSERT_FALSE(r);
  auto ok = apiutil::DoPost(client_, URL("/agent/echo"), "text/plain", std::string(60 * 1024, 'y'));
  EXPECT_TRUE(ok) << ok.error().message();
}

// A client that connects and sends nothing is closed after the read time;
// connections beyond the bound are closed at once, and once the silent ones
// are gone the server answers again.
TEST_F(ServerTest, SilentAndSurplusConnectionsAreClosed) {
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    char c;
    // The server closes the silent connection: read sees the end.
    EXPECT_LE(::read(fd, &c, 1), 0);
    ::close(fd);
  }
  auto v = apiutil::DoGet(client_, URL("/agent/version"));
  EXPECT_TRUE(v) << v.error().message();
}

// A malformed request over TLS gets 400 and the server goes on serving.
TEST_F(ServerTest, MalformedRequestIsRefused) {
  const std::string cmd = util::Sprintf(
      "printf 'GET /agent/version HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: zz\\r\\n\\r\\n' | "
      "timeout 10 openssl s_client -quiet -connect 127.0.0.1:%d 2>/dev/null",
      srv_->Port());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request")) << out;
  auto v = apiutil::DoGet(client_, URL("/agent/version"));
  EXPECT_TRUE(v) << v.error().message();
}

}  // namespace
}  // namespace kelvane::agent::api
