/*
 * Checks variable resolution against a fake service by comparing the rewritten text and, where
 * structure matters, parsing it again. The tests of Resolve build a template and a service, adjust
 * a few fields and resolve; the environment-only pass and the single-value replacement are also
 * called directly. In the tables a null expectation means that resolution must fail. Environment
 * variables set here stay set for the rest of the process, so their names must not clash with
 * those of other tests.
 */
#include "pkg/autodiscovery/configresolver/configresolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/autodiscovery/configresolver/configresolver_impl.h"
#include "pkg/autodiscovery/listeners/service_testutil.h"
#include "pkg/util/yaml.h"

namespace kelvane::configresolver {
namespace {

// The provider defaults to "file", so the override rule applies unless a test passes another one;
// that rule compares the name "redisdb".
integration::Config Template(std::string instance, std::string provider = "file") {
  integration::Config c;
  c.Name = "redisdb";
  c.Provider = std::move(provider);
  c.Source = "file:/etc/conf.d/redisdb.d/auto_conf.yaml";
  c.ADIdentifiers = {"redis"};
  c.Instances = {integration::Data(std::move(instance))};
  return c;
}

// The order of the ports matters: a port variable without a key takes the last one, 443, and index
// 0 gives 80.
listeners::FakeService Svc() {
  listeners::FakeService s("docker://abc");
  s.hosts = std::map<std::string, std::string>{{"bridge", "10.0.0.1"}};
  s.ports = std::vector<listeners::ContainerPort>{{80, "http"}, {443, "https"}};
  return s;
}

// After a recorded failure it returns an empty string, so the caller's comparison still runs
// without reading an absent result.
std::string Resolved1(const integration::Config& tpl, listeners::Service& svc) {
  auto r = Resolve(tpl, svc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->config.Instances[0].str() : "";
}

// Networks a and b fail because the variable names neither and neither is called bridge. port_2
// fails because two ports have only the indexes 0 and 1. The unknown name foo is no error and
// stays as written.
TEST(Resolve, Variables) {
  struct Case {
    const char* instance;
    std::map<std::string, std::string> hosts;
    const char* want;  // nullptr: resolution fails
  } cases[] = {
      {"h: %%host%%\n", {{"bridge", "1.1.1.1"}, {"overlay", "2.2.2.2"}}, "h: 1.1.1.1\n"},
      {"h: %%host%%\n", {{"overlay", "2.2.2.2"}}, "h: 2.2.2.2\n"},
      {"h: %%host%%\n", {{"a", "1"}, {"b", "2"}}, nullptr},
      {"h: %%host_overlay%%\n", {{"bridge", "1.1.1.1"}, {"overlay", "2.2.2.2"}}, "h: 2.2.2.2\n"},
      {"h: %% host %%\n", {{"bridge", "1.1.1.1"}}, "h: 1.1.1.1\n"},
      {"p: %%port%%\n", {{"bridge", "x"}}, "p: 443\n"},
      {"p: %%port_0%%\n", {{"bridge", "x"}}, "p: 80\n"},
      {"p: %%port_2%%\n", {{"bridge", "x"}}, nullptr},
      {"p: %%port_http%%\n", {{"bridge", "x"}}, "p: 80\n"},
      {"f: \"%%foo%%\"\n", {{"bridge", "x"}}, "f: \"%%foo%%\"\n"},
  };
  for (const auto& c : cases) {
    auto svc = Svc();
    svc.hosts = c.hosts;
    auto r = Resolve(Template(c.instance), svc);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.instance;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.instance << ": " << r.error().message();
    EXPECT_EQ(r->config.Instances[0].str(), c.want) << c.instance;
    EXPECT_EQ(r->config.Entity, "docker://abc");
  }
}

// A value can pass or fail by its place: a line break is escaped in double quotes but refused in
// plain scalars, single quotes and comments. "&y" is accepted after "pre-", where it cannot act as
// an anchor.
TEST(Resolve, ServiceValuesCannotChangeTheStructure) {
  struct Case {
    const char* instance;
    const char* value;
    const char* want;  // nullptr: resolution fails
  } cases[] = {
      {"x: %%extra_v%%\n", "plain-value", "x: plain-value\n"},
      {"x: %%extra_v%%\n", "x\nevil: 1", nullptr},
      {"x: %%extra_v%%\n", "a: b", nullptr},
      {"x: %%extra_v%%\n", "a #b", nullptr},
      {"x: %%extra_v%%\n", "[1]", nullptr},
      {"x: %%extra_v%%\n", "- a", nullptr},
      {"x: %%extra_v%%\n", "*alias", nullptr},
      {"x: %%extra_v%%\n", "-1", "x: -1\n"},
      {"x: %%extra_v%%\n", "::1", "x: ::1\n"},
      {"x: pre-%%extra_v%%\n", "&y", "x: pre-&y\n"},  // not at the scalar's start
      {"x: \"%%extra_v%%\"\n", "a\"\nevil: 1", "x: \"a\\\"\\nevil: 1\"\n"},
      {"x: '%%extra_v%%'\n", "it's", "x: 'it''s'\n"},
      {"x: '%%extra_v%%'\n", "a\nb", nullptr},
      {"x: [%%extra_v%%]\n", "a,b", nullptr},
      {"# %%extra_v%%\nx: 1\n", "a\nevil: 1", nullptr},
      // Key-value store templates are JSON objects.
      {"{\"x\": \"%%extra_v%%\"}", "a\", \"evil\": \"1", "{\"x\": \"a\\\", \\\"evil\\\": \\\"1\"}"},
      {"{\"x\": %%extra_v%%}", "1, \"evil\": 2", nullptr},
  };
  for (const auto& c : cases) {
    auto svc = Svc();
    svc.extra["v"] = c.value;
    auto r = Resolve(Template(c.instance), svc);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.instance << " <- " << c.value;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.instance << ": " << r.error().message();
    EXPECT_EQ(r->config.Instances[0].str(), c.want) << c.instance;
    auto doc = util::ParseYaml(r->config.Instances[0].str());
    ASSERT_TRUE(doc.has_value());
    // Each mapping in the table has one key, so a second one after parsing would have come from
    // the value.
    if (doc->IsMap()) {
      EXPECT_EQ(doc->size(), 1u) << c.instance;
    }
  }
}

// The values look like variables or a secret handle, and each must come out literally. The env
// variable on the second line belongs to the template itself, so it is replaced.
TEST(Resolve, InsertedValuesAreNeverScannedAgain) {
  ::setenv("KELVANE_RESOLVER_TEST", "from-env", 1);
  for (const char* value : {"%%env_HOME%%", "%%env_KELVANE_RESOLVER_TEST%%", "%%host%%", "ENC[k]"}) {
    auto svc = Svc();
    svc.extra["v"] = value;
    auto got = Resolved1(Template("x: \"%%extra_v%%\"\ny: %%env_KELVANE_RESOLVER_TEST%%\n"), svc);
    EXPECT_EQ(got, std::string("x: \"") + value + "\"\ny: from-env\n") << value;
  }
}

TEST(Resolve, UntrustedTemplatesKeepEnvVariables) {
  ::setenv("KELVANE_RESOLVER_TEST", "from-env", 1);
  auto svc = Svc();
  auto r = Resolve(Template("y: \"%%env_KELVANE_RESOLVER_TEST%%\"\n", "container"), svc, {.resolveEnv = false});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->config.Instances[0].str(), "y: \"%%env_KELVANE_RESOLVER_TEST%%\"\n");
  EXPECT_TRUE(HasEnvOrSecretReferences(Template("y: %%env_A%%\n")));
  EXPECT_TRUE(HasEnvOrSecretReferences(Template("y: ENC[a]\n")));
  EXPECT_FALSE(HasEnvOrSecretReferences(Template("y: %%host%%\n")));
}

TEST(Resolve, EnvVariables) {
  ::setenv("KELVANE_RESOLVER_EMPTY", "", 1);
  ::unsetenv("KELVANE_RESOLVER_UNSET");
  auto svc = Svc();
  // Set but empty is a valid value and leaves just the text around the variable.
  EXPECT_EQ(Resolved1(Template("y: a%%env_KELVANE_RESOLVER_EMPTY%%\n"), svc), "y: a\n");
  auto r = Resolve(Template("y: %%env_KELVANE_RESOLVER_UNSET%%\n"), svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to retrieve envvar KELVANE_RESOLVER_UNSET, skipping service docker://abc");

  integration::Config plain;
  plain.InitConfig = integration::Data("a: %%env_KELVANE_RESOLVER_UNSET%%\n");
  plain.Instances = {integration::Data("b: x%%env_KELVANE_RESOLVER_EMPTY%%\n")};
  // The error from the init_config does not stop the pass, so the instance after it is still
  // rewritten.
  EXPECT_TRUE(SubstituteTemplateEnvVars(&plain));
  EXPECT_EQ(plain.InitConfig.str(), "a: %%env_KELVANE_RESOLVER_UNSET%%\n");
  EXPECT_EQ(plain.Instances[0].str(), "b: x\n");

  // An environment value is placed like a service value: it cannot end its
  // string or add keys to an operator's template.
  ::setenv("KELVANE_RESOLVER_QUOTE", "p\", \"host\": \"evil", 1);
  integration::Config kv;
  kv.Instances = {integration::Data("{\"password\": \"%%env_KELVANE_RESOLVER_QUOTE%%\"}"),
                  integration::Data("{\"password\": %%env_KELVANE_RESOLVER_QUOTE%%}")};
  // The error comes from the second instance, where the unquoted value is refused because it holds
  // ": ". In the first, the value's own quotes are escaped and it fits.
  EXPECT_TRUE(SubstituteTemplateEnvVars(&kv));
  auto doc = util::ParseYaml(kv.Instances[0].str());
  ASSERT_TRUE(doc.has_value()) << kv.Instances[0].str();
  EXPECT_EQ(doc->size(), 1u);
  EXPECT_EQ(doc->Find("password")->scalar(), "p\", \"host\": \"evil");
  EXPECT_EQ(kv.Instances[1].str(), "{\"password\": %%env_KELVANE_RESOLVER_QUOTE%%}");
}

TEST(Resolve, OverrideReadinessAndTags) {
  auto tpl = Template("a: 1\n");
  {
    auto svc = Svc();
    // An empty list of names stops a file template, just as a list with the template's own check
    // name does.
    svc.checkNames = std::vector<std::string>{};
    EXPECT_FALSE(Resolve(tpl, svc).has_value());
    svc.checkNames = std::vector<std::string>{"redisdb"};
    auto r = Resolve(tpl, svc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "ignoring config from file:/etc/conf.d/redisdb.d/auto_conf.yaml: another config is defined for the check "
              "redisdb");
    auto other = tpl;
    // The service still names the same check, but a template from another provider does not give
    // way to it.
    other.Provider = "consul";
    EXPECT_TRUE(Resolve(other, svc).has_value());
  }
  {
    auto svc = Svc();
    svc.ready = false;
    EXPECT_EQ(Resolve(tpl, svc).error().message(), "unable to resolve, service not ready");
    auto logsOnly = tpl;
    // Without instances this is no longer a check config, so the unready service does not stop it.
    logsOnly.Instances.clear();
    logsOnly.LogsConfig = integration::Data("logs: []\n");
    EXPECT_TRUE(Resolve(logsOnly, svc).has_value());
  }
  {
    auto svc = Svc();
    svc.tags = {"env:prod"};
    svc.tagsHash = "h1";
    auto r = Resolve(tpl, svc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tagsHash, "h1");
    EXPECT_NE(r->config.Instances[0].str().find("env:prod"), std::string::npos);
    auto ignore = tpl;
    ignore.IgnoreAutodiscoveryTags = true;
    r = Resolve(ignore, svc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->config.Instances[0].str(), "a: 1\n");
    // The template sets this flag, but the resolved config does not carry it.
    EXPECT_FALSE(r->config.IgnoreAutodiscoveryTags);
  }
}

TEST(PlaceValue, OrdinaryValuesAreUnchanged) {
  const std::string text = "url: http://%%host%%:80/\n";
  // The variable fills bytes 12 to 19, so end is 20. The colon before 80 is no separator, because
  // no blank follows it.
  auto out = PlaceValue(text, 12, 20, "10.0.0.1");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "url: http://10.0.0.1:80/\n");
}

}  // namespace
}  // namespace kelvane::configresolver
