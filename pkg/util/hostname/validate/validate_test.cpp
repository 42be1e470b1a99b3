/*
 * Checks the exact error text for names on both sides of each rule, then which of the failures are
 * logged. An empty expected text stands for a name that must pass.
 */
#include "pkg/util/hostname/validate/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/util/log/logtest.h"

namespace kelvane::validate {
namespace {

TEST(ValidHostnameTest, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    std::string wantError;  // empty: valid
  };
  // 255 bytes is the longest name accepted and 256 the first refused. The local names in mixed
  // case show that the comparison ignores case while the message keeps the caller's spelling. The
  // NUL case gives its lengths, 3 and 28, because a string built from the bare literal would stop
  // at the NUL.
  const Case cases[] = {
      {"a", ""},
      {"a..b", ""},
      {"A_B", ""},
      {"my-host.example.com", ""},
      {"_x_", ""},
      {"9", ""},
      {std::string(255, 'a'), ""},
      {"", "hostname is empty"},
      {"localhost", "localhost is a local hostname"},
      {"LOCALHOST", "LOCALHOST is a local hostname"},
      {"Localhost.LocalDomain", "Localhost.LocalDomain is a local hostname"},
      {"localhost6.localdomain6", "localhost6.localdomain6 is a local hostname"},
      {"ip6-localhost", "ip6-localhost is a local hostname"},
      {std::string(256, 'a'), "name exceeded the maximum length of 255 characters"},
      {"-a", "-a is not RFC1123 compliant"},
      {"a-", "a- is not RFC1123 compliant"},
      {"a.", "a. is not RFC1123 compliant"},
      {"a b", "a b is not RFC1123 compliant"},
      {"h\xc3\xa9te", "h\xc3\xa9te is not RFC1123 compliant"},
      {"a\nb", "a\nb is not RFC1123 compliant"},
      {std::string("a\0b", 3), std::string("a\0b is not RFC1123 compliant", 28)},
  };
  for (const auto& c : cases) {
    util::Error err = ValidHostname(c.name);
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.wantError) << c.name;
    }
  }
}

TEST(ValidHostnameTest, LogsPatternAndLengthFailures) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  (void)ValidHostname("");
  (void)ValidHostname("-bad");
  (void)ValidHostname(std::string(256, 'x'));
  // Compared as a whole and in call order, so the test also fails if the empty name logs anything.
  std::vector<std::string> want = {"ValidHostname: -bad is not RFC1123 compliant",
                                   "ValidHostname: name exceeded the maximum length of 255 characters"};
  EXPECT_EQ(rec->Messages(), want);
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::validate
