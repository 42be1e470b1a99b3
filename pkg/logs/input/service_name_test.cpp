/*
 * Runs the lookup against a fake tagger installed as the default one, a table row at a time, and
 * checks the returned name and, for the failing row, the debug line. The default tagger and the
 * logger are shared state, so each round resets them before it installs its own, and the test
 * resets both again at the end.
 */
#include "pkg/logs/input/service_name.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/tagger/tagger.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::logs::input {
namespace {

// A tagger whose standard tags are the test's (or an error).
class StandardTagger final : public tagger::Tagger {
 public:
  // Nullopt makes Standard fail; an empty list would be a success without tags.
  std::optional<std::vector<std::string>> standard;
  util::Error AccumulateTagsFor(std::string_view, tagger::collectors::TagCardinality,
                                tagset::TagAccumulator&) override {
    return {};
  }
  std::expected<tagger::types::Entity, util::Error> GetEntity(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  util::Error Init() override { return {}; }
  tagger::TaggerListResponse List(tagger::collectors::TagCardinality) override { return {}; }
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view) override {
    if (!standard) return std::unexpected(util::Error("entity not found"));
    return *standard;
  }
  util::Error Stop() override { return {}; }
  tagger::subscriber::Queue Subscribe(tagger::collectors::TagCardinality) override { return nullptr; }
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view,
                                                           tagger::collectors::TagCardinality) override {
    return std::vector<std::string>{};
  }
  void Unsubscribe(const tagger::subscriber::Queue&) override {}
};

TEST(ServiceNameFromTagsTest, FirstServiceTag) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> standard;
    std::string want;
    // Empty means that the log is not checked, not that it has to be silent.
    std::string debugLine;
  };
  // In the first row "service:web" comes before "service:api", so "web" wins. A bare prefix does
  // match, but what follows it is empty, so the result equals that of no match.
  const Case cases[] = {
      {"first of two", std::vector<std::string>{"env:prod", "service:web", "service:api"}, "web", ""},
      {"bare prefix", std::vector<std::string>{"service:"}, "", ""},
      {"no service tag", std::vector<std::string>{"env:prod"}, "", ""},
      {"tagger error", std::nullopt, "", "Couldn't get standard tags for container 'web': entity not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tagger::ResetForTest();
    auto t = std::make_shared<StandardTagger>();
    t->standard = c.standard;
    tagger::SetDefaultTagger(t);
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    // The line looked for is logged with Debugf, so the logger is set to debug level.
    log::SetupLogger(rec, "debug");
    EXPECT_EQ(ServiceNameFromTags("web", "container_id://3f2a"), c.want);
    auto msgs = rec->Messages();
    if (!c.debugLine.empty()) {
      EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.debugLine), msgs.end());
    }
  }
  log::logtest::ResetForTest();
  tagger::ResetForTest();
}

}  // namespace
}  // namespace kelvane::logs::input
