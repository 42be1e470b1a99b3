#include "pkg/util/tmplvar/tmplvar.h"

#include <gtest/gtest.h>

namespace kelvane::tmplvar {
namespace {

TEST(TmplvarTest, ParseTable) {
  struct Case {
    std::string text;
    std::vector<TemplateVar> want;
  };
  const Case cases[] = {
      {"%%host%%", {{"%%host%%", "host", ""}}},
      {"%%port_80%%", {{"%%port_80%%", "port", "80"}}},
      {"%%env_MY_VAR%%", {{"%%env_MY_VAR%%", "env", "MY_VAR"}}},  // split at the first "_" only
      {"%% host %%", {{"%% host %%", "host", ""}}},
      {"%%\tport_ 80\xc2\xa0%%", {{"%%\tport_ 80\xc2\xa0%%", "port", "80"}}},  // any Unicode white space
      {"%%a%b%%", {{"%%a%b%%", "ab", ""}}},
      {"http://%%host%%:%%port_80%%/x", {{"%%host%%", "host", ""}, {"%%port_80%%", "port", "80"}}},
      // After %%a%%, the stretch "b" up to the next "%%" is not a variable.
      {"%%a%%b%%c%%", {{"%%a%%", "a", ""}, {"%%c%%", "c", ""}}},
      {"%%%%%", {{"%%%%%", "", ""}}},  // shortest run of one character: "%" then "%%"
      {"%%%%", {}},
      {"no variables", {}},
      {"%%x", {}},
      {"%%a\nb%%", {}},  // a variable never spans lines
      {"%%a\n%%b%%", {{"%%b%%", "b", ""}}},
      {"%%h\xc3\xa9te_\xff%%", {{"%%h\xc3\xa9te_\xff%%", "h\xc3\xa9te", "\xff"}}},  // bytes kept as they are
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseString(c.text), c.want) << "text " << c.text;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(Parse(bytes), c.want) << "bytes " << c.text;
  }
}

}  // namespace
}  // namespace kelvane::tmplvar
