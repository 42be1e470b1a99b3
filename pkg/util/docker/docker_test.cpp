/*
 * Checks the Docker client against an in-process fake engine and its parsing helpers on literal
 * input. A client test registers a reply for a path, calls DockerUtil or Engine, then reads the
 * fake's recorded requests, which shows both the URL built and how many round trips were made.
 * Subscription tests poll with Eventually, because unsubscribing returns before the dispatch task
 * ends. The EC2 and host-name tests change process-wide settings and set them again before they
 * finish. A util::Error tests true when it holds an error, so EXPECT_FALSE on one means success.
 */
#include "pkg/util/docker/docker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/util/docker/fake_engine_testutil.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/eventually.h"

namespace kelvane::docker {
namespace {

// Mixes the shapes a port table can take: a null binding, an empty binding list, and a port that
// is also listed under ExposedPorts. The "none" network has an empty address.
constexpr const char* kInspect = R"({
  "Id": "abc", "Name": "/web", "Image": "sha256:1111",
  "State": {"Status": "running", "Running": true, "Pid": 42, "StartedAt": "2024-01-02T03:04:05.5Z",
            "FinishedAt": "0001-01-01T00:00:00Z"},
  "Config": {"Hostname": "h", "Image": "redis:6", "Labels": {"a": "1"}, "Env": ["A=1", "B"],
             "ExposedPorts": {"80/tcp": {}}},
  "HostConfig": {"NanoCpus": 1500000000, "Memory": 1048576},
  "NetworkSettings": {"Ports": {"80/tcp": null, "53/udp": []},
                      "Networks": {"bridge": {"IPAddress": "172.17.0.2"}, "none": {"IPAddress": ""}}}})";

// Covers the three JSON decoders: which fields survive, which odd elements are tolerated and which
// documents are refused outright.
TEST(DecodeTest, InspectListAndEvents) {
  auto c = DecodeInspect(kInspect);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ID, "abc");
  EXPECT_EQ(c->State.Pid, 42);
  EXPECT_TRUE(c->State.Running);
  EXPECT_EQ(c->Config.Labels.at("a"), "1");
  EXPECT_EQ(c->Host.NanoCpus, 1500000000);
  // Ports count by key, whatever their binding: 80/tcp (null) and 53/udp (empty list) make two,
  // and 80/tcp being in ExposedPorts as well does not make it three.
  EXPECT_EQ(c->PortKeys.size(), 2u);
  EXPECT_EQ(c->Networks.at("bridge").IPAddress, "172.17.0.2");

  // The bare 7 is not a container object; it is dropped and the rest of the list is kept, so one
  // odd element does not cost the caller the whole listing.
  auto list = DecodeContainerList(R"([{"Id":"a","Names":["/x"],"Image":"i","Labels":{"k":"v"}}, 7])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).Names.at(0), "/x");
  // A bind mount carries a source and no name, a volume a name and no source; absent fields must
  // not make the decoder fail.
  auto mounted = DecodeContainerList(
      R"([{"Id":"a","Mounts":[{"Type":"bind","Source":"/srv","Destination":"/data","Mode":"","RW":true,)"
      R"("Propagation":"rprivate"},{"Type":"volume","Name":"v1","Driver":"local","Destination":"/v"}]}])");
  ASSERT_TRUE(mounted.has_value());
  ASSERT_EQ(mounted->at(0).Mounts.size(), 2u);
  EXPECT_EQ(mounted->at(0).Mounts[0].Source, "/srv");
  EXPECT_TRUE(mounted->at(0).Mounts[0].RW);
  EXPECT_EQ(mounted->at(0).Mounts[1].Name, "v1");
  EXPECT_EQ(mounted->at(0).Mounts[1].Driver, "local");

  // Covers no input, cut-off input, an Id of the wrong type, and valid JSON whose root is not an
  // object. Each must be an error rather than an empty ContainerJSON.
  for (const char* bad : {"", "{", "[]", "{\"Id\": 5}", "null", "\"x\""}) {
    EXPECT_FALSE(DecodeInspect(bad).has_value()) << bad;
  }
  // The root type is part of the contract: a listing must be an array and an event message an
  // object.
  EXPECT_FALSE(DecodeContainerList("{}").has_value());
  EXPECT_FALSE(DecodeEventMessage("[1]").has_value());
}

// The fraction is padded to nine digits: 5 ms is 5000000 ns and must print as .005000000. Without
// the leading zeros the same digits would read as half a second.
TEST(EventTimeTest, SecondsAndNineDigits) {
  util::Time t(std::chrono::seconds(1700000000) + std::chrono::milliseconds(5));
  EXPECT_EQ(FormatEventTime(t), "1700000000.005000000");
  EXPECT_EQ(FormatEventTime(util::Time(std::chrono::seconds(3))), "3.000000000");
}

// Joins a fake engine, a real Engine and a DockerUtil made without the retrier. Nothing here
// negotiates an API version, so request paths carry no version prefix unless a test calls
// Negotiate itself.
class EventConversionTest : public ::testing::Test {
 protected:
  // Declaration order matters: the engine needs the fake's address and the client needs the
  // engine. Destruction runs the other way, so the client goes before the server it talks to.
  FakeEngine fake_;
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>(EngineOptions{.host = fake_.Host()});
  std::unique_ptr<DockerUtil> du_ = DockerUtil::ForTest(engine_, std::chrono::seconds(5));

  // Decodes one engine message and converts it, with no stream involved. It uses EXPECT because
  // ASSERT only works in functions returning void, so callers must pass a document that decodes.
  std::expected<ContainerEventPtr, util::Error> Convert(const std::string& doc,
                                                        const containers::Filter* f = nullptr) {
    auto m = DecodeEventMessage(doc);
    EXPECT_TRUE(m.has_value());
    return du_->processContainerEvent(util::Background(), *m, f);
  }
};

TEST_F(EventConversionTest, Cases) {
  // An event of another type is not an error: the call succeeds and holds a null pointer. Callers
  // therefore check the expected first and the pointer second.
  EXPECT_EQ(*Convert(R"({"Type":"network","Action":"connect","Actor":{"ID":"n"}})"), nullptr);
  // A container event without a name attribute is an error, and its message includes the event to
  // help find the cause.
  auto missing = Convert(R"({"Type":"container","Action":"start","Actor":{"ID":"c","Attributes":{"image":"x"}}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("missing container name in event {")) << missing.error().message();
  // The engine appends the command to exec actions; only the part before the colon is kept, so
  // "exec_start: sh -c x" compares equal to "exec_start". Here timeNano already holds the full
  // time and is taken as it is.
  auto exec = Convert(
      R"({"Type":"container","Action":"exec_start: sh -c x","Actor":{"ID":"c","Attributes":{"name":"n","image":"i"}},)"
      R"("time":1700000000,"timeNano":1700000000123456789})");
  ASSERT_TRUE(exec.has_value() && *exec);
  EXPECT_EQ((*exec)->Action, "exec_start");
  EXPECT_EQ((*exec)->Timestamp.time_since_epoch().count(), 1700000000123456789);
  EXPECT_EQ((*exec)->ContainerEntityName(), "container_id://c");
  // A timeNano that does not include the seconds is added to them: time 10 and timeNano 7 give 10
  // * 1000000000 + 7 = 10000000007.
  auto small = Convert(R"({"Type":"container","Action":"die","Actor":{"ID":"c","Attributes":{"name":"n","image":"i"}},)"
                       R"("time":10,"timeNano":7})");
  EXPECT_EQ((*small)->Timestamp.time_since_epoch().count(), 10000000007);
  // The pattern is in the second list, the exclusions. An excluded container gives the same null
  // pointer as an event of another type, not an error.
  auto f = containers::NewFilter({}, {"name:^n$"});
  EXPECT_EQ(*Convert(R"({"Type":"container","Action":"die","Actor":{"ID":"c","Attributes":{"name":"n","image":"i"}}})",
                     f.filter.get()),
            nullptr);
}

// After negotiation the agreed version becomes a prefix of later request paths.
TEST_F(EventConversionTest, NegotiatesTheLowerVersion) {
  EXPECT_FALSE(engine_->Negotiate(util::Background(), std::chrono::seconds(5)));
  EXPECT_EQ(engine_->Version(), "1.41");
  fake_.Handle("/containers/json", [](const std::string&) { return FakeEngine::Reply{200, "[]"}; });
  auto list = du_->RawContainerList(util::Background(), {});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Default options add no query string at all, so the path ends right after "json".
  EXPECT_EQ(fake_.Requests().back(), "/v1.41/containers/json");
}

// All and Limit each become a query parameter, in this order. The path has no version prefix
// because this test does not negotiate.
TEST_F(EventConversionTest, ListingOfAllContainersUpToABound) {
  fake_.Handle("/containers/json", [](const std::string&) {
    return FakeEngine::Reply{200, R"([{"Id":"c1","Command":"sleep 10"}])"};
  });
  auto list = du_->RawContainerList(util::Background(), ContainerListOptions{.All = true, .Limit = 500});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(fake_.Requests().back(), "/containers/json?all=1&limit=500");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Command, "sleep 10");
}

// An entry fetched with sizes holds all that a request without sizes needs, so the second Inspect
// finds it and the engine sees one request. The count is read before the uncached lookup below,
// which would add another.
TEST_F(EventConversionTest, InspectCacheAndNotFound) {
  fake_.Handle("/containers/abc/json", [](const std::string&) { return FakeEngine::Reply{200, kInspect}; });
  ASSERT_TRUE(du_->Inspect(util::Background(), "abc", true).has_value());
  ASSERT_TRUE(du_->Inspect(util::Background(), "abc", false).has_value());  // served by the with-size entry
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // No reply is registered for this id. The failure must come back as a typed not-found error,
  // which callers can tell from an engine that is down.
  auto gone = du_->InspectNoCache(util::Background(), "nope", false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(errors::IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().message(), "\"docker container nope\" not found");
}

// Two requests in total: "redis:6" is not a digest and needs none, sha256:aa is asked once and
// then remembered, and sha256:unknown is asked once and falls back to the input text. The colon of
// a digest is percent-encoded in the path.
TEST_F(EventConversionTest, ImageNamesResolvedOncePerDigest) {
  fake_.Handle("/images/sha256%3Aaa/json",
               [](const std::string&) { return FakeEngine::Reply{200, R"({"RepoTags":["b:1","a:2"]})"}; });
  EXPECT_EQ(du_->ResolveImageName(util::Background(), "redis:6").value(), "redis:6");
  // Of the two tags b:1 and a:2 the result is a:2, so the first tag listed is not simply taken.
  EXPECT_EQ(du_->ResolveImageName(util::Background(), "sha256:aa").value(), "a:2");
  EXPECT_EQ(du_->ResolveImageName(util::Background(), "sha256:aa").value(), "a:2");
  EXPECT_EQ(du_->ResolveImageName(util::Background(), "sha256:unknown").value(), "sha256:unknown");
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

// A reader that stops reading must not keep the dispatch task alive: unsubscribing has to end a
// task whose queue is full, close the queues, drop the HTTP stream and free the name.
TEST_F(EventConversionTest, SubscriptionNamesAndAStalledReader) {
  // The fake calls a stream handler again and again until it returns false, so this one sends an
  // event about every 5 ms for as long as the client stays connected.
  fake_.HandleStream("/events", [](const std::string&, const std::function<bool(const std::string&)>& write) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return write(R"({"Type":"container","Action":"start","Actor":{"ID":"c","Attributes":{"name":"n","image":"i"}},)"
                 R"("time":1})"
                 "\n");
  });
  auto sub = du_->SubscribeToContainerEvents("s", nullptr);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(du_->SubscribeToContainerEvents("s", nullptr).error().message(), "already subscribed");
  EXPECT_EQ(du_->UnsubscribeFromContainerEvents("other").message(), "not subscribed");
  // The reader takes one event and then stops reading: the queue fills.
  ASSERT_TRUE(sub->events->RecvFor(std::chrono::seconds(10)));
  // Five is the queue's capacity. From here on the dispatch task has events to deliver and no room
  // for them, which is the state the unsubscribe below has to break.
  ASSERT_TRUE(util::Eventually([&] { return sub->events->Len() == 5; }));
  EXPECT_FALSE(du_->UnsubscribeFromContainerEvents("s"));
  // Unsubscribing does not wait for the task, so its end is polled. The error queue is looked at
  // only afterwards, since the task closes it on its way out.
  ASSERT_TRUE(util::Eventually([&] { return du_->LiveDispatchTasks() == 0; }));
  EXPECT_TRUE(sub->errors->Closed());
  EXPECT_FALSE(sub->errors->TryRecv().has_value());
  ASSERT_TRUE(util::Eventually([&] { return fake_.OpenStreams() == 0; }));
  // The name is free again.
  ASSERT_TRUE(du_->SubscribeToContainerEvents("s", nullptr).has_value());
  EXPECT_FALSE(du_->UnsubscribeFromContainerEvents("s"));
}

// Checking that a name is free and claiming it must be one step under the lock. Were they apart,
// two of the eight threads could both find "same" unused and both subscribe.
TEST_F(EventConversionTest, ConcurrentSubscribersOfOneNameGetOneSubscription) {
  fake_.HandleStream("/events", [](const std::string&, const std::function<bool(const std::string&)>& write) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Blank lines keep the stream open without delivering an event, so no queue fills up during
    // the test.
    return write("\n");
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (du_->SubscribeToContainerEvents("same", nullptr)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  // Read without polling: the task must already be counted when the subscribe call returns, and
  // the seven refused calls must have started none.
  EXPECT_EQ(du_->LiveDispatchTasks(), 1u);
  EXPECT_FALSE(du_->UnsubscribeFromContainerEvents("same"));
}

// A bounded read of past events: it returns when the engine ends the stream, and a line that is
// not JSON is skipped without failing the call.
TEST_F(EventConversionTest, LatestEventsBetweenSinceAndNow) {
  fake_.HandleStream("/events", [n = 0](const std::string&, const std::function<bool(const std::string&)>& write) mutable {
    // The first call writes the two lines, the second returns false and so ends the stream.
    // Without that end the client would go on reading.
    if (n++ > 0) return false;
    return write(R"({"Type":"container","Action":"die","Actor":{"ID":"c","Attributes":{"name":"n","image":"i"}},)"
                 R"("time":1700000000,"timeNano":1700000000000000009})"
                 "\nnot json\n");
  });
  auto r = du_->LatestContainerEvents(util::Background(), util::Time(std::chrono::seconds(1)), nullptr);
  EXPECT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.latest.time_since_epoch().count(), 1700000000000000009);
  // The start is sent in seconds with nine decimals, so 1 s becomes 1.000000000. The value of
  // until depends on the clock, so only its presence is checked.
  EXPECT_NE(fake_.Requests().back().find("since=1.000000000&until="), std::string::npos) << fake_.Requests().back();
}

}  // namespace
}  // namespace kelvane::docker

#include "pkg/util/docker/storage.h"

namespace kelvane::docker {
namespace {

// Units are decimal and their case is ignored: 1.5 GB is 1500000000 and 12kB is 12000. The
// quantity may sit inside other text, with at most one space before the unit. MiB is refused
// rather than read as MB, and 1.2.3 is picked out as a number but then fails to parse.
TEST(StorageTest, DiskQuantities) {
  struct Case {
    std::string text;
    // No value means the text must be refused with exactly the message in err.
    std::optional<uint64_t> want;
    std::string err;
  } cases[] = {{"1.5 GB", 1500000000, ""},   {"12kB", 12000, ""},    {"size: 3 tb free", 3000000000000, ""},
               {"7", std::nullopt, "parsing error: invalid format"},
               {"2 MiB", std::nullopt, "parsing error: unknown unit MiB"},
               {"1.2.3 gb", std::nullopt, "parsing error: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
               {"1  gb", std::nullopt, "parsing error: invalid format"}};
  for (const auto& c : cases) {
    auto got = parseDiskQuantity(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

// Rows are grouped by the word before "Space". A repeated row overwrites the earlier one, so data
// used is 2 GB of 4 GB, or 50 percent. "Pool Name" is not a space figure and "lots" is not a
// quantity; neither adds an entry, which leaves data and metadata.
TEST(StorageTest, StatsFromInfoAndPercent) {
  SystemInfo info;
  info.DriverStatus = {{"Data Space Used", "1 GB"},   {"Data Space Total", "4 GB"}, {"Metadata Space Available", "3 MB"},
                       {"Pool Name", "x"},            {"Data Space Used", "2 GB"},  {"Bad Space Used", "lots"}};
  auto s = parseStorageStatsFromInfo(info);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ(s->at(0).Name, "data");
  EXPECT_EQ(*s->at(0).Used, 2000000000u);
  EXPECT_DOUBLE_EQ(s->at(0).GetPercentUsed(), 50);
  // Metadata has only an available figure, so no percentage can be worked out. The check uses
  // isnan because NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(s->at(1).GetPercentUsed()));
  // A driver that reports no status rows gives an error, not an empty list.
  EXPECT_EQ(parseStorageStatsFromInfo(SystemInfo{}).error().message(), "docker storage stats not available");
}

// Tells a missed answer, which is asked again with the next bound, from a refusal, which is final.
// The counters are atomic because the fake's handlers run outside the test's thread.
TEST(EngineInfoTest, SlowAnswersAreAwaitedAndMissedOnesAskedAgain) {
  using std::chrono::milliseconds;
  FakeEngine eng;
  std::atomic<int> calls{0};
  std::atomic<int> slowCalls{1};  // the first this many answers come late
  std::atomic<int> status{200};
  eng.Handle("/_ping", [](const std::string&) { return FakeEngine::Reply{200, "OK"}; });
  eng.Handle("/info", [&](const std::string&) {
    // The call is counted before the sleep, so a request the client gave up on still shows in
    // calls, and a late handler cannot disturb the count of the next case.
    if (calls++ < slowCalls) std::this_thread::sleep_for(milliseconds(1500));
    // One body serves both outcomes: with status 200 the client reads DockerRootDir, with 500 it
    // takes "message" as the error text.
    return FakeEngine::Reply{status, R"({"DockerRootDir":"/data/docker","message":"refused"})"};
  });
  Engine engine(EngineOptions{.host = eng.Host()});

  // slow is how many answers come 1.5 s late, attempts the time bound of each try, and calls the
  // number of /info requests expected. With one slow answer and bounds of 300 ms and 3 s, the
  // first try is missed and the second answered, so two.
  struct Case {
    std::string name;
    int slow;
    int status;
    std::vector<util::Duration> attempts;
    bool ok;
    int calls;
  };
  const Case cases[] = {
      // A busy engine that answers /info in 1.5 s: one second is not enough...
      {"late answer, one second", 1, 200, {std::chrono::seconds(1)}, false, 1},
      // ...a longer bound takes it at once.
      {"late answer, longer bound", 1, 200, {std::chrono::seconds(3)}, true, 1},
      // A missed answer is asked again.
      {"missed, then answered", 1, 200, {milliseconds(300), std::chrono::seconds(3)}, true, 2},
      {"a quick answer takes one request", 0, 200, {milliseconds(300), std::chrono::seconds(3)}, true, 1},
      // A refusal is an answer: not asked again.
      {"refused", 0, 500, {milliseconds(300), std::chrono::seconds(3)}, false, 1},
  };
  for (const Case& c : cases) {
    calls = 0;
    slowCalls = c.slow;
    status = c.status;
    auto info = EngineInfo(engine, util::Background(), c.attempts);
    EXPECT_EQ(info.has_value(), c.ok) << c.name << ": " << (info ? "" : info.error().message());
    if (info) {
      EXPECT_EQ(info->DockerRootDir, "/data/docker") << c.name;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.status == 500) {
      EXPECT_EQ(info.error().message(), "refused") << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::docker

#include "pkg/util/docker/listing.h"

namespace kelvane::docker {
namespace {

// Only "unhealthy" and "starting" are reported; a healthy container gives the same empty string as
// one without a health check, and the (0) of an exit code is not taken for a health state. A pause
// container is named POD, or has a pod name but no container name.
TEST(ListingTest, HealthAndPause) {
  EXPECT_EQ(parseContainerHealth("Up 1 minute (unhealthy)"), "unhealthy");
  EXPECT_EQ(parseContainerHealth("Up 5 seconds (health: starting)"), "starting");
  EXPECT_EQ(parseContainerHealth("Up 2 hours (healthy)"), "");
  EXPECT_EQ(parseContainerHealth("Exited (0) 5 minutes ago"), "");
  EXPECT_TRUE(IsPauseContainer({{"io.kubernetes.container.name", "POD"}}));
  EXPECT_TRUE(IsPauseContainer({{"io.kubernetes.pod.name", "p"}}));
  EXPECT_FALSE(IsPauseContainer({{"io.kubernetes.pod.name", "p"}, {"io.kubernetes.container.name", "web"}}));
  EXPECT_FALSE(IsPauseContainer({}));
}

}  // namespace
}  // namespace kelvane::docker

#include "pkg/util/docker/network.h"

namespace kelvane::docker {
namespace {

// Covers the provider chain and the two helpers that turn wildcard or port-only data into full
// addresses.
TEST(NetworkTest, HostIPChainAndRepairs) {
  int asked = 0;
  std::vector<HostIPProvider> chain{
      {"a", [&]() -> std::expected<std::vector<std::string>, util::Error> {
         ++asked;
         return std::unexpected(util::Error("no"));
       }},
      {"b", [&]() -> std::expected<std::vector<std::string>, util::Error> { return std::vector<std::string>{}; }},
      {"c", [&]() -> std::expected<std::vector<std::string>, util::Error> {
         ++asked;
         return std::vector<std::string>{"1.1.1.1"};
       }}};
  EXPECT_TRUE(tryProviders(chain).empty());  // the first without error wins, even empty
  // Only a and c count their calls. One means that a failed, b won with its empty list and c was
  // not reached.
  EXPECT_EQ(asked, 1);
  auto ec2 = DefaultHostIPChain().at(1);
  EXPECT_EQ(ec2.name, "ec2 metadata endpoint");
  // With no cloud provider enabled, the EC2 entry must fail by configuration, before it asks the
  // metadata service.
  config::Global().Set("cloud_provider_metadata", config::StringList{});
  EXPECT_EQ(ec2.provider().error().message(), "cloud provider is disabled by configuration");

  std::vector<containers::NetworkAddress> addrs{{"0.0.0.0", 8080, "tcp"}, {"172.17.0.2", 80, "tcp"}};
  auto fixed = correctMissingIPs(addrs, {"10.0.0.5", "10.0.0.6"});
  ASSERT_EQ(fixed.size(), 3u);
  EXPECT_EQ(fixed[0].IP, "10.0.0.5");
  EXPECT_EQ(fixed[1].Port, 8080);
  EXPECT_EQ(fixed[2].IP, "172.17.0.2");
  auto crossed = crossIPsWithPorts({{"10.0.0.5", 0, ""}, {"10.0.0.6", 0, ""}}, {"80/tcp", "53/udp"});
  ASSERT_EQ(crossed.size(), 4u);
  EXPECT_EQ(crossed[1].Protocol, "udp");
  EXPECT_EQ(crossed[3].IP, "10.0.0.6");
}

// On EC2 the host's address is the instance's private IPv4 address, read
// from the metadata service (here its loopback stand-in).
TEST(NetworkTest, HostIPFromEC2Metadata) {
  testutil::FakeServer imds([](const testutil::FakeRequest& r) {
    if (r.path == "/latest/meta-data/local-ipv4") return testutil::FakeReply{200, "10.1.2.3"};
    return testutil::FakeReply{404, ""};
  });
  auto& cfg = config::Global();
  cfg.Set("test_endpoints.ec2_metadata", imds.URL());
  // The fake serves only the address path and answers 404 to the rest, a session token request
  // included, so the token-based protocol is not preferred here.
  cfg.Set("ec2_prefer_imdsv2", false);
  cfg.Set("cloud_provider_metadata", config::StringList{"aws"});
  auto ec2 = DefaultHostIPChain().at(1);
  auto ips = ec2.provider();
  // Reset before the assertions: a failed ASSERT returns at once and would leave the global
  // configuration pointing at a server that is gone.
  cfg.Set("test_endpoints.ec2_metadata", "");
  cfg.Set("cloud_provider_metadata", config::StringList{});
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_EQ(*ips, (std::vector<std::string>{"10.1.2.3"}));
}

TEST(NetworkTest, ModesAndRancher) {
  HostConfig h;
  h.NetworkMode = "container:abc";
  EXPECT_EQ(parseContainerNetworkMode(&h).value(), "container:abc");
  h.NetworkMode = "weird";
  EXPECT_EQ(parseContainerNetworkMode(&h).error().message(), "unknown network mode: weird");
  EXPECT_EQ(parseContainerNetworkMode(nullptr).error().message(), "the HostConfig field is nil");
  EXPECT_EQ(FindRancherIPInLabels({{"io.rancher.container.ip", "10.42.0.7/16"}}).value(), "10.42.0.7");
  EXPECT_FALSE(FindRancherIPInLabels({{"io.rancher.container.ip", "10.42.0.7"}}));
  EXPECT_FALSE(FindRancherIPInLabels({}));
}

}  // namespace
}  // namespace kelvane::docker

namespace kelvane::docker {
namespace {

// The mode arrives as its own argument, and empty is a valid one. A null HostConfig fails even
// then.
TEST(NetworkTest, UTSModes) {
  HostConfig h;
  EXPECT_EQ(parseContainerUTSMode(&h, "").value(), "");
  EXPECT_EQ(parseContainerUTSMode(&h, "host").value(), "host");
  EXPECT_EQ(parseContainerUTSMode(&h, "container:x").value(), "container:x");
  EXPECT_EQ(parseContainerUTSMode(&h, "private").error().message(), "unknown UTS mode: private");
  EXPECT_EQ(parseContainerUTSMode(nullptr, "").error().message(), "the HostConfig field is nil");
}

}  // namespace
}  // namespace kelvane::docker

namespace kelvane::docker {
namespace {

// Log output is handed on as the engine framed it: the sink receives all 11 bytes, eight of header
// and three of text, so splitting the frames is left to the caller.
TEST_F(EventConversionTest, ContainerLogsStreamsTheEnginesFrames) {
  fake_.HandleStream("/containers/abc/logs", [n = 0](const std::string&, const std::function<bool(const std::string&)>& write) mutable {
    if (n++ > 0) return false;
    // The length is given explicitly because the frame contains zero bytes; built from the bare
    // literal, the string would end after its first byte.
    return write(std::string("\x01\0\0\0\0\0\0\x03hi\n", 11));
  });
  std::string got;
  util::Error err = ContainerLogs(*du_, util::Background(), "abc", {.Tail = "10"}, [&](std::string_view d) {
    got.append(d);
    // Returning true asks for more data.
    return true;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got.size(), 11u);
  EXPECT_NE(fake_.Requests().back().find("stdout=1&stderr=1&timestamps=0&follow=0&details=0&tail=10"),
            std::string::npos)
      << fake_.Requests().back();
}

}  // namespace
}  // namespace kelvane::docker

namespace kelvane::docker {
namespace {

// Host mode maps to a fixed eth0/bridge pair. A container that shares another's namespace first
// records only that container's id, since its networks may not be known yet; resolveDockerNetworks
// fills them in once the whole map is built.
TEST(NetworkTest, NetworksByModeAndSharedNamespaces) {
  ContainerSummary c;
  c.NetworkMode = "host";
  auto host = findDockerNetworks("a", 1, c);
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].iface, "eth0");
  EXPECT_EQ(host[0].dockerName, "bridge");
  c.NetworkMode = "container:b";
  auto shared = findDockerNetworks("a", 1, c);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].routingContainerID, "b");
  NetworkMappings m{{"a", shared}, {"b", {{"eth1", "front", ""}}}, {"c", {{"", "", "gone"}}}};
  // a points to b and takes over its "front" network; c points to a container that is not in the
  // map and ends up with no networks.
  resolveDockerNetworks(m);
  EXPECT_EQ(m["a"].at(0).dockerName, "front");
  EXPECT_TRUE(m["c"].empty());
}

// The settable host-name provider and the engine's own query are two
// functions: with the Docker client linked, the provider still answers
// what was installed, and installing the engine query makes no loop.
TEST(HostnameProviderTest, AnswersTheInstalledImplementation) {
  // Binding to an explicit function pointer type checks at compile time that HostnameProvider has
  // this exact signature.
  auto (*provider)(const util::Context&)->std::expected<std::string, util::Error> = &HostnameProvider;
  // The previous implementation is kept and put back at the end, because the installed one
  // outlives this test.
  HostnameFunc old = SetHostnameImpl(
      [](const util::Context&) -> std::expected<std::string, util::Error> { return std::string("from-fake"); });
  auto name = provider(util::Background());
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "from-fake");
  (void)SetHostnameImpl(std::move(old));
}

}  // namespace
}  // namespace kelvane::docker
