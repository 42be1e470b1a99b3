/*
 * Runs both switches over a table of settings, with a new configuration for each row so that
 * nothing set by one row reaches the next.
 */
#include "pkg/telemetry/utils/utils.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"

namespace kelvane::utils {
namespace {

TEST(TelemetryUtilsTest, Switches) {
  struct Case {
    const char* name;
    // An empty optional means that Set is not called for that key, which differs from setting it
    // to false or to an empty list.
    std::optional<bool> enabled;
    std::optional<config::StringList> checks;
    std::string_view check;
    bool wantEnabled, wantCheck;
  } cases[] = {
      {"enabled unset", std::nullopt, config::StringList{"*"}, "cpu", false, false},
      {"enabled false", false, config::StringList{"*"}, "cpu", false, false},
      {"star", true, config::StringList{"*"}, "anything", true, true},
      {"checks unset", true, std::nullopt, "cpu", true, false},
      {"listed", true, config::StringList{"disk", "cpu"}, "cpu", true, true},
      {"case matters", true, config::StringList{"CPU"}, "cpu", true, false},
      {"not listed", true, config::StringList{"disk"}, "cpu", true, false},
  };
  for (const auto& c : cases) {
    auto cfg = config::NewConfig("kelvane", "KEL_TEST_UTILS", cascara::Replacer{{".", "_"}});
    // With this default the "enabled unset" row reads false whether or not IsSet counts a default
    // as set.
    cfg->SetDefault("telemetry.enabled", false);
    if (c.enabled) cfg->Set("telemetry.enabled", *c.enabled);
    if (c.checks) cfg->Set("telemetry.checks", *c.checks);
    EXPECT_EQ(IsEnabled(*cfg), c.wantEnabled) << c.name;
    EXPECT_EQ(IsCheckEnabled(*cfg, c.check), c.wantCheck) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::utils
