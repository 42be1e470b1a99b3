/*
 * Tests the container filter and, at the end, image-name splitting. Plain tests pass rule lists
 * straight to NewFilter, while those on FilterConfigTest write keys into the global configuration
 * and call the builders that read it. As that configuration and the shared metrics filter outlive
 * a single test, the fixture clears both after each one.
 */
#include "pkg/util/containers/filter.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/containers/containers.h"

namespace kelvane::containers {
namespace {

// Wraps plain texts as the list value that the configuration setter takes.
cascara::Value Texts(std::vector<std::string> v) {
  cascara::List l;
  for (auto& s : v) l.emplace_back(s);
  return cascara::Value(l);
}

class FilterConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* k : {"container_include", "container_exclude", "container_include_metrics",
                          "container_exclude_metrics", "ac_include", "ac_exclude", "exclude_pause_container",
                          "container_exclude_logs"}) {
      // A key that a test sets here must be in this list, or its value carries over into the next
      // test.
      config::Global().Set(k, cascara::Value());
    }
    // Without this the next test would get the filter built from this test's keys.
    ResetSharedFilterForTest();
  }
};

TEST(FilterTest, IsExcludedTable) {
  struct Case {
    std::vector<std::string> inc, exc;
    std::string name, image, ns;
    bool excluded;
  } cases[] = {
      {{}, {}, "web", "redis", "", false},
      {{}, {"image:redis"}, "web", "myredis:latest", "", true},
      {{"name:web"}, {"image:redis"}, "web", "redis", "", false},  // include wins
      {{}, {"name:^tmp"}, "tmp1", "x", "", true},
      {{}, {"name:^tmp"}, "a-tmp1", "x", "", false},
      {{}, {"kube_namespace:^kube-"}, "a", "x", "kube-system", true},
      {{}, {"image:"}, "a", "anything", "", true},  // empty expression matches all
      {{}, {"kube_namespace:^$"}, "a", "x", "", true},  // namespace tested even when empty
      {{}, {"label:foo"}, "a", "x", "", false},
  };
  for (const auto& c : cases) {
    auto r = NewFilter(c.inc, c.exc);
    // An unknown prefix, as in the last case, is only a warning, so it passes this check too.
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.filter->IsExcluded(c.name, c.image, c.ns), c.excluded) << c.name << " " << c.image;
  }
}

TEST(FilterTest, UnknownPrefixWarnsAndStaysEnabled) {
  auto r = NewFilter({}, {"label:foo"});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.filter->Enabled);
  ASSERT_EQ(r.filter->Errors.size(), 1u);
  EXPECT_EQ(*r.filter->Errors.begin(),
            "Container filter \"label:foo\" is unknown, ignoring it. The supported filters are 'image', 'name' and "
            "'kube_namespace'");
}

// "name:[" leaves the expression "[", which does not compile. The valid "image:redis" rule is
// dropped along with it, so the redis image is not excluded.
TEST(FilterTest, BadRegexGivesErrorAndExcludesNothing) {
  auto r = NewFilter({"name:["}, {"image:redis", "bad:x"});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("invalid regex '[': ")) << r.err.message();
  EXPECT_FALSE(r.filter->Enabled);
  EXPECT_FALSE(r.filter->IsExcluded("a", "redis", ""));
  EXPECT_EQ(r.filter->Errors.size(), 2u);  // the regex error and the exclude list's warning
}

TEST_F(FilterConfigTest, SharedMetricFilterExcludesPauseByDefault) {
  auto f = GetSharedMetricFilter();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE((*f)->IsExcluded("p", "kubernetes/pause:3.1", ""));
  EXPECT_TRUE((*f)->IsExcluded("p", "k8s.gcr.io/pause:3.1", ""));
  EXPECT_FALSE((*f)->IsExcluded("p", "redis", ""));
}

// The metrics include key makes the joined include list non-empty, so ac_include is not read.
// "other" therefore has no include match and falls to the exclude rule "name:.*", while "keep" is
// saved by its include.
TEST_F(FilterConfigTest, MetricsListDoesNotFallBackToAcInclude) {
  config::Global().Set("container_include_metrics", Texts({"name:keep"}));
  config::Global().Set("ac_include", Texts({"name:other"}));
  config::Global().Set("container_exclude", Texts({"name:.*"}));
  auto f = GetSharedMetricFilter();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE((*f)->IsExcluded("keep", "x", ""));
  EXPECT_TRUE((*f)->IsExcluded("other", "x", ""));
}

// This filter is built from the configuration on each call, so the switch takes effect without a
// reset.
TEST_F(FilterConfigTest, PauseFilterFollowsTheSwitch) {
  EXPECT_TRUE(GetPauseContainerFilter().filter->IsExcluded("", "rancher/pause-amd64", ""));
  config::Global().Set("exclude_pause_container", cascara::Value(false));
  EXPECT_FALSE(GetPauseContainerFilter().filter->Enabled);
}

TEST_F(FilterConfigTest, GlobalFilterFallsBackToAcKeys) {
  config::Global().Set("ac_exclude", Texts({"image:old"}));
  auto r = NewAutodiscoveryFilter(GlobalFilter);
  EXPECT_TRUE(r.filter->IsExcluded("a", "old:1", ""));
  EXPECT_FALSE(NewAutodiscoveryFilter("Other").filter->Enabled);
}

// The unknown prefix gives a warning from the metrics filter and "[" an error from the logs
// filter: two different texts, so two entries. The pause rules add none.
TEST_F(FilterConfigTest, FilterErrorsJoinMetricsAndLogs) {
  config::Global().Set("container_exclude", Texts({"nope:1"}));
  config::Global().Set("container_exclude_logs", Texts({"name:["}));
  auto errs = GetFilterErrors();
  EXPECT_EQ(errs.size(), 2u);
}

TEST(SplitImageNameTest, FixedErrorsAndParts) {
  auto e = SplitImageName("sha256:abc");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error() == ErrImageIsSha256());
  EXPECT_TRUE(SplitImageName("").error() == ErrEmptyImageName());
  // The digest goes first, leaving "registry:5000/team/viz:1.2". The colon of port 5000 stands
  // before the last "/", so it stays in the long name and only "1.2" is the tag.
  auto p = SplitImageName("registry:5000/team/viz:1.2@sha256:00ff");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->longName, "registry:5000/team/viz");
  EXPECT_EQ(p->shortName, "viz");
  EXPECT_EQ(p->tag, "1.2");
}

}  // namespace
}  // namespace kelvane::containers
