#include "pkg/runtime/runtime.h"

#include <gtest/gtest.h>

namespace kelvane::runtime {
namespace {

MaxProcsSources Sources(std::optional<std::string> env, std::optional<int> quota = std::nullopt) {
  MaxProcsSources s;
  s.env = [env] { return env; };
  s.cpuQuota = [quota]() -> std::expected<std::optional<int>, util::Error> { return quota; };
  s.hostProcessors = [] { return 8; };
  return s;
}

TEST(SetMaxProcs, EnvironmentValues) {
  struct Case {
    std::optional<std::string> env;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, 8},  // host processors
      {"3", 3},           // a plain count is applied as is
      {"1500m", 1},       // honoured, rounded toward zero
      {"250m", 1},        // below one CPU: one
      {"4000m", 4},
      {"abc", 8},  // not handled: ignored
      {"m", 8},    // the milli-CPU part does not parse
      {"", 8},     // empty: ignored
      {"-2m", 1},  // below one
  };
  for (const auto& c : cases) {
    SetMaxProcs(Sources(c.env));
    EXPECT_EQ(MaxProcs(), c.want) << c.env.value_or("<unset>");
  }
}

TEST(SetMaxProcs, QuotaThenEnvironment) {
  SetMaxProcs(Sources(std::nullopt, 2));
  EXPECT_EQ(MaxProcs(), 2);
  SetMaxProcs(Sources("6", 2));
  EXPECT_EQ(MaxProcs(), 6) << "the variable overrides the quota";
}

TEST(ParseCPUMax, Forms) {
  EXPECT_EQ(ParseCPUMax("max 100000").value(), std::nullopt);
  EXPECT_EQ(ParseCPUMax("150000 100000\n").value(), std::optional<int>(1));
  EXPECT_EQ(ParseCPUMax("400000 100000").value(), std::optional<int>(4));
  EXPECT_EQ(ParseCPUMax("50000 100000").value(), std::optional<int>(1));
  EXPECT_FALSE(ParseCPUMax("x 100000").has_value());
  EXPECT_FALSE(ParseCPUMax("100 0").has_value());
}

}  // namespace
}  // namespace kelvane::runtime
