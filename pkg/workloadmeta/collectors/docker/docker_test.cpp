/*
 * Checks the mapping of Docker data to workloadmeta entities, first through the free extract
 * functions with tables, then through a Collector running against a fake engine. In the running
 * case the fake engine answers the listing, the inspections and the event stream, the collector
 * turns them into batches, and RecordingStore hands those batches to the test through a channel.
 * An atomic phase moves the fake engine from the first listing to the broken stream, so the test
 * decides when the break happens.
 */
#include "pkg/workloadmeta/collectors/docker/docker.h"

#include <gtest/gtest.h>

#include "pkg/util/docker/fake_engine_testutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::workloadmeta::collectors::docker {
namespace {

namespace dk = kelvane::docker;

// A range is expanded into one port per number, so "7000-7002/tcp" gives three entries. Port 0, a
// number above 65535, text, and a range whose end is not above its start ("5-5", "9-3") give none.
// A missing or empty protocol becomes "tcp", and what follows a second slash is dropped.
TEST(ExtractTest, PortsTable) {
  struct Case {
    std::string key;
    std::vector<int64_t> ports;
    std::string proto;
  } cases[] = {{"80/tcp", {80}, "tcp"},     {"53/udp", {53}, "udp"},          {"7000-7002/tcp", {7000, 7001, 7002}, "tcp"},
               {"0/tcp", {}, "tcp"},        {"8080", {8080}, "tcp"},          {"9/", {9}, "tcp"},
               {"5-5/tcp", {}, "tcp"},      {"x/tcp", {}, "tcp"},             {"70000/tcp", {}, "tcp"},
               {"9-3/tcp", {}, "tcp"},      {"1/sctp/extra", {1}, "sctp"}};
  for (const auto& c : cases) {
    auto got = extractPort(c.key);
    // The protocol is compared once per returned port, so for rows without ports only the empty
    // list is checked.
    std::vector<int64_t> ports;
    for (const auto& p : got) {
      ports.push_back(p.Port);
      EXPECT_EQ(p.Protocol, c.proto) << c.key;
      EXPECT_TRUE(p.Name.empty());
    }
    EXPECT_EQ(ports, c.ports) << c.key;
  }
  dk::ContainerJSON co;
  co.Config.ExposedPorts = {"8080"};
  ASSERT_EQ(extractPorts(co).size(), 1u);
  co.PortKeys = {"80/tcp", "53/udp"};
  EXPECT_EQ(extractPorts(co).size(), 2u);  // the Ports map wins over ExposedPorts
}

TEST(ExtractTest, Env) {
  // The split is at the first "=", which keeps "x=y" whole as the value of B. "C=" is kept with an
  // empty value, "D" has no "=" and is dropped, and the later of the two A entries wins.
  auto env = extractEnvVars({"A=1", "B=x=y", "C=", "D", "A=2"});
  EXPECT_EQ(env, (StringMap{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
}

// A name carrying an "@sha256:" digest is used without the resolver and loses the digest, while a
// bare "sha256:" id depends on it. If the resolver only gives the id back, the id stays as the
// Name, with no ShortName or Tag. In "registry:5000/team/viz" the colon belongs to the registry's
// port, so no tag is read from it.
TEST(ExtractTest, ImageTable) {
  struct Case {
    std::string configured, resolved, name, shortName, tag;
    bool resolverCalled;
  } cases[] = {
      {"redis:6", "redis:6", "redis", "redis", "6", true},
      {"redis", "redis", "redis", "redis", "", true},
      {"team/viz@sha256:0123", "", "team/viz", "viz", "", false},
      {"sha256:abcd", "nginx:1.21", "nginx", "nginx", "1.21", true},
      {"sha256:abcd", "sha256:abcd", "sha256:abcd", "", "", true},
      {"registry:5000/team/viz", "registry:5000/team/viz", "registry:5000/team/viz", "viz", "", true},
  };
  for (const auto& c : cases) {
    dk::ContainerJSON co;
    co.Config.Image = c.configured;
    bool called = false;
    auto img = extractImage(util::Background(), co, [&](const util::Context&, const dk::ContainerJSON&) {
      called = true;
      return std::expected<std::string, util::Error>(c.resolved);
    });
    EXPECT_EQ(img.RawName, c.configured);
    EXPECT_EQ(img.Name, c.name) << c.configured;
    EXPECT_EQ(img.ShortName, c.shortName) << c.configured;
    EXPECT_EQ(img.Tag, c.tag) << c.configured;
    EXPECT_EQ(called, c.resolverCalled) << c.configured;
    EXPECT_TRUE(img.ID.empty());
  }
}

// A store that keeps what it is told.
class RecordingStore final : public Store {
 public:
  WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<Container>, util::Error> GetContainer(std::string_view) override {
    return std::unexpected(util::Error("no"));
  }
  std::expected<std::shared_ptr<ECSTask>, util::Error> GetECSTask(std::string_view) override {
    return std::unexpected(util::Error("no"));
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPod(std::string_view) override {
    return std::unexpected(util::Error("no"));
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPodForContainer(std::string_view) override {
    return std::unexpected(util::Error("no"));
  }
  std::expected<std::vector<std::shared_ptr<Container>>, util::Error> ListContainers() override { return {}; }
  // The channel passes batches from the collector's thread to the test, which waits on it with a
  // time limit instead of polling.
  void Notify(std::vector<CollectorEvent> events) override { (void)batches.Send(std::move(events)); }
  void Start(const util::Context&) override {}
  void Stop() override {}
  Subscription Subscribe(const std::string&, std::optional<Filter>) override { return nullptr; }
  void Unsubscribe(const Subscription&) override {}
  util::Chan<std::vector<CollectorEvent>> batches{100};
};

// The leading slash of Name, the year 1 FinishedAt and the network with an empty address are there
// on purpose: the test expects "web", a zero time and only the bridge address.
constexpr const char* kInspectA = R"({"Id":"a","Name":"/web","Image":"sha256:1","State":{"Running":true,"Pid":7,
  "StartedAt":"2024-01-02T03:04:05Z","FinishedAt":"0001-01-01T00:00:00Z"},
  "Config":{"Image":"redis:6","Labels":{"team":"x"},"Env":["A=1"]},
  "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"10.0.0.2"},"none":{"IPAddress":""}}}})";

TEST(CollectorTest, ListsAtStartFollowsEventsAndRelistsAfterABreak) {
  dk::FakeEngine fake;
  std::atomic<int> listing{0};
  std::atomic<int> phase{0};
  fake.Handle("/containers/json", [&](const std::string&) {
    ++listing;
    // The first listing: a and gone; after the break: a only.
    if (phase.load() == 0) {
      return dk::FakeEngine::Reply{200, R"([{"Id":"a"},{"Id":"gone"},{"Id":"b"}])"};
    }
    return dk::FakeEngine::Reply{200, R"([{"Id":"a"}])"};
  });
  fake.Handle("/containers/a/json", [](const std::string&) { return dk::FakeEngine::Reply{200, kInspectA}; });
  fake.Handle("/containers/gone/json",
              [](const std::string&) { return dk::FakeEngine::Reply{200, R"({"Id":"gone","Name":"/g"})"}; });
  fake.HandleStream("/events", [&](const std::string&, const std::function<bool(const std::string&)>& write) {
    if (phase.load() == 1) {
      // Moving on to phase 2 makes the break happen once; the stream opened next stays up.
      phase = 2;
      return false;  // the engine ends the stream
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A blank line keeps the stream busy without describing an event, and the result of write ends
    // the handler once the client has gone.
    return write("\n");
  });
  auto engine = std::make_shared<dk::Engine>(dk::EngineOptions{.host = fake.Host()});
  auto du = dk::DockerUtil::ForTest(engine, std::chrono::seconds(5));
  RecordingStore store;
  Collector c([&]() -> std::expected<dk::DockerUtil*, util::Error> { return du.get(); }, false);
  ASSERT_FALSE(c.Start(util::Background(), store));
  auto first = store.batches.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);  // "b" cannot be inspected and is left out
  auto web = std::dynamic_pointer_cast<const Container>(first->at(0).Entity);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Name, "web");
  EXPECT_EQ(web->Image.Name, "redis");
  EXPECT_EQ(web->Image.Tag, "6");
  EXPECT_EQ(web->PID, 7);
  EXPECT_EQ(web->NetworkIPs, (StringMap{{"bridge", "10.0.0.2"}}));
  EXPECT_EQ(web->State.FinishedAt, util::Time{});
  EXPECT_EQ(web->Runtime, "docker");
  EXPECT_EQ(first->at(0).Source, "docker");

  // Set only after the first batch has arrived, so the first listing is certain to have been
  // answered in phase 0.
  phase = 1;  // the stream breaks; the re-listing lacks "gone"
  auto next = store.batches.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(next);
  bool unsetGone = false;
  // The batch is searched rather than indexed, which leaves open where the unset stands and what
  // else is sent with it.
  for (const auto& e : *next) {
    if (e.Type == EventTypeUnset && e.Entity->GetID().ID == "gone") unsetGone = true;
  }
  EXPECT_TRUE(unsetGone);
  c.Stop();
}

// Calls the mapping directly, without Start. An action it does not know comes back as an error,
// and a death needs only the container's id, so the resulting entity is a bare EntityID.
TEST(CollectorTest, UnknownActionAndDie) {
  dk::FakeEngine fake;
  auto engine = std::make_shared<dk::Engine>(dk::EngineOptions{.host = fake.Host()});
  auto du = dk::DockerUtil::ForTest(engine, std::chrono::seconds(5));
  Collector c([&]() -> std::expected<dk::DockerUtil*, util::Error> { return du.get(); }, false);
  dk::ContainerEvent ev;
  ev.ContainerID = "x";
  ev.Action = "pause";
  EXPECT_EQ(c.buildCollectorEvent(util::Background(), ev).error().message(), "unknown action type \"pause\", ignoring");
  ev.Action = "died";
  auto e = c.buildCollectorEvent(util::Background(), ev);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, EventTypeUnset);
  EXPECT_EQ(e->Entity->TypeName(), "EntityID");
  EXPECT_TRUE(fake.Requests().empty());  // no engine call for a death
}

}  // namespace
}  // namespace kelvane::workloadmeta::collectors::docker
