/*
 * Runs the GCE client against a loopback server whose answers each test sets by path, and checks
 * buildTags directly on JSON texts. The fixture points the metadata endpoint at that server and
 * enables the provider, then puts the settings back. Fetchers and the tag cache live as long as
 * the process, not the fixture, so values can outlast a test. That is why the tests check the
 * failing case before the first good answer.
 */
#include "pkg/util/cloudproviders/gce/gce.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::gce {
namespace {

using testutil::FakeReply;
using testutil::FakeRequest;

// Member order matters: srv_ is declared after answers_, so it is destroyed first and its thread
// has ended before the map goes away.
class GCETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cfg = config::Global();
    // The server gets a new port for each test, so the endpoint has to be set each time.
    cfg.Set("test_endpoints.gce_metadata", srv_.URL());
    cfg.Set("cloud_provider_metadata", config::StringList{"gcp"});
  }
  void TearDown() override {
    auto& cfg = config::Global();
    cfg.Set("test_endpoints.gce_metadata", "");
    cfg.Set("cloud_provider_metadata", config::StringList{});
    // PublicIPCapAndTimeout lowers this; without the reset later tests would run with 100 ms.
    cfg.Set("gce_metadata_timeout", 1000);
  }
  std::map<std::string, FakeReply> answers_;
  testutil::FakeServer srv_{[this](const FakeRequest& r) -> FakeReply {
    // Refuses requests without the flavor header, so each successful read also proves that the
    // client sent it.
    if (r.Header("metadata-flavor") != "Google") return {403, ""};
    // The path includes the query, so the tag document is found only under "/?recursive=true".
    auto it = answers_.find(r.path);
    return it == answers_.end() ? FakeReply{404, ""} : it->second;
  }};
};

// Goes from no answers to host name and project, then to the instance name. The empty result at
// the start needs a process in which no earlier test has fetched a host name.
TEST_F(GCETest, AliasesFromHostnameWhenNameFails) {
  // Nothing answers: no alias, no error.
  auto none = GetHostAliases(util::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  answers_["/computeMetadata/v1/instance/hostname"] = {200, "web1.c.proj.internal"};
  answers_["/computeMetadata/v1/project/project-id"] = {200, "proj"};
  // The instance name still gets a 404, so the alias takes "web1" from the host name.
  EXPECT_EQ(GetHostAliases(util::Background()).value(),
            (std::vector<std::string>{"web1.c.proj.internal", "web1.proj"}));
  // With a name available, it takes precedence over the host name's first label.
  answers_["/computeMetadata/v1/instance/name"] = {200, "inst-1"};
  EXPECT_EQ(GetHostAliases(util::Background()).value(),
            (std::vector<std::string>{"web1.c.proj.internal", "inst-1.proj"}));
  EXPECT_EQ(GetNTPHosts(util::Background()), std::vector<std::string>{"metadata.google.internal"});
}

TEST_F(GCETest, NetworkID) {
  // Two entries with a trailing slash and a final newline, so splitting and trimming are covered
  // too.
  answers_["/computeMetadata/v1/instance/network-interfaces/"] = {200, "0/\n1/\n"};
  answers_["/computeMetadata/v1/instance/network-interfaces/0/network"] = {200, "projects/1/networks/a"};
  answers_["/computeMetadata/v1/instance/network-interfaces/1/network"] = {200, "projects/1/networks/b"};
  auto two = GetNetworkID(util::Background());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "more than one network interface detected, cannot get network ID");
  // Both interfaces now name network "a", which counts as a single network.
  answers_["/computeMetadata/v1/instance/network-interfaces/1/network"] = {200, "projects/1/networks/a"};
  EXPECT_EQ(GetNetworkID(util::Background()).value_or(""), "projects/1/networks/a");
}

TEST_F(GCETest, PublicIPCapAndTimeout) {
  const std::string path = "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip";
  // One byte over the limit of 255 that the expected message names.
  answers_[path] = {200, std::string(256, '1')};
  auto longIP = GetPublicIPv4(util::Background());
  ASSERT_FALSE(longIP);
  EXPECT_EQ(longIP.error().message(),
            "unable to retrieve public IPv4 from GCE: " + srv_.URL() + path + " gave a response with length > to 255");
  // The client gives up after 100 ms while the reply takes 400. The 350 ms bound lies between the
  // two, so it fails if the client waits for the reply.
  config::Global().Set("gce_metadata_timeout", 100);
  answers_[path] = {200, "1.2.3.4", std::chrono::milliseconds(400)};
  const auto start = std::chrono::steady_clock::now();
  // The first read failed as well, so there is no earlier good address that could be returned
  // here.
  EXPECT_FALSE(GetPublicIPv4(util::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

// Needs no fixture, since buildTags sends no request and reads only the configuration.
TEST(GCETags, Build) {
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> want;  // sorted; empty with wantError
    bool wantError = false;
    bool projectIDTag = false;
    // Left unset, the case runs with the exclusion list already configured.
    std::optional<config::StringList> exclude;
  };
  const std::string inst =
      R"("tags":["web"],"zone":"projects/123456/zones/europe-west1-b","machineType":"projects/123456/machineTypes/e2-medium","hostname":"web1.internal")";
  // In "full", "startup-script" is dropped by the configured list while "Startup-Script" stays.
  // Its wanted tags start with the capital S because sorting goes by byte value.
  const Case cases[] = {
      {"full", R"({"instance":{)" + inst + R"(,"id":42,"attributes":{"startup-script":"x","Startup-Script":"y","role":""}},"project":{"projectId":"proj","numericProjectId":7}})",
       {"Startup-Script:y", "instance-id:42", "instance-type:e2-medium", "internal-hostname:web1.internal",
        "numeric_project_id:7", "project:proj", "role:", "web", "zone:europe-west1-b"}},
      {"zero ids", R"({"instance":{"id":0},"project":{"projectId":"p","numericProjectId":0}})", {"project:p"}},
      {"project id tag", R"({"project":{"projectId":"p"}})", {"project:p", "project_id:p"}, false, true},
      {"nothing excluded", R"({"instance":{"attributes":{"startup-script":"x"}}})", {"startup-script:x"}, false, false,
       config::StringList{}},
      {"attribute not text", R"({"instance":{"attributes":{"a":1}}})", {}, true},
  };
  for (const auto& c : cases) {
    config::Global().Set("gce_send_project_id_tag", c.projectIDTag);
    const auto savedExclude = config::Global().GetStringSlice("exclude_gce_tags");
    if (c.exclude) config::Global().Set("exclude_gce_tags", *c.exclude);
    auto got = buildTags(c.doc);
    // Both settings are restored before any check, because a failing ASSERT_TRUE leaves the test
    // at once.
    config::Global().Set("exclude_gce_tags", savedExclude);
    config::Global().Set("gce_send_project_id_tag", false);
    if (c.wantError) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    auto tags = *got;
    // Sorted so that the cases don't depend on the order in which buildTags adds tags.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, c.want) << c.name;
  }
}

// Covers three states in order: failure with an empty cache, a good read that fills it, and a bad
// document answered from it. The first needs a process in which no GCE tags were stored before.
TEST_F(GCETest, TagsFallBackToCache) {
  auto first = GetTags(util::Background());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("unable to get tags from gce and cache is empty: "));
  answers_["/computeMetadata/v1/?recursive=true"] = {200, R"({"instance":{"tags":["a"]}})"};
  EXPECT_EQ(GetTags(util::Background()).value(), std::vector<std::string>{"a"});
  // The request itself succeeds here; it is the parse in buildTags that fails and leads to the
  // cached list.
  answers_["/computeMetadata/v1/?recursive=true"] = {200, "not json"};
  EXPECT_EQ(GetTags(util::Background()).value(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kelvane::gce
