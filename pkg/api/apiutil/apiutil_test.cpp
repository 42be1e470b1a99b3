#include "pkg/api/apiutil/apiutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/util/scrubber/scrubber.h"

namespace kelvane::api::apiutil {
namespace {

const std::string kTok(64, 'f');

TEST(Validate, Cases) {
  struct Case {
    std::string header;
    int status;  // 0: accepted
    std::string message;
    bool www;
  };
  for (const Case& c : std::vector<Case>{
           {"Bearer " + kTok, 0, "", false},
           {"Bearer " + kTok + " extra", 0, "", false},
           {"", 401, "no session token provided", true},
           {"bearer " + kTok, 401, "unsupported authorization scheme: bearer", true},
           {"Basic abc", 401, "unsupported authorization scheme: Basic", true},
           {"Bearer", 403, "invalid session token", false},
           {"Bearer  " + kTok, 403, "invalid session token", false},
           {"Bearer " + kTok.substr(1), 403, "invalid session token", false},
           {"Bearer " + kTok + "0", 403, "invalid session token", false},
       }) {
    auto r = ValidateAgainst(c.header, kTok);
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.header;
      continue;
    }
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(r->status, c.status) << c.header;
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->wwwAuthenticate, c.www);
  }
}

TEST(ValidateFleetwardRequest, ExactlyTwoParts) {
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"Bearer " + kTok, 0},        {"Bearer " + kTok + " extra", 403}, {"", 401},
      {"bearer " + kTok, 401},      {"Bearer", 403},                    {"Bearer " + kTok.substr(1), 403},
  };
  for (const auto& c : cases) {
    auto r = ValidateFleetwardAgainst(c.header, kTok);
    EXPECT_EQ(r ? r->status : 0, c.status) << c.header;
  }
  EXPECT_TRUE(ValidateFleetwardAgainst("Bearer ", ""));
}

TEST(Hosts, ForbiddenAndIPv6) {
  for (const char* h : {"", "0.0.0.0", "::", "0:0:0:0:0:0:0:0"}) EXPECT_TRUE(IsForbidden(h)) << h;
  for (const char* h : {"10.0.0.5", "fe80::1", "localhost"}) EXPECT_FALSE(IsForbidden(h)) << h;
  EXPECT_TRUE(IsIPv6("fe80::1"));
  EXPECT_FALSE(IsIPv6("10.0.0.5:80"));
}

TEST(Validate, NoHeldTokenPassesNothing) {
  ResetAuthTokenForTest();
  auto r = Validate("Bearer ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST(SetAuthToken, HeldOnceAndScrubbedFromLogs) {
  ResetAuthTokenForTest();
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  const std::string dir = ::testing::TempDir() + "/kel-apiutil-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  cfg->Set("auth_token_file_path", dir + "/auth_token");
  ASSERT_TRUE(SetAuthToken(*cfg)) << "no file yet";
  EXPECT_EQ(CurrentAuthToken(), "");
  ASSERT_FALSE(CreateAndSetAuthToken(*cfg));
  const std::string tok = CurrentAuthToken();
  ASSERT_EQ(tok.size(), 64u);
  std::filesystem::remove(dir + "/auth_token");
  ASSERT_FALSE(SetAuthToken(*cfg)) << "a held token is not read again";
  EXPECT_EQ(CurrentAuthToken(), tok);
  EXPECT_EQ(scrubber::ScrubLine("Authorization: " + tok), "Authorization: ********");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::api::apiutil
