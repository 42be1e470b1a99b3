/*
 * Runs both ECS collectors against fake metadata servers and a fake store that records each batch
 * it is given. Most tests enter through StartForTest, which skips the environment checks, and move
 * a fake clock between pulls so that expiry can be tested without waiting. The last test goes
 * through the real Start instead, and for that it replaces process-wide settings and feature
 * probes and puts them back at the end. Events are often picked by position, which relies on
 * containers coming before their task in a batch.
 */
#include "pkg/workloadmeta/collectors/ecs/ecs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/security/log/pattern_logger.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/util/eventually.h"
#include "pkg/util/retry/retry.h"

#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/workloadmeta/collectors/ecs/fake_store_testutil.h"

namespace kelvane::workloadmeta::collectors::ecs {
namespace {

using namespace std::chrono_literals;
using kelvane::testutil::FakeReply;
using kelvane::testutil::FakeRequest;
using kelvane::testutil::FakeServer;
using Summary = std::vector<std::string>;

// Name and region are judged separately: "arn:aws-cn:..." and the ARN with region "local" still
// give the cluster name "c", although their region is refused.
TEST(ECSCollector, ClusterNameAndRegion) {
  struct Case {
    std::string in, name, region;
  };
  const Case cases[] = {
      {"arn:aws:ecs:us-east-1:123456789012:cluster/default", "default", "us-east-1"},
      {"default", "default", ""},
      {"arn:aws-cn:ecs:cn-north-1:1:cluster/c", "c", ""},
      {"arn:aws:ecs:local:1:cluster/c", "c", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseClusterName(c.in), c.name) << c.in;
    EXPECT_EQ(parseRegion(c.in), c.region) << c.in;
  }
}

// A listed EC2 task is sent once; its containers stay while the task is
// listed (they were unset 15 to 35 s after the first pull); once the task
// leaves the list, task and containers are unset within the window.
TEST(ECSCollector, ListedTaskKeepsItsContainers) {
  // Atomic because the server's handler reads it while the test changes it.
  std::atomic<bool> listed{true};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.path == "/v1/metadata") return {200, R"({"Cluster":"prod"})"};
    if (r.path == "/v1/tasks") {
      if (!listed) return {200, R"({"Tasks":[]})"};
      // The second task is stopped from the start and must not show up in any batch.
      return {200, R"({"Tasks":[{"Arn":"arn:aws:ecs:us-east-1:1:task/prod/abc","KnownStatus":"RUNNING",
                "Family":"web","Version":"3","containers":[{"DockerId":"c1","DockerName":"ecs-web-1","Name":"web"}]},
               {"Arn":"arn:aws:ecs:us-east-1:1:task/prod/old","KnownStatus":"STOPPED","containers":[]}]})"};
    }
    return {404, ""};
  });
  util::FakeClock clock;
  testutil::FakeStore store;
  Collector c(clock);
  // With false for the resource tags no v3 lookup is made, so the task is complete at the first
  // pull and is not parsed again.
  c.StartForTest(std::make_shared<const e::v1::Client>(srv.URL() + "/"), store, false);
  ASSERT_FALSE(c.Pull(util::Background()));
  ASSERT_EQ(store.LastSummary(), (Summary{"set container c1", "set ecs_task arn:aws:ecs:us-east-1:1:task/prod/abc"}));
  // The entity belongs to the recorded batch, so the raw pointer is good for as long as the store
  // keeps that batch.
  const auto* task = dynamic_cast<const ECSTask*>(store.notified.back()[1].Entity.get());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Name, "abc");
  EXPECT_EQ(task->ClusterName, "prod");
  EXPECT_EQ(task->LaunchType, "ec2");
  EXPECT_EQ(task->Family, "web");
  ASSERT_EQ(task->Containers.size(), 1u);
  EXPECT_EQ(task->Containers[0].Name, "web");
  const auto* cont = dynamic_cast<const Container*>(store.notified.back()[0].Entity.get());
  EXPECT_EQ(cont->Name, "ecs-web-1");

  // The 60 s are four times the 15 s expiry. Without the refresh of a known task's containers in
  // parseTasks, c1 would be unset during this loop.
  for (int i = 0; i < 12; ++i) {  // 60 s of 5-second pulls
    clock.Add(5s);
    ASSERT_FALSE(c.Pull(util::Background()));
  }
  EXPECT_EQ(store.notified.size(), 1u);  // nothing sent again, nothing unset

  listed = false;
  // Allows up to 35 s and stops at the first new batch, so the test does not depend on the exact
  // pull at which the expiry is noticed.
  for (int i = 0; i < 7 && store.notified.size() == 1; ++i) {
    clock.Add(5s);
    ASSERT_FALSE(c.Pull(util::Background()));
  }
  // Task and container were last seen in the same pull, so they expire together and arrive in one
  // batch.
  ASSERT_EQ(store.notified.size(), 2u);
  auto unset = store.LastSummary();
  // Sorted because the order in which expired ids come back is not part of what is tested.
  std::sort(unset.begin(), unset.end());
  EXPECT_EQ(unset, (Summary{"unset container c1", "unset ecs_task arn:aws:ecs:us-east-1:1:task/prod/abc"}));
}

// With resource tags the task's tags come from the v3 endpoint of one of
// its containers the store knows; without such a container the task is sent
// untagged and parsed again at the next pull.
// A task container the store does not hold goes to the pattern-filtered
// trace logger: written at trace level only for a pattern that names the
// collector's lookup.
TEST(ECSCollector, MissingContainerTracedOnlyForItsPattern) {
  FakeServer v1([](const FakeRequest& r) -> FakeReply {
    if (r.path == "/v1/tasks") {
      return {200, R"({"Tasks":[{"Arn":"t/1","KnownStatus":"RUNNING","containers":[{"DockerId":"c1","Name":"web"}]}]})"};
    }
    // The instance request also ends here, so the cluster name stays empty; that does not prevent
    // the pull.
    return {500, ""};
  });
  struct Case {
    std::vector<std::string> patterns;
    bool traced;
  };
  // An empty pattern list lets nothing through, and a pattern naming another method does not match
  // either.
  const Case cases[] = {{{}, false}, {{"ecs.Collector.v3URLOf"}, true}, {{"ecs.Collector.other"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.empty() ? "no pattern" : c.patterns[0]);
    // Logger and patterns are shared by the whole process, so each row starts from a reset logger
    // and its own recorder.
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    // The level is trace in all rows, which leaves the pattern as the only thing that decides
    // whether the line is written.
    log::SetupLogger(rec, "trace");
    securitylog::Default().SetPatterns(c.patterns);
    util::FakeClock clock;
    testutil::FakeStore store;
    Collector col(clock);
    // Resource tags must be on to reach v3URLOf, and the new store holds no container, so looking
    // up c1 fails.
    col.StartForTest(std::make_shared<const e::v1::Client>(v1.URL() + "/"), store, true);
    ASSERT_FALSE(col.Pull(util::Background()));
    bool traced = false;
    for (const auto& r : rec->Records()) {
      traced = traced || (r.level == log::LogLevel::Trace && r.message.starts_with("cannot find container "));
    }
    EXPECT_EQ(traced, c.traced);
  }
  // Puts the shared patterns and logger back so that later tests are not affected.
  securitylog::Default().SetPatterns({});
  log::logtest::ResetForTest();
}

TEST(ECSCollector, ResourceTagsThroughV3) {
  FakeServer v3([](const FakeRequest& r) -> FakeReply {
    // The path is the container's metadata URI, ending in "/v3/c1", with "/taskWithTags" added by
    // the collector.
    if (r.path == "/v3/c1/taskWithTags") {
      return {200, R"({"TaskTags":{"team":"a"},"ContainerInstanceTags":{"rack":"r1"}})"};
    }
    return {404, ""};
  });
  FakeServer v1([](const FakeRequest& r) -> FakeReply {
    if (r.path == "/v1/tasks") {
      return {200, R"({"Tasks":[{"Arn":"t/1","KnownStatus":"RUNNING","containers":[{"DockerId":"c1","Name":"web"}]}]})"};
    }
    return {500, ""};
  });
  util::FakeClock clock;
  testutil::FakeStore store;
  Collector c(clock);
  c.StartForTest(std::make_shared<const e::v1::Client>(v1.URL() + "/"), store, true);
  ASSERT_FALSE(c.Pull(util::Background()));
  // The task is the last event of its batch, hence the second back().
  const auto* untagged = dynamic_cast<const ECSTask*>(store.notified.back().back().Entity.get());
  ASSERT_TRUE(untagged);
  EXPECT_TRUE(untagged->Tags.empty());
  EXPECT_EQ(untagged->ClusterName, "");  // the instance did not answer

  // Stands for what another source would have put in the store: the same container id, now with
  // the environment that names the v3 endpoint.
  auto known = std::make_shared<Container>();
  known->Kind = "container";
  known->ID = "c1";
  known->EnvVars = {{"ECS_CONTAINER_METADATA_URI", v3.URL() + "/v3/c1"}};
  store.containers["c1"] = known;
  clock.Add(5s);
  // The first pull dropped the task from the tracker when it found no endpoint, so this one treats
  // it as new and sends it again, now with tags.
  ASSERT_FALSE(c.Pull(util::Background()));
  ASSERT_EQ(store.notified.size(), 2u);
  const auto* tagged = dynamic_cast<const ECSTask*>(store.notified.back().back().Entity.get());
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->Tags, (StringMap{{"team", "a"}}));
  EXPECT_EQ(tagged->ContainerInstanceTags, (StringMap{{"rack", "r1"}}));
  // Once the tags have been read the task stays tracked, so a further pull only refreshes it and
  // adds no batch.
  clock.Add(5s);
  ASSERT_FALSE(c.Pull(util::Background()));
  EXPECT_EQ(store.notified.size(), 2u);  // tagged: sent once
}

TEST(ECSFargateCollector, TaskAndContainersAtEveryPull) {
  // Switched by the test while the handler reads it, hence atomic.
  std::atomic<bool> stopped{false};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.path != "/v2/metadata") return {404, ""};
    std::string status = stopped ? "STOPPED" : "RUNNING";
    // The three networks test which address wins: the last entry that has one, and its first
    // address. The second container covers the gaps, with an empty image, a state other than
    // RUNNING, a start time that cannot be parsed and no networks.
    return {200, R"({"Cluster":"arn:aws:ecs:us-east-1:123456789012:cluster/default","TaskARN":"arn:aws:ecs:us-east-1:1:task/default/f1",
      "Family":"web","Revision":"2","AvailabilityZone":"us-east-1a","KnownStatus":")" + status + R"(",
      "Containers":[{"Name":"web","DockerID":"d1","DockerName":"ecs-web","Image":"nginx:1.25","KnownStatus":"RUNNING",
        "Labels":{"app":"web"},"StartedAt":"2024-05-01T10:00:00.5Z",
        "Networks":[{"NetworkMode":"awsvpc","IPv4Addresses":["10.0.0.5"]},{"NetworkMode":"awsvpc","IPv4Addresses":[]},
                    {"NetworkMode":"awsvpc","IPv4Addresses":["10.0.0.6","10.0.0.7"]}]},
       {"Name":"init","DockerID":"d2","Image":"","KnownStatus":"PULLED","StartedAt":"garbage"}]})"};
  });
  util::FakeClock clock;
  testutil::FakeStore store;
  FargateCollector c(clock);
  c.StartForTest(std::make_shared<const e::v2::Client>(srv.URL()), store);
  // Two pulls with unchanged data must give the same full batch, unlike the EC2 collector, which
  // would stay silent the second time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(c.Pull(util::Background()));
    EXPECT_EQ(store.LastSummary(),
              (Summary{"set container d1", "set container d2", "set ecs_task arn:aws:ecs:us-east-1:1:task/default/f1"}));
    clock.Add(5s);
  }
  // Refers into the store's record, so everything needed from it is read before the next pull adds
  // a batch.
  const auto& evs = store.notified.back();
  const auto* web = dynamic_cast<const Container*>(evs[0].Entity.get());
  const auto* init = dynamic_cast<const Container*>(evs[1].Entity.get());
  const auto* task = dynamic_cast<const ECSTask*>(evs[2].Entity.get());
  ASSERT_TRUE(web && init && task);
  EXPECT_EQ(web->NetworkIPs, (StringMap{{"awsvpc", "10.0.0.6"}}));
  EXPECT_EQ(web->Runtime, "docker");
  EXPECT_TRUE(web->State.Running);
  EXPECT_NE(web->State.StartedAt, util::Time{});
  EXPECT_EQ(web->Image.ShortName, "nginx");
  EXPECT_EQ(web->Image.Tag, "1.25");
  EXPECT_EQ(web->Labels, (StringMap{{"app", "web"}}));
  EXPECT_FALSE(init->State.Running);
  EXPECT_EQ(init->State.StartedAt, util::Time{});
  EXPECT_TRUE(init->NetworkIPs.empty());
  EXPECT_EQ(task->ClusterName, "default");
  EXPECT_EQ(task->Region, "us-east-1");
  EXPECT_EQ(task->AvailabilityZone, "us-east-1a");
  EXPECT_EQ(task->Version, "2");
  EXPECT_EQ(task->LaunchType, "fargate");
  EXPECT_EQ(task->Name, "f1");

  stopped = true;
  const size_t before = store.notified.size();
  // Up to 40 s of pulls, ending at the first batch after the stop; until the expiry is reached the
  // pulls send nothing.
  for (int i = 0; i < 8 && store.notified.size() == before; ++i) {
    clock.Add(5s);
    ASSERT_FALSE(c.Pull(util::Background()));
  }
  ASSERT_EQ(store.notified.size(), before + 1);
  EXPECT_EQ(store.LastSummary().size(), 3u);
  // rfind with position 0 can only match at the start, so this checks the prefix: all three
  // entities are unset and none is set.
  for (const auto& s : store.LastSummary()) EXPECT_EQ(s.rfind("unset ", 0), 0u);
}

// At boot the task metadata endpoint may not answer yet: the start fails
// with the V2 retrier's will-retry error (the store tries again), and a
// "not on Fargate" cached meanwhile does not end the collector.
TEST(ECSFargateCollector, StartWaitsForTheEndpoint) {
  std::atomic<bool> up{false};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    // Until up is set all requests fail, as they would from an endpoint that is still starting.
    if (!up || r.path != "/v2/metadata") return {500, "not yet"};
    return {200, R"({"TaskARN":"t/1","Cluster":"default"})"};
  });
  config::FeatureProbes probes = config::HostFeatureProbes();
  // Replaces the environment lookup with one that knows a single variable, so the host's own
  // environment cannot change which features this probe finds.
  probes.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ECS_FARGATE") return "true";
    return std::nullopt;
  };
  auto old = config::SetFeatureProbes(probes);
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws"});
  config::Global().Set("test_endpoints.ecs_task_v2", srv.URL());
  // Detection has to follow the probes and settings above, since Start checks the detected Fargate
  // feature first.
  config::DetectFeatures(config::Global());
  ::setenv("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE", 1);

  testutil::FakeStore store;
  FargateCollector c;
  util::Error first = c.Start(util::Background(), store);
  ASSERT_TRUE(first);
  EXPECT_TRUE(retry::IsErrWillRetry(first)) << first.message();
  // This leaves a negative answer in the cache, so the later Start has to ask again instead of
  // relying on it.
  EXPECT_FALSE(e::IsFargateInstance(util::Background()));  // cached "no" for a while
  up = true;
  util::Error err = first;
  // Start is called again until it succeeds, because the retrier may go on returning its earlier
  // error for a moment after the endpoint is up.
  EXPECT_TRUE(util::Eventually([&] {
    err = c.Start(util::Background(), store);
    return !err;
  }, std::chrono::seconds(5))) << err.message();
  ASSERT_FALSE(c.Pull(util::Background()));
  // The reply lists no containers, so the batch holds the task alone.
  EXPECT_EQ(store.LastSummary(), (Summary{"set ecs_task t/1"}));

  ::unsetenv("AWS_EXECUTION_ENV");
  // Settings, probes and detected features are process-wide and are put back for the tests that
  // follow.
  config::Global().Set("test_endpoints.ecs_task_v2", "");
  config::Global().Set("cloud_provider_metadata", config::StringList{});
  config::SetFeatureProbes(old);
  config::ResetDetectedFeaturesForTest();
}

}  // namespace
}  // namespace kelvane::workloadmeta::collectors::ecs
