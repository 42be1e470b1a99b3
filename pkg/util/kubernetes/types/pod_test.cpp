/*
 * Runs GetPodSource and IsStaticPod over one table of pods, covering known sources, an empty
 * source and a missing annotation.
 */
#include "pkg/util/kubernetes/types/pod.h"

#include <gtest/gtest.h>

namespace kelvane::types {
namespace {

// Takes both arguments by value and moves them in, so table rows can pass temporaries.
Pod MakePod(std::string uid, std::map<std::string, std::string, std::less<>> annotations) {
  Pod p;
  p.metadata.uid = std::move(uid);
  p.metadata.annotations = std::move(annotations);
  return p;
}

TEST(PodSourceTest, Table) {
  struct Case {
    Pod pod;
    std::string source;  // empty with an error expected
    std::string error;
    bool isStatic;
  };
  const Case cases[] = {
      {MakePod("u1", {{"kubernetes.io/config.source", "api"}}), "api", "", false},
      {MakePod("u2", {{"kubernetes.io/config.source", "file"}, {"other", "x"}}), "file", "", true},
      {MakePod("u3", {{"kubernetes.io/config.source", "http"}}), "http", "", true},
      {MakePod("u4", {{"kubernetes.io/config.source", ""}}), "", "", true},  // found, and not "api"
      {MakePod("u5", {{"kubernetes.io/config.hash", "abc"}}), "", "cannot get source of pod \"u5\"", false},
      {MakePod("", {}), "", "cannot get source of pod \"\"", false},
  };
  for (const auto& c : cases) {
    auto got = GetPodSource(c.pod);
    // The error column decides which kind of row this is. An empty source cannot, because u4
    // succeeds with an empty source.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.source);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Checked for failing rows too: a pod of unknown source must not count as static.
    EXPECT_EQ(IsStaticPod(c.pod), c.isStatic) << c.pod.metadata.uid;
  }
}

}  // namespace
}  // namespace kelvane::types
