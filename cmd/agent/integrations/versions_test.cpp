/*
 * Pins down the version conversions, the ordering and the reading of wheels, largely through
 * tables of inputs with expected results. The version tests work on strings alone. The wheel test
 * needs real archives, so its fixture writes small zip files holding just the given members,
 * remembers their paths and deletes them after the test.
 */
#include "cmd/agent/integrations/versions.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

namespace kelvane::agent::integrations {
namespace {

// For well-formed literals only: value() throws on a parse error, which fails the test that used
// it.
Semver V(std::string_view s) { return ParseSemver(s).value(); }

TEST(Versions, PEP440AndSemverConvert) {
  struct Case {
    const char* pep440;
    const char* semver;  // nullptr: "invalid format"
  } cases[] = {
      {"1.2.3", "1.2.3"},          {"1.2.3a1", "1.2.3-alpha.1"}, {"1.2.3b", "1.2.3-beta.0"},
      {"1.2.3rc2", "1.2.3-rc.2"},  {"1.2.3alpha1", "1.2.3-alpha.1"}, {"1.2.3dev4", "1.2.3-dev.4"},
      {"1.2.3.post1", nullptr},    {"1.2", nullptr},             {"v1.2.3", nullptr},
  };
  for (const auto& c : cases) {
    auto v = PEP440ToSemver(c.pep440);
    if (c.semver == nullptr) {
      ASSERT_FALSE(v) << c.pep440;
      // The message quotes the whole input, not the part that failed to match.
      EXPECT_EQ(v.error().message(), std::string("invalid format: ") + c.pep440);
    } else {
      ASSERT_TRUE(v) << c.pep440 << ": " << v.error().message();
      EXPECT_EQ(v->String(), c.semver);
    }
  }
  // The way back is lossy: dev comes out as rc, build metadata disappears, and alpha without a
  // number becomes a bare "a".
  struct Back {
    const char* semver;
    const char* pep440;
  } back[] = {{"1.2.3", "1.2.3"},         {"1.2.3-beta.4", "1.2.3b4"}, {"1.2.3-alpha", "1.2.3a"},
              {"1.2.3-rc.1", "1.2.3rc1"}, {"1.2.3-dev.4", "1.2.3rc4"}, {"1.2.3+build.5", "1.2.3"}};
  for (const auto& b : back) EXPECT_EQ(semverToPEP440(V(b.semver)), b.pep440) << b.semver;
  EXPECT_EQ(ParseSemver("1.2").error().message(), "1.2 is not in dotted-tri format");
  // The empty identifier between the two dots is what the message names, hence its two spaces in a
  // row.
  EXPECT_EQ(ParseSemver("1.2.3-a..b").error().message(),
            "failed to validate pre-release:  is not a valid semver identifier");
}

TEST(Versions, OrderAndOperators) {
  EXPECT_TRUE(V("5.0.0-rc.1") < V("5.0.0"));
  // As text "10" would sort before "2"; this holds only when digits compare as numbers.
  EXPECT_TRUE(V("1.0.0-alpha.2") < V("1.0.0-alpha.10"));
  EXPECT_TRUE(V("1.0.0-alpha.2") < V("1.0.0-alpha.beta"));
  EXPECT_TRUE(V("1.0.0-alpha") < V("1.0.0-alpha.1"));
  // Equality goes through Compare, so versions that differ only in metadata count as equal.
  EXPECT_TRUE(V("1.2.3+a") == V("1.2.3+b"));
  struct Case {
    const char* base;
    const char* op;
    const char* required;
    bool want;
  } cases[] = {{"4.3.1", ">=", "4.2.0", true}, {"5.0.0", "<", "5.0.0", false}, {"5.0.0-rc.1", "<", "5.0.0", true},
               {"1.0.0", "!=", "1.0.0", false}, {"1.0.0", "<=", "1.0.0", true}, {"1.0.0", "=", "1.0.0", false},
               {"1.0.0", "==", "1.0.0", true}, {"2.0.0", ">", "1.9.9", true}};
  for (const auto& c : cases) EXPECT_EQ(validateRequirement(V(c.base), c.op, V(c.required)), c.want) << c.op;
}

TEST(Versions, PinnedVersions) {
  EXPECT_EQ(getVersionFromReqLine("kelvane-foo", "kelvane-bar==1.0.0\nkelvane-foo==0.9.0\n")->value().String(), "0.9.0");
  EXPECT_FALSE(getVersionFromReqLine("kelvane-baz", "kelvane-foo==0.9.0\n")->has_value());
  auto twice = getVersionFromReqLine("kelvane-foo", "kelvane-foo==1.0.0\nkelvane-foo==1.1.0\n");
  ASSERT_FALSE(twice);
  // Only the start is compared, as the message goes on to quote the whole requirements text.
  EXPECT_TRUE(twice.error().message().starts_with("Found several matches for kelvane-foo version in "));
}

class WheelTest : public ::testing::Test {
 protected:
  std::string Wheel(const std::vector<std::pair<std::string, std::string>>& members) {
    auto path = std::filesystem::temp_directory_path() /
                ("wheel-" + std::to_string(::getpid()) + "-" + std::to_string(n_++) + ".whl");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, text] : members) {
      // The final argument 1 below hands the buffer to libzip, which releases it with free, so it
      // has to come from malloc. It must also stay alive past the loop, as the data is read in
      // zip_close.
      char* copy = static_cast<char*>(malloc(text.size() + 1));
      memcpy(copy, text.data(), text.size());
      zip_source_t* s = zip_source_buffer(z, copy, text.size(), 1);
      zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    }
    zip_close(z);
    paths_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (auto& p : paths_) std::filesystem::remove(p);
  }
  int n_ = 0;
  std::vector<std::filesystem::path> paths_;
};

TEST_F(WheelTest, BaseDependencyAndName) {
  std::string w = Wheel({{"a.dist-info/METADATA", "Name: kelvane-foo\nRequires-Dist: kelvane-checks-base (>=4.2.0,<5.0.0)\n"}});
  // 5.0.0 misses <5.0.0, while its pre-release 5.0.0-rc.1 sorts below it and passes; 4.1.0 misses
  // >=4.2.0.
  struct Case {
    const char* base;
    bool want;
  } cases[] = {{"4.3.1", true}, {"5.0.0", false}, {"5.0.0-rc.1", true}, {"4.1.0", false}};
  for (const auto& c : cases) EXPECT_EQ(validateBaseDependency(w, V(c.base)).value(), c.want) << c.base;
  EXPECT_TRUE(validateBaseDependency(w, std::nullopt).value());
  EXPECT_EQ(parseWheelPackageName(w).value(), "kelvane-foo");

  std::string any = Wheel({{"x/METADATA", "Requires-Dist: kelvane-checks-base\n"}});
  EXPECT_TRUE(validateBaseDependency(any, V("9.9.9")).value());
  // The tilde is not one of the operator characters, so the match begins at "=", and 4.2 then
  // fails to parse for want of a third number.
  std::string compat = Wheel({{"x/METADATA", "Requires-Dist: kelvane-checks-base (~=4.2)\n"}});
  auto bad = validateBaseDependency(compat, V("4.3.0"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("unable to parse version specifier =4.2 in ")) << bad.error().message();
  std::string none = Wheel({{"x/METADATA", "Name: kelvane-bar\n"}});
  EXPECT_FALSE(validateBaseDependency(none, std::nullopt).value());

  // The first member has no name line, so the scan moves on; it ends in the second member and the
  // third is never read.
  std::string two = Wheel({{"a/METADATA", "Summary: none\n"}, {"b/METADATA", "Name: second\n"}, {"c/METADATA", "Name: third\n"}});
  EXPECT_EQ(parseWheelPackageName(two).value(), "second");
  EXPECT_EQ(parseWheelPackageName(none + ".missing").error().message().rfind("error operning archive file: ", 0), 0u);
  auto nameless = parseWheelPackageName(Wheel({{"a/METADATA", "Summary: none\n"}}));
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(nameless.error().message().starts_with("package name not found in wheel: "));
}

}  // namespace
}  // namespace kelvane::agent::integrations
