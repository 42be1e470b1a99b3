/*
 * Checks the path from pod annotations to config templates, without a running kubelet or store.
 * The first tests feed annotation maps straight to the extraction and validation functions and
 * compare the sorted error texts. The Prometheus tests build a small pod with PromPod, pass it
 * with an initialised rule to ConfigsForPod, and inspect the resulting configs. Most cases sit in
 * tables, so a new one is usually a new row.
 */
#include "pkg/autodiscovery/providers/kubernetes.h"

#include <gtest/gtest.h>

#include "pkg/autodiscovery/providers/templates.h"

namespace kelvane::providers {
namespace {

// Sorted so that the expectations do not depend on the order in which errors are found; a row with
// several errors must list them in sorted order.
std::vector<std::string> Texts(const std::vector<util::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TemplatesTest, ExtractionAndItsErrors) {
  const std::string p = "ad.kelvane.com/web.";
  struct Case {
    const char* name;
    std::map<std::string, std::string> m;
    std::vector<std::string> checks;  // the names of the check templates
    // Whether a logs template is expected; it is told apart from check templates by its LogsConfig
    // and adds no name to the list above.
    bool logs;
    std::vector<std::string> errors;
  };
  for (const Case& c : std::vector<Case>{
           {"one check",
            {{p + "check_names", R"(["nginx"])"},
             {p + "init_configs", "[{}]"},
             {p + "instances", R"([{"b":1,"a":2}])"}},
            {"nginx"},
            false,
            {}},
           {"names only, logs beside",
            {{p + "check_names", R"(["nginx"])"}, {p + "logs", R"([{"source":"x"}])"}},
            {},
            true,
            {"could not extract checks config: missing init_configs key"}},
           {"no names", {{p + "init_configs", "[{}]"}, {p + "instances", "[{}]"}}, {}, false, {}},
           {"lengths differ",
            {{p + "check_names", R"(["a","b"])"}, {p + "init_configs", "[{}]"}, {p + "instances", "[{},{}]"}},
            {},
            false,
            {}},
           {"object then array of two",
            {{p + "check_names", R"(["a","b"])"},
             {p + "init_configs", "[{},{}]"},
             {p + "instances", R"([{},[{},{}]])"}},
            {"a", "b", "b"},
            false,
            {}},
           {"instance is a string",
            {{p + "check_names", R"(["a"])"}, {p + "init_configs", "[{}]"}, {p + "instances", R"(["x"])"}},
            {},
            false,
            {"could not extract checks config: in instances: failed to decode JSON Object 'x' to integration.Data "
             "struct: found non JSON object type, value is: 'x'"}},
           {"logs object",
            {{p + "logs", R"({"a":1})"}},
            {},
            false,
            {"could not extract logs config: invalid format, expected an array, got: 'map[a:1]'"}},
           {"empty names",
            {{p + "check_names", ""}},
            {},
            false,
            {"could not extract checks config: in check_names: check_names is empty"}},
       }) {
    // The prefix already ends in "web.", so what follows it in a key is the bare field name, such
    // as "check_names".
    auto [configs, errs] = extractTemplatesFromMap("containerd://c1", c.m, p);
    std::vector<std::string> names;
    bool logs = false;
    for (const auto& cfg : configs) {
      // Holds for check and logs templates alike, hence before the two are told apart.
      EXPECT_EQ(cfg.ADIdentifiers, std::vector<std::string>{"containerd://c1"}) << c.name;
      if (cfg.LogsConfig) {
        logs = true;
      } else {
        names.push_back(cfg.Name);
      }
    }
    // Compared in the order produced: names a and b with instances [{}, [{},{}]] must give a, b,
    // b, since the inner array yields one template per element.
    EXPECT_EQ(names, c.checks) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
    EXPECT_EQ(Texts(errs), c.errors) << c.name;
  }
  auto [one, none] = extractTemplatesFromMap(
      "x", {{p + "check_names", R"(["n"])"}, {p + "init_configs", "[{}]"}, {p + "instances", R"([{"b":1,"a":2}])"}}, p);
  ASSERT_EQ(one.size(), 1u);
  // The input has "b" before "a"; the stored instance must have its keys sorted and no spaces, so
  // that equal instances have equal text.
  EXPECT_EQ(one[0].Instances[0].str(), R"({"a":2,"b":1})");
}

TEST(AnnotationsTest, TemplatesMustNameAContainer) {
  const std::string p(kADAnnotationPrefix);
  auto errs = ValidateAnnotationsMatching(
      {{p + "web.instances", "[]"}, {p + "db.instances", "[]"}, {p + "web", "x"}, {"other.io/db.instances", "[]"}},
      {"web"}, {"web"});
  // Only the db key fails. "web.instances" names a known container, "web" has no dot after the
  // prefix, and the last key lies under another prefix.
  EXPECT_EQ(Texts(errs),
            std::vector<std::string>{"annotation ad.kelvane.com/db.instances is invalid: db doesn't match a container "
                                     "identifier [web]"});
  // A custom identifier: check IDs are names, templates use identifiers.
  auto custom = ValidateAnnotationsMatching(
      {{p + "web.check.id", "custom"}, {p + "custom.instances", "[]"}, {p + "web.instances", "[]"}}, {"custom"},
      {"web"});
  // The container name "web" is good for the check.id key but not for a template, because the
  // container's identifier is now "custom".
  EXPECT_EQ(Texts(custom), std::vector<std::string>{
                               "annotation ad.kelvane.com/web.instances is invalid: web doesn't match a container "
                               "identifier [custom]"});
}

kubelet::Pod PromPod(std::map<std::string, std::string> annotations, std::vector<std::string> containers = {"web"}) {
  kubelet::Pod p;
  p.Metadata.Name = "viz";
  p.Metadata.Namespace = "shop";
  p.Metadata.Annotations = std::move(annotations);
  for (const auto& c : containers) {
    kubelet::ContainerStatus s;
    s.Name = c;
    s.ID = "containerd://" + c;
    p.Status.AllContainers.push_back(s);
  }
  return p;
}

TEST(PrometheusTest, URLsFromAnnotationsThatCannotMoveTheHost) {
  const PrometheusRule rule = DefaultPrometheusRule();
  struct Case {
    std::map<std::string, std::string> annotations;
    std::string url;  // "" means no config
    // Counted apart from the URL, because an unselected pod and a bad annotation both give no
    // config, and only the second reports an error.
    size_t errors;
  };
  // The port rows take both values just outside the range, 0 and 65536, and the empty text. The
  // path rows cover a missing leading slash, a "#" and a line break.
  for (const Case& c : std::vector<Case>{
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "9090"}}, "http://%%host%%:9090/metrics", 0},
           {{{"prometheus.io/scrape", "true"}}, "http://%%host%%:%%port%%/metrics", 0},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/path", "/m/x"}}, "http://%%host%%:%%port%%/m/x", 0},
           {{{"prometheus.io/scrape", "false"}, {"prometheus.io/port", "9090"}}, "", 0},
           {{{"prometheus.io/port", "9090"}}, "", 0},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "80@169.254.169.254"}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "0"}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "65536"}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/port", ""}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/path", "@evil/metrics"}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/path", "/a#b"}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/path", "/a\nHost: x"}}, "", 1},
           {{{"prometheus.io/scrape", "true"}, {"prometheus.io/path", "metrics"}}, "", 1},
       }) {
    auto [configs, errs] = ConfigsForPod(rule, PromPod(c.annotations));
    EXPECT_EQ(errs.size(), c.errors);
    if (c.url.empty()) {
      EXPECT_TRUE(configs.empty());
      continue;
    }
    ASSERT_EQ(configs.size(), 1u);
    // Compares the whole instance, which also pins the metrics and namespace defaults that Init
    // adds.
    EXPECT_EQ(configs[0].Instances[0].str(), R"({"metrics":["*"],"namespace":"","prometheus_url":")" + c.url + R"("})");
    EXPECT_EQ(configs[0].Source, "prometheus_pods:containerd://web");
    EXPECT_EQ(configs[0].ADIdentifiers, std::vector<std::string>{"containerd://web"});
    EXPECT_EQ(configs[0].Provider, "prometheus-pods");
  }
}

TEST(PrometheusTest, ContainerNamesAndBadExpressions) {
  PrometheusRule anchored;
  anchored.check.AD = types::ADConfig{.KubeAnnotations = std::nullopt, .KubeContainerNames = {"^viz$"}};
  // An error converts to true, so false here means that Init succeeded. It has also filled in the
  // annotation defaults left out above, without which the pod would not be selected.
  ASSERT_FALSE(anchored.Init());
  auto [only, e1] = ConfigsForPod(anchored, PromPod({{"prometheus.io/scrape", "true"}}, {"viz", "myapp-sidecar"}));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].ADIdentifiers[0], "containerd://viz");
  PrometheusRule loose;
  // The two names are joined to "viz|sidecar" and searched without anchors, so "myapp-sidecar"
  // matches by its ending.
  loose.check.AD = types::ADConfig{.KubeAnnotations = std::nullopt, .KubeContainerNames = {"viz", "sidecar"}};
  ASSERT_FALSE(loose.Init());
  auto [both, e2] = ConfigsForPod(loose, PromPod({{"prometheus.io/scrape", "true"}}, {"viz", "myapp-sidecar"}));
  EXPECT_EQ(both.size(), 2u);
  PrometheusRule bad;
  // The unclosed parenthesis keeps the expression from compiling.
  bad.check.AD = types::ADConfig{.KubeAnnotations = std::nullopt, .KubeContainerNames = {"(viz"}};
  util::Error err = bad.Init();
  ASSERT_TRUE(err);
  // Only the beginning is compared, since the rest is the standard library's own wording.
  EXPECT_TRUE(err.message().starts_with("Invalid container names - regex: '(viz': ")) << err.message();
}

}  // namespace
}  // namespace kelvane::providers
