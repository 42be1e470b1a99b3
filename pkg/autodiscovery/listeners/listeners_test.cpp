/*
 * Tests the environment listener through real queues and its own thread, and the catalog through
 * its public functions. The listener tests inject a feature test, so results do not depend on the
 * machine.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkg/autodiscovery/listeners/environment.h"
#include "pkg/autodiscovery/listeners/service.h"

namespace kelvane::listeners {
namespace {

TEST(EnvironmentListener, AnnouncesDetectedFeaturesAndTheContainerService) {
  struct Case {
    std::set<std::string_view> features;
    std::set<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"docker"}, {"_docker", "_container"}},
      {{"kubernetes", "cri"}, {"_kubelet", "_cri"}},
      {{"ecsfargate"}, {"_ecs_fargate", "_container"}},
  };
  for (const auto& c : cases) {
    ServiceChan added, removed;
    // The lambda refers to the current case and is called on the listener's thread, so the
    // listener must be stopped before the case goes out of scope.
    auto l = NewEnvironmentListener([&](std::string_view f) { return c.features.contains(f); });
    l->Listen(&added, &removed);
    std::set<std::string> got;
    // Receives exactly as many services as expected, which lets the sending task finish.
    // Collecting them in a set ignores their order.
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto s = added.Recv();
      ASSERT_TRUE(s.has_value());
      got.insert((*s)->GetEntity());
      auto ids = (*s)->GetADIdentifiers(util::Background());
      ASSERT_TRUE(ids.has_value());
      EXPECT_EQ(*ids, std::vector<std::string>{(*s)->GetEntity()});
      EXPECT_FALSE((*s)->GetHosts(util::Background()).has_value());
      EXPECT_EQ((*s)->GetPorts(util::Background()).error().message(), "AD: variable not supported by listener");
      EXPECT_TRUE((*s)->IsReady(util::Background()));
      EXPECT_FALSE((*s)->GetCheckNames(util::Background()).has_value());
    }
    l->Stop();
    EXPECT_EQ(got, c.want);
  }
}

TEST(EnvironmentListener, StopsWhileHandingOverToAClosedQueue) {
  ServiceChan added, removed;
  auto l = NewEnvironmentListener([](std::string_view) { return true; });
  l->Listen(&added, &removed);
  // Closing must come before Stop: Stop waits for the task, and with every feature present there
  // are services nobody receives.
  added.Close();  // nobody takes services any more
  l->Stop();      // must return
}

TEST(ListenerCatalog, LaterRegistrationWins) {
  Register("test-listener", nullptr);
  // The refused null factory leaves no entry behind.
  EXPECT_EQ(LookupFactory("test-listener"), nullptr);
  Register("test-listener",
           []() -> std::expected<ServiceListenerPtr, util::Error> { return std::unexpected(util::Error("first")); });
  Register("test-listener",
           []() -> std::expected<ServiceListenerPtr, util::Error> { return std::unexpected(util::Error("second")); });
  ASSERT_NE(LookupFactory("test-listener"), nullptr);
  // Running the factory tells which registration is held, as each one fails with its own text.
  EXPECT_EQ((*LookupFactory("test-listener"))().error().message(), "second");
}

}  // namespace
}  // namespace kelvane::listeners
