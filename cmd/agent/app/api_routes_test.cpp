#include "cmd/agent/app/api_routes.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmd/agent/common/common.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::agent::app {
namespace {

const std::string kRouteTok(64, 'd');

class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kelvane::api::apiutil::SetAuthTokenForTest(kRouteTok);
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_ROUTES", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    cfg_->Set("api_key", "0123456789abcdef0123456789abcdef");
    router_ = NewAgentRouter(*cfg_, [] { return static_cast<const zepstatsd::Server*>(nullptr); });
  }
  void TearDown() override { ::kelvane::api::apiutil::ResetAuthTokenForTest(); }
  api::Response Call(std::string method, std::string path) {
    api::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.authorization = "Bearer " + kRouteTok;
    return router_->Serve(std::move(r));
  }
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<api::Router> router_;
};

// What the routes answer while their subsystems are absent.
TEST_F(AgentRoutesTest, AnswersOfAbsentComponents) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/agent/py/status", 200, ""},
           {"GET", "/agent/foo/status", 404, "bad url or resource does not exist\n"},
           {"POST", "/agent/foo/status", 404, "bad url or resource does not exist\n"},
           {"GET", "/agent/foo/configs", 404, "bad url or resource does not exist\n"},
           {"GET", "/agent/config-check", 503, "{\"error\":\"agent not initialized\"}\n"},
           {"POST", "/agent/stream-logs", 405, "The logs agent is not running\n"},
           {"GET", "/agent/gui/csrf-token", 200, ""},
           {"GET", "/agent/tagger-list", 200, R"({"entities":{}})"},
           {"GET", "/agent/zepstatsd-stats", 400,
            R"({"error":"Zepstatsd not enabled in the Agent configuration","error_type":"no server"})"},
           {"POST", "/agent/status", 405, ""},
           {"GET", "/check/", 200, "Not yet implemented."},
           {"DELETE", "/check/foo", 200, "Not yet implemented."},
           {"POST", "/check/foo/reload", 200, "Not yet implemented."},
       }) {
    api::Response r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  api::Response status = Call("GET", "/agent/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  EXPECT_NE(status.body.find("\"flavor\":\"agent\""), std::string::npos) << status.body;
  api::Response formatted = Call("GET", "/agent/status/formatted");
  EXPECT_EQ(formatted.status, 200);
  EXPECT_NE(formatted.body.find("\nAgent (v"), std::string::npos) << formatted.body;
  EXPECT_NE(formatted.body.find("APM Agent\n"), std::string::npos);
}

// A request for the statsd figures says so once in the log.
TEST_F(AgentRoutesTest, StatsdStatsRequestIsLoggedOnce) {
  log::logtest::Capture logs("info");
  EXPECT_EQ(Call("GET", "/agent/zepstatsd-stats").status, 400);
  EXPECT_EQ(logs.Count("Got a request for the Zepstatsd stats."), 1) << logs.All();
}

// The names in a zip file, through Python's zipfile.
std::vector<std::string> ZipNames(const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys,zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " + path;
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  ::pclose(p);
  return out;
}

// A flare body that is no profile map answers 500 with the decoding error,
// and no archive is made.
TEST_F(AgentRoutesTest, AMalformedFlareBodyIs500) {
  const std::string prefix = "Error while unmarshaling JSON from request body: ";
  for (const char* body : {"{not json", "[1]", R"({"cpu.pprof":5})", R"({"cpu.pprof":"not base64!"})"}) {
    api::Request r;
    r.method = "POST";
    r.path = "/agent/flare";
    r.authorization = "Bearer " + kRouteTok;
    r.body = body;
    api::Response flare = router_->Serve(std::move(r));
    EXPECT_EQ(flare.status, 500) << body;
    EXPECT_EQ(flare.contentType, "text/plain; charset=utf-8") << body;
    EXPECT_TRUE(flare.body.starts_with(prefix)) << body << ": " << flare.body;
    EXPECT_TRUE(flare.body.ends_with("\n")) << body;
  }
}

// The route builds the archive in the agent, with the request's profiles
// under plain file names only.
TEST_F(AgentRoutesTest, FlareIsBuiltInTheAgent) {
  char tmpl[] = "/tmp/routes-flare-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  cfg_->Set("expvar_port", "1");
  cfg_->Set("hostname", "barhost");
  config::DetectFeatures(*cfg_);
  api::Request r;
  r.method = "POST";
  r.path = "/agent/flare";
  r.authorization = "Bearer " + kRouteTok;
  r.contentType = "application/json";
  r.body = R"({"core-cpu.pprof":"AAEC","../escape":"AAEC",".hidden":"AAEC"})";
  api::Response flare = router_->Serve(std::move(r));
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_EQ(flare.status, 200) << flare.body;
  EXPECT_EQ(std::filesystem::path(flare.body).parent_path(), std::filesystem::path(dir));
  struct stat st {};
  ASSERT_EQ(::stat(flare.body.c_str(), &st), 0) << flare.body;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto names = ZipNames(flare.body);
  auto has = [&](const std::string& suffix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  EXPECT_TRUE(has("/status.log"));
  EXPECT_TRUE(has("/profiles/core-cpu.pprof"));
  EXPECT_FALSE(has("/local"));
  EXPECT_FALSE(has("escape"));
  EXPECT_FALSE(has(".hidden"));
  std::filesystem::remove_all(dir);
}

TEST_F(AgentRoutesTest, ConfigIsScrubbed) {
  api::Response r = Call("GET", "/agent/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_NE(r.body.find("bcdef"), std::string::npos) << "the key's end stays visible";
}

TEST_F(AgentRoutesTest, StopHandsTheRequestToTheRunLoop) {
  std::optional<bool> got;
  std::thread loop([&] { got = common::StopQueue().Recv(); });
  api::Response r = Call("POST", "/agent/stop");
  loop.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"\"");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

// The certificate made on its own thread is the one the server would make
// inline: self-signed for the loopback names and the IPC address.
TEST(PendingCertificate, MakesTheServersCertificateOnceAndNamesABadAddress) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kel-pending-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_PENDING", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->Set("ipc_address", "127.0.0.2");
  cfg->Set("auth_token_file_path", (dir / "auth_token").string());
  PendingCertificate pending(*cfg);
  auto made = pending.Take();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(made->keyIsNew) << "no key kept yet";
  EXPECT_FALSE(std::filesystem::exists(dir / "ipc_key.pem")) << "kept by the server once the port is its own";
  const auto* cert = &made->pair;
  EXPECT_NE(cert->keyPEM.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  BIO* bio = BIO_new_mem_buf(cert->certPEM.data(), static_cast<int>(cert->certPEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  for (const char* ip : {"127.0.0.1", "::1", "127.0.0.2"}) EXPECT_EQ(X509_check_ip_asc(x, ip, 0), 1) << ip;
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  X509_free(x);
  EXPECT_FALSE(pending.Take().has_value()) << "taken once";

  // A kept key is used again.
  ASSERT_FALSE(::kelvane::api::security::WriteOwnerOnlyFile((dir / "ipc_key.pem").string(), cert->keyPEM, false));
  PendingCertificate kept(*cfg);
  auto again = kept.Take();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->keyIsNew);
  EXPECT_EQ(again->pair.keyPEM, cert->keyPEM);
  EXPECT_NE(again->pair.certPEM, cert->certPEM);
  std::filesystem::remove_all(dir);

  cfg->Set("ipc_address", "10.1.2.3");
  PendingCertificate refused(*cfg);
  auto none = refused.Take();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "unable to get IPC address and port");
}

}  // namespace
}  // namespace kelvane::agent::app
