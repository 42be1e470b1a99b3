#include "pkg/util/flagset.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::util::flagset {
namespace {

constexpr Flag kFlags[] = {
    {"config", false, "Config file"},
    {"memprofile", false, "Write memory profile to `file`"},
    {"info", true, "Show info"},
    {"v", true, "Verbose"},
};

TEST(FlagsetTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string got;  // "name=value;" for each flag set, in order
    std::string err;
  } cases[] = {
      {{}, "", ""},
      {{"-config", "/a.yaml"}, "config=/a.yaml;", ""},
      {{"--config=/b.yaml", "-info"}, "config=/b.yaml;info=true;", ""},
      {{"-config="}, "config=;", ""},
      {{"-config", "-info"}, "config=-info;", ""},  // a string flag takes the next argument, whatever it is
      {{"-info=false", "-v=T", "-info=0", "-v=FALSE"}, "info=false;v=true;info=false;v=false;", ""},
      {{"-info", "run", "-v"}, "info=true;", ""},  // the first argument that is no flag ends the flags
      {{"-info", "-", "-v"}, "info=true;", ""},
      {{"-info", "--", "-v"}, "info=true;", ""},
      {{"-nope"}, "", "flag provided but not defined: -nope"},
      {{"-info", "-nope=1"}, "info=true;", "flag provided but not defined: -nope"},
      {{"-config"}, "", "flag needs an argument: -config"},
      {{"-info=maybe"}, "", "invalid boolean value \"maybe\" for -info: parse error"},
      {{"---info"}, "", "bad flag syntax: ---info"},
      {{"-=x"}, "", "bad flag syntax: -=x"},
      {{"-h"}, "", std::string(kHelpRequested)},
      {{"--help"}, "", std::string(kHelpRequested)},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::string got;
    util::Error err = Parse(kFlags, c.args, [&](const Flag& f, std::string_view value) {
      got += std::string(f.name) + "=" + std::string(value) + ";";
    });
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(got, c.got);
  }
}

TEST(FlagsetTest, Usage) {
  EXPECT_EQ(Usage("prog", kFlags),
            "Usage of prog:\n"
            "  -config string\n    \tConfig file\n"
            "  -memprofile file\n    \tWrite memory profile to file\n"
            "  -info\n    \tShow info\n"
            "  -v\n    \tVerbose\n");
  // One backquote alone names no argument, and is kept.
  constexpr Flag odd[] = {{"x", false, "a `b"}};
  EXPECT_EQ(Usage("p", odd), "Usage of p:\n  -x string\n    \ta `b\n");
}

}  // namespace
}  // namespace kelvane::util::flagset
