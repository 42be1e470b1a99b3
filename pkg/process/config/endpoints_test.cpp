/*
 * Checks the grouping with four endpoints on one host name, where the port separates destinations
 * and the path does not.
 */
#include "pkg/process/config/endpoints.h"

#include <gtest/gtest.h>

namespace kelvane::process::config {
namespace {

util::URL U(const char* s) { return *util::ParseURL(s); }

TEST(KeysPerDomains, GroupsByDestination) {
  auto m = KeysPerDomains({{"k1", U("https://intake.example.com/api/v1")},
                           {"k2", U("https://intake.example.com/other")},
                           {"k1", U("https://intake.example.com:8443/x")},
                           {"k1", U("https://intake.example.com/again")}});
  ASSERT_EQ(m.size(), 2u);
  // Endpoints one, two and four meet here; k1 appears twice because keys are appended in input
  // order.
  EXPECT_EQ(m["https://intake.example.com"], (std::vector<std::string>{"k1", "k2", "k1"}));
  EXPECT_EQ(m["https://intake.example.com:8443"], std::vector<std::string>{"k1"});
}

}  // namespace
}  // namespace kelvane::process::config
