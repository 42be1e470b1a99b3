/*
 * Exercises the in-memory forwarder through its factory: messages queue per type up to the
 * capacity, bad sends return exact error texts, and a purge both hands over the messages and frees
 * the room.
 */
#include "pkg/epforwarder/epforwarder.h"

#include <gtest/gtest.h>

namespace kelvane::epforwarder {
namespace {

TEST(InMemoryEventPlatformForwarderTest, QueuesPerTypeUntilPurged) {
  auto fwd = NewInMemoryEventPlatformForwarder({"dbm-samples", "network-devices-metadata"}, 2);
  EXPECT_FALSE(fwd->SendEventPlatformEvent({"a"}, "dbm-samples"));
  EXPECT_FALSE(fwd->SendEventPlatformEvent({"b"}, "dbm-samples"));
  EXPECT_FALSE(fwd->SendEventPlatformEvent({"c"}, "network-devices-metadata"));

  // The capacity is 2 and this type already holds "a" and "b"; the other type's queue doesn't
  // count towards it.
  util::Error full = fwd->SendEventPlatformEvent({"dropped"}, "dbm-samples");
  EXPECT_EQ(full.message(),
            "event platform forwarder pipeline channel is full for eventType=dbm-samples. consider increasing "
            "batch_max_concurrent_send");
  EXPECT_EQ(fwd->SendEventPlatformEvent({"x"}, "nope").message(), "unknown eventType=nope");

  auto held = fwd->Purge();
  // The refused "nope" left no queue behind, so only the two used types appear.
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(held["dbm-samples"].size(), 2u);
  EXPECT_EQ(held["dbm-samples"][0].Content, "a");
  EXPECT_EQ(held["dbm-samples"][1].Content, "b");
  EXPECT_EQ(held["network-devices-metadata"][0].Content, "c");
  EXPECT_TRUE(fwd->Purge().empty());
  // Room again after the purge.
  EXPECT_FALSE(fwd->SendEventPlatformEvent({"d"}, "dbm-samples"));
}

TEST(InMemoryEventPlatformForwarderTest, NoTypeListAcceptsEveryType) {
  // The default empty list turns the type check off.
  auto fwd = NewInMemoryEventPlatformForwarder();
  EXPECT_FALSE(fwd->SendEventPlatformEvent({"a"}, "anything"));
  EXPECT_EQ(fwd->Purge()["anything"].size(), 1u);
}

}  // namespace
}  // namespace kelvane::epforwarder
