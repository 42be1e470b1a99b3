/*
 * Checks how container records become topology components, in what order a build hands them to the
 * batcher, and how the YAML field readers convert or reject values. Lister stands in for the
 * container source and counts its calls, so a test can tell whether a build reached it at all. The
 * batcher is process-wide: the run test first builds without one, then installs a fake, drives
 * several builds through it and removes it before looking at the records.
 */
#include "pkg/collector/corechecks/containers/topology/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/batcher/batcher_testutil.h"
#include "pkg/collector/corechecks/containers/topology/fields.h"

namespace kelvane::collector::corechecks::containers::topology {
namespace {

// Returns list unless err is set. The count rises on both paths, so zero proves that the source
// was not asked.
class Lister final : public ContainerUtil {
 public:
  std::expected<std::vector<Container>, util::Error> GetContainers(const util::Context&) override {
    calls++;
    if (err) return std::unexpected(err);
    return list;
  }
  int calls = 0;
  util::Error err;
  std::vector<Container> list;
};

std::string Json(const topo::Component& c) { return c.JSONString(); }

TEST(TopologyTest, ComponentsWithAndWithoutHostName) {
  // Empty fields are treated in two ways: image and state stay in the JSON as empty strings, while
  // a mount's empty type, source or options are left out.
  Container c{
      "/web", "docker", "abc", "", {Mount{"/data", "volume", "/var/lib/v", {}}, Mount{"/etc/x", "", "", {"ro"}}}, ""};
  auto withHost = MakeContainerTopologyCollectorWithHostname("docker", "host-1").MapContainerToComponent(c);
  EXPECT_EQ(
      Json(withHost),
      R"({"externalId":"urn:container:docker:/host-1:abc","type":{"name":"container"},"data":{"containerId":"abc",)"
      R"("identifiers":["urn:container:/host-1:abc"],"image":"","labels":["runtime:docker"],"mounts":[{"destination":)"
      R"("/data","source":"/var/lib/v","type":"volume"},{"destination":"/etc/x","options":["ro"]}],"name":"/web",)"
      R"("state":"","type":"docker"},"sourceProperties":null})");
  // The collector is still made for docker, so the containerd URN below can only come from the
  // record. Without a host name the URN keeps its slash and the identifiers entry disappears.
  c.Runtime = "containerd";
  auto noHost = MakeContainerTopologyCollectorWithHostname("docker", "").MapContainerToComponent(c);
  EXPECT_EQ(noHost.ExternalID, "urn:container:containerd:/abc") << "the runtime of the record, not of the collector";
  EXPECT_EQ(noHost.Data.Entries()->count("identifiers"), 0u);
}

TEST(TopologyTest, RunsSubmitComponentsThenTheCompletion) {
  auto fake = std::make_shared<batcher::FakeBatcher>();
  Lister lister;
  auto tc = MakeContainerTopologyCollectorWithHostname("docker", "h");
  // This call has to come before the fake is installed: with no batcher the build must fail before
  // it lists containers.
  EXPECT_EQ(tc.BuildContainerTopology(lister).message(),
            "no batcher instance available, skipping BuildContainerTopology");
  EXPECT_EQ(lister.calls, 0);

  batcher::SetBatcherForTest(fake);
  lister.list = {{"a", "docker", "1", "i", {}, "running"}, {"b", "docker", "2", "i", {}, "exited"}};
  ASSERT_FALSE(tc.BuildContainerTopology(lister));
  lister.list.clear();
  ASSERT_FALSE(tc.BuildContainerTopology(lister));
  // The error comes back unchanged and adds no record, so the three builds submit 3 + 1 + 0 = 4.
  lister.err = util::Error("engine gone");
  EXPECT_EQ(tc.BuildContainerTopology(lister).message(), "engine gone");
  auto subs = fake->Submissions();
  // Removed before the ASSERT below, which would otherwise return early and leave the fake
  // installed for later tests.
  batcher::SetBatcherForTest(nullptr);
  ASSERT_EQ(subs.size(), 4u) << "two components, a completion, the completion of the empty list, nothing on error";
  const auto& first = std::get<batcher::SubmitComponentRecord>(subs[0]);
  EXPECT_EQ(first.checkID, "container_topology");
  EXPECT_EQ(first.instance, (topo::Instance{"container", "agents"}));
  EXPECT_EQ(std::get<batcher::SubmitComponentRecord>(subs[1]).component.ExternalID, "urn:container:docker:/h:2");
  EXPECT_EQ(std::get<batcher::SubmitCompleteRecord>(subs[2]).checkID, "container_topology");
  EXPECT_NE(std::get_if<batcher::SubmitCompleteRecord>(&subs[3]), nullptr);
}

TEST(FieldsTest, KindsAndErrors) {
  auto doc = util::ParseYaml("a: true\nb: 7\nc: [1, 2]\nd: [x, y]\ne: {m: 1.5, n: 2}\nbad: [1]\nneg: -1\n");
  ASSERT_TRUE(doc.has_value());
  bool a = false;
  uint64_t b = 0;
  std::vector<int64_t> c;
  std::vector<std::string> d;
  std::map<std::string, double> e;
  EXPECT_FALSE(fields::ReadBool(*doc, "a", &a));
  EXPECT_FALSE(fields::ReadUint(*doc, "b", &b));
  EXPECT_FALSE(fields::ReadInts(*doc, "c", &c));
  EXPECT_FALSE(fields::ReadTexts(*doc, "d", &d));
  EXPECT_FALSE(fields::ReadFloatMap(*doc, "e", &e));
  EXPECT_TRUE(a);
  EXPECT_EQ(b, 7u);
  EXPECT_THAT(c, ::testing::ElementsAre(1, 2));
  EXPECT_THAT(d, ::testing::ElementsAre("x", "y"));
  EXPECT_EQ(e, (std::map<std::string, double>{{"m", 1.5}, {"n", 2}}));
  // A sequence is no boolean and -1 does not fit an unsigned field, so both are errors; an absent
  // key is not.
  EXPECT_TRUE(fields::ReadBool(*doc, "bad", &a));
  EXPECT_TRUE(fields::ReadUint(*doc, "neg", &b));
  EXPECT_FALSE(fields::ReadBool(*doc, "absent", &a));
}

}  // namespace
}  // namespace kelvane::collector::corechecks::containers::topology
