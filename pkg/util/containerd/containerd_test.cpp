#include "pkg/util/containerd/containerd.h"

#include <gtest/gtest.h>

#include "containerd/container_events.pb.h"

namespace kelvane::containerd {
namespace {

TEST(ConnectTest, AFailedReconnectReportsItsOwnError) {
  ContainerdUtil cu("/nonexistent/containerd.sock", "ns", std::chrono::seconds(1), std::chrono::milliseconds(100));
  util::Error first = cu.connect();
  ASSERT_TRUE(first);
  util::Error again = cu.connect();  // a reconnect: still an error, never a closed client handed out
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("failed to dial"), std::string::npos) << again.message();
  EXPECT_FALSE(cu.Metadata().has_value());
}

TEST(SpecTest, EnvHostnameMountsAndBadDocuments) {
  auto s = DecodeSpec(R"({"hostname":"h","process":{"env":["PATH=/bin","A=b=c"]},
                         "mounts":[{"destination":"/proc","type":"proc","source":"proc"}],
                         "linux":{"resources":{"cpu":{"quota":50000,"period":100000}}}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Hostname, "h");
  EXPECT_EQ(s->Env.size(), 2u);
  EXPECT_EQ(s->Mounts.at(0).Destination, "/proc");
  EXPECT_EQ(s->CPUQuota, 50000);
  EXPECT_EQ(s->CPUPeriod, 100000u);
  EXPECT_TRUE(DecodeSpec("{}").has_value());  // no process section: no environment
  EXPECT_FALSE(DecodeSpec("[").has_value());
  EXPECT_FALSE(DecodeSpec("").has_value());
}

TEST(EventIDsTest, ByTopic) {
  ::containerd::events::TaskExit exit;
  exit.set_container_id("c1");
  exit.set_id("c1");
  Envelope e;
  ASSERT_TRUE(DecodeEventIDs("/tasks/exit", exit.SerializeAsString(), e));
  EXPECT_EQ(e.ContainerID.value(), "c1");
  ::containerd::events::ContainerDelete del;
  del.set_id("c2");
  Envelope d;
  ASSERT_TRUE(DecodeEventIDs("/containers/delete", del.SerializeAsString(), d));
  EXPECT_EQ(d.ID.value(), "c2");
  EXPECT_FALSE(d.ContainerID);
  Envelope bad;
  EXPECT_FALSE(DecodeEventIDs("/tasks/start", std::string("\xff\xff\xff", 3), bad));
  EXPECT_FALSE(DecodeEventIDs("/snapshot/prepare", "", bad));
}

}  // namespace
}  // namespace kelvane::containerd
