/*
 * Checks the sign-in address, the life of a code and the session values derived from a token.
 * Tests of single stores create their own `SigninCodes` and pass in time points where age matters,
 * so nothing sleeps. The one test of the process-wide store switches it off again at its end,
 * because that state outlives the test.
 */
#include "cmd/agent/gui/signin/signin.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane::agent::gui {
namespace {

using namespace std::chrono_literals;
using Clock = SigninCodes::Clock;

TEST(SigninAddress, HoldsPortAndCodeOnly) {
  EXPECT_EQ(SigninAddress("5002", "ab12"), "http://127.0.0.1:5002/authenticate?csrf=ab12");
}

TEST(SigninCodes, FreshCodesAre64HexAndDistinct) {
  SigninCodes s;
  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    std::string c = s.Issue();
    ASSERT_EQ(c.size(), 64u);
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(SigninCodes, RedeemCases) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::chrono::milliseconds redeemAfter;
    bool mangle;
    bool want;
  };
  // The lifetime is half open: a code issued at t0 is still good at 59999 ms and refused at
  // exactly 60000 ms.
  const Case cases[] = {
      {"fresh", 0ms, false, true},     {"just before 60 s", 59999ms, false, true}, {"at 60 s", 60000ms, false, false},
      {"late", 61000ms, false, false}, {"wrong last digit", 0ms, true, false},
  };
  for (const Case& c : cases) {
    SigninCodes s;
    std::string code = s.Issue(t0);
    // Swaps the last digit for a different one, so the text keeps its length and is wrong in one
    // place only.
    if (c.mangle) code.back() = code.back() == '0' ? '1' : '0';
    EXPECT_EQ(s.Redeem(code, t0 + c.redeemAfter), c.want) << c.name;
  }
}

TEST(SigninCodes, OneUse) {
  SigninCodes s;
  std::string code = s.Issue();
  EXPECT_TRUE(s.Redeem(code));
  EXPECT_FALSE(s.Redeem(code));
  EXPECT_FALSE(s.Redeem(""));
  EXPECT_EQ(s.Outstanding(), 0u);
}

TEST(SigninCodes, AtMost16OutstandingOldestGoesFirst) {
  SigninCodes s;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::string> codes;
  for (int i = 0; i < 20; ++i) codes.push_back(s.Issue(t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(s.Outstanding(), kMaxSigninCodes);
  // Twenty codes against a bound of 16 push out the first four, 0 to 3. All are redeemed about one
  // second after issue, far below 60 s, so a refusal here comes from the bound and not from age.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(s.Redeem(codes[i], t0 + 1s)) << i;
  for (int i = 4; i < 20; ++i) EXPECT_TRUE(s.Redeem(codes[i], t0 + 1s)) << i;
}

TEST(SigninCodes, ProcessStoreAnswersNothingWhileOff) {
  SetSigninEnabled(false);
  EXPECT_EQ(NewSigninCode(), "");
  SetSigninEnabled(true);
  std::string code = NewSigninCode();
  EXPECT_EQ(code.size(), 64u);
  // Switching off empties the store; switching on again must not bring the code back.
  SetSigninEnabled(false);
  SetSigninEnabled(true);
  EXPECT_FALSE(RedeemSigninCode(code)) << "codes of an earlier run are gone";
  SetSigninEnabled(false);
}

TEST(Session, CookieAndCSRF) {
  const std::string token(64, 'a');
  const std::string other(64, 'b');
  const std::string cookie = NewSessionCookie(token);
  ASSERT_EQ(cookie.size(), 64u + 1 + 64u);
  EXPECT_EQ(cookie.find(token), std::string::npos);
  auto nonce = CheckSessionCookie(token, cookie);
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(*nonce, cookie.substr(0, 64));
  // The nonce fills positions 0 to 63 and the dot sits at 64, so the MAC starts at 65.
  EXPECT_EQ(HMACHex(token, "session:" + *nonce), cookie.substr(65));

  struct Case {
    const char* name;
    std::string token, value;
  };
  // Each row spoils one thing. The "empty nonce" value starts at position 64, which is the dot
  // itself.
  const Case bad[] = {
      {"other token", other, cookie},
      {"no dot", token, cookie.substr(0, 64)},
      {"empty nonce", token, cookie.substr(64)},
      {"mac cut short", token, cookie.substr(0, cookie.size() - 1)},
      {"nonce changed", token, "0" + cookie.substr(1)},
      {"empty token", "", cookie},
      {"empty", token, ""},
  };
  for (const Case& c : bad) EXPECT_FALSE(CheckSessionCookie(c.token, c.value).has_value()) << c.name;

  const std::string csrf = SessionCSRF(token, *nonce);
  EXPECT_EQ(csrf, HMACHex(token, "csrf:" + *nonce));
  EXPECT_TRUE(CSRFMatches(token, *nonce, csrf));
  EXPECT_FALSE(CSRFMatches(token, *nonce, ""));
  EXPECT_FALSE(CSRFMatches(other, *nonce, csrf));
  EXPECT_FALSE(CSRFMatches(token, "x" + *nonce, csrf));
}

TEST(Session, HMACKnownAnswer) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HMACHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace kelvane::agent::gui
