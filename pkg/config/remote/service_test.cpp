/*
 * Runs the remote configuration service, its HTTP client, the partial verifier and the path
 * helpers against a live backend, a Python script that the fixture starts on a loopback port. A
 * test changes what the backend publishes, or makes it misbehave, through its control endpoint,
 * then calls Refresh() or Fetch() by hand. It checks the outcome in up to three places: what the
 * subscriber callback collected, what the store holds and what the log recorder caught. The
 * backend's address and root metadata are known only once it is running, so it has to be up before
 * Options() can describe a service that trusts it.
 */
#include "pkg/config/remote/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/util/nlohmann/json.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/remote/tuf.h"
#include "pkg/util/eventually.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/msgp/stream.h"
#include "pkg/util/source_dir_testutil.h"

// POSIX leaves the declaration of this variable to the program; it is passed to posix_spawn so
// that the script inherits the test's environment.
extern char** environ;

namespace kelvane::config::remote {
namespace {

namespace fs = std::filesystem;

// tools/rc_backend.py on a loopback port, with keys made for this run.
class Backend {
 public:
  // The info file doubles as the ready signal. An older one is deleted before the spawn, because a
  // test may start a second backend in the same directory and the wait would otherwise end at once
  // on the first one's port and roots.
  explicit Backend(const fs::path& dir, bool startRootExpired = false, int org = 2) {
    const std::string info = (dir / "info.json").string();
    fs::remove(info);
    const std::string script = testutil::SourceDir() + "/tools/rc_backend.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--info", info, "--org", std::to_string(org)};
    if (startRootExpired) args.push_back("--start-root-expired");
    // These pointers refer into the strings of args, so args must not change after this loop. The
    // closing null marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(util::Eventually([&] { return fs::exists(info); }, std::chrono::seconds(20)));
    std::ifstream in(info);
    const auto j = nlohmann::json::parse(in);
    url = "http://127.0.0.1:" + std::to_string(j["port"].get<int>());
    configRoot = j["config_root"].get<std::string>();
    directorRoot = j["director_root"].get<std::string>();
  }
  ~Backend() {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no backend outlives the object that started it.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A failed ASSERT here returns only from Control(): the test is marked as failed, but its caller
  // carries on with the next statement.
  void Control(const nlohmann::json& body) {
    http::Transport t({}, nullptr);
    auto r = t.RoundTrip({.method = "POST", .url = url + "/control", .body = body.dump()}, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The file name is fixed, so two calls for one product differ only in content. In these tests
  // the first call yields targets version 1 and the second version 2.
  void Set(const std::string& product, const std::string& content) {
    Control({{"op", "set"}, {"product", product}, {"name", "barsvc"}, {"content", content}});
  }
  void Fault(const std::string& kind) { Control({{"op", "fault"}, {"kind", kind}}); }
  nlohmann::json Requests() {
    http::Transport t({}, nullptr);
    auto r = t.RoundTrip({.url = url + "/requests"}, std::chrono::seconds(10));
    // A transport error gives an empty array instead of failing here, so callers check the size
    // before they index into the result.
    return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
  }

  std::string url, configRoot, directorRoot;

 private:
  pid_t pid_ = 0;
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, which is why this is a writable array and not
    // a pointer to a literal.
    char t[] = "/tmp/rcsvcXXXXXX";
    dir = ::mkdtemp(t);
    cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg);
    log::logtest::ResetForTest();
    rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "debug");
    backend = std::make_unique<Backend>(dir);
  }
  void TearDown() override {
    // The process is stopped before its directory is deleted.
    backend.reset();
    log::logtest::ResetForTest();
    fs::remove_all(dir);
  }
  // Reads the URL and roots of the current backend, so a test that swaps the backend has to call
  // this afterwards. DBPath is the same on each call, which lets a second service find what the
  // first one stored. The "2" in the key matches the default org of Backend.
  Opts Options() {
    return Opts{.URL = backend->url, .APIKey = "apikey", .RemoteConfigurationKey = "dc1/2/appkey",
                .Hostname = "barhost", .DBPath = (dir / "remote-config.db").string(),
                .ConfigRoot = backend->configRoot, .DirectorRoot = backend->directorRoot};
  }
  // Searches everything recorded since SetUp, not just the last step, so a prefix proves something
  // about a step only if no earlier step logged it.
  bool Logged(const std::string& prefix) {
    for (const auto& m : rec->Messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }
  // Collects the error messages as extra output for failed assertions.
  std::string Errors() {
    std::string out;
    for (const auto& r : rec->Records()) {
      if (r.level >= log::LogLevel::Error) out += r.message + "\n";
    }
    return out;
  }

  fs::path dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<log::logtest::Recorder> rec;
  std::unique_ptr<Backend> backend;
};

struct Got {
  std::mutex mu;
  std::vector<pbgo::ConfigResponse> configs;
  size_t Size() {
    std::lock_guard l(mu);
    return configs.size();
  }
  // Needs at least one delivery, since back() on an empty vector is undefined; the tests assert
  // Size() first.
  pbgo::ConfigResponse Last() {
    std::lock_guard l(mu);
    return configs.back();
  }
};

// The callback keeps a reference to got, so got has to be alive whenever the service may deliver.
// Returning an empty error tells the service that the configuration was taken.
std::shared_ptr<Subscriber> Sub(Got& got, const std::string& product = "APM_SAMPLING") {
  auto s = std::make_shared<Subscriber>();
  s->product = product;
  s->refreshRate = std::chrono::nanoseconds(0);
  s->callback = [&got](const pbgo::ConfigResponse& c) {
    std::lock_guard l(got.mu);
    got.configs.push_back(c);
    return util::Error();
  };
  return s;
}

// One database is carried through the whole test: first delivery, unchanged refresh, update,
// faulty answers, restart and key rotation. Each step counts on the versions left by the one
// before, so the steps can't be reordered.
TEST_F(Fixture, PollVerifyDeliverStore) {
  auto svc = Service::New(*cfg, Options());
  ASSERT_TRUE(svc) << svc.error().message();
  // No subscriber: nothing is asked.
  (*svc)->Refresh();
  EXPECT_TRUE(backend->Requests().empty());

  backend->Set("APM_SAMPLING", "{\"rate\":10}");
  Got got;
  auto sub = Sub(got);
  (*svc)->RegisterSubscriber(sub);
  (*svc)->Refresh();
  ASSERT_EQ(got.Size(), 1u) << Errors();
  auto c = got.Last();
  ASSERT_TRUE(c.DirectoryTargets);
  EXPECT_EQ(c.DirectoryTargets->Version, 1u);
  ASSERT_EQ(c.TargetFiles.size(), 1u);
  EXPECT_EQ(c.TargetFiles[0]->Raw, "{\"rate\":10}");
  auto reqs = backend->Requests();
  // The refresh without a subscriber sent nothing, so this is the first request the backend has
  // seen and index 1 below is the second.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["ZR-Api-Key"], "apikey");
  EXPECT_EQ(reqs[0]["headers"]["ZR-Application-Key"], "appkey");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/msgpack");
  EXPECT_EQ(reqs[0]["body"]["NewProducts"], nlohmann::json::array({4}));
  EXPECT_EQ(reqs[0]["body"]["Hostname"], "barhost");

  // Nothing new: no delivery.
  (*svc)->Refresh();
  EXPECT_EQ(got.Size(), 1u);
  EXPECT_TRUE(Logged("No new configuration"));
  // The id sent under NewProducts in the first request now comes under Products, because that
  // refresh succeeded.
  EXPECT_EQ(backend->Requests()[1]["body"]["Products"], nlohmann::json::array({4}));

  backend->Set("APM_SAMPLING", "{\"rate\":20}");
  (*svc)->Refresh();
  ASSERT_EQ(got.Size(), 2u) << Errors();
  EXPECT_EQ(got.Last().DirectoryTargets->Version, 2u);

  struct Case {
    const char* fault;
    const char* log;
  };
  // Each fault stops the refresh at a different stage, and the expected prefix names that stage.
  // The messages differ, so a match can't come from an earlier case.
  const Case cases[] = {
      {"bad_signature", "Failed to verify configuration: timestamp: signature threshold not met (0 of 1)"},
      {"expired_timestamp", "Failed to verify configuration: timestamp expired at "},
      {"rollback", "Failed to verify configuration: timestamp version 1 is older than trusted version 2"},
      {"hash_mismatch", "Failed to verify target files: failed to download target file "},
      {"status500", "Failed to fetch remote configuration: backend answered 500"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fault);
    backend->Fault(k.fault);
    (*svc)->Refresh();
    EXPECT_TRUE(Logged(k.log)) << Errors();
    // A refused answer must change nothing: still two deliveries, and still versions 1 and 2 in
    // the store. The list is in ascending order, so back() is version 2.
    EXPECT_EQ(got.Size(), 2u);
    auto stored = (*svc)->GetConfigs("APM_SAMPLING");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->back().DirectoryTargets->Version, 2u);
  }
  backend->Fault("");

  // A restarted service verifies against what it accepted, and hands a new
  // subscriber the lowest version kept; its next refresh brings the rest.
  svc->reset();
  // This opens the DBPath used by the service that was just reset. LMDB does not allow one process
  // to have the same file open twice, so the reset has to come first.
  auto again = Service::New(*cfg, Options());
  ASSERT_TRUE(again) << again.error().message();
  Got got2;
  (*again)->RegisterSubscriber(Sub(got2));
  ASSERT_EQ(got2.Size(), 1u);
  EXPECT_EQ(got2.Last().DirectoryTargets->Version, 1u);
  // New root keys in the director repository, then a new version.
  backend->Control({{"op", "rotate"}, {"repo", "director"}});
  backend->Set("APM_SAMPLING", "{\"rate\":30}");
  (*again)->Refresh();
  ASSERT_EQ(got2.Size(), 2u) << Errors();
  // Only a version above 2 is required; how many versions the rotation and the Set use up is left
  // to the backend.
  EXPECT_GT(got2.Last().DirectoryTargets->Version, 2u);
  EXPECT_EQ(got2.Last().TargetFiles[0]->Raw, "{\"rate\":30}");
}

TEST_F(Fixture, CreationFailures) {
  struct Case {
    const char* name;
    Opts opts;
    const char* want;
  };
  // Each case starts from options that work and spoils one field, so the error can only come from
  // that field.
  Opts noRoot = Options();
  noRoot.DirectorRoot = "";
  Opts badKey = Options();
  badKey.RemoteConfigurationKey = "dc1/2";
  const Case cases[] = {
      {"no root", noRoot, "remote_configuration.config_root and director_root must be set"},
      {"key", badKey, "invalid remote configuration key format, should be datacenter/org_id/viz_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Service::New(*cfg, c.opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Refresh interval at least 5 s; a key of four parts keeps "/" in the application key.
  Opts o = Options();
  o.RefreshInterval = std::chrono::seconds(1);
  o.RemoteConfigurationKey = "dc1/2/app/key";
  auto s = Service::New(*cfg, o);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Options().RefreshInterval, std::chrono::seconds(5));
  // Of "dc1/2/app/key" only the first two parts, dc1 and 2, name the bucket; the rest has no
  // influence on where data is stored.
  EXPECT_EQ((*s)->GetStore().Bucket(), "dc1/2");
}

// spanhub's check of what the agent hands on: the director targets against
// the director root, then the files.
TEST_F(Fixture, PartialVerification) {
  // Two real answers, at versions 1 and 2, supply correctly signed input; the failing cases are
  // then made by altering or mixing their parts.
  backend->Set("APM_SAMPLING", "{\"rate\":10}");
  auto transport = http::CreateHTTPTransport(*cfg);
  HTTPClient client(backend->url, "apikey", "appkey", transport, std::chrono::seconds(10));
  auto first = client.Fetch(util::Background(), {});
  ASSERT_TRUE(first) << first.error().message();
  backend->Set("APM_SAMPLING", "{\"rate\":20}");
  auto second = client.Fetch(util::Background(), {});
  ASSERT_TRUE(second) << second.error().message();
  // Takes out what Verify() needs as raw text. File paths lose their hash prefix here, so that
  // "2/APM_SAMPLING/x/abc.config" would be passed as "2/APM_SAMPLING/x/config".
  auto parts = [](const pbgo::LatestConfigsResponse& r) {
    std::vector<std::string> roots;
    for (const auto& m : r.DirectorMetas->Roots) roots.push_back(m->Raw);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : r.TargetFiles) files.emplace_back(TrimHash(f->Path), f->Raw);
    return std::make_tuple(roots, r.DirectorMetas->Targets->Raw, files);
  };
  // One instant serves all cases, so expiry is judged alike in each of them.
  const util::Time now(std::chrono::system_clock::now());
  auto [roots1, targets1, files1] = parts(*first);
  auto [roots2, targets2, files2] = parts(*second);

  struct Case {
    const char* name;
    std::string targets;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want;  // empty: passes
  };
  // Only the first byte changes, from '{' to 'X'. The length stays the same, so the hash is what
  // has to catch it.
  auto forged = files2;
  forged[0].second[0] = 'X';
  std::string tampered = targets2;
  // The search text is 12 characters long, as is its replacement, so the JSON stays well formed
  // and only the signed version number differs. The search depends on the backend writing a space
  // after the colon.
  const size_t at = tampered.find("\"version\": 2");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(at, 12, "\"version\": 9");
  // The order matters, because one client runs through all the cases. The first two raise its
  // trusted version to 1 and then 2. The tampered targets claim 9 but must not move it, or the
  // rollback message would not name 2. The file cases reuse version 2, which is accepted as not
  // older, so their errors come from the files.
  const Case cases[] = {
      {"first", targets1, files1, ""},
      {"second", targets2, files2, ""},
      {"tampered targets", tampered, files2, "targets: signature threshold not met (0 of 1)"},
      {"rollback", targets1, files1, "targets version 1 is older than trusted version 2"},
      {"file", targets2, forged, "sha256 hash mismatch"},
      {"file not listed", targets2, {{"2/APM_SAMPLING/other/config", "x"}}, "not found"},
  };
  tuf::PartialClient pc(backend->directorRoot);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = pc.Verify(roots2, c.targets, c.files, now);
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    }
  }
}

// An answer that ends early fails with the stream's end of data: at the
// first map header with no path for an empty body, at the path of the
// value it cuts otherwise; either stays recognisable through the paths.
TEST_F(Fixture, AnAnswerThatEndsEarlyFailsWithTheEndOfData) {
  backend->Set("APM_SAMPLING", "{\"rate\":10}");
  auto transport = http::CreateHTTPTransport(*cfg);
  HTTPClient client(backend->url, "apikey", "appkey", transport, std::chrono::seconds(10));
  struct Case {
    const char* fault;
    std::string wantPrefix;
    const util::Error& want;
  } cases[] = {
      {"empty_body", "failed to decode response: EOF", msgp::ErrEOF()},
      // The last file's Raw is the answer's last value.
      {"cut_body", "failed to decode response: unexpected EOF at Raw at TargetFiles/", util::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    backend->Fault(c.fault);
    auto got = client.Fetch(util::Background(), {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
    // The message carries the decoding context, while Is() looks through the wrapping for the
    // sentinel itself, so callers need not parse text.
    EXPECT_TRUE(util::Is(got.error(), c.want)) << got.error().message();
  }
  backend->Fault("");
  // The same client is used again, which shows that a broken answer does not spoil later fetches.
  auto whole = client.Fetch(util::Background(), {});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->TargetFiles.empty());
}

// A backend that accepts and never answers holds a refresh (and the
// registrations waiting on it) no longer than the fetch bound.
TEST_F(Fixture, ASilentBackendIsGivenUpOn) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one; getsockname() reads it back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept() is never called. The kernel completes the connection from the backlog, so the client
  // connects, sends its request and then waits, which puts the fetch timeout to the test and not a
  // refused connection.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Opts o = Options();
  o.URL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.FetchTimeout = std::chrono::milliseconds(300);
  auto svc = Service::New(*cfg, o);
  ASSERT_TRUE(svc);
  Got got;
  (*svc)->RegisterSubscriber(Sub(got));
  const auto t0 = std::chrono::steady_clock::now();
  (*svc)->Refresh();
  // The bound is 300 ms; the 5 s limit leaves room for a slow machine and still fails if the wait
  // were unbounded.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(Logged("Failed to fetch remote configuration: ")) << Errors();
  ::close(fd);
}

// The trusted root may have expired when the chain rotates past it; the
// last root may not.
TEST_F(Fixture, AStartingRootMayBeExpiredTheFinalOneNot) {
  // The new backend is built and ready before the assignment destroys the one from SetUp.
  backend = std::make_unique<Backend>(dir, /*startRootExpired=*/true);
  backend->Set("APM_SAMPLING", "{\"rate\":10}");
  {
    // The inner scope destroys this service before the next one opens the same database file.
    auto svc = Service::New(*cfg, Options());
    ASSERT_TRUE(svc);
    Got got;
    (*svc)->RegisterSubscriber(Sub(got));
    (*svc)->Refresh();
    EXPECT_EQ(got.Size(), 0u);
    EXPECT_TRUE(Logged("Failed to verify configuration: root expired at ")) << Errors();
  }
  backend->Control({{"op", "rotate"}, {"repo", "director"}});
  backend->Set("APM_SAMPLING", "{\"rate\":20}");
  // The roots were read when the backend started, so this service again begins from the expired
  // root and must follow the rotation to the newer one.
  auto svc = Service::New(*cfg, Options());
  ASSERT_TRUE(svc);
  Got got;
  (*svc)->RegisterSubscriber(Sub(got));
  (*svc)->Refresh();
  // The refused refresh delivered nothing, so this single delivery comes from the refresh after
  // the rotation.
  ASSERT_EQ(got.Size(), 1u) << Errors();
  EXPECT_EQ(got.Last().TargetFiles[0]->Raw, "{\"rate\":20}");
}

// Files the director signed for another organisation than the key's.
TEST_F(Fixture, ATargetOfAnotherOrganisationIsRefused) {
  // The backend signs for organisation 3 while the key in Options() says 2. Signatures are in
  // order, so the refusal rests on the organisation alone.
  backend = std::make_unique<Backend>(dir, false, /*org=*/3);
  backend->Set("APM_SAMPLING", "{\"rate\":10}");
  auto svc = Service::New(*cfg, Options());
  ASSERT_TRUE(svc);
  Got got;
  (*svc)->RegisterSubscriber(Sub(got));
  (*svc)->Refresh();
  EXPECT_EQ(got.Size(), 0u);
  EXPECT_TRUE(Logged("Failed to verify configuration: unexpected custom organization id: 3")) << Errors();
  // Nothing stored: the product has no bucket.
  auto stored = (*svc)->GetConfigs("APM_SAMPLING");
  // Store::GetConfigs gives an empty list when the organisation has no bucket at all; this error
  // means that others exist under "dc1/2", but none for the product.
  ASSERT_FALSE(stored);
  EXPECT_TRUE(util::Is(stored.error(), ErrBucketNotFound()));
}

// TrimHash cuts the last path segment up to and including its first dot: "h.f.g" becomes "f.g", a
// name without a dot stays whole, and dots in directories don't count. The product is the second
// segment, and a path that ends there is refused.
TEST(RemoteService, Paths) {
  EXPECT_EQ(TrimHash("2/APM_SAMPLING/x/abc.config"), "2/APM_SAMPLING/x/config");
  EXPECT_EQ(TrimHash("2/APM_SAMPLING/x/config"), "2/APM_SAMPLING/x/config");
  EXPECT_EQ(TrimHash("a.b/c/h.f.g"), "a.b/c/f.g");
  EXPECT_EQ(*getTargetProduct("2/APM_SAMPLING/x/y"), "APM_SAMPLING");
  EXPECT_FALSE(getTargetProduct("2/APM_SAMPLING"));
}

}  // namespace
}  // namespace kelvane::config::remote
