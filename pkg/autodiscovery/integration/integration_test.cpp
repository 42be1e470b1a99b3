#include "pkg/autodiscovery/integration/integration.h"

#include <gtest/gtest.h>

#include "pkg/util/yaml.h"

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

TEST(IntegrationData, MergeAdditionalTags) {
  struct Case {
    const char* doc;
    std::vector<std::string> add;
    const char* want;  // the tags after the merge, or nullptr: bytes unchanged
  } cases[] = {
      {"url: x\n", {}, nullptr},
      {"tags: single\n", {"a"}, "[a]"},
      {"tags: [a]\n", {"a", "a"}, "[a]"},
      {"tags: [b]\n", {"a"}, "[a, b]"},
  };
  for (const auto& c : cases) {
    Data d(c.doc);
    ASSERT_FALSE(d.MergeAdditionalTags(c.add)) << c.doc;
    if (c.want == nullptr) {
      EXPECT_EQ(d.str(), c.doc);
      continue;
    }
    auto got = ParseCommonInstanceConfig(d);
    ASSERT_TRUE(got.has_value()) << d.str();
    Data want(std::string("tags: ") + c.want + "\n");
    EXPECT_EQ(got->Tags, ParseCommonInstanceConfig(want)->Tags) << c.doc;
  }
  Data bad("[unclosed\n");
  EXPECT_TRUE(bad.MergeAdditionalTags({"a"}));
  EXPECT_EQ(bad.str(), "[unclosed\n");
}

TEST(IntegrationData, SetNameKeepsOnlyTheCommonKeys) {
  Data d("ip_address: 10.0.0.1\ncommunity_string: public\ntags: [a]\n");
  ASSERT_FALSE(d.SetNameForInstance("10.0.0.1"));
  EXPECT_EQ(d.GetNameForInstance(), "10.0.0.1");
  EXPECT_EQ(d.str().find("ip_address"), std::string::npos);
  EXPECT_EQ(d.str().find("community_string"), std::string::npos);
  for (const char* key : {"min_collection_interval", "collection_interval", "empty_default_hostname", "tags", "service",
                          "name", "namespace"}) {
    EXPECT_NE(d.str().find(key), std::string::npos) << key;
  }
  Data bad("min_collection_interval: abc\n");
  EXPECT_TRUE(bad.SetNameForInstance("x"));
}

TEST(IntegrationConfig, AddMetricsSkipsKnownDefinitions) {
  Config c;
  c.InitConfig = Data("conf:\n- include: {domain: a}\n");
  ASSERT_FALSE(c.AddMetrics(Data("- include: {domain: a}\n- include: {domain: b}\n- include: {domain: b}\n")));
  auto doc = util::ParseYaml(c.InitConfig.str());
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(doc->Find("conf"), nullptr);
  EXPECT_EQ(doc->Find("conf")->size(), 3u);  // a once, b twice
  Config bad;
  bad.InitConfig = Data("x: 1\n");
  EXPECT_TRUE(bad.AddMetrics(Data("[unclosed")));
  EXPECT_EQ(bad.InitConfig.str(), "x: 1\n");
}

TEST(IntegrationConfig, EqualStringAndJSON) {
  Config a;
  a.Name = "redis";
  EXPECT_FALSE(a.Equal(nullptr));
  Config b = a;
  b.Provider = "file";
  b.MetricConfig = Data("- x\n");
  EXPECT_TRUE(a.Equal(&b));  // provider and metric config take no part

  const std::string shown = a.String();
  EXPECT_NE(shown.find("init_config: null"), std::string::npos) << shown;
  EXPECT_NE(shown.find("logs_config: null"), std::string::npos) << shown;

  a.Instances = {Data("a: 1\n")};
  a.LogsConfig = Data("");
  const std::string json = a.ToJSON();
  EXPECT_NE(json.find("\"metric_config\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"logs\":\"\""), std::string::npos) << json;  // present but empty
  EXPECT_NE(json.find("\"instances\":[\"YTogMQo=\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ad_identifiers\":null"), std::string::npos) << json;
  EXPECT_EQ(json.find("Entity"), std::string::npos);
}

TEST(IntegrationConfig, TemplateVariablesForInstance) {
  Config c;
  c.Instances = {Data("host: %%host%%\nport: %%port_80%%\n")};
  auto vars = c.GetTemplateVariablesForInstance(0);
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[1].Key, "80");
  EXPECT_TRUE(c.GetTemplateVariablesForInstance(1).empty());
}

}  // namespace
}  // namespace kelvane::integration
