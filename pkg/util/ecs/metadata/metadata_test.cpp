/*
 * Drives the v1, v2 and v3 clients against a fake HTTP server whose handler picks the reply by
 * request path, and checks decoded fields and error texts. URL building, agent detection and task
 * decoding are also called directly. Detection and the provider switch depend on the process-wide
 * configuration, so the tests that set a key put it back to empty at their end; otherwise the
 * value would carry over into tests run later in the same process.
 */
#include "pkg/util/ecs/metadata/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::ecs {
namespace {

using testutil::FakeReply;
using testutil::FakeRequest;

TEST(ECSMetadata, MakeURL) {
  struct Case {
    std::string base, prefix, path, want;
  };
  // In the last row "/a//b/./c/../" joined with "x" loses the doubled slash and the ".", and ".."
  // takes "c" away, which leaves "/a/b/x". The third row shows that an empty path leaves no
  // trailing slash.
  const Case cases[] = {
      {"http://10.0.0.1:51678/", "/v1", "/metadata", "http://10.0.0.1:51678/v1/metadata"},
      {"http://169.254.170.2", "/v2", "/metadata", "http://169.254.170.2/v2/metadata"},
      {"http://169.254.170.2/v3/abc/", "/v3/abc/", "", "http://169.254.170.2/v3/abc"},
      {"http://h/v3/abc", "/v3/abc", "/taskWithTags", "http://h/v3/abc/taskWithTags"},
      {"http://h/a//b/./c/../", "/a//b/./c/../", "x", "http://h/a/b/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::makeURL(c.base, c.prefix, c.path).value_or("error"), c.want) << c.base;
}

TEST(ECSMetadata, ClientsDecodeAndReportErrors) {
  testutil::FakeServer srv([](const FakeRequest& r) -> FakeReply {
    if (r.path == "/v1/tasks") {
      return {200, R"({"Tasks":[{"Arn":"a1","KnownStatus":"RUNNING","Containers":[{"DockerId":"d1","Name":"web"}]}]})"};
    }
    if (r.path == "/v2/metadata") {
      return {200, R"({"Cluster":"default","TaskARN":"t1","Limits":{"CPU":0.25,"Memory":512},
                       "Containers":[{"Name":"web","DockerID":"d1","Networks":[{"NetworkMode":"awsvpc","IPv4Addresses":["10.0.0.5"]}]},
                                     {"Name":"side","DockerID":"d2","Networks":null}]})"};
    }
    // The null value for "d2" is dropped from the decoded map, so asking for it below fails just
    // as for "d3", which the reply never names.
    if (r.path == "/v2/stats") return {200, R"({"d1":{"memory_stats":{"usage":7,"stats":{"rss":3}}},"d2":null})"};
    if (r.path == "/v2/metadataWithTags") return {404, "not here"};
    if (r.path == "/v3/c1") return {200, R"({"Name":"own","DockerID":"d9"})"};
    return {404, ""};
  });
  // The base URL ends in a slash here and has none for the v2 client; both must reach the same
  // kind of path, since the handler compares paths exactly and answers 404 to a doubled slash.
  v1::Client c1(srv.URL() + "/");
  auto tasks = c1.GetTasks(util::Background());
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1u);
  ASSERT_EQ((*tasks)[0].Containers.size(), 1u);  // "Containers" fills the "containers" field
  EXPECT_EQ((*tasks)[0].Containers[0].DockerID, "d1");
  // The handler has no branch for this request, so the final 404 answers it. The v1 message
  // carries the status alone, while the v2 one below also has the URL and the body.
  auto inst = c1.GetInstance(util::Background());
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message(), "Unexpected HTTP status code in metadata v1 reply: 404");

  v2::Client c2(srv.URL());
  auto task = c2.GetTask(util::Background());
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->ClusterName, "default");
  EXPECT_EQ(task->Limits["Memory"], 512);
  ASSERT_EQ(task->Containers.size(), 2u);
  ASSERT_TRUE(task->Containers[0].Networks);
  EXPECT_EQ(task->Containers[0].Networks->at(0).IPv4Addresses, std::vector<std::string>{"10.0.0.5"});
  EXPECT_FALSE(task->Containers[1].Networks);
  auto tagged = c2.GetTaskWithTags(util::Background());
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message(), "Unexpected HTTP status code in metadata v2 reply: [" + srv.URL() +
                                          "/v2/metadataWithTags]: 404 - not here");
  auto stats = c2.GetContainerStats(util::Background(), "d1");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Memory.Usage, 7u);
  EXPECT_EQ(stats->Memory.Details.RSS, 3u);
  for (const std::string id : {"d2", "d3"}) {
    auto none = c2.GetContainerStats(util::Background(), id);
    ASSERT_FALSE(none) << id;
    EXPECT_EQ(none.error().message(), "Failed to retrieve container stats for id: " + id);
  }

  // For v3 the base URL already names the container, so its path is the whole request path once
  // the trailing slash is gone.
  v3::Client c3(srv.URL() + "/v3/c1/");
  EXPECT_EQ(c3.GetContainer(util::Background()).value_or(v3::Container{}).DockerID, "d9");
}

TEST(ECSMetadata, AgentCandidatesInOrder) {
  ::unsetenv("DOCKER_KEL_AGENT");
  config::Global().Set("ecs_agent_url", "http://127.0.0.1:1/");
  // The configured URL comes first and keeps its trailing slash as written. An empty setting adds
  // no candidate, so only the local default remains below.
  EXPECT_EQ(metadata::agentV1Candidates(), (std::vector<std::string>{"http://127.0.0.1:1/", "http://localhost:51678/"}));
  config::Global().Set("ecs_agent_url", "");
  EXPECT_EQ(metadata::agentV1Candidates(), std::vector<std::string>{"http://localhost:51678/"});
}

TEST(ECSMetadata, DetectionSkipsEmptyCommandsAndWinsWithTheFirstGood) {
  // The handler captures this by reference and reads it on each request, so changing it switches
  // the reply of the running server.
  int answer = 0;  // 0: no commands, 1: not JSON, 2: commands
  testutil::FakeServer srv([&](const FakeRequest&) -> FakeReply {
    if (answer == 0) return {200, R"({"AvailableCommands":[]})"};
    if (answer == 1) return {200, "<html>"};
    return {200, R"({"AvailableCommands":["/v1/metadata"]})"};
  });
  ::unsetenv("DOCKER_KEL_AGENT");
  config::Global().Set("ecs_agent_url", srv.URL() + "/");
  // Both bad replies have status 200, so detection has to judge the body. The loop also leaves
  // answer at 2, which is what makes the successful detection after it work. The failures expected
  // here need nothing valid listening on localhost:51678.
  for (answer = 0; answer < 2; ++answer) {
    auto got = metadata::detectAgentV1URL();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "could not detect ECS agent, tried URLs: [" + srv.URL() + "/ http://localhost:51678/]");
  }
  EXPECT_EQ(metadata::detectAgentV1URL().value_or(""), srv.URL() + "/");
  config::Global().Set("ecs_agent_url", "");
}

TEST(ECSMetadata, DisabledProviderSendsNothing) {
  // A list that names only another provider turns AWS off, and all three accessors must report
  // that same error.
  config::Global().Set("cloud_provider_metadata", config::StringList{"gcp"});
  for (auto err : {metadata::V1().error(), util::Error(metadata::V2().error()),
                   util::Error(metadata::V3FromCurrentTask().error())}) {
    EXPECT_EQ(err.message(), "Cloud Provider AWS is disabled by configuration");
  }
  config::Global().Set("cloud_provider_metadata", config::StringList{});
}

}  // namespace
}  // namespace kelvane::ecs

namespace kelvane::ecs {
namespace {

TEST(ECSMetadata, TaskDocuments) {
  // The unknown key holds nested arrays and objects to prove that a whole value is skipped, not
  // just a scalar.
  auto t = v2::DecodeTaskJSON(R"({"cluster":"c","Limits":{"CPU":0.25,"Memory":512},"Unknown":{"a":[1,{"b":null}]},
      "Containers":[{"Name":"a","Networks":null,"Limits":{"Memory":256},"Ports":[{"ContainerPort":80}]},
                    {"Name":"b","Networks":[]}]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ClusterName, "c");  // keys match without regard to case
  EXPECT_DOUBLE_EQ(t->Limits["CPU"], 0.25);
  ASSERT_EQ(t->Containers.size(), 2u);
  EXPECT_FALSE(t->Containers[0].Networks.has_value());
  EXPECT_EQ(t->Containers[0].Limits["Memory"], 256u);
  EXPECT_EQ(t->Containers[0].Ports[0].ContainerPort, 80);
  ASSERT_TRUE(t->Containers[1].Networks.has_value());
  EXPECT_TRUE(t->Containers[1].Networks->empty());
  // A value of the wrong type fails the whole document; it is not replaced by a default.
  for (const char* bad : {R"({"Containers":5})", R"({"Cluster":1})", "not json", R"({"Limits":{"CPU":"x"}})"}) {
    EXPECT_FALSE(v2::DecodeTaskJSON(bad)) << bad;
  }
  testutil::FakeServer srv([](const FakeRequest&) -> FakeReply { return {200, R"({"Containers":5})"}; });
  auto got = v2::Client(srv.URL()).GetTask(util::Background());
  ASSERT_FALSE(got);
  // Comparing rfind at position 0 with 0 tests for a prefix, so the decoder's own wording after it
  // stays free to change.
  EXPECT_EQ(got.error().message().rfind("Failed to decode metadata v2 JSON payload to type v2.Task: ", 0), 0u);
}

}  // namespace
}  // namespace kelvane::ecs
