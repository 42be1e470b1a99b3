/*
 * Exercises the credential loaders against real files in a scratch directory that is made before a
 * test and removed after it. Bad input is checked through the error text, which has to name the
 * path. The certificate pairs are generated at run time with the openssl command, so that test is
 * skipped where the command fails.
 */
#include "pkg/util/kubernetes/auth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvane::kubernetes {
namespace {

namespace fs = std::filesystem;

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("kel-auth-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps "\r\n" and "\n" as written.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(AuthTest, TokenLosesItsTrailingWhiteSpaceOnly) {
  struct Case {
    std::string content;
    std::string token;  // "" means an error
  };
  // The control-byte case is split into two literals because a hex escape takes in every hex digit
  // that follows, and c and d are hex digits.
  for (const Case& c : std::vector<Case>{
           {"abc\n", "abc"},
           {"abc\r\n", "abc"},
           {"abc \t\n\n", "abc"},
           {"abc", "abc"},
           {"eyJhbGciOi.J9-_x", "eyJhbGciOi.J9-_x"},
           {"", ""},
           {"\n", ""},
           {"ab\ncd\n", ""},  // a line break inside would end the header line
           {"ab cd", ""},
           {"ab\x01"
            "cd",
            ""},
           {"ab\x7f", ""},
       }) {
    const std::string path = Write("token", c.content);
    auto got = GetBearerToken(path);
    if (c.token.empty()) {
      ASSERT_FALSE(got) << c.content;
      EXPECT_TRUE(got.error().message().starts_with("could not read token from " + path + ": "))
          << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.token);
    }
  }
}

TEST_F(AuthTest, MissingTokenFileNamesThePath) {
  auto got = GetBearerToken((dir_ / "none").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("could not read token from " + (dir_ / "none").string() + ": "));
}

TEST_F(AuthTest, AuthorityWithoutCertificateIsAnError) {
  const std::string path = Write("ca.crt", "not a certificate\n");
  util::Error err = GetCertificateAuthority(path);
  EXPECT_EQ(err.message(), "fail to load certificate authority: " + path);
  // An Error converts to true when it is set, so this expects a failure for the absent file.
  EXPECT_TRUE(GetCertificateAuthority((dir_ / "absent").string()));
}

TEST_F(AuthTest, GeneratedPairLoadsAndMismatchFails) {
  const std::string d = dir_.string();
  const std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=t";
  // Two independent pairs are needed, so that a certificate can be checked against a well-formed
  // key that isn't its own.
  if (std::system((gen + " -keyout " + d + "/a.key -out " + d + "/a.crt >/dev/null 2>&1").c_str()) != 0 ||
      std::system((gen + " -keyout " + d + "/b.key -out " + d + "/b.crt >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "openssl is not available";
  }
  EXPECT_FALSE(GetCertificates(d + "/a.crt", d + "/a.key"));
  EXPECT_FALSE(GetCertificateAuthority(d + "/a.crt"));
  EXPECT_TRUE(GetCertificates(d + "/a.crt", d + "/b.key"));
}

}  // namespace
}  // namespace kelvane::kubernetes
