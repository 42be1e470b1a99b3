/*
 * Checks how a configuration's name is matched against the selected check names and what form the
 * command's certificate and flare log names take.
 */
#include "cmd/agent/app/jmx_command.h"

#include <gtest/gtest.h>

#include <regex>

#include "cmd/agent/app/check_command.h"

namespace kelvane::agent::app {
namespace {

TEST(JmxCommand, ConfigIncludedFoldsCase) {
  integration::Config c;
  struct Case {
    std::string name;
    std::vector<std::string> selected;
    bool want;
  };
  // A name must match in full, so "tomca" does not select "tomcat", and an empty selection selects
  // nothing. The Greek and German rows need full Unicode folding: final sigma equals sigma, and ß
  // equals "ss".
  for (const Case& k : std::vector<Case>{{"tomcat", {"TOMCAT"}, true},
                                         {"tomcat", {"kafka", "Tomcat"}, true},
                                         {"tomcat", {"tomca"}, false},
                                         {"σίσυφος", {"ΣΊΣΥΦΟΣ"}, true},
                                         {"straße", {"STRASSE"}, true},
                                         {"tomcat", {}, false}}) {
    c.Name = k.name;
    EXPECT_EQ(configIncluded(c, k.selected), k.want) << k.name;
  }
}

TEST(JmxCommand, FileNames) {
  EXPECT_EQ(CommandCertPath("/etc/kelvane/ipc_cert.pem", 4242), "/etc/kelvane/ipc_cert.4242.pem");
  const std::string f = JmxFlareFileName("list_everything", 1680696189);
  // The zone depends on the machine, so either Z or an offset passes.
  EXPECT_TRUE(std::regex_match(f, std::regex(R"(jmx_list_everything_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(Z|[+-]\d\d-\d\d)\.log)")))
      << f;
}

}  // namespace
}  // namespace kelvane::agent::app
