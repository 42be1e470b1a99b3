/*
 * Drives the change detection and expiry with hand-built pods and a fake clock, so that no kubelet
 * or real waiting is involved. The tests feed lists straight to computeChanges, advance the clock
 * and then look at what comes back from it or from Expire. Since each call to Make builds a new
 * object, repeated pulls compare label and annotation contents instead of matching by pointer.
 */
#include "pkg/util/kubernetes/kubelet/podwatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kelvane::kubelet {
namespace {

using namespace std::chrono_literals;

struct PodDef {
  std::string uid;
  std::string phase = "Running";
  bool ready = true;
  StringMap labels;
  StringMap annotations;
  std::vector<std::string> containers;
};

PodPtr Make(const PodDef& d) {
  auto p = std::make_shared<Pod>();
  p->Metadata.UID = d.uid;
  p->Metadata.Labels = d.labels;
  p->Metadata.Annotations = d.annotations;
  p->Status.Phase = d.phase;
  // An unready pod gets no Ready condition at all, rather than one set to "False".
  if (d.ready) p->Status.Conditions.push_back({"Ready", "True"});
  for (const auto& id : d.containers) {
    ContainerStatus s;
    s.ID = id;
    p->Status.Containers.push_back(s);
    // computeChanges reads this list, so IDs placed only in Containers would go unnoticed.
    p->Status.AllContainers.push_back(s);
  }
  return p;
}

std::vector<std::string> UIDs(const std::vector<PodPtr>& pods) {
  std::vector<std::string> out;
  for (const auto& p : pods) out.push_back(p->Metadata.UID);
  return out;
}

// Lets results be compared without relying on the order in which Expire returns keys.
std::set<std::string> Set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class PodWatcherTest : public ::testing::Test {
 protected:
  util::FakeClock clock_;
  // The null client is enough because computeChanges and Expire do not use it; PullChanges would
  // dereference it. The watcher keeps a reference to clock_, which therefore has to be declared
  // first.
  PodWatcher w_{nullptr, 15s, clock_};
};

TEST_F(PodWatcherTest, ChangesThatCountAndThoseThatDoNot) {
  PodDef a{.uid = "a", .labels = {{"k1", "v1"}, {"k2", "v2"}}, .containers = {"docker://a1"}};
  PodDef b{.uid = "b", .phase = "Pending", .ready = false, .containers = {"docker://b1"}};
  EXPECT_EQ(UIDs(w_.computeChanges({Make(a), Make(b)})), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(w_.computeChanges({Make(a), Make(b)}).empty());

  // Steps build on each other: change edits the same a and b throughout, and each expectation is
  // relative to the step before.
  struct Step {
    const char* name;
    std::function<void(PodDef&, PodDef&)> change;
    std::vector<std::string> want;
  };
  for (const Step& s : std::vector<Step>{
           {"label value", [](PodDef&a, PodDef&) { a.labels["k1"] = "v9"; }, {"a"}},
           {"label key renamed, values in the same order",
            [](PodDef&a, PodDef&) {
              // The values hashed in key order are still "v9", "v2", so the digest matches the
              // previous one.
              a.labels = {{"j1", "v9"}, {"k2", "v2"}};
            },
            {}},
           {"pending to running", [](PodDef&, PodDef&b) { b.phase = "Running"; }, {"b"}},
           {"readiness flips", [](PodDef&, PodDef&b) { b.ready = true; }, {"b"}},
           {"new container", [](PodDef&a, PodDef&) { a.containers.push_back("docker://a2"); }, {"a"}},
           {"nothing", [](PodDef&, PodDef&) {}, {}},
       }) {
    s.change(a, b);
    EXPECT_EQ(UIDs(w_.computeChanges({Make(a), Make(b)})), s.want) << s.name;
  }
}

// The digest of an empty map is an empty string, so the combined hash sees the same bytes
// whichever of the two maps holds the value.
TEST_F(PodWatcherTest, MovingTheOnlyLabelIntoAnnotationsIsNoChange) {
  w_.computeChanges({Make({.uid = "a", .labels = {{"k", "v"}}})});
  EXPECT_TRUE(w_.computeChanges({Make({.uid = "a", .annotations = {{"k", "v"}}})}).empty());
}

TEST_F(PodWatcherTest, GonePodsAndTheirContainersExpireAfterTheExpiry) {
  w_.computeChanges({Make({.uid = "a", .containers = {"docker://a1", "docker://a2"}}), Make({.uid = "b"})});
  clock_.Add(10s);
  w_.computeChanges({Make({.uid = "b"})});
  clock_.Add(5s);
  EXPECT_TRUE(w_.Expire()->empty());  // exactly 15 s: not strictly more
  // Now at 16 s: pod a was last seen at 0 s and is past the expiry, while b was seen at 10 s and
  // is only 6 s old.
  clock_.Add(1s);
  EXPECT_EQ(Set(*w_.Expire()), (std::set<std::string>{"kubernetes_pod://a", "docker://a1", "docker://a2"}));
  EXPECT_TRUE(w_.Expire()->empty());
  // A pod seen again after its expiry is new again.
  EXPECT_EQ(UIDs(w_.computeChanges({Make({.uid = "a"}), Make({.uid = "b"})})), std::vector<std::string>{"a"});
}

// The pulls keep the containers fresh against the 15 s expiry, leaving the unready check as the
// only reason to report them. Container n1 was never ready, so it does not appear.
TEST_F(PodWatcherTest, UnreadyContainersAreReportedOncePer30Seconds) {
  PodDef a{.uid = "a", .containers = {"docker://a1"}};
  PodDef never{.uid = "n", .ready = false, .containers = {"docker://n1"}};
  w_.computeChanges({Make(a), Make(never)});
  a.ready = false;
  auto pull = [&] { w_.computeChanges({Make(a), Make(never)}); };
  for (int i = 0; i < 3; ++i) {
    clock_.Add(10s);
    pull();
  }
  clock_.Add(1s);
  pull();
  EXPECT_EQ(*w_.Expire(), std::vector<std::string>{"docker://a1"});  // 31 s unready
  clock_.Add(10s);
  pull();
  EXPECT_TRUE(w_.Expire()->empty());
  // Ready again, then unready for over 30 s: reported once more.
  a.ready = true;
  pull();
  a.ready = false;
  // Four steps of 8 s put the last ready sighting 32 s back, just over the limit.
  for (int i = 0; i < 4; ++i) {
    clock_.Add(8s);
    pull();
  }
  EXPECT_EQ(*w_.Expire(), std::vector<std::string>{"docker://a1"});
}

TEST(DigestTest, FNV1OfValuesInKeyOrder) {
  EXPECT_EQ(digestMapValues({}), "");
  // FNV-1 64 of "a" is af63bd4c8601b7be (FNV-1a would give af63dc4c8601ec8c).
  EXPECT_EQ(digestMapValues({{"z", "a"}}), "af63bd4c8601b7be");
  // Both maps yield "1" then "2" in key order; in the next check the values come out as "2", "1"
  // against "1", "2".
  EXPECT_EQ(digestMapValues({{"b", "2"}, {"a", "1"}}), digestMapValues({{"x", "1"}, {"y", "2"}}));
  EXPECT_NE(digestMapValues({{"b", "1"}, {"a", "2"}}), digestMapValues({{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace kelvane::kubelet
