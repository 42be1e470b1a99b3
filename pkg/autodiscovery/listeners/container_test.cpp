/*
 * Tests the container listener from the inside out. Table and label cases check the pure helpers,
 * ContainerServiceTest calls createContainerService directly against a store that is never
 * started, and ListenerTest runs the whole path from a store notification to the service channels.
 * The Container helper supplies the baseline that the service and listener tests then alter.
 */
#include "pkg/autodiscovery/listeners/container.h"

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"

namespace kelvane::listeners {
namespace {

namespace wm = workloadmeta;
using Labels = std::map<std::string, std::string>;
const std::string kID = "3f2a1b";

TEST(ComputeContainerServiceIDs, Cases) {
  struct Case {
    const char* name;
    std::string entity, image;
    Labels labels;
    std::vector<std::string> want;
  };
  // The sha256 and empty images yield no image names, so the entity stands alone. The empty custom
  // id shows that the label's presence is enough to replace the list.
  const Case cases[] = {
      {"org image", "docker://" + kID, "org/redis:6.2", {}, {"docker://" + kID, "org/redis", "redis"}},
      {"plain image", "docker://" + kID, "redis:6.2", {}, {"docker://" + kID, "redis"}},
      {"custom id wins over legacy",
       "docker://" + kID,
       "redis",
       {{"com.kelvane.ad.check.id", "cache"}, {"com.kelvane.sd.check.id", "old"}},
       {"cache"}},
      {"legacy id", "docker://" + kID, "redis", {{"com.kelvane.sd.check.id", "old"}}, {"old"}},
      {"empty custom id", "docker://" + kID, "redis", {{"com.kelvane.ad.check.id", ""}}, {""}},
      {"empty entity heads the list", "", "redis", {}, {"", "redis"}},
      {"sha image", "docker://" + kID, "sha256:abcdef", {}, {"docker://" + kID}},
      {"empty image", "docker://" + kID, "", {}, {"docker://" + kID}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeContainerServiceIDs(c.entity, c.image, c.labels), c.want) << c.name;
  }
}

TEST(GetCheckNamesFromLabels, Cases) {
  // Absent and "[]" must stay distinguishable: the first gives no list, the second an empty one.
  auto absent = getCheckNamesFromLabels({});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto empty = getCheckNamesFromLabels({{"com.kelvane.ad.check_names", "[]"}});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto two = getCheckNamesFromLabels({{"com.kelvane.ad.check_names", R"(["redis","nginx"])"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(**two, (std::vector<std::string>{"redis", "nginx"}));
  // Each input fails at a different point: the object at the array check, [1] at the element
  // check, and the last in the parser. All three must carry the same prefix.
  for (const char* bad : {R"({"a":1})", "[1]", "not json"}) {
    auto r = getCheckNamesFromLabels({{"com.kelvane.ad.check_names", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("Cannot parse check names: ")) << r.error().message();
  }
}

TEST(ContainerFilters, UnknownTypeNeverExcludes) {
  auto f = NewContainerFilters();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->IsExcluded("SomethingElse", "web", "redis", ""));
}

// A running container without ports, labels or addresses. Two calls with the same id give equal
// content, which the listener test uses to send an unchanged container twice.
std::shared_ptr<wm::Container> Container(const std::string& id) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = std::string(wm::KindContainer);
  c->ID = id;
  c->Name = "web";
  c->Runtime = "docker";
  c->Image = wm::NewContainerImage("kelbusy:1").image;
  c->State.Running = true;
  return c;
}

class ContainerServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<wm::Store> store = wm::NewStore({});
  ContainerFilters filters = *NewContainerFilters();
};

TEST_F(ContainerServiceTest, HostsPortsAndIdentity) {
  auto c = Container(kID);
  c->Hostname = "kelbarhost";
  c->PID = 42;
  // Given as 8080 then 53 and expected back as 53 then 8080, which pins the sorting.
  c->Ports = {{.Name = "web", .Port = 8080, .Protocol = "tcp"}, {.Name = "dns", .Port = 53, .Protocol = "udp"}};
  c->Labels = {{"com.kelvane.ad.check_names", R"(["kelad"])"}};
  auto svc = createContainerService(*c, filters, *store);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->GetEntity(), "docker://" + kID);
  EXPECT_EQ(svc->GetTaggerEntity(), "container_id://" + kID);
  EXPECT_EQ(svc->GetCreationTime(), 1);
  // With no network addresses the host name takes their place under the key "hostname".
  EXPECT_EQ(*svc->GetHosts({}), (std::map<std::string, std::string>{{"hostname", "kelbarhost"}}));
  EXPECT_EQ(*svc->GetPorts({}), (std::vector<ContainerPort>{{53, "dns"}, {8080, "web"}}));
  EXPECT_EQ(*svc->GetPid({}), 42);
  EXPECT_EQ(*svc->GetHostname({}), "kelbarhost");
  EXPECT_EQ(svc->GetCheckNames({}), (std::optional<std::vector<std::string>>{{"kelad"}}));
  EXPECT_EQ(*svc->GetADIdentifiers({}), (std::vector<std::string>{"docker://" + kID, "kelbusy"}));
  EXPECT_TRUE(svc->IsReady({}));
  EXPECT_FALSE(svc->GetExtraConfig("pod_name"));
}

TEST_F(ContainerServiceTest, NetworkAndRancherAddresses) {
  auto c = Container(kID);
  c->Hostname = "h";
  c->NetworkIPs = {{"bridge", "172.17.0.2"}};
  c->Labels = {{"io.rancher.container.ip", "10.42.0.7/16"}};
  auto svc = createContainerService(*c, filters, *store);
  ASSERT_TRUE(svc);
  EXPECT_EQ(*svc->GetHosts({}),
            (std::map<std::string, std::string>{{"bridge", "172.17.0.2"}, {"rancher", "10.42.0.7"}}));
  // With all three sources cleared, the hosts are an empty map rather than an error.
  c->Labels.clear();
  c->NetworkIPs.clear();
  c->Hostname.clear();
  EXPECT_TRUE(createContainerService(*c, filters, *store)->GetHosts({})->empty());
}

TEST_F(ContainerServiceTest, StoppedAge) {
  auto c = Container(kID);
  c->State.Running = false;
  // 23 hours is skipped and 21 is kept, so the test needs container_exclude_stopped_age to be at
  // least 21 and below 23.
  c->State.FinishedAt = util::Now() - std::chrono::hours(23);
  EXPECT_EQ(createContainerService(*c, filters, *store), nullptr);
  c->State.FinishedAt = util::Now() - std::chrono::hours(21);
  EXPECT_NE(createContainerService(*c, filters, *store), nullptr);
  // Not running and no finish time: the age check does not apply.
  c->State.FinishedAt = util::Time{};
  EXPECT_NE(createContainerService(*c, filters, *store), nullptr);
}

TEST_F(ContainerServiceTest, KubernetesContainerWithoutPod) {
  auto c = Container(kID);
  // The first label selects the Kubernetes path, where the second is not read. The store knows no
  // pod, so the service comes back not ready and without hosts.
  c->Labels = {{"io.kubernetes.pod.name", "web-1"}, {"com.kelvane.ad.check_names", R"(["x"])"}};
  auto svc = createContainerService(*c, filters, *store);
  ASSERT_TRUE(svc);
  EXPECT_FALSE(svc->IsReady({}));
  EXPECT_FALSE(svc->GetCheckNames({}).has_value());
  EXPECT_TRUE(svc->GetHosts({})->empty());
}

TEST_F(ContainerServiceTest, BadCheckNamesStillAnnounced) {
  auto c = Container(kID);
  // A lone brace is incomplete JSON; the service must still exist, just without check names.
  c->Labels = {{"com.kelvane.ad.check_names", "{"}};
  auto svc = createContainerService(*c, filters, *store);
  ASSERT_TRUE(svc);
  EXPECT_FALSE(svc->GetCheckNames({}).has_value());
}

// Runs over a started store. The channels have room for 16 services, so the listener's task can go
// on sending while the test is not yet receiving.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { store->Start(util::Background()); }
  void TearDown() override { store->Stop(); }
  void Set(std::shared_ptr<wm::Container> c) {
    store->Notify({{wm::EventTypeSet, std::string(wm::SourceDocker), std::move(c)}});
  }
  void Unset(const std::string& id) {
    store->Notify({{wm::EventTypeUnset, std::string(wm::SourceDocker), Container(id)}});
  }
  std::unique_ptr<wm::Store> store = wm::NewStore({});
  ServiceChan added{16}, removed{16};
};

TEST_F(ListenerTest, AnnouncesUpdatesAndWithdraws) {
  auto l = NewContainerListener(*store);
  ASSERT_TRUE(l);
  (*l)->Listen(&added, &removed);
  Set(Container(kID));
  auto first = added.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->GetEntity(), "docker://" + kID);
  // Same content again: nothing new. A changed port list: replaced.
  Set(Container(kID));
  auto changed = Container(kID);
  changed->Ports = {{.Name = "p", .Port = 80, .Protocol = "tcp"}};
  Set(changed);
  auto old = removed.Recv();
  auto now = added.Recv();
  // If the identical second Set had been announced again, the service received here would be that
  // one, with no ports. The port count of 1 below therefore also proves that the repeat was
  // swallowed.
  ASSERT_TRUE(old && now);
  EXPECT_EQ(*old, *first);
  EXPECT_EQ((*now)->GetPorts({})->size(), 1u);
  Unset(kID);
  auto gone = removed.Recv();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, *now);
  EXPECT_EQ(added.Len(), 0u);
  (*l)->Stop();
}

TEST_F(ListenerTest, StopWhileBlockedOnHandOver) {
  // With no capacity, a send has to wait for a receiver, and this test has none.
  ServiceChan nobodyReads{0};
  auto l = NewContainerListener(*store);
  ASSERT_TRUE(l);
  (*l)->Listen(&nobodyReads, &removed);
  Set(Container(kID));
  // Waits until the task is really stuck in its send; stopping earlier could pass without
  // exercising that case.
  ASSERT_TRUE(util::Eventually([&] { return nobodyReads.WaitingSenders() == 1; }));
  (*l)->Stop();  // returns although nobody takes the service
  EXPECT_EQ(nobodyReads.WaitingSenders(), 0u);
}

TEST(ListenerCatalog, ContainerIsBuiltin) {
  RegisterBuiltinListeners();
  // Looks the factory up without calling it, so no listener or global store is needed.
  EXPECT_NE(LookupFactory("container"), nullptr);
}

}  // namespace
}  // namespace kelvane::listeners
