/*
 * Checks the handover of services to subscribers: its order, and what a subscriber that comes late
 * still receives.
 */
#include "pkg/logs/service/services.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/select.h"

namespace kelvane::logs::service {
namespace {

TEST(ServicesTest, DeliveryOrderAndTypes) {
  Services services;
  services.AddService(std::make_shared<Service>("docker", "early", 0));  // nobody listens: dropped
  auto& docker1 = services.GetAddedServicesForType("docker");
  auto& docker2 = services.GetAddedServicesForType("docker");
  auto& all = services.GetAllAddedServices();
  std::vector<std::string> order;
  // The queues are unbuffered, so AddService returns only once the reader has taken the service
  // from each matching queue. One sender waits at a time, which makes the order predictable. The
  // loop takes exactly four: a goes to d1, d2 and all, b only to all. With fewer the second
  // AddService would block, with more the join would.
  std::thread reader([&] {
    for (int i = 0; i < 4; i++) {
      util::Select()
          .Recv(docker1,
                [&](std::optional<std::shared_ptr<Service>> s) { order.push_back("d1 " + (*s)->GetEntityID()); })
          .Recv(docker2,
                [&](std::optional<std::shared_ptr<Service>> s) { order.push_back("d2 " + (*s)->GetEntityID()); })
          .Recv(all, [&](std::optional<std::shared_ptr<Service>> s) { order.push_back("all " + (*s)->GetEntityID()); })
          .Wait();
    }
  });
  services.AddService(std::make_shared<Service>("docker", "a", 1));
  services.AddService(std::make_shared<Service>("containerd", "b", 1));
  reader.join();
  EXPECT_EQ(order,
            (std::vector<std::string>{"d1 docker://a", "d2 docker://a", "all docker://a", "all containerd://b"}));
}

TEST(ServicesTest, ALateSubscriberGetsThePresentServices) {
  Services services;
  services.AddService(std::make_shared<Service>("docker", "a", 1));  // nobody listens yet
  services.AddService(std::make_shared<Service>("docker", "b", 1));
  services.AddService(std::make_shared<Service>("containerd", "c", 1));
  // This is another object than the one added; it removes b because type and identifier match.
  services.RemoveService(std::make_shared<Service>("docker", "b", 1));
  std::vector<std::shared_ptr<Service>> present;
  (void)services.GetAddedServicesForType("docker", &present);
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0]->GetEntityID(), "docker://a");
}

}  // namespace
}  // namespace kelvane::logs::service
