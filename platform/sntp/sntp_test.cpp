/*
 * Runs Query against a local responder that answers well or misbehaves in a named way, checks
 * ParseResponse on hand-built packets, and queries a real chronyd where one is installed. Two
 * kinds of failure are kept apart: a datagram that is no answer ends in a timeout, while a genuine
 * answer with unusable content arrives and is refused by Validate.
 */
#include "platform/sntp/sntp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sntp/sntp_testutil.h"

namespace kelvane::platform::sntp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Peer;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(SntpTest, AnswersAndMisbehaviours) {
  // queryError need only occur within the message, while validateError must equal it. The five
  // timeout cases each use up the full 700 ms, about 3.5 s together.
  struct Case {
    const char* mode;
    double offset;
    const char* queryError;     // nullptr: an answer
    const char* validateError;  // nullptr: a usable answer
  } cases[] = {
      {"normal", 75, nullptr, nullptr},
      {"normal", -3.5, nullptr, nullptr},
      {"spoof-first", 2, nullptr, nullptr},  // the spoofed datagram before the real one is ignored
      {"silent", 0, "i/o timeout", nullptr},
      {"short", 0, "i/o timeout", nullptr},
      {"client-mode", 0, "i/o timeout", nullptr},
      {"bad-origin", 0, "i/o timeout", nullptr},
      {"spoof", 0, "i/o timeout", nullptr},
      {"kiss", 0, nullptr, "kiss of death received: RATE"},
      {"stratum16", 0, nullptr, "invalid stratum in response: 16"},
      {"leap3", 0, nullptr, "invalid leap second"},
      {"old-ref", 0, nullptr, "invalid reference timestamp"},
      {"far-root", 0, nullptr, "root distance too large"},
  };
  for (const auto& c : cases) {
    auto peer = Peer::Responder(c.mode, c.offset);
    ASSERT_TRUE(peer) << peer.error().message();
    // The counter covers the whole process and is never reset, so only its growth during this
    // query says anything.
    const uint64_t ignoredBefore = IgnoredDatagrams();
    auto r = Query("127.0.0.1", {.timeout = 700ms, .version = 3, .port = (*peer)->Port()});
    if (c.queryError) {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_THAT(r.error().message(), HasSubstr(c.queryError)) << c.mode;
      // The silent responder is the one timeout case without a datagram to count.
      if (std::string(c.mode) != "silent") {
        EXPECT_GT(IgnoredDatagrams(), ignoredBefore) << c.mode;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.mode << ": " << r.error().message();
    if (c.validateError) {
      EXPECT_EQ(r->Validate().message(), c.validateError) << c.mode;
      continue;
    }
    EXPECT_FALSE(r->Validate()) << c.mode << ": " << r->Validate().message();
    // Both ends run on the same machine, so the offset given to the responder should come back:
    // for 75, anything from 74.95 to 75.05 passes.
    EXPECT_NEAR(Seconds(r->ClockOffset), c.offset, 0.05) << c.mode;
  }
}

TEST(SntpTest, ParseRefusesWhatIsNoAnswer) {
  const uint64_t nonce = 0x1122334455667788ULL;
  // A request serves as the blank 48-byte packet; the lines below turn it into an answer with
  // version 3, server mode, stratum 2 and the nonce as origin at byte 24.
  std::string good = MakeRequest(3, 0);
  good[0] = static_cast<char>((3 << 3) | 4);
  good[1] = 2;
  for (int i = 0; i < 8; ++i) good[24 + i] = static_cast<char>(nonce >> (56 - 8 * i));
  EXPECT_TRUE(ParseResponse(good, nonce, 0, 0));
  // One byte below the minimum.
  EXPECT_FALSE(ParseResponse(good.substr(0, 47), nonce, 0, 0));
  EXPECT_FALSE(ParseResponse(good, nonce + 1, 0, 0));
  std::string client = good;
  client[0] = static_cast<char>((3 << 3) | 3);
  EXPECT_FALSE(ParseResponse(client, nonce, 0, 0));
  EXPECT_FALSE(ParseResponse("", nonce, 0, 0));
  // The request: client mode, the version, the transmit timestamp.
  const std::string req = MakeRequest(4, nonce);
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(static_cast<uint8_t>(req[0]), (4 << 3) | 3);
  // The nonce's highest byte comes first, at the start of the transmit field.
  EXPECT_EQ(static_cast<uint8_t>(req[40]), 0x11);
}

TEST(SntpTest, Chronyd) {
  auto peer = Peer::Chronyd();
  ASSERT_TRUE(peer) << peer.error().message();
  // An error and a null peer differ: the first means that chronyd was there but failed, the second
  // that none was found.
  if (!*peer) GTEST_SKIP() << "no chronyd installed (scripts/install-deps.sh unpacks one)";
  auto r = Query("127.0.0.1", {.timeout = 2s, .version = 3, .port = (*peer)->Port()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Validate());
  EXPECT_EQ(r->Stratum, 8);  // its "local stratum"
  EXPECT_NEAR(Seconds(r->ClockOffset), 0, 0.05);
}

}  // namespace
}  // namespace kelvane::platform::sntp
