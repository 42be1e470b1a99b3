// The agent's stop of its local servers: the local API, the cluster-check
// runner API and the GUI stop together under one bound.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/agent/api/raw_client_testutil.h"
#include "cmd/agent/api/router.h"
#include "cmd/agent/api/server.h"
#include "cmd/agent/app/kubernetes_components.h"
#include "cmd/agent/app/start.h"
#include "cmd/agent/gui/gui.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/api/security/security.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::agent::app {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

// Requests that hang until released; shared with the jobs that run them,
// which outlive the servers.
struct Hang {
  Hang() : released(release.get_future().share()) {}
  api::Response Wait() {
    entered++;
    released.wait();
    ended++;
    return api::Response{200, "text/plain", {}, "late"};
  }
  std::promise<void> release;
  std::shared_future<void> released;
  std::atomic<int> entered{0}, ended{0};
};

std::string Request(const std::string& method, const std::string& path, const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests hung on the local API's two lanes, the runner API's handler lane
// and the GUI's lane: told to stop together and waited for until one
// deadline, the servers end within about one bound (one after the other,
// each lane's bound came on top of the last). Every thread still running is
// let go and counted, each connection ends without an answer, and the
// requests end after the servers are gone, touching nothing of them (under
// ASan: nothing freed is touched).
TEST(StopLocalServers, RequestsHungInEveryServerHoldTheStopOneBound) {
  constexpr auto kBound = std::chrono::milliseconds(1000);
  char tmpl[] = "/tmp/kelvane-localsrv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "auth_token") << kToken;
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->Set("auth_token_file_path", (dir / "auth_token").string());
  cfg->Set("fleetward.auth_token", kToken);
  cfg->Set("clc_runner_host", "127.0.0.1");
  cfg->Set("clc_runner_port", 0);
  config::ReplaceGlobal(cfg);
  ::kelvane::api::apiutil::SetAuthTokenForTest(kToken);

  auto hang = std::make_shared<Hang>();
  // The local API.
  auto router = std::make_shared<api::Router>();
  router->Agent("GET", "/hang", [hang](const api::Request&) { return hang->Wait(); });
  router->Agent("POST", "/hang-long", [hang](const api::Request&) { return hang->Wait(); }, api::Lane::Long);
  auto cert = ::kelvane::api::security::GenerateRootCert({"127.0.0.1"}, 2048);
  ASSERT_TRUE(cert);
  api::ServerOptions o{.address = "127.0.0.1", .port = 0, .certPEM = cert->certPEM, .keyPEM = cert->keyPEM};
  auto localAPI = api::Listen(o, router);
  ASSERT_TRUE(localAPI) << localAPI.error().message();
  // The cluster-check runner API.
  ASSERT_FALSE(StartCLCRunnerServer({{"/hang", [hang](const api::Request&) { return hang->Wait(); }}}));
  // The GUI, whose flare hangs.
  gui::Backend b;
  b.makeFlareArchive = [hang]() -> std::expected<std::string, util::Error> {
    (void)hang->Wait();
    return "/nonexistent/flare.zip";
  };
  b.sendFlare = [](const std::string&, const std::string&, const std::string&)
      -> std::expected<std::string, util::Error> { return "received"; };
  gui::SetBackend(b);
  ASSERT_FALSE(gui::StartGUIServer("0"));

  api::RawClient ordinary((*localAPI)->Port()), long_((*localAPI)->Port()), runner(CLCRunnerPort());
  for (api::RawClient* c : {&ordinary, &long_, &runner}) ASSERT_TRUE(c->ok());
  ordinary.Send(Request("GET", "/agent/hang"));
  long_.Post("/agent/hang-long", kToken);
  runner.Send(Request("GET", "/hang"));
  const int flare = api::ConnectLoopback(gui::GUIPort());
  ASSERT_GE(flare, 0);
  const std::string flareReq = Request("POST", "/agent/flare", R"({"email": "a@b.c", "caseID": "12"})");
  ASSERT_EQ(::send(flare, flareReq.data(), flareReq.size(), 0), static_cast<ssize_t>(flareReq.size()));
  ASSERT_TRUE(util::Eventually([&] { return hang->entered.load() == 4; })) << hang->entered.load();

  const size_t letGo = util::LetGoThreads();
  std::atomic<bool> stopped{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    StopLocalServers(localAPI->get(), kBound);
    localAPI->reset();
    stopped = true;
  });
  const bool ended = util::Eventually([&] { return stopped.load(); }, std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - t0;
  if (!ended) hang->release.set_value();
  stopper.join();
  ASSERT_TRUE(ended) << "the stop waited for the requests";
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, 2 * kBound) << "the servers' lanes waited a bound each";
  EXPECT_EQ(util::LetGoThreads(), letGo + 4);
  EXPECT_EQ(CLCRunnerPort(), 0);
  EXPECT_EQ(gui::GUIPort(), 0);
  // Each connection ends without an answer.
  for (api::RawClient* c : {&ordinary, &long_, &runner}) {
    EXPECT_TRUE(c->ClosedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(c->got(), "");
  }
  pollfd p{flare, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the GUI's connection is left open";
  char c;
  EXPECT_LE(::recv(flare, &c, 1, MSG_DONTWAIT), 0);
  ::close(flare);
  EXPECT_EQ(hang->ended.load(), 0);

  hang->release.set_value();
  EXPECT_TRUE(util::Eventually([&] {
    const auto names = util::ThreadNames();
    return hang->ended.load() == 4 && names.count("api-handler") == 0 && names.count("api-slow") == 0 &&
           names.count("gui-work") == 0;
  }));
  gui::SetBackend({});
  ::kelvane::api::apiutil::ResetAuthTokenForTest();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace kelvane::agent::app
