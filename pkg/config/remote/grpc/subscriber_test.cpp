#include "pkg/config/remote/grpc/subscriber.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "pkg/util/nlohmann/json.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/remote/service.h"
#include "pkg/util/eventually.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/source_dir_testutil.h"
#include "zephrel/api/v1/api.grpc.pb.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on so the child gets
// the same environment.
extern char** environ;

namespace kelvane::config::remote::grpc {
namespace {

namespace fs = std::filesystem;
namespace pbapi = ::zephrel::api::v1;
namespace pbc = ::zephrel::config;

// The agent's config stream: the script, then open until cancelled.
class FakeAgent final : public pbapi::AgentSecure::Service {
 public:
  // Filled before the server starts and only read afterwards, so it needs no lock. The vectors
  // below are written by server threads and are guarded by mu.
  std::vector<pbc::ConfigResponse> script;
  std::mutex mu;
  std::vector<std::string> auth;
  std::vector<int> products;

  ::grpc::Status GetConfigUpdates(::grpc::ServerContext* ctx, const pbc::SubscribeConfigRequest* req,
                                  ::grpc::ServerWriter<pbc::ConfigResponse>* w) override {
    {
      std::lock_guard l(mu);
      auto it = ctx->client_metadata().find("authorization");
      // The metadata value is not zero-terminated, so the string is built from pointer and length.
      // A missing header is recorded as an empty entry, which keeps auth and products in step.
      auth.emplace_back(it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
      products.push_back(req->product());
    }
    // Sent anew for every stream. Returning right after it would make the subscriber reconnect and
    // receive everything twice, which is why the handler stays open until cancelled.
    for (const auto& r : script) w->Write(r);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ::grpc::Status::OK;
  }
};

// Turns a backend answer into the message the agent would stream, using the director part only.
// The metadata is dereferenced unchecked, so the answer must contain snapshot and targets.
pbc::ConfigResponse ToProto(const pbgo::LatestConfigsResponse& a) {
  pbc::ConfigResponse c;
  c.set_config_snapshot_version(a.DirectorMetas->Snapshot->Version);
  for (const auto& r : a.DirectorMetas->Roots) {
    auto* m = c.add_directoryroots();
    m->set_version(r->Version);
    m->set_raw(r->Raw);
  }
  c.mutable_directorytargets()->set_version(a.DirectorMetas->Targets->Version);
  c.mutable_directorytargets()->set_raw(a.DirectorMetas->Targets->Raw);
  for (const auto& f : a.TargetFiles) {
    auto* p = c.add_target_files();
    p->set_path(f->Path);
    p->set_raw(f->Raw);
  }
  return c;
}

TEST(GRPCSubscriber, OnlyVerifiedConfigurationsReachTheCallback) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char t[] = "/tmp/rcsubXXXXXX";
  const fs::path dir = ::mkdtemp(t);
  // The stand-in backend signs two versions of the director's targets.
  const std::string info = (dir / "info.json").string();
  std::vector<std::string> args = {"/usr/bin/python3", testutil::SourceDir() + "/tools/rc_backend.py", "--info", info};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // The info file doubles as the sign that the backend is up; it also holds the port and the
  // director root.
  ASSERT_TRUE(util::Eventually([&] { return fs::exists(info); }, std::chrono::seconds(20)));
  const auto j = nlohmann::json::parse(std::ifstream(info));
  const std::string url = "http://127.0.0.1:" + std::to_string(j["port"].get<int>());
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  http::Transport tr({}, nullptr);
  HTTPClient client(url, "apikey", "appkey", http::CreateHTTPTransport(*cfg), std::chrono::seconds(10));
  std::vector<pbgo::LatestConfigsResponse> answers;
  // Each round replaces the content and fetches at once, so answers[0] holds "one" at targets
  // version 1 and answers[1] holds "two" at version 2.
  for (const char* content : {"one", "two"}) {
    auto r = tr.RoundTrip({.method = "POST", .url = url + "/control",
                           .body = nlohmann::json{{"op", "set"}, {"product", "LIVE_DEBUGGING"}, {"name", "p"},
                                                  {"content", content}}.dump()},
                          std::chrono::seconds(10));
    ASSERT_TRUE(r && r->status == 200);
    auto a = client.Fetch(util::Background(), {});
    ASSERT_TRUE(a) << a.error().message();
    answers.push_back(std::move(*a));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  // The agent: forged targets, then version 1, a tampered file, version 2.
  FakeAgent agent;
  pbc::ConfigResponse forged = ToProto(answers[1]);
  std::string raw = forged.directorytargets().raw();
  // The pattern is 12 characters long and so is its replacement: only the digit changes, and the
  // text no longer matches its signature. If the pattern were absent, replace would throw and the
  // test would fail.
  raw.replace(raw.find("\"version\": 2"), 12, "\"version\": 7");
  forged.mutable_directorytargets()->set_raw(raw);
  pbc::ConfigResponse tampered = ToProto(answers[1]);
  // As long as "two", so the size alone cannot give it away.
  tampered.mutable_target_files(0)->set_raw("tow");
  // Fields of a newer schema travel along, in their wire form.
  pbc::ConfigResponse first = ToProto(answers[0]);
  first.GetReflection()->MutableUnknownFields(&first)->AddVarint(90, 7);
  first.GetReflection()->MutableUnknownFields(first.mutable_directorytargets())->AddLengthDelimited(91, "dt");
  first.GetReflection()->MutableUnknownFields(first.mutable_directoryroots(0))->AddFixed32(92, 1);
  first.GetReflection()->MutableUnknownFields(first.mutable_target_files(0))->AddLengthDelimited(93, "tf");
  // The valid second version comes last, right after a rejected one. Once it has arrived, all four
  // entries have been handled and both failures are already logged.
  agent.script = {forged, first, tampered, ToProto(answers[1])};
  // The subscriber connects to "localhost", so the certificate must carry that name for the TLS
  // check to pass.
  auto cert = ::kelvane::api::security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
  ASSERT_TRUE(cert);
  ::grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({cert->keyPEM, cert->certPEM});
  ::grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose; the real number is in port only after BuildAndStart.
  b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(so), &port);
  b.RegisterService(&agent);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  const std::string token(40, 'k');
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // subscriber reads it.
  std::ofstream(dir / "auth_token") << token;
  std::ofstream(dir / "ipc_cert.pem") << cert->certPEM;
  cfg->Set("auth_token_file_path", (dir / "auth_token").string());
  cfg->Set("cmd_port", port);
  cfg->Set("ipc_address", "localhost");

  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  // No director root: no subscription.
  auto none = NewGRPCSubscriber(*cfg, pbgo::LIVE_DEBUGGING, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "remote_configuration.director_root must be set");

  cfg->Set("remote_configuration.director_root", j["director_root"].get<std::string>());
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<pbgo::ConfigResponse> configs;
  // The callback runs on the subscriber's thread and uses the locals above by reference. Because
  // stop is declared after them, it is destroyed first and joins the thread even if an assertion
  // leaves the test early.
  auto stop = NewGRPCSubscriber(*cfg, pbgo::LIVE_DEBUGGING, [&](const pbgo::ConfigResponse& c) {
    std::lock_guard l(mu);
    got.push_back(c.TargetFiles[0]->Raw);
    configs.push_back(c);
    return util::Error();
  });
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(util::Eventually([&] {
    std::lock_guard l(mu);
    return got.size() == 2;
  }));
  (*stop)();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(configs.size(), 2u);
    const pbgo::ConfigResponse& c = configs[0];
    // Field 90 as a varint has the tag 90 << 3 = 720, written as d0 05, then the value 7. The
    // literals below are split where a following letter such as "d" would be read as part of the
    // hex escape.
    EXPECT_EQ(c.XXX_unrecognized, std::string("\xd0\x05\x07", 3));
    EXPECT_EQ(c.DirectoryTargets->XXX_unrecognized, std::string("\xda\x05\x02" "dt", 5));
    EXPECT_EQ(c.DirectoryRoots[0]->XXX_unrecognized, std::string("\xe5\x05\x01\x00\x00\x00", 6));
    EXPECT_EQ(c.TargetFiles[0]->XXX_unrecognized, std::string("\xea\x05\x02" "tf", 5));
    // The agent-side protobuf form writes them back after the known fields.
    EXPECT_TRUE(c.SerializeProto().ends_with(std::string("\xd0\x05\x07", 3)));
    EXPECT_EQ(configs[1].XXX_unrecognized, "");
  }
  int failures = 0;
  for (const auto& m : rec->Messages()) failures += m.starts_with("Partial verify failed: ");
  EXPECT_EQ(failures, 2);
  {
    std::lock_guard l(agent.mu);
    ASSERT_FALSE(agent.auth.empty());
    EXPECT_EQ(agent.auth[0], "Bearer " + token);
    // LIVE_DEBUGGING is number 1.
    EXPECT_EQ(agent.products[0], 1);
  }
  // The deadline makes the server cancel a handler that is still running, which ends its wait
  // loop.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  log::logtest::ResetForTest();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::config::remote::grpc
