/*
 * Checks how settings become an orchestrator record, and when that record leads to a forwarder.
 * Tests that need settings build a configuration of their own through With, fill a record with
 * Load or go through OrchestratorResolvers, and compare the outcome. Two tests are tables whose
 * rows name only what differs from the defaults. The error cases also pin how far Load got before
 * it stopped, since the forwarder is built from whatever the record holds by then.
 */
#include "pkg/orchestrator/config/config.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/resolver/resolver.h"

namespace kelvane::orchestrator::config {
namespace {

namespace cfgpkg = ::kelvane::config;

// Builds a new configuration on every call, so settings made for one case do not reach the next.
std::shared_ptr<cfgpkg::Config> Fresh() {
  auto cfg = cfgpkg::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfgpkg::InitConfig(*cfg);
  cfg->Set("cloud_provider_metadata", cascara::StringList{});
  return cfg;
}

using Settings = std::vector<std::pair<std::string, cascara::Value>>;

// The settings go on top of what Fresh has set up, in the order of the list.
std::shared_ptr<cfgpkg::Config> With(const Settings& s) {
  auto cfg = Fresh();
  for (const auto& [k, v] : s) cfg->Set(k, v);
  return cfg;
}

// Renders each endpoint as its URL, one blank and its key, in record order, so that a whole list
// is compared at once. An empty key leaves the blank at the end, which is why many expected texts
// below end in one.
std::vector<std::string> Endpoints(const OrchestratorConfig& c) {
  std::vector<std::string> out;
  for (const auto& e : c.OrchestratorEndpoints) out.push_back(e.Endpoint.String() + " " + e.APIKey);
  return out;
}

// Looks at a record that Load has not touched. Scrubbing is off here, while the Load table expects
// it on, because Load replaces the field with the configuration's own default.
TEST(OrchestratorConfig, Defaults) {
  auto c = NewDefaultOrchestratorConfig();
  EXPECT_FALSE(c->OrchestrationCollectionEnabled);
  EXPECT_FALSE(c->IsScrubbingEnabled);
  EXPECT_EQ(c->MaxPerMessage, 100);
  EXPECT_EQ(c->PodQueueBytes, 15000000);
  ASSERT_TRUE(c->Scrubber);
  // Pins the size of the built-in pattern list, so a change to that list has to be made here as
  // well.
  EXPECT_EQ(c->Scrubber->LiteralSensitivePatterns.size(), 11u);
  EXPECT_EQ(Endpoints(*c), (std::vector<std::string>{"https://orchestrator.kelvane.com "}));
}

// Each row loads its settings into a default record and expects no error, even for limits that are
// out of range: those are ignored rather than refused.
TEST(OrchestratorConfig, Load) {
  // A map from URL to keys as the configuration holds it.
  auto Map = [](std::map<std::string, std::vector<std::string>> m) {
    cascara::Map out;
    for (auto& [k, v] : m) out[k] = cascara::Value(cascara::StringList(v));
    return out;
  };
  // The two limits start at the record's defaults, so a row gives them only when it expects a
  // change. The rows for 0, -5 and 101 therefore expect 100.
  struct Case {
    std::string name;
    Settings settings;
    std::vector<std::string> endpoints;
    int64_t maxPerMessage = 100;
    int64_t podQueueBytes = 15000000;
  };
  const std::vector<Case> cases = {
      {"no URL key, no site", {}, {"https://orchestrator.kelvane.com "}},
      {"site", {{"site", std::string(" eu.example.com ")}}, {"https://orchestrator.eu.example.com "}},
      {"both URL keys: the explorer's wins",
       {{"orchestrator_explorer.orchestrator_zr_url", std::string("https://a.example")},
        {"process_config.orchestrator_zr_url", std::string("https://b.example")}},
       {"https://a.example "}},
      {"an empty URL key counts as unset",
       {{"orchestrator_explorer.orchestrator_zr_url", std::string("")},
        {"process_config.orchestrator_zr_url", std::string("https://b.example")}},
       {"https://b.example "}},
      {"keys trimmed, two keys give two endpoints",
       {{"api_key", std::string("  main  ")},
        {"orchestrator_explorer.orchestrator_additional_endpoints",
         cascara::Value(Map({{"https://x.example", {" k1", "k2 "}}}))}},
       {"https://orchestrator.kelvane.com main", "https://x.example k1", "https://x.example k2"}},
      {"only the explorer's additional endpoints when both are set",
       {{"orchestrator_explorer.orchestrator_additional_endpoints",
         cascara::Value(Map({{"https://x.example", {"k1"}}}))},
        {"process_config.orchestrator_additional_endpoints", cascara::Value(Map({{"https://y.example", {"k2"}}}))}},
       {"https://orchestrator.kelvane.com ", "https://x.example k1"}},
      {"a relative additional endpoint inherits from the main URL",
       {{"process_config.orchestrator_additional_endpoints", cascara::Value(Map({{"/other", {"k"}}}))}},
       {"https://orchestrator.kelvane.com ", "https://orchestrator.kelvane.com/other k"}},
      {"max 0", {{"orchestrator_explorer.max_per_message", int64_t{0}}}, {"https://orchestrator.kelvane.com "}},
      {"max -5", {{"orchestrator_explorer.max_per_message", int64_t{-5}}}, {"https://orchestrator.kelvane.com "}},
      {"max 101", {{"orchestrator_explorer.max_per_message", int64_t{101}}}, {"https://orchestrator.kelvane.com "}},
      {"max 100", {{"orchestrator_explorer.max_per_message", int64_t{100}}}, {"https://orchestrator.kelvane.com "}},
      {"max 1", {{"orchestrator_explorer.max_per_message", int64_t{1}}}, {"https://orchestrator.kelvane.com "}, 1},
      {"pod queue 0 keeps the default",
       {{"process_config.pod_queue_bytes", int64_t{0}}},
       {"https://orchestrator.kelvane.com "}},
      {"pod queue 5", {{"process_config.pod_queue_bytes", int64_t{5}}}, {"https://orchestrator.kelvane.com "}, 100, 5},
  };
  for (const auto& c : cases) {
    auto cfg = With(c.settings);
    // Load appends the additional endpoints, so a record shared between rows would carry one row's
    // endpoints into the next.
    auto rec = NewDefaultOrchestratorConfig();
    // The error converts to true when there is one, so false means that the load went through.
    EXPECT_FALSE(rec->Load(*cfg)) << c.name;
    EXPECT_EQ(Endpoints(*rec), c.endpoints) << c.name;
    EXPECT_EQ(rec->MaxPerMessage, c.maxPerMessage) << c.name;
    EXPECT_EQ(rec->PodQueueBytes, c.podQueueBytes) << c.name;
    EXPECT_TRUE(rec->IsScrubbingEnabled) << c.name;  // the key's default
  }
}

TEST(OrchestratorConfig, LoadTakesWordsAndTags) {
  auto cfg = With({{"orchestrator_explorer.custom_sensitive_words", cascara::StringList{"DB_Pass"}},
                   {"orchestrator_explorer.extra_tags", cascara::StringList{"team:a"}},
                   {"orchestrator_explorer.container_scrubbing.enabled", false}});
  auto rec = NewDefaultOrchestratorConfig();
  ASSERT_FALSE(rec->Load(*cfg));
  // The configured word is expected behind the built-in patterns and in lower case: "DB_Pass" is
  // found as "db_pass".
  EXPECT_EQ(rec->Scrubber->LiteralSensitivePatterns.back(), "db_pass");
  EXPECT_EQ(rec->ExtraTags, (std::vector<std::string>{"team:a"}));
  EXPECT_FALSE(rec->IsScrubbingEnabled);
}

TEST(OrchestratorConfig, LoadErrors) {
  // The URL has a blank and a control character in its host, which the parser has to refuse. The
  // hex escape ends before the slash, as a slash is no hex digit.
  auto bad = With({{"orchestrator_explorer.orchestrator_zr_url", std::string("https://a b\x7f/")}});
  auto rec = NewDefaultOrchestratorConfig();
  util::Error err = rec->Load(*bad);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(err.message().rfind("error parsing orchestrator_zr_url: ", 0), 0u) << err.message();
  // The later steps kept their defaults.
  EXPECT_EQ(Endpoints(*rec), (std::vector<std::string>{"https://orchestrator.kelvane.com "}));
  // Load sets this field near its end, and a complete load would have made it true, so false shows
  // that the step was not reached.
  EXPECT_FALSE(rec->IsScrubbingEnabled);
}

// Works on the resolver map, since an empty map or an error is what makes NewOrchestratorForwarder
// return null.
TEST(OrchestratorForwarder, OnlyOnAClusterCheckRunnerWithTheExplorer) {
  // The expected key is "k", the api_key that the forwarding rows set. Only the row with the bad
  // main URL expects an empty one, because Load stops there before it reads api_key.
  struct Case {
    std::string name;
    Settings settings;
    bool forwarder;
    std::string key = "k";
  };
  // The first row sets the runner's keys without the explorer and the second the explorer without
  // the runner's keys, so each condition is seen to fail by itself.
  const std::vector<Case> cases = {
      {"explorer off",
       {{"clc_runner_enabled", true}, {"extra_config_providers", cascara::StringList{"clusterchecks"}}},
       false},
      {"not a runner", {{"orchestrator_explorer.enabled", true}}, false},
      {"runner with the explorer",
       {{"orchestrator_explorer.enabled", true},
        {"clc_runner_enabled", true},
        {"extra_config_providers", cascara::StringList{"clusterchecks"}},
        {"api_key", std::string("k")}},
       true},
      // The settings fail to load: the forwarder is still built, on the
      // endpoint the record holds (the default intake, an empty key).
      {"runner with a bad URL",
       {{"orchestrator_explorer.enabled", true},
        {"clc_runner_enabled", true},
        {"extra_config_providers", cascara::StringList{"clusterchecks"}},
        {"api_key", std::string("k")},
        {"orchestrator_explorer.orchestrator_zr_url", std::string("https://a b\x7f/")}},
       true,
       ""},
      // A bad additional endpoint: the main one was read before it.
      {"runner with a bad additional endpoint",
       {{"orchestrator_explorer.enabled", true},
        {"clc_runner_enabled", true},
        {"extra_config_providers", cascara::StringList{"clusterchecks"}},
        {"api_key", std::string("k")},
        {"orchestrator_explorer.orchestrator_additional_endpoints",
         cascara::Value(cascara::Map{{"https://a b\x7f/", cascara::Value(cascara::StringList{"k2"})}})}},
       true,
       "k"},
  };
  for (const auto& c : cases) {
    auto cfg = With(c.settings);
    auto r = OrchestratorResolvers(*cfg);
    EXPECT_EQ(r.has_value() && !r->empty(), c.forwarder) << c.name;
    if (c.forwarder) {
      // One domain is expected even in the row with an additional endpoint: its URL is refused
      // before its key "k2" is added. Stopping here on a wrong size also keeps begin() below from
      // being read on an empty map.
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->begin()->first, "https://orchestrator.kelvane.com");
      EXPECT_EQ(r->begin()->second->GetAPIKeys(), (std::vector<std::string>{c.key})) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::orchestrator::config
