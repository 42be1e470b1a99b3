/*
 * Runs the launcher against a fake Docker engine and checks which way each container's logs are
 * taken: as a file source, or as a stream that the launcher opens itself. The fixture holds the
 * fake engine, the client over it, the source and service queues and stubs for the registry and
 * the pipeline. A test adds a docker source, starts a launcher, hands over a service and then
 * watches the file channels, the launcher's counters or the requests the engine received. Since
 * the launcher works on its own threads, outcomes are awaited with Eventually or a channel
 * receive.
 */
#include "pkg/logs/input/docker/launcher.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/engine.h"
#include "pkg/util/docker/fake_engine_testutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::input::docker {
namespace {

using namespace std::chrono_literals;

class LauncherRegistry final : public auditor::Registry {
 public:
  // The transparent comparator lets GetOffset look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> offsets;
  // An empty string means that no position is recorded; SinceFor then chooses the start from the
  // creation time alone.
  std::string GetOffset(std::string_view id) const override {
    auto it = offsets.find(id);
    return it == offsets.end() ? std::string() : it->second;
  }
  std::string GetTailingMode(std::string_view) const override { return {}; }
};

class LauncherPipeline final : public pipeline::Provider {
 public:
  // Nothing in these tests receives from this channel; the streams they serve carry no log lines.
  message::MessageChan chan{1000};
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

// 64 characters, all of them lower-case hexadecimal digits, so this ID qualifies for file mode.
const std::string kLauncherID = std::string(32, 'a') + std::string(32, 'b');

// The log driver is what the tests vary here: "json-file" permits file mode, while "local" forces
// the stream.
std::string InspectDoc(const std::string& id, const std::string& driver) {
  return R"({"Id":")" + id +
         R"(","Name":"/web","Image":"sha256:1","Created":"2026-12-19T10:00:00Z",)"
         R"("State":{"Running":true},"Config":{"Image":"kelbusy:1","Labels":{}},)"
         R"("HostConfig":{"LogConfig":{"Type":")" +
         driver + R"("}}})";
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = ::kelvane::config::NewConfig("kelvane", "KEL", std::nullopt);
    cfg->SetDefault("logs_config.expected_tags_duration", util::Duration{});
    cfg->SetDefault("logs_config.tagger_warmup_duration", 0);
    engine = std::make_shared<::kelvane::docker::Engine>(::kelvane::docker::EngineOptions{.host = fake.Host()});
    du = ::kelvane::docker::DockerUtil::ForTest(engine, 5s);
    fake.Handle("/containers/" + kLauncherID + "/json", [](const std::string&) {
      return ::kelvane::docker::FakeEngine::Reply{200, InspectDoc(kLauncherID, "json-file")};
    });
    // The handler leaves its second argument unused and only sleeps, so the stream stays quiet and
    // a test sees nothing but its opening and its end.
    fake.HandleStream("/containers/" + kLauncherID + "/logs", [](const std::string&, const auto&) {
      std::this_thread::sleep_for(20ms);
      return true;
    });
  }
  // The launcher gets raw pointers to the configuration, pipeline, registry and client, so it must
  // be destroyed before the fixture; each test keeps it in a local variable.
  std::unique_ptr<Launcher> Make(bool fileMode) {
    LauncherOptions o;
    o.cfg = cfg.get();
    o.readTimeout = 30s;
    o.sources = sources;
    o.services = services;
    o.pipelineProvider = &pipe;
    o.registry = &registry;
    o.tailFromFile = fileMode;
    o.containersDir = "/data/containers";
    return std::make_unique<Launcher>(du.get(), o);
  }
  std::shared_ptr<config::LogSource> DockerSource() {
    auto c = std::make_shared<config::LogsConfig>();
    c->Type = "docker";
    c->Service = "svc";
    return config::NewLogSource("busy", c);
  }
  ::kelvane::docker::FakeEngine fake;
  std::shared_ptr<::kelvane::config::Config> cfg;
  std::shared_ptr<::kelvane::docker::Engine> engine;
  // Declared after the fake engine, and therefore destroyed before the server it talks to.
  std::unique_ptr<::kelvane::docker::DockerUtil> du;
  std::shared_ptr<config::LogSources> sources = std::make_shared<config::LogSources>();
  std::shared_ptr<service::Services> services = std::make_shared<service::Services>();
  LauncherPipeline pipe;
  LauncherRegistry registry;
};

// All conditions for file mode hold here: json-file driver, full ID and no recorded stream
// position.
TEST_F(LauncherTest, FileModeForJsonFileAndRemoval) {
  auto& fileAdded = sources->GetAddedForType("file");
  auto& fileRemoved = sources->GetRemovedForType("file");
  sources->AddSource(DockerSource());  // listed before the launcher listens
  auto l = Make(true);
  l->Start();
  auto svc = std::make_shared<service::Service>("docker", kLauncherID, 1);
  // The service is handed over from a second thread, so that this one is free to receive the file
  // source that results from it.
  std::thread t([&] { services->AddService(svc); });
  auto file = fileAdded.Recv();
  t.join();
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Config->Path, "/data/containers/" + kLauncherID + "/" + kLauncherID + "-json.log");
  EXPECT_EQ((*file)->Config->Identifier, kLauncherID);
  EXPECT_EQ((*file)->Config->Service, "svc");
  EXPECT_EQ((*file)->GetSourceType(), config::SourceType::Docker);
  std::thread r([&] { services->RemoveService(svc); });
  auto gone = fileRemoved.Recv();
  r.join();
  ASSERT_TRUE(gone);
  // This compares pointers: the source withdrawn must be the very object that was announced, not
  // an equal copy.
  EXPECT_EQ(*gone, *file);
  l->Stop();
}

TEST_F(LauncherTest, RecordedStreamPositionKeepsTheStreamAndRemovalEndsIt) {
  // The key has the same "docker:" prefix that a Tailer puts into its identifier.
  registry.offsets["docker:" + kLauncherID] = "2026-12-19T10:00:00.000000001Z";
  sources->AddSource(DockerSource());
  auto l = Make(true);  // file mode, but the stream position is recorded
  l->Start();
  auto svc = std::make_shared<service::Service>("docker", kLauncherID, 0);
  services->AddService(svc);
  ASSERT_TRUE(util::Eventually([&] { return l->StreamTailers() == 1; }));
  EXPECT_EQ(l->FileSources(), 0u);
  bool resumed = false;
  for (const auto& req : fake.Requests()) {
    // The recorded position is the last line already read, so the request asks for one nanosecond
    // later: 10:00:00.000000001 becomes 1797674400.000000002.
    if (req.find("/logs?") != std::string::npos) resumed |= req.find("since=1797674400.000000002") != std::string::npos;
  }
  EXPECT_TRUE(resumed);
  services->RemoveService(svc);
  ASSERT_TRUE(util::Eventually([&] { return l->StreamTailers() == 0; }));
  l->Stop();
}

// Each container misses one condition for file mode: the first has the "local" driver, the second
// has the right driver but an ID of six characters.
TEST_F(LauncherTest, OtherDriversAndOddIDsAreReadFromTheStream) {
  const std::string odd = "short1";
  const std::string local = std::string(64, 'c');  // inspect answers are cached process-wide: an ID of its own
  fake.Handle("/containers/" + odd + "/json", [&](const std::string&) {
    return ::kelvane::docker::FakeEngine::Reply{200, InspectDoc(odd, "json-file")};
  });
  fake.Handle("/containers/" + local + "/json", [&](const std::string&) {
    return ::kelvane::docker::FakeEngine::Reply{200, InspectDoc(local, "local")};
  });
  for (const auto& id : {odd, local}) {
    fake.HandleStream("/containers/" + id + "/logs", [](const std::string&, const auto&) {
      std::this_thread::sleep_for(20ms);
      return true;
    });
  }
  sources->AddSource(DockerSource());
  auto l = Make(true);
  l->Start();
  services->AddService(std::make_shared<service::Service>("docker", local, 1));
  services->AddService(std::make_shared<service::Service>("docker", odd, 1));
  ASSERT_TRUE(util::Eventually([&] { return l->StreamTailers() == 2; }));
  EXPECT_EQ(l->FileSources(), 0u);
  l->Stop();  // ends both streams
}

TEST_F(LauncherTest, AFailedFirstOpenIsTriedAgain) {
  const std::string id = std::string(64, 'd');
  fake.Handle("/containers/" + id + "/json", [&](const std::string&) {
    return ::kelvane::docker::FakeEngine::Reply{200, InspectDoc(id, "local")};
  });
  sources->AddSource(DockerSource());
  auto l = Make(false);
  l->Start();
  services->AddService(std::make_shared<service::Service>("docker", id, 1));  // its logs answer 404 for now
  // The handler for the logs may be installed only after the first request was seen; otherwise
  // that first open could succeed and no retry would be tested.
  ASSERT_TRUE(util::Eventually([&] {
    for (const auto& r : fake.Requests()) {
      if (r.find(id + "/logs") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(l->StreamTailers(), 0u);
  fake.HandleStream("/containers/" + id + "/logs", [](const std::string&, const auto&) {
    std::this_thread::sleep_for(20ms);
    return true;
  });
  // The wait has to outlast the launcher's first restart delay of 1 s.
  ASSERT_TRUE(util::Eventually([&] { return l->StreamTailers() == 1; }));
  l->Stop();
}

// An engine that holds its answer (to a container's inspect, to its logs
// request) holds neither whoever hands the next container over nor the
// launcher's stop.
TEST_F(LauncherTest, AStalledEngineHoldsNeitherTheHandOverNorTheStop) {
  sources->AddSource(DockerSource());
  auto release = std::make_shared<std::atomic<bool>>(false);  // the engine's held answers end
  for (const std::string held : {"json", "logs"}) {
    SCOPED_TRACE(held);
    const std::string id = std::string(64, held == "json" ? 'e' : 'f');
    // Holds the answer for at most 3000 × 10 ms = 30 s. The flag is captured as a shared pointer,
    // so a handler still running keeps it alive.
    auto hold = [release](const std::string&) {
      for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
      return ::kelvane::docker::FakeEngine::Reply{503, "{}"};
    };
    if (held == "json") {
      fake.Handle("/containers/" + id + "/json", hold);
    } else {
      fake.Handle("/containers/" + id + "/json", [&](const std::string&) {
        return ::kelvane::docker::FakeEngine::Reply{200, InspectDoc(id, "local")};
      });
      fake.Handle("/containers/" + id + "/logs", hold);
    }
    auto l = Make(false);
    l->Start();
    services->AddService(std::make_shared<service::Service>("docker", id, 1));
    ASSERT_TRUE(util::Eventually([&] {
      for (const auto& r : fake.Requests()) {
        if (r.find(id + "/" + held) != std::string::npos) return true;
      }
      return false;
    }));
    auto start = std::chrono::steady_clock::now();
    services->AddService(std::make_shared<service::Service>("docker", std::string(64, '9'), 1));
    // The engine is still holding its answer at this point, so a hand-over that waited for the
    // launcher's loop would exceed the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    start = std::chrono::steady_clock::now();
    l->Stop();
    // With a read timeout of 30 s an open may wait 35 s for its answer, so a stop within 3 s shows
    // that the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // Ends the holds of both rounds now instead of letting them run out their 30 s.
  release->store(true);
}

}  // namespace
}  // namespace kelvane::logs::input::docker
