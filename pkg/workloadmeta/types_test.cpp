/*
 * Pins down what callers can observe of the entities: how Merge fills gaps, how far DeepCopy
 * separates two objects, how image names are split, and how entities and times are printed.
 * Containers come from one helper and are filled in by hand. Printed text and error messages are
 * compared literally, so a changed heading or wording breaks these tests.
 */
#include "pkg/workloadmeta/types.h"

#include <gtest/gtest.h>

namespace kelvane::workloadmeta {
namespace {

std::shared_ptr<Container> NewContainer(std::string id) {
  auto c = std::make_shared<Container>();
  c->Kind = KindContainer;
  c->ID = std::move(id);
  return c;
}

// Merge keeps what the receiver has and takes the rest from its argument: label a stays 1 against
// 9, c is added with 3, and the unset PID becomes 7.
TEST(Merge, FillInRules) {
  auto a = NewContainer("c");
  auto b = NewContainer("c");
  // Running alone makes this State count as set, so StartedAt is expected to stay behind in b.
  // Image differs: its Tag is filled in beside an existing Name.
  a->State.Running = true;
  a->Labels = {{"a", "1"}, {"b", ""}};
  b->Labels = {{"a", "9"}, {"b", "2"}, {"c", "3"}};
  b->State.StartedAt = util::Time(std::chrono::seconds(100));
  b->Ports = {ContainerPort{.Port = 443}};
  a->Ports = {ContainerPort{.Port = 80}};
  a->Image.Name = "mine";
  b->Image.Name = "theirs";
  b->Image.Tag = "1.2";
  b->PID = 7;
  ASSERT_FALSE(a->Merge(*b));
  EXPECT_TRUE(a->State.Running);
  EXPECT_EQ(a->Labels, (StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(a->State.StartedAt, util::Time{});
  ASSERT_EQ(a->Ports.size(), 1u);
  EXPECT_EQ(a->Ports[0].Port, 80);
  EXPECT_EQ(a->Image.Name, "mine");
  EXPECT_EQ(a->Image.Tag, "1.2");
  EXPECT_EQ(a->PID, 7);

  // The opposite case: State and Ports are unset in the receiver, so both come over.
  auto c = NewContainer("c");
  c->Ports = {};
  auto d = NewContainer("c");
  d->State.Running = true;
  d->Ports = {ContainerPort{.Port = 80}};
  ASSERT_FALSE(c->Merge(*d));
  EXPECT_TRUE(c->State.Running);
  EXPECT_EQ(c->Ports.size(), 1u);
}

TEST(Merge, DifferentKinds) {
  auto c = NewContainer("c");
  KubernetesPod pod;
  // Same kind and ID as c, yet the merge is refused: the concrete type decides, not the identity.
  EntityIDEntity bare(EntityID{"container", "c"});
  EXPECT_EQ(c->Merge(pod).message(), "cannot merge Container with different kind KubernetesPod");
  EXPECT_EQ(c->Merge(bare).message(), "cannot merge Container with different kind EntityID");
  EXPECT_EQ(pod.Merge(*c).message(), "cannot merge KubernetesPod with different kind Container");
  EXPECT_EQ(bare.Merge(*c).message(), "cannot merge EntityID with another entity");
}

TEST(DeepCopy, SharesNothing) {
  auto c = NewContainer("c");
  c->Labels["a"] = "1";
  // DeepCopy is cast back to reach Labels. Were the map shared, the 2 written below would show up
  // in c.
  auto copy = std::dynamic_pointer_cast<Container>(c->DeepCopy());
  copy->Labels["a"] = "2";
  EXPECT_EQ(c->Labels["a"], "1");
}

TEST(NewContainerImage, Cases) {
  struct Case {
    std::string raw, name, shortName, tag, err;
  };
  // A colon before the last slash belongs to the registry's port, so registry:5000/viz still gets
  // the tag latest. A digest is cut from the name and does not count as a tag.
  const std::vector<Case> cases{
      {"ns/viz:1.2", "ns/viz", "viz", "1.2", ""},
      {"viz", "viz", "viz", "latest", ""},
      {"ns/viz@sha256:abcdef", "ns/viz", "viz", "latest", ""},
      {"registry:5000/viz", "registry:5000/viz", "viz", "latest", ""},
      {"", "", "", "", "empty image name"},
      {"sha256:abc", "sha256:abc", "", "", "invalid image name (is a sha256)"},
  };
  for (const auto& c : cases) {
    auto r = NewContainerImage(c.raw);
    EXPECT_EQ(r.image.Name, c.name) << c.raw;
    EXPECT_EQ(r.image.RawName, c.raw);
    EXPECT_EQ(r.image.ShortName, c.shortName) << c.raw;
    EXPECT_EQ(r.image.Tag, c.tag) << c.raw;
    EXPECT_EQ(r.err.message(), c.err) << c.raw;
  }
}

TEST(String, ContainerShortForm) {
  auto c = NewContainer("3f2a");
  c->Name = "web";
  c->Image.Name = "ns/viz";
  c->Image.Tag = "1.2";
  c->Runtime = "docker";
  c->State.Running = true;
  c->Ports = {ContainerPort{.Port = 80}};
  EXPECT_EQ(c->String(false),
            "----------- Entity ID -----------\n"
            "Kind: container ID: 3f2a\n"
            "----------- Entity Meta -----------\n"
            "Name: web\n"
            "Namespace: \n"
            "----------- Image -----------\n"
            "Name: ns/viz\n"
            "Tag: 1.2\n"
            "----------- Container Info -----------\n"
            "Runtime: docker\n"
            "Running: true\n");
  // Only the verbose form lists the port set above.
  const std::string verbose = c->String(true);
  EXPECT_NE(verbose.find("Started At: 0001-01-01 00:00:00 +0000 UTC\n"), std::string::npos);
  EXPECT_NE(verbose.find("----------- Ports -----------\nPort: 80\nName: \nProtocol: \n"), std::string::npos);
}

TEST(String, PodAndTaskHeadings) {
  KubernetesPod pod;
  pod.Kind = KindKubernetesPod;
  pod.ID = "u";
  // An empty pod leaves out both headings, while the empty task below still prints Containers.
  const std::string p = pod.String(false);
  EXPECT_EQ(p.find("Owners"), std::string::npos);
  EXPECT_EQ(p.find("Containers"), std::string::npos);
  EXPECT_TRUE(p.starts_with("----------- Entity ID -----------\nKind: kubernetes_pod ID: u\n\n"));
  pod.Owners = {KubernetesPodOwner{.Kind = "ReplicaSet", .Name = "rs", .ID = "1"}};
  EXPECT_NE(pod.String(false).find("----------- Owners -----------\nKind: ReplicaSet Name: rs\n"), std::string::npos);
  ECSTask task;
  task.Kind = KindECSTask;
  EXPECT_NE(task.String(false).find("----------- Containers -----------\n"), std::string::npos);
  EXPECT_EQ(EntityIDEntity(EntityID{"container", "x"}).String(true), "Kind: container ID: x\n");
}

TEST(FormatTime, Cases) {
  EXPECT_EQ(FormatTime(util::Time{}), "0001-01-01 00:00:00 +0000 UTC");
  // 86400 s is one day and 3661 s is 1 h 1 min 1 s, hence 01:01:01 on January 2.
  EXPECT_EQ(FormatTime(util::Time(std::chrono::seconds(86400 + 3661))), "1970-01-02 01:01:01 +0000 UTC");
  EXPECT_EQ(FormatTime(util::Time(std::chrono::milliseconds(1500))), "1970-01-01 00:00:01.5 +0000 UTC");
}

}  // namespace
}  // namespace kelvane::workloadmeta
