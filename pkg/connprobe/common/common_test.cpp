/*
 * Checks the record's text form, byte key and derived copies against one sample record with known
 * values.
 */
#include "pkg/connprobe/common/common.h"

#include <gtest/gtest.h>

namespace kelvane::connprobe::common {
namespace {

ConnectionStats Sample() {
  ConnectionStats c;
  c.Pid = 1234;
  c.Local = "10.0.0.5";
  c.LocalPort = 80;
  c.Remote = "10.0.0.9";
  c.RemotePort = 40000;
  c.Direction = Direction::Incoming;
  c.State = State::Active;
  c.ApplicationProtocol = "http";
  // Present so that Copy has a metric to drop; it needs no sketch for that.
  c.Metrics.push_back({"m", {}, nullptr});
  return c;
}

TEST(ConnectionStats, TextAndKeys) {
  auto c = Sample();
  EXPECT_EQ(c.String(), "[TCP] [PID: 1234] [10.0.0.5:80 ⇄ 10.0.0.9:40000] direction=INCOMING state=ACTIVE "
                        "protocol=http  [0 bytes sent ↑ 0 bytes received ↓]");
  c.NetworkNamespace = "ns1";
  EXPECT_EQ(c.String(), "[TCP] [PID: 1234] [10.0.0.5:80 ⇄ 10.0.0.9:40000] direction=INCOMING state=ACTIVE "
                        "netns=ns1 protocol=http [0 bytes sent ↑ 0 bytes received ↓]");
  const std::string k = c.ByteKey();
  ASSERT_EQ(k.size(), 8 + 8 + 4 + 8u);
  // The explicit length keeps the zero bytes, where a plain literal would end at the first one.
  EXPECT_EQ(k.substr(0, 8), std::string("\x40\x9c\x50\x00\xd2\x04\x00\x00", 8));
  // Offset 16 follows the numbers and the local address; Incoming is 2 and lands in the third
  // byte.
  EXPECT_EQ(k.substr(16, 4), std::string("\x00\x00\x02\x00", 4));
  EXPECT_TRUE(c.Copy().Metrics.empty());
  EXPECT_TRUE(c.Copy().ApplicationProtocol.empty());
  EXPECT_EQ(c.WithUnknownDirection().Direction, Direction::Unknown);
  EXPECT_TRUE(c.WithOnlyLocal().Remote.empty());
  EXPECT_TRUE(c.GetConnection().Matches(c));
  auto local = [](const std::string& a) { return a.starts_with("10."); };
  EXPECT_EQ(Sample().WithNamespace("x", local).NetworkNamespace, "x");
  EXPECT_EQ(Sample().WithNamespace("x", [](const std::string&) { return false; }).NetworkNamespace, "");
  EXPECT_EQ(TypeText(ConnectionType::UDP), "UDP");
  // 9 names no state and falls to the default text.
  EXPECT_EQ(StateText(static_cast<State>(9)), "CLOSED");
}

}  // namespace
}  // namespace kelvane::connprobe::common
