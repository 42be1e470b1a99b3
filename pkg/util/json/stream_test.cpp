#include "pkg/util/json/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kelvane::json {
namespace {

struct EscapeCase {
  std::string name;
  std::string in;
  std::string want;      // with HTML escaping (the default)
  std::string want_raw;  // without; empty means same as `want`
};

TEST(AppendQuoted, EscapesLikeThePayloads) {
  using namespace std::string_literals;
  const EscapeCase cases[] = {
      {"plain", "abc", R"("abc")", ""},
      {"empty", "", R"("")", ""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", ""},
      {"common controls", "\n\r\t", R"("\n\r\t")", ""},
      {"other controls", "\x01\x08\x0c\x1f"s, R"("\u0001\u0008\u000c\u001f")", ""},
      {"nul", "a\0b"s, R"("a\u0000b")", ""},
      {"del kept", "\x7f", "\"\x7f\"", ""},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")", ""},
      {"multi-byte kept", "h\u00e9\u4e16\U0001F600", "\"h\u00e9\u4e16\U0001F600\"", ""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")", ""},
      {"truncated sequence", "a\xe4\xb8", R"("a\ufffd\ufffd")", ""},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")", ""},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", ""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", ""},
      {"invalid lead byte", "\xff", R"("\ufffd")", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendQuoted(got, c.in, true);
    EXPECT_EQ(got, c.want) << c.name;
    std::string raw;
    AppendQuoted(raw, c.in, false);
    EXPECT_EQ(raw, c.want_raw.empty() ? c.want : c.want_raw) << c.name;
    EXPECT_TRUE(nlohmann::json::accept(got)) << c.name;
  }
}

TEST(Stream, UnbalancedClosersNeverUnderflowIndentation) {
  Stream s(StreamConfig{.indent_step = 2});
  s.WriteObjectEnd();
  s.WriteArrayEnd();
  s.WriteObjectStart();
  s.WriteObjectEnd();
  EXPECT_EQ(s.Buffer(), "\n}\n]{\n  \n}");
}

}  // namespace
}  // namespace kelvane::json
