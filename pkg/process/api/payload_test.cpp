#include "pkg/process/api/payload.h"

#include <gtest/gtest.h>

#include "proto/process/agent.kv.h"
#include "pkg/telemetry/telemetry.h"

namespace kelvane::process::api {
namespace {

TEST(EncodePayload, AgentEnvelopeAndCounters) {
  relaypack::process::CollectorProc pod;
  pod.HostName = "h";
  auto out = EncodePayload(schema::View(pod));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_GE(out->size(), 20u);
  EXPECT_EQ(static_cast<uint8_t>((*out)[0]), 3);
  EXPECT_EQ(static_cast<uint8_t>((*out)[1]), 2);
  EXPECT_EQ(static_cast<uint8_t>((*out)[2]), 12);
  EXPECT_EQ(out->substr(4, 12), std::string(12, '\0'));  // organisation and timestamp 0
  EXPECT_EQ(out->substr(16, 4), std::string("\x25\xb5\x2f\xfd", 4));
  const std::string text = telemetry::DefaultRegistry().Gather();
  EXPECT_NE(text.find("process__payloads_bytes_in{type=\"type:process\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("process__payloads_bytes_out{type=\"type:process\"}"), std::string::npos);

  relaypack::process::Process notABody;
  auto bad = EncodePayload(schema::View(notABody));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unable to detect message type: unknown message body type: zephrel.taskwatch.Process");
}

TEST(EncodePayload, EncodesTheMessageOnce) {
  relaypack::process::CollectorProc pod;
  pod.HostName = "host-of-some-length";
  static int marshals = 0;
  marshals = 0;
  schema::BodyView body = schema::View(pod);
  body.marshal = [](const void* p) {
    ++marshals;
    return static_cast<const relaypack::process::CollectorProc*>(p)->Marshal();
  };
  auto out = EncodePayload(body);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(marshals, 1);
  // The bytes in are the message's size all the same.
  EXPECT_EQ(pod.Size(), pod.Marshal().size());
}

}  // namespace
}  // namespace kelvane::process::api
