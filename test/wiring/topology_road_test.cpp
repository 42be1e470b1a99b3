// The topology road: a check's handler from the check manager, the
// topology batcher, the serializer and the default forwarder, wired as
// `agent run` wires them, posting to the local test receiver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/util/nlohmann/json.h"

#include "pkg/batcher/batcher.h"
#include "pkg/batcher/batcher_impl.h"
#include "pkg/cascara/cascara.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/default_forwarder.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/serializer/serializer.h"

namespace kelvane {
namespace topology_road {
namespace {

// Submits topology, health and raw metrics through a check handler and compares the JSON bodies
// that reach a local receiver. The handler passes its data to a process-wide batcher, which holds
// it until a stop snapshot or the end of the run and then posts it through the serializer and
// forwarder. The receiver is never reset, so the expected request counts are running totals and
// the steps depend on their order.
constexpr const char* kAPIKey = "0123456789abcdef0123456789abcdef";

class TopologyRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::NewConfig("kelvane", "KEL_TOPOLOGY_ROAD_TEST", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    // The global config is shared by the whole process; the former one is kept so that TearDown
    // can put it back.
    saved_ = config::ReplaceGlobal(cfg_);
    // Clears any batcher and check manager left in the process, so the test's own Init calls start
    // from nothing.
    batcher::SetBatcherForTest(nullptr);
    collector::check::handler::SetCheckManagerForTest(nullptr);
  }
  void TearDown() override {
    // The manager stops first, while the batcher its handlers submit to and the replaced config
    // are still in place.
    collector::check::handler::GetCheckManager()->Stop();
    batcher::SetBatcherForTest(nullptr);
    config::ReplaceGlobal(saved_);
  }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<config::Config> saved_;
};

TEST_F(TopologyRoadTest, ASnapshotAndThenTheRestOfARunReachTheIntake) {
  testutil::Receiver rx;
  auto opts = forwarder::NewOptions(config::EndpointMap{{rx.URL(), {kAPIKey}}});
  opts.DisableAPIKeyChecking = true;
  std::unique_ptr<forwarder::DefaultForwarder> fwd = forwarder::NewDefaultForwarder(opts);
  ASSERT_FALSE(fwd->Start());
  auto ser = serializer::NewSerializer(fwd.get(), nullptr, cfg_.get());
  // Must run before the check manager hands out handlers that submit to it. The host name given
  // here is the internalHostname in each body below.
  batcher::InitBatcher(ser.get(), "road-host", "agent", config::GetMaxCapacity(*cfg_));
  collector::check::handler::InitCheckManager();

  auto h = collector::check::handler::GetCheckManager()->GetCheckHandler("road:topology");
  ASSERT_NE(h, nullptr);
  const topology::Instance instance{.Type = "kubernetes", .URL = "cluster-1"};
  h->SubmitStartSnapshot(instance);
  for (std::string id : {"urn:pod:a", "urn:pod:b", "urn:pod:c"}) {
    topology::Component c{.ExternalID = id, .Type = {.Name = "pod"}};
    // Takes the last character of the id, so "urn:pod:a" gets the name "a".
    c.Data.PutNonEmpty("name", id.substr(id.size() - 1));
    h->SubmitComponent(instance, std::move(c));
  }
  // The stop snapshot sends the topology at once.
  h->SubmitStopSnapshot(instance);
  auto first = rx.WaitForRequests(1, "/intake/");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["method"], "POST");
  EXPECT_EQ(testutil::Receiver::HeaderValues(first[0], "Content-Encoding"), std::vector<std::string>{"deflate"});
  EXPECT_EQ(testutil::Receiver::HeaderValues(first[0], "kel-api-key"), std::vector<std::string>{kAPIKey});
  // Compares the text byte for byte, so key order, the order of submission and the null
  // sourceProperties all matter. The adjacent literals join into one string.
  EXPECT_EQ(testutil::Receiver::Body(first[0]),
            R"({"health":[],"internalHostname":"road-host","metrics":[],"topologies":[)"
            R"({"start_snapshot":true,"stop_snapshot":true,"instance":{"type":"kubernetes","url":"cluster-1"},)"
            R"("components":[)"
            R"({"externalId":"urn:pod:a","type":{"name":"pod"},"data":{"name":"a"},"sourceProperties":null},)"
            R"({"externalId":"urn:pod:b","type":{"name":"pod"},"data":{"name":"b"},"sourceProperties":null},)"
            R"({"externalId":"urn:pod:c","type":{"name":"pod"},"data":{"name":"c"},"sourceProperties":null}],)"
            R"("relations":[],"delete_ids":[]}]})");

  // Health on two streams and a raw metric without host wait for the end of
  // the run.
  for (std::string urn : {"urn:health:one", "urn:health:two"}) {
    healthdata::CheckData data;
    // "urn:health:" is 11 characters long, so "urn:health:one" gives the state id "one".
    data.Unstructured.PutNonEmpty("checkStateId", urn.substr(11));
    data.Unstructured.PutNonEmpty("health", "CLEAR");
    h->SubmitHealthCheckData(healthdata::Stream{.Urn = urn}, std::move(data));
  }
  // With no host set on the metric, the body must show the batcher's host name as its hostname.
  h->SubmitRawMetricsData(
      telemetry::RawMetrics{.Name = "road.raw", .Timestamp = 1700000000, .Value = 3.5, .Tags = {"env:road"}});
  // Reads the count without waiting: still only the snapshot's request, so nothing submitted since
  // has been sent early.
  EXPECT_EQ(rx.Requests("/intake/").size(), 1u);
  h->SubmitComplete();
  // Two in total, the snapshot and this one, so the new request is at index 1. Its topologies list
  // must be empty because the snapshot has already left the batch.
  auto both = rx.WaitForRequests(2, "/intake/");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(testutil::Receiver::HeaderValues(both[1], "Content-Encoding"), std::vector<std::string>{"deflate"});
  EXPECT_EQ(testutil::Receiver::Body(both[1]),
            R"({"health":[)"
            R"({"stream":{"urn":"urn:health:one"},"check_states":[{"checkStateId":"one","health":"CLEAR"}]},)"
            R"({"stream":{"urn":"urn:health:two"},"check_states":[{"checkStateId":"two","health":"CLEAR"}]}],)"
            R"("internalHostname":"road-host",)"
            R"("metrics":[["road.raw",1700000000,3.5,{"hostname":"road-host","tags":["env:road"],"type":"raw"}]],)"
            R"("topologies":[]})");

  // A run that submitted nothing sends nothing.
  h->SubmitComplete();
  // A stop snapshot does send, even without components. It serves as a marker: if the empty run
  // before it had posted something, that request would be the third and the total would go past 3.
  h->SubmitStopSnapshot(instance);
  auto all = rx.WaitForRequests(3, "/intake/");
  ASSERT_EQ(all.size(), 3u);
  // The components must be an empty array, not null or a leftover from the first snapshot.
  EXPECT_EQ(nlohmann::json::parse(testutil::Receiver::Body(all[2]))["topologies"][0]["components"],
            nlohmann::json::array());

  batcher::SetBatcherForTest(nullptr);  // the batcher's task ends before the serializer goes
  // Stopped last, after the batcher that posts through it has ended.
  fwd->Stop();
}

}  // namespace
}  // namespace topology_road
}  // namespace kelvane
