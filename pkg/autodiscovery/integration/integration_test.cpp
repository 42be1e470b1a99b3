#include "pkg/autodiscovery/integration/integration.h"

#include <gtest/gtest.h>

namespace kelvane::integration {
namespace {

TEST(IntegrationData, NameForInstance) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"name: foo\nnamespace: bar\n", "foo"},
      {"namespace: bar\n", "bar"},
      {"url: x\n", ""},
      {"", ""},
      {"name: [unclosed\n", ""},  // does not parse: no name
      {"- a\n- b\n", ""},         // not a mapping
  };
  for (const auto& c : cases) EXPECT_EQ(Data(c.doc).GetNameForInstance(), c.want) << c.doc;
}

TEST(IntegrationData, CommonInstanceOptions) {
  auto c = ParseCommonInstanceConfig(Data("collection_interval: 0\nmin_collection_interval: 30\ntags: [a, b]\n"
                                          "empty_default_hostname: true\nservice: web\n"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->GetCollectionInterval(), 30);
  EXPECT_EQ(c->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c->EmptyDefaultHostname);
  EXPECT_EQ(c->Service, "web");

  EXPECT_FALSE(ParseCommonInstanceConfig(Data("min_collection_interval: abc\n")).has_value());
  EXPECT_FALSE(ParseCommonInstanceConfig(Data("tags: single\n")).has_value());
  EXPECT_FALSE(ParseCommonInstanceConfig(Data("just a text\n")).has_value());
}

TEST(IntegrationConfig, DigestIgnoresTagAndKeyOrderOfInstancesOnly) {
  Config a;
  a.Name = "http";
  a.Instances = {Data("url: x\ntags: [b, a]\n")};
  Config b = a;
  b.Instances = {Data("tags: [a, b]\nurl: x\n")};
  EXPECT_EQ(a.Digest(), b.Digest());

  Config c = a;
  c.InitConfig = Data("x: 1\ny: 2\n");
  Config d = a;
  d.InitConfig = Data("y: 2\nx: 1\n");
  EXPECT_NE(c.Digest(), d.Digest());

  Config e = a;
  e.IgnoreAutodiscoveryTags = true;
  EXPECT_NE(a.Digest(), e.Digest());
  EXPECT_EQ(a.Digest().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(IntegrationConfig, ScalarTagsInstanceContributesNothing) {
  Config a;
  a.Name = "http";
  a.Instances = {Data("tags: single\n")};
  Config b;
  b.Name = "http";
  b.Instances = {Data("tags: other\n")};
  EXPECT_EQ(a.Digest(), b.Digest());
}

}  // namespace
}  // namespace kelvane::integration
