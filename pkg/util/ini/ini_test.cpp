/*
 * Checks parsing, interpolation, deletion and writing of INI files against small texts held in the
 * source. One shared sample, kLegacy, serves the reading and the writing tests, so a change to it
 * must be matched in the expected values of both. Refusals are checked by a fragment of the
 * message, leaving the rest of the wording free. Only the last test touches the disk, in a
 * temporary directory it removes.
 */
#include "pkg/util/ini/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace kelvane::ini {
namespace {

// Mixes both delimiters, an upper-case key, a ';' inside a value, a continuation line, "%%" and
// references into the defaults.
constexpr std::string_view kLegacy = R"(# the legacy agent's file
[DEFAULT]
base = http://localhost

[Main]
Kel_URL: %(base)s:7077
api_key = abc ; not a comment
tags = a, b,
  c
percent = 50%%

; a comment line
[trace.api]
endpoint = %(base)s
)";

TEST(IniParse, ReadsWhatConfigparserReads) {
  auto f = File::Parse(kLegacy);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->sections().size(), 2u);
  EXPECT_EQ(f->sections()[0].name, "Main");
  EXPECT_EQ(f->sections()[1].name, "trace.api");
  // `raw` is what Get must return and `interpolated` what GetInterpolated must; they differ only
  // where the value holds a '%'.
  struct Case {
    std::string section, key, raw, interpolated;
  } cases[] = {
      {"Main", "kel_url", "%(base)s:7077", "http://localhost:7077"},
      {"Main", "KEL_URL", "%(base)s:7077", "http://localhost:7077"},  // keys without case
      {"Main", "api_key", "abc ; not a comment", "abc ; not a comment"},
      {"Main", "tags", "a, b,\nc", "a, b,\nc"},
      {"Main", "percent", "50%%", "50%"},
      {"Main", "base", "http://localhost", "http://localhost"},  // from DEFAULT
      {"trace.api", "endpoint", "%(base)s", "http://localhost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->Get(c.section, c.key).value_or("<none>"), c.raw) << c.key;
    auto v = f->GetInterpolated(c.section, c.key);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->value_or("<none>"), c.interpolated) << c.key;
  }
  EXPECT_FALSE(f->Get("Main", "missing"));
  // value() also requires that an unknown section is not reported as an error.
  EXPECT_FALSE(f->GetInterpolated("Nope", "x").value());
  // A section's own options do not include the defaults.
  EXPECT_EQ(f->FindSection("trace.api")->options.size(), 1u);
}

// The fourth case repeats a key in another case, which clashes because keys are lower-cased before
// the duplicate check.
TEST(IniParse, RefusesWhatConfigparserRefuses) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"key = v\n", "File contains no section headers."},
      {"[Main]\njust a line\n", "Source contains parsing errors"},
      {"[Main]\na = 1\n[Main]\n", "section \"Main\" already exists"},
      {"[Main]\na = 1\nA = 2\n", "option \"a\" in section \"Main\" already exists"},
      {"[Main\n", "Source contains parsing errors"},
  };
  for (const auto& c : cases) {
    auto f = File::Parse(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_NE(f.error().message().find(c.want), std::string::npos) << f.error().message();
  }
}

TEST(IniInterpolation, LoopsMissingNamesAndStrayPercentsAreErrors) {
  // a and b refer to each other and run into the depth limit, while e reaches "end" through f and
  // g, three levels deep.
  auto f = File::Parse("[Main]\na = %(b)s\nb = %(a)s\nc = %(nope)s\nd = 5%\ne = %(f)s\nf = %(g)s\ng = end\n");
  ASSERT_TRUE(f);
  struct Case {
    const char* key;
    const char* want;  // nullptr: the value
  } cases[] = {
      {"a", "Recursion limit exceeded"},
      {"c", "not a valid option name"},
      {"d", "'%' must be followed by '%' or '('"},
      {"e", nullptr},
  };
  for (const auto& c : cases) {
    auto v = f->GetInterpolated("Main", c.key);
    if (c.want == nullptr) {
      ASSERT_TRUE(v);
      EXPECT_EQ(**v, "end");
      continue;
    }
    ASSERT_FALSE(v) << c.key;
    EXPECT_NE(v.error().message().find(c.want), std::string::npos) << v.error().message();
  }
}

TEST(IniWrite, DeletedSectionsGoAndTheRestReadsBack) {
  auto f = File::Parse(kLegacy);
  ASSERT_TRUE(f);
  f->DeleteSection("Main");
  // The sample's comments are gone and the reference to base is still unexpanded.
  EXPECT_EQ(f->String(), "[DEFAULT]\nbase = http://localhost\n\n[trace.api]\nendpoint = %(base)s\n\n");
  auto g = File::Parse(kLegacy);
  auto again = File::Parse(g->String());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Get("Main", "tags").value(), "a, b,\nc");
  // Writing what was read back must give the same text again, so continuation lines survive a
  // round trip.
  EXPECT_EQ(again->String(), g->String());

  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("ini-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "spanhub.conf").string();
  // An error that tests false means the save succeeded.
  ASSERT_FALSE(f->Save(path));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Get("trace.api", "endpoint").value(), "%(base)s");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only bits outside 0640 fail the check, so a umask that takes more away passes: 0600 & ~0640 is
  // 0.
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
  std::filesystem::remove_all(dir);
  // With the directory gone the file cannot be opened, and Load must return an error.
  EXPECT_FALSE(Load(path));
}

}  // namespace
}  // namespace kelvane::ini
