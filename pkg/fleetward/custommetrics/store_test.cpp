/*
 * Checks the stored JSON form of a metric value and the behaviour of configMapStore against a test
 * API server. The fixture gives each test its own server directory and client, and puts the
 * ConfigMap name into the global configuration so that the gauge is updated. Tests seed or change
 * the ConfigMap through the server directly, act through the store, then read back with a separate
 * request, so that the store's held copy cannot hide a difference.
 */
#include "pkg/fleetward/custommetrics/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "pkg/config/keys.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"

namespace kelvane::custommetrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds a value with a fixed timestamp and number, so that expected JSON can be written out in
// full. The hpa argument sets both the name and the uid: "web" gives "uid-web".
ExternalMetricValue Value(std::string metric, LabelMap labels, bool valid = true, std::string hpa = "web") {
  return ExternalMetricValue{.MetricName = std::move(metric),
                             .Labels = std::move(labels),
                             .Timestamp = 1700000000,
                             .Ref = {"horizontal", hpa, "default", "uid-" + hpa},
                             .Value = 12.5,
                             .Valid = valid};
}

// The text is compared exactly, so the order of the members counts, not just their content. The
// labels go in as b then a and must come out as a then b.
TEST(ExternalMetricValueJSON, StoredFormKeysInOrderAndLabelsSortedOrNull) {
  struct Case {
    LabelMap labels;
    std::string want;
  } cases[] = {
      {std::nullopt, R"({"metricName":"m","labels":null,"ts":1700000000,"reference":{"type":"horizontal","name":"web",)"
                     R"("namespace":"default","uid":"uid-web"},"value":12.5,"valid":true})"},
      {LabelMap{{{"b", "2"}, {"a", "1"}}},
       R"({"metricName":"m","labels":{"a":"1","b":"2"},"ts":1700000000,"reference":{"type":"horizontal",)"
       R"("name":"web","namespace":"default","uid":"uid-web"},"value":12.5,"valid":true})"},
  };
  for (const auto& c : cases) {
    ExternalMetricValue v = Value("m", c.labels);
    EXPECT_EQ(ToJSON(v), c.want);
    auto back = ExternalMetricValueFromJSON(ToJSON(v));
    ASSERT_TRUE(back.has_value());
    // Equality also covers the labels being absent: null has to come back as an absent map, not as
    // an empty one.
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(ExternalMetricValueKeyFunc(Value("nginx.net.request_per_s", std::nullopt)),
            "external_metric-horizontal-default-web-nginx.net.request_per_s");
  EXPECT_EQ(LabelsString(LabelMap{{{"b", "2"}, {"a", "1"}}}), "map[a:1 b:2]");
  EXPECT_EQ(LabelsString(std::nullopt), "map[]");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("custommetrics");
    standin_ = std::make_unique<apiserver::testutil::Standin>(dir_ + "/api", "t0ken");
    // The client below is built from the server's configuration, so a server that did not start
    // must end the set-up here.
    ASSERT_TRUE(standin_->ok());
    client_ = *apiserver::Client::New(standin_->Config());
    // setStoreStats compares its own name with this setting; without it the gauge test would find
    // no counts.
    config::Global().Set("hpa_configmap_name", std::string(kName));
  }
  void TearDown() override {
    // The server goes first, since its files lie in the directory removed next.
    standin_.reset();
    fs::remove_all(dir_);
  }
  // Asks the server rather than the store. A ConfigMap without "data" gives an empty object, so
  // contains can be called on the result.
  apiserver::Object ServerData() {
    auto cm = client_->Get(apiserver::kConfigMaps, "kelvane", kName);
    EXPECT_TRUE(cm.has_value());
    return cm ? cm->value("data", apiserver::Object::object()) : apiserver::Object();
  }
  static constexpr const char* kName = "zephrel-custom-metrics";
  std::string dir_;
  std::unique_ptr<apiserver::testutil::Standin> standin_;
  std::shared_ptr<apiserver::Client> client_;
};

// The server starts without the object, so init takes its NotFound path and creates it.
TEST_F(StoreTest, CreatesTheConfigMapWithTheLastUpdatedAnnotation) {
  auto store = NewConfigMapStore(client_, "kelvane", kName);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto cm = client_->Get(apiserver::kConfigMaps, "kelvane", kName);
  ASSERT_TRUE(cm.has_value());
  std::string stamp = (*cm)["metadata"]["annotations"][kLastUpdatedAnnotation].get<std::string>();
  // Both Z and a numeric offset are accepted, because the stamp is in local time and depends on
  // the zone of the machine.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << stamp;
}

TEST_F(StoreTest, EmptyWritesMakeNoCallEvenWithoutAConfigMap) {
  configMapStore never(client_, "kelvane", kName);  // never fetched: holds no ConfigMap
  // The request count, and not just the return values, shows that the empty writes never reached
  // the server.
  uint64_t before = client_->Requests();
  EXPECT_FALSE(never.SetExternalMetricValues({}));
  EXPECT_FALSE(never.DeleteExternalMetricValues({}));
  EXPECT_EQ(client_->Requests(), before);
  // A non-empty write gets past the early return and then fails on the missing ConfigMap.
  EXPECT_EQ(never.SetExternalMetricValues({{"k", Value("m", std::nullopt)}}), ErrNotInitialized());
  EXPECT_EQ(never.GetMetrics().error(), ErrNotInitialized());
}

// The two seeded entries are passed over for different reasons: "foo" lacks the prefix, while the
// other has it but does not parse. Neither makes the listing fail.
TEST_F(StoreTest, ForeignAndUndecodableEntriesAreSkippedAndKept) {
  standin_->Put("configmaps", apiserver::Object({{"metadata", {{"name", kName}, {"namespace", "kelvane"}}},
                                                 {"data", {{"foo", "bar"}, {"external_metric-broken", "{not json"}}}})
                                  .dump());
  auto store = NewConfigMapStore(client_, "kelvane", kName);
  ASSERT_TRUE(store.has_value());
  auto all = (*store)->ListAllExternalMetricValues();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->External.empty());
  EXPECT_TRUE(all->Deprecated.empty());
  auto v = Value("m", std::nullopt);
  // Adding and then deleting a value sends the whole data map twice, so both foreign entries must
  // survive two updates.
  ASSERT_FALSE((*store)->SetExternalMetricValues({{ExternalMetricValueKeyFunc(v), v}}));
  ASSERT_FALSE((*store)->DeleteExternalMetricValues({.External = {v}}));
  auto data = ServerData();
  EXPECT_EQ(data["foo"], "bar");
  EXPECT_EQ(data["external_metric-broken"], "{not json");
  EXPECT_FALSE(data.contains(ExternalMetricValueKeyFunc(v)));
}

// The seeded text says valid is true, yet the value must be listed as invalid. Its empty reference
// type is what puts it in Deprecated.
TEST_F(StoreTest, OlderLayoutComesBackDeprecatedAndInvalid) {
  std::string old = R"({"metricName":"m","labels":null,"ts":5,"hpa":{"name":"web","namespace":"default","uid":"u"},)"
                    R"("value":3,"valid":true})";
  standin_->Put("configmaps", apiserver::Object({{"metadata", {{"name", kName}, {"namespace", "kelvane"}}},
                                                 {"data", {{"external_metric-default-web-m", old}}}})
                                  .dump());
  auto store = NewConfigMapStore(client_, "kelvane", kName);
  ASSERT_TRUE(store.has_value());
  auto all = (*store)->ListAllExternalMetricValues();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->Deprecated.size(), 1u);
  EXPECT_TRUE(all->External.empty());
  EXPECT_FALSE(all->Deprecated[0].Valid);
  EXPECT_EQ(all->Deprecated[0].HPA.Name, "web");
  EXPECT_EQ(DeprecatedExternalMetricValueKeyFunc(all->Deprecated[0]), "external_metric-default-web-m");
  // The listed values go straight into the delete, which works only if the key rebuilt from
  // namespace, name and metric equals the stored one.
  ASSERT_FALSE((*store)->DeleteExternalMetricValues({.Deprecated = all->Deprecated}));
  EXPECT_FALSE(ServerData().contains("external_metric-default-web-m"));
}

// Follows the store through a conflict: the first write fails and empties the held copy, the
// second is refused without one, and a listing fetches it again so that the third succeeds.
TEST_F(StoreTest, AFailedUpdateDropsTheConfigMapUntilTheNextList) {
  auto store = NewConfigMapStore(client_, "kelvane", kName);
  ASSERT_TRUE(store.has_value());
  // Someone else writes: the held copy is stale and the update gets 409.
  standin_->Put("configmaps", apiserver::Object({{"metadata", {{"name", kName}, {"namespace", "kelvane"}}},
                                                 {"data", {{"foo", "other"}}}})
                                  .dump());
  auto v = Value("m", std::nullopt);
  util::Error err = (*store)->SetExternalMetricValues({{ExternalMetricValueKeyFunc(v), v}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(apiserver::IsConflict(err)) << err.message();
  EXPECT_EQ((*store)->SetExternalMetricValues({{ExternalMetricValueKeyFunc(v), v}}), ErrNotInitialized());
  ASSERT_TRUE((*store)->ListAllExternalMetricValues().has_value());
  EXPECT_FALSE((*store)->SetExternalMetricValues({{ExternalMetricValueKeyFunc(v), v}}));
  auto got = (*store)->GetMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->External.size(), 1u);
  EXPECT_EQ(got->External[0], v);
  // The other writer's entry is still there, because the last write started from the fetched copy
  // and not from the stale one.
  EXPECT_EQ(ServerData()["foo"], "other");
}

// The seeded older entry decodes as invalid but must not be counted. With a and b valid and c
// invalid the gauge shows 2 and 1; counting the older entry would make the second number 2.
TEST_F(StoreTest, GaugeCountsValidAndInvalidCurrentValues) {
  std::string old = R"({"metricName":"m","hpa":{"name":"old","namespace":"default"},"valid":true})";
  standin_->Put("configmaps", apiserver::Object({{"metadata", {{"name", kName}, {"namespace", "kelvane"}}},
                                                 {"data", {{"external_metric-default-old-m", old}}}})
                                  .dump());
  auto store = NewConfigMapStore(client_, "kelvane", kName);
  ASSERT_TRUE(store.has_value());
  std::map<std::string, ExternalMetricValue> values;
  for (auto v : {Value("a", std::nullopt, true), Value("b", std::nullopt, true), Value("c", std::nullopt, false)}) {
    // The three values differ only in metric name and flag, and the name is part of the key, so
    // none overwrites another.
    values[ExternalMetricValueKeyFunc(v)] = v;
  }
  ASSERT_FALSE((*store)->SetExternalMetricValues(values));
  std::string text = telemetry::DefaultRegistry().Gather();
  EXPECT_THAT(text, HasSubstr("external_metrics{valid=\"true\",join_leader=\"true\"} 2"));
  EXPECT_THAT(text, HasSubstr("external_metrics{valid=\"false\",join_leader=\"true\"} 1"));
}

// Erasing an absent key leaves the data alone, but the update is sent all the same. The resource
// version shows this even when both writes fall in the same second and carry the same time stamp.
TEST_F(StoreTest, DeletingAnAbsentKeyStillUpdates) {
  auto store = NewConfigMapStore(client_, "kelvane", kName);
  ASSERT_TRUE(store.has_value());
  auto before = client_->Get(apiserver::kConfigMaps, "kelvane", kName);
  ASSERT_FALSE((*store)->DeleteExternalMetricValues({.External = {Value("gone", std::nullopt)}}));
  auto after = client_->Get(apiserver::kConfigMaps, "kelvane", kName);
  EXPECT_NE(apiserver::ResourceVersionOf(*before), apiserver::ResourceVersionOf(*after));
}

}  // namespace
}  // namespace kelvane::custommetrics
