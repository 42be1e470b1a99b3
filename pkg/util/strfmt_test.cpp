#include "pkg/util/strfmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

namespace kelvane::util {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, VerbsAndValues) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%v|%v|%v", 1e6, 1e-7, 0.5), "1e+06|1e-07|0.5"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%s=%v", "k", true), "k=true"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsTheErrorOfW) {
  Error cause("disk full");
  Error err = Errorf("unable to write %s: %w", "f", cause);
  EXPECT_EQ(err.message(), "unable to write f: disk full");
  EXPECT_TRUE(Is(err, cause));
  Error plain = Errorf("no wrap: %v", cause);
  EXPECT_FALSE(Is(plain, cause));
}

}  // namespace
}  // namespace kelvane::util
