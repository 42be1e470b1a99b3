#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "pkg/autodiscovery/common/types/prometheus.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::config {
namespace {

using cascara::List;

class ConvertersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    log::SetupLogger(recorder_, "debug");
    cfg_ = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    KeyEnvironment env;
    env.paths = ProductPaths{"/c", "/k", "/r", "/g", "/d"};
    InitConfig(*cfg_, env);
  }
  void TearDown() override {
    for (const auto& name : setVars_) ::unsetenv(name.c_str());
    log::logtest::ResetForTest();
  }
  void Setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    setVars_.push_back(name);
  }
  std::vector<std::string> Logged(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : recorder_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  std::shared_ptr<Config> cfg_;
  std::vector<std::string> setVars_;
  std::shared_ptr<log::logtest::Recorder> recorder_ = std::make_shared<log::logtest::Recorder>();
};

// ---- APM converters ----------------------------------------------------------------

TEST_F(ConvertersTest, IgnoreResources) {
  Setenv("ZR_APM_IGNORE_RESOURCES", R"(/health, "GET /api, v2", /ready)");
  EXPECT_EQ(cfg_->GetStringSlice("apm_config.ignore_resources"),
            (StringList{"/health", "GET /api, v2", "/ready"}));
  // The first variable that is set wins.
  Setenv("ZR_IGNORE_RESOURCE", "/other");
  EXPECT_EQ(cfg_->GetStringSlice("apm_config.ignore_resources"),
            (StringList{"/health", "GET /api, v2", "/ready"}));
  ::unsetenv("ZR_APM_IGNORE_RESOURCES");
  EXPECT_EQ(cfg_->GetStringSlice("apm_config.ignore_resources"), (StringList{"/other"}));
}

TEST(SplitCSVStringTest, Records) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a,b", {"a", "b"}},
      {"a,  b,\tc", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {R"("x, y",z)", {"x, y", "z"}},
      {R"("say ""hi""",z)", {R"(say "hi")", "z"}},
      {R"(a"b,c)", {R"(a"b)", "c"}},           // quote inside an unquoted field
      {R"("a"b",c)", {R"(a"b)", "c"}},         // lone quote inside a quoted field
      {"first,line\nsecond,line", {"first", "line"}},
      {"\n\nafter,blank\n", {"after", "blank"}},
      {"a,b\r\nc", {"a", "b"}},
      {"\"open\nquote", {"open\nquote"}},
  };
  for (const auto& c : cases) {
    auto r = splitCSVString(c.in, ',');
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto semi = splitCSVString("a;b,c", ';');
  ASSERT_TRUE(semi);
  EXPECT_EQ(*semi, (std::vector<std::string>{"a", "b,c"}));
  for (const std::string empty : {"", "\n", "\r\n\n"}) {
    auto r = splitCSVString(empty, ',');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "EOF");
  }
}

TEST(AnalyzedSpansTest, ParsesAndFails) {
  auto ok = parseAnalyzedSpans("web|http.request=1,db|sql.query=0.5,web|http.request=0.25");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::map<std::string, double>{{"web|http.request", 0.25}, {"db|sql.query", 0.5}}));
  auto empty = parseAnalyzedSpans("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string item;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"web|http.request", "Bad format"},
      {"web|http.request=1=2", "Bad format"},
      {"web|http.request=fast", "Unabled to parse rate"},
      {"web|http.request=", "Unabled to parse rate"},
      {"web|http.request= 1", "Unabled to parse rate"},
  };
  for (const auto& c : cases) {
    auto r = parseNameAndRate(c.item);
    ASSERT_FALSE(r) << c.item;
    EXPECT_EQ(r.error().message(), c.error) << c.item;
  }
  auto rate = parseNameAndRate("svc|op=1e-1");
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->name, "svc|op");
  EXPECT_DOUBLE_EQ(rate->rate, 0.1);
}

TEST_F(ConvertersTest, AnalyzedSpansFromTheEnvironment) {
  Setenv("ZR_APM_ANALYZED_SPANS", "web|http.request=1,db|sql.query=0.5");
  EXPECT_EQ(cfg_->Get("apm_config.analyzed_spans"),
            Value(Map{{"web|http.request", Value(1.0)}, {"db|sql.query", Value(0.5)}}));
  EXPECT_TRUE(Logged(log::LogLevel::Error).empty());

  Setenv("ZR_APM_ANALYZED_SPANS", "web|http.request=1,db|sql.query");
  EXPECT_EQ(cfg_->Get("apm_config.analyzed_spans"), Value(Map{}));
  EXPECT_EQ(Logged(log::LogLevel::Error),
            std::vector<std::string>{
                "Bad format for \"apm_config.analyzed_spans\" it should be of the form "
                "\\\"service_name|operation_name=rate,other_service|other_operation=rate\\\", error: Bad format"});
}

TEST_F(ConvertersTest, FilterTagsSplitAtEverySpace) {
  Setenv("ZR_APM_FILTER_TAGS_REQUIRE", "env:prod  team:core");
  EXPECT_EQ(cfg_->GetStringSlice("apm_config.filter_tags.require"), (StringList{"env:prod", "", "team:core"}));
  Setenv("ZR_APM_FILTER_TAGS_REJECT", "debug:true");
  EXPECT_EQ(cfg_->GetStringSlice("apm_config.filter_tags.reject"), (StringList{"debug:true"}));
}

TEST_F(ConvertersTest, ReplaceTags) {
  Setenv("ZR_APM_REPLACE_TAGS", R"([{"name":"http.url","pattern":"token=.*","repl":"token=?"}])");
  EXPECT_EQ(cfg_->Get("apm_config.replace_tags"),
            Value(List{Value(Map{{"name", "http.url"}, {"pattern", "token=.*"}, {"repl", "token=?"}})}));

  // Entries before a bad one are kept.
  Setenv("ZR_APM_REPLACE_TAGS", R"([{"name":"a","repl":"b"},{"name":3}])");
  EXPECT_EQ(cfg_->Get("apm_config.replace_tags"), Value(List{Value(Map{{"name", "a"}, {"repl", "b"}})}));
  ASSERT_EQ(Logged(log::LogLevel::Warn).size(), 1u);

  Setenv("ZR_APM_REPLACE_TAGS", "not json");
  EXPECT_EQ(cfg_->Get("apm_config.replace_tags"), Value(List{}));
  auto warnings = Logged(log::LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("\"apm_config.replace_tags\" can not be parsed: ")) << warnings[1];
}

TEST_F(ConvertersTest, ConvertersApplyOnlyToEnvironmentValues) {
  cfg_->SetConfigType("yaml");
  std::istringstream in("apm_config:\n  ignore_resources: \"a, b\"\n");
  ASSERT_FALSE(cfg_->ReadConfig(in));
  EXPECT_EQ(cfg_->GetString("apm_config.ignore_resources"), "a, b");
}

// ---- Prometheus checks ---------------------------------------------------------------

TEST_F(ConvertersTest, PrometheusChecks) {
  Setenv("KEL_PROMETHEUS_SCRAPE_CHECKS", R"([
    {"configurations": [{"prometheus_url": "http://%%host%%:9090/metrics", "metrics": ["up"], "namespace": "app"}],
     "autodiscovery": {"kubernetes_annotations": {"include": {"scrape": "true"}},
                       "kubernetes_container_names": ["app"]}},
    {"configurations": [{"prometheus_url": "http://b"}]}
  ])");
  std::vector<types::PrometheusCheck> checks;
  ASSERT_FALSE(cfg_->UnmarshalKey("prometheus_scrape.checks", checks));
  ASSERT_EQ(checks.size(), 2u);
  ASSERT_EQ(checks[0].Instances.size(), 1u);
  EXPECT_EQ(checks[0].Instances[0].at("prometheus_url"), Value("http://%%host%%:9090/metrics"));
  EXPECT_EQ(checks[0].Instances[0].at("namespace"), Value("app"));
  ASSERT_TRUE(checks[0].AD);
  ASSERT_TRUE(checks[0].AD->KubeAnnotations);
  EXPECT_EQ(checks[0].AD->KubeAnnotations->Incl, (std::map<std::string, std::string>{{"scrape", "true"}}));
  EXPECT_EQ(checks[0].AD->KubeContainerNames, std::vector<std::string>{"app"});
  EXPECT_FALSE(checks[1].AD);
  EXPECT_TRUE(Logged(log::LogLevel::Warn).empty());
}

TEST_F(ConvertersTest, PrometheusChecksThatDoNotDecode) {
  struct Case {
    std::string text;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"not json", 0},
      {R"({"configurations": []})", 0},
      {R"([{"configurations": [{"prometheus_url": "http://a"}]}, {"configurations": "oops"}])", 1},
      {R"([{"autodiscovery": {"kubernetes_container_names": [1]}}])", 0},
  };
  for (const auto& c : cases) {
    recorder_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(recorder_, "debug");
    Value v = ConvertPrometheusChecks(c.text);
    ASSERT_NE(v.list(), nullptr) << c.text;
    EXPECT_EQ(v.list()->size(), c.kept) << c.text;
    auto warnings = Logged(log::LogLevel::Warn);
    ASSERT_EQ(warnings.size(), 1u) << c.text;
    EXPECT_TRUE(warnings[0].starts_with("\"prometheus_scrape.checks\" can not be parsed: ")) << warnings[0];
  }
}

// ---- Statsd mapper profiles -------------------------------------------------------------

TEST_F(ConvertersTest, MapperProfilesFromTheEnvironment) {
  auto none = getZepstatsdMappingProfilesConfig(*cfg_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Setenv("KEL_ZEPSTATSD_MAPPER_PROFILES",
         R"([{"name":"airflow","prefix":"airflow.","mappings":[{"match":"airflow.job.*","name":"airflow.job"}]}])");
  auto one = getZepstatsdMappingProfilesConfig(*cfg_);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Name, "airflow");
  EXPECT_EQ((*one)[0].Prefix, "airflow.");
  ASSERT_EQ((*one)[0].Mappings.size(), 1u);
  EXPECT_EQ((*one)[0].Mappings[0].Match, "airflow.job.*");
  EXPECT_EQ((*one)[0].Mappings[0].Name, "airflow.job");

  Setenv("KEL_ZEPSTATSD_MAPPER_PROFILES", "{not json");
  auto bad = getZepstatsdMappingProfilesConfig(*cfg_);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
  // The converter runs on every read of the variable (IsSet, then the
  // decoding), logging each time.
  auto errors = Logged(log::LogLevel::Error);
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("\"zepstatsd_mapper_profiles\" can not be parsed: ")) << e;
  }
}

TEST_F(ConvertersTest, MapperProfilesFromTheFile) {
  cfg_->SetConfigType("yaml");
  std::istringstream good(
      "zepstatsd_mapper_profiles:\n  - name: p\n    prefix: 'p.'\n    mappings:\n"
      "      - match: 'p.*'\n        name: q\n        tags:\n          a: b\n");
  ASSERT_FALSE(cfg_->ReadConfig(good));
  auto r = getZepstatsdMappingProfilesConfig(*cfg_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Mappings[0].Tags, (std::map<std::string, std::string>{{"a", "b"}}));

  std::istringstream bad("zepstatsd_mapper_profiles:\n  - name: p\n    mappings: 12\n");
  ASSERT_FALSE(cfg_->ReadConfig(bad));
  auto err = getZepstatsdMappingProfilesConfig(*cfg_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("Could not parse zepstatsd_mapper_profiles: "))
      << err.error().message();
  EXPECT_EQ(Logged(log::LogLevel::Error), std::vector<std::string>{err.error().message()});
}

// ---- Vector endpoint ----------------------------------------------------------------------

TEST_F(ConvertersTest, VectorURL) {
  struct Case {
    bool enabled;
    std::string url;
    std::string want;
    std::string errorPrefix;  // empty: no error
  };
  const std::vector<Case> cases = {
      {false, "http://vector:8686", "", ""},
      {true, "", "", ""},
      {true, "http://vector:8686/path", "http://vector:8686/path", ""},
      {true, "vector-host", "vector-host", ""},
      {true, "http://vec\x7ftor", "", "could not parse vector metrics endpoint: parse "},
      {true, "http://vector:port", "", "could not parse vector metrics endpoint: parse "},
      {true, "http://vector/%zz", "", "could not parse vector metrics endpoint: parse "},
  };
  for (const auto& c : cases) {
    cfg_->Set("vector.metrics.enabled", c.enabled);
    cfg_->Set("vector.metrics.url", c.url);
    auto r = GetVectorURL(*cfg_, kMetrics);
    if (c.errorPrefix.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().message().starts_with(c.errorPrefix)) << r.error().message();
    }
  }
  EXPECT_EQ(Logged(log::LogLevel::Error),
            std::vector<std::string>{"vector.metrics.enabled is set to true, but vector.metrics.url is empty"});
}

}  // namespace
}  // namespace kelvane::config
