// The tag road: a workload collector reports a pod and its containers to
// the workload store; the workload tag collector turns them into tags in
// the local tagger; a statsd packet naming the pod gets the pod's tags in
// the aggregator at the packet's cardinality; after the pod goes away its
// tags expire with the tag store's clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/tagger/collectors/workloadmeta/workloadmeta.h"
#include "pkg/tagger/local/tagger_impl.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/clock.h"
#include "pkg/util/eventually.h"
#include "pkg/workloadmeta/store.h"
#include "pkg/zepstatsd/server.h"

namespace kelvane {
namespace {

namespace wm = workloadmeta;
using Tags = std::vector<std::string>;

// Follows a pod's tags from a workload event to the series of a statsd packet, and then past their
// expiry. The test injects events through the store pointer that the fake collector saves when it
// is started, and the loopback port found here by binding to port 0 links the packet sender to the
// server. The fixture builds the chain from the store up to the server and stops it in the
// opposite order. Tag expiry follows a fake clock, while flushes use real time.
int FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Uses a new socket for every packet and does not report a failed send; SeriesTags makes up for a
// lost packet by sending again.
void SendUDP(int port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

// A workload collector standing in for the kubelet's: reports what the
// test gives it.
class FakeKubelet final : public wm::Collector {
 public:
  // Nothing to pull: entities enter the store only when the test calls Notify.
  util::Error Pull(const util::Context&) override { return {}; }
  util::Error Start(const util::Context&, wm::Store& store) override {
    store_ = &store;
    return {};
  }
  // Static because the store builds the collector through a factory, leaving the test no instance
  // to ask for the store.
  static wm::Store* store_;
};
wm::Store* FakeKubelet::store_ = nullptr;

// The id must equal the ID of the pod's matching OrchestratorContainer, as that is what ties the
// container to the pod's tags.
std::shared_ptr<wm::Container> NewContainer(std::string id, std::string name, std::string image) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = wm::KindContainer;
  c->ID = std::move(id);
  c->Name = std::move(name);
  c->Image = wm::NewContainerImage(image).image;
  c->Runtime = "containerd";
  return c;
}

class TaggerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::NewConfig("kelvane", "KEL_TAGGER_ROAD_TEST", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    port_ = FreeUDPPort();
    // The server reads the port from the config and SendUDP from port_, so both must hold the same
    // number.
    cfg_->Set("zepstatsd_port", port_);
    cfg_->Set("bind_host", std::string("127.0.0.1"));
    cfg_->Set("aggregator_stop_timeout", 0);
    // Maps the pod label "team" to a tag of the same name, so the label value "payments" becomes
    // team:payments.
    cfg_->Set("kubernetes_pod_labels_as_tags", cascara::Map{{"team", cascara::Value(std::string("team"))}});

    store_ = wm::NewStore({{"kubelet", [] { return std::make_unique<FakeKubelet>(); }}});
    store_->Start(util::Background());
    // The tests notify through this pointer, so setup ends here if the fake collector has not been
    // started by the time Start returns.
    ASSERT_NE(FakeKubelet::store_, nullptr);

    tagger::collectors::RegisterWorkloadMetaCollector();  // the sources' priorities
    // The factory reads store_ and cfg_ when it is called, so both are created before the tagger
    // is initialised.
    tagger::collectors::Catalog cat{
        {"workloadmeta",
         [this] { return std::make_unique<tagger::collectors::WorkloadMetaCollector>(*store_, cfg_.get()); }}};
    tagger::ResetForTest();
    // The tagger takes its time from the fake clock, so five minutes of expiry need no real
    // waiting.
    local_ = std::make_shared<tagger::local::LocalTagger>(cat, &clock_);
    tagger::SetDefaultTagger(local_);
    ASSERT_FALSE(tagger::Init(*cfg_));
    // Connects sample enrichment to the tagger, so it comes after the tagger is ready. TearDown
    // removes it first, before the tagger stops.
    metrics::SetEnrichTagsFunc(&tagger::EnrichTags, &tagger::NeedsEnrichment);

    aggregator::AggregatorOptions o;
    o.serializer = &recorder_;
    o.hostname = "road-host";
    // Far longer than the test takes, so in practice only the explicit Flush calls send anything.
    o.flushInterval = std::chrono::hours(1);
    o.cfg = cfg_.get();
    agg_ = std::make_unique<aggregator::BufferedAggregatorImpl>(o);
    agg_->Start();
    zepstatsd::ServerOptions so;
    so.cfg = cfg_.get();
    so.hostname = "road-host";
    auto s = zepstatsd::NewServer(agg_.get(), so);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }

  void TearDown() override {
    metrics::SetEnrichTagsFunc(nullptr);
    // A failed ASSERT leaves SetUp early but TearDown still runs, so members not yet created are
    // null here. The server goes before the aggregator it feeds.
    if (server_) server_->Stop();
    if (agg_) agg_->Stop();
    if (local_) (void)local_->Stop();
    if (store_) store_->Stop();
    tagger::ResetForTest();
  }

  // Sends `packet` until the flushed series `name` shows up (UDP may drop a
  // datagram); returns its tags, sorted.
  std::optional<Tags> SeriesTags(const std::string& name, const std::string& packet) {
    std::optional<Tags> found;
    // The result of the wait is not needed: `found` is still empty if the 20 s run out, and the
    // callers assert on it.
    util::Eventually(
        [&] {
          SendUDP(port_, packet);
          // The flush time lies 30 s ahead of the real clock, well past the moment the packet was
          // sent, so that the fresh sample is included.
          agg_->Flush(util::Now() + std::chrono::seconds(30), true);
          for (const auto& list : recorder_.Series()) {
            for (const auto& s : list) {
              // Each caller picks its own series name, so a series recorded for an earlier call
              // cannot be taken for the new one.
              if (s.Name != name) continue;
              Tags t(s.Tags.begin(), s.Tags.end());
              // Sorted so that the result does not depend on tag order; the expected lists must
              // therefore be written in sorted order.
              std::sort(t.begin(), t.end());
              found = t;
            }
          }
          return found.has_value();
        },
        std::chrono::seconds(20));
    return found;
  }

  aggregator::testutil::RecordingSerializer recorder_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<aggregator::BufferedAggregatorImpl> agg_;
  std::unique_ptr<zepstatsd::Server> server_;
  std::unique_ptr<wm::Store> store_;
  std::shared_ptr<tagger::local::LocalTagger> local_;
  util::FakeClock clock_;
  int port_ = 0;
};

TEST_F(TaggerRoadTest, PodTagsReachStatsdSeriesAndExpire) {
  auto pod = std::make_shared<wm::KubernetesPod>();
  pod->Kind = wm::KindKubernetesPod;
  pod->ID = "pod-uid-1";
  pod->Name = "web-1";
  pod->Namespace = "shop";
  pod->Phase = "Running";
  pod->Labels = {{"team", "payments"}};
  pod->Containers = {
      wm::OrchestratorContainer{.ID = "c1", .Name = "app", .Image = wm::NewContainerImage("ns/app:1").image},
      wm::OrchestratorContainer{.ID = "c2", .Name = "proxy", .Image = wm::NewContainerImage("proxy:2").image}};
  // Sent as one batch with both containers ahead of the pod that refers to them by ID.
  FakeKubelet::store_->Notify({{wm::EventTypeSet, "kubelet", NewContainer("c1", "app", "ns/app:1")},
                               {wm::EventTypeSet, "kubelet", NewContainer("c2", "proxy", "proxy:2")},
                               {wm::EventTypeSet, "kubelet", pod}});
  // Tags are built in the background. Waiting for a pod tag on a container shows that the pod
  // event was processed too, which a tag of the container's own would not.
  ASSERT_TRUE(util::Eventually([] {
    auto t = tagger::Tag("container_id://c2", tagger::collectors::HighCardinality);
    return t && std::find(t->begin(), t->end(), "pod_name:web-1") != t->end();
  }));
  // Each container carries its own tags and its pod's.
  auto c1 = *tagger::Tag("container_id://c1", tagger::collectors::HighCardinality);
  // Only looks for these tags and allows others. The image "ns/app:1" gives image_name:ns/app,
  // without the version after the colon.
  for (const char* want : {"container_id:c1", "container_name:app", "kube_container_name:app", "kube_namespace:shop",
                           "pod_name:web-1", "team:payments", "image_name:ns/app"}) {
    EXPECT_NE(std::find(c1.begin(), c1.end(), want), c1.end()) << want;
  }

  // The two zr.internal tags name the entity and the cardinality. They steer the lookup and must
  // not show up in the series.
  auto high = SeriesTags("road.high", "road.high:1|g|#env:test,zr.internal.entity_id:pod-uid-1,zr.internal.card:high");
  ASSERT_TRUE(high);
  // The phase "Running" comes out in lower case.
  EXPECT_EQ(*high, (Tags{"env:test", "kube_namespace:shop", "pod_name:web-1", "pod_phase:running", "team:payments"}));
  auto low = SeriesTags("road.low", "road.low:1|g|#env:test,zr.internal.entity_id:pod-uid-1,zr.internal.card:low");
  ASSERT_TRUE(low);
  // Low cardinality drops pod_name, the tag that is unique to one pod, and keeps the rest.
  EXPECT_EQ(*low, (Tags{"env:test", "kube_namespace:shop", "pod_phase:running", "team:payments"}));

  // The pod goes away: its tags stay for 5 minutes, then the prune drops them.
  FakeKubelet::store_->Notify({{wm::EventTypeUnset, "kubelet",
                                std::make_shared<wm::EntityIDEntity>(wm::EntityID{"kubernetes_pod", "pod-uid-1"})}});
  // Each attempt moves the fake clock on by one minute, so the five minutes pass after a handful
  // of tries. The lookup must still succeed and return an empty list; an error does not count as
  // expired.
  ASSERT_TRUE(util::Eventually([&] {
    clock_.Add(std::chrono::minutes(1));
    auto t = tagger::Tag("kubernetes_pod_uid://pod-uid-1", tagger::collectors::HighCardinality);
    return t && t->empty();
  }));
  auto gone =
      SeriesTags("road.after", "road.after:1|g|#env:test,zr.internal.entity_id:pod-uid-1,zr.internal.card:high");
  ASSERT_TRUE(gone);
  // The packet still names the pod, but with no tags left for it only the packet's own tag
  // remains.
  EXPECT_EQ(*gone, (Tags{"env:test"}));
}

}  // namespace
}  // namespace kelvane
