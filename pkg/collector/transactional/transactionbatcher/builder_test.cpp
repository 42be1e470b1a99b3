/*
 * Drives the batch builder directly, with no thread, queue or transaction manager, and checks when
 * it flushes and what the flushed batch holds. Small capacities of 2 and 3 are used where the
 * count has to cause the flush, and 100 where it must stay out of reach so the states can be read
 * in place. Between calls the tests look at the builder through States and ElementCount.
 */
#include <gtest/gtest.h>

#include "pkg/collector/transactional/transactionbatcher/transactionbatcher_impl.h"

namespace kelvane::collector::transactional::transactionbatcher {
namespace {

// The two instances differ only in URL, which lets a test tell which one a check's topology kept.
const topology::Instance kBuilderInstance{.Type = "k8s", .URL = "cluster-1"};
const topology::Instance kBuilderOtherInstance{.Type = "k8s", .URL = "cluster-2"};
const healthdata::Stream kBuilderStream{.Urn = "urn:health:k8s"};

topology::Component BuilderComp(std::string id) { return topology::Component{.ExternalID = std::move(id)}; }

// The counts: which operations count, and the flush that the element
// reaching the capacity causes (that element included).
TEST(TransactionBatchBuilder, CountedOperationsFlushAtTheCapacity) {
  struct Case {
    const char* name;
    std::function<TransactionBatchBuilder::Flushed(TransactionBatchBuilder&)> op;
    // Whether the operation adds to the element count. With a single slot left, that is the same
    // as whether it flushes.
    bool counted;
  };
  const std::vector<Case> cases = {
      {"start transaction", [](auto& b) { return b.StartTransaction("c", "tx"); }, true},
      {"component", [](auto& b) { return b.AddComponent("c", "tx", kBuilderInstance, BuilderComp("x")); }, true},
      {"relation", [](auto& b) { return b.AddRelation("c", "tx", kBuilderInstance, topology::Relation{}); }, true},
      {"topology start snapshot", [](auto& b) { return b.TopologyStartSnapshot("c", "tx", kBuilderInstance); }, false},
      {"topology stop snapshot", [](auto& b) { return b.TopologyStopSnapshot("c", "tx", kBuilderInstance); }, true},
      {"delete", [](auto& b) { return b.Delete("c", "tx", kBuilderInstance, "gone"); }, true},
      {"health data", [](auto& b) { return b.AddHealthCheckData("c", "tx", kBuilderStream, healthdata::CheckData{}); },
       true},
      {"health start snapshot", [](auto& b) { return b.HealthStartSnapshot("c", "tx", kBuilderStream, 30, 60); },
       false},
      {"health stop snapshot", [](auto& b) { return b.HealthStopSnapshot("c", "tx", kBuilderStream); }, true},
      {"raw metric", [](auto& b) { return b.AddRawMetricsData("c", "tx", telemetry::RawMetrics{.Name = "m"}); }, true},
      {"event", [](auto& b) { return b.AddEvent("c", "tx", metrics::Event{.Title = "e"}); }, true},
      {"clear state", [](auto& b) { return b.ClearState("c"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 2 with one element already held leaves one slot: a counted operation flushes, an
    // uncounted one leaves the count at 1.
    TransactionBatchBuilder b(2);
    // Belongs to another check, so the flushed batch must hold two states and thereby shows that a
    // flush takes all checks.
    ASSERT_FALSE(b.AddComponent("other", "tx0", kBuilderInstance, BuilderComp("first")).has_value());
    auto flushed = c.op(b);
    EXPECT_EQ(flushed.has_value(), c.counted);
    if (c.counted) {
      EXPECT_EQ(b.ElementCount(), 0);
      EXPECT_TRUE(b.States().empty());
      EXPECT_EQ(flushed->size(), 2u);  // the element that reached the capacity rides along
      EXPECT_EQ(flushed->at("other").Topology->Components.size(), 1u);
    } else {
      EXPECT_EQ(b.ElementCount(), 1);
    }
  }
}

// Six calls on one check mix transactions, instances and streams, with a health stop before its
// start, to show what the first call fixes and what later ones add.
TEST(TransactionBatchBuilder, StatesAreCreatedOnFirstUseAndKeepTheirFirstTransaction) {
  TransactionBatchBuilder b(100);
  (void)b.TopologyStartSnapshot("c", "tx1", kBuilderInstance);
  (void)b.AddComponent("c", "tx2", kBuilderOtherInstance, BuilderComp("a"));  // another transaction and instance
  (void)b.HealthStopSnapshot("c", "tx1", kBuilderStream);
  (void)b.HealthStartSnapshot("c", "tx1", kBuilderStream, 30, 0);
  (void)b.AddHealthCheckData("c", "tx1", kBuilderStream, healthdata::CheckData{});
  (void)b.HealthStartSnapshot("c", "tx1", healthdata::Stream{.Urn = "urn:other"}, 10, 20);

  const auto& s = b.States().at("c");
  EXPECT_EQ(s.Transaction.TransactionID, "tx1");
  EXPECT_FALSE(s.Transaction.CompletedTransaction);
  ASSERT_TRUE(s.Topology.has_value());
  // The component named cluster-2 and tx2, yet it was added to the topology that the snapshot call
  // opened for cluster-1.
  EXPECT_EQ(s.Topology->Instance, kBuilderInstance);
  EXPECT_TRUE(s.Topology->StartSnapshot);
  EXPECT_FALSE(s.Topology->StopSnapshot);
  EXPECT_EQ(s.Topology->Components.size(), 1u);
  // Parts that were never written stay unset, which is what JSONString prints as null.
  EXPECT_FALSE(s.Metrics.has_value());
  EXPECT_FALSE(s.Events.has_value());
  // One entry per stream: the Kubernetes stream, used three times, and urn:other.
  ASSERT_EQ(s.Health.size(), 2u);
  const auto& h = s.Health.at(kBuilderStream.String());
  ASSERT_TRUE(h.StartSnapshot.has_value());
  EXPECT_EQ(h.StartSnapshot->RepeatIntervalS, 30);
  EXPECT_TRUE(h.StopSnapshot.has_value());  // kept by the later start snapshot
  EXPECT_EQ(h.CheckStates.size(), 1u);
  // The component, the health stop and the check data count; the three start snapshots do not.
  EXPECT_EQ(b.ElementCount(), 3);
}

// Completion flushes far below the capacity of 100, unless the check's state belongs to another
// transaction.
TEST(TransactionBatchBuilder, CompletingATransaction) {
  struct Case {
    const char* name;
    std::function<void(TransactionBatchBuilder&)> before;
    bool flushes;
    // Number of checks expected in the flushed batch; not read in the row that does not flush.
    size_t states;
  };
  const std::vector<Case> cases = {
      {"the check holds data of the transaction",
       [](auto& b) { (void)b.AddComponent("c", "tx1", kBuilderInstance, BuilderComp("a")); }, true, 1},
      {"the check holds nothing", [](auto&) {}, true, 1},
      {"the check holds data of another transaction: nothing happens",
       [](auto& b) { (void)b.AddComponent("c", "tx0", kBuilderInstance, BuilderComp("a")); }, false, 0},
      {"other checks' data goes along",
       [](auto& b) { (void)b.AddComponent("other", "tx9", kBuilderInstance, BuilderComp("a")); }, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionBatchBuilder b(100);
    c.before(b);
    // Taken after the preparation, because a refused completion must leave the count untouched,
    // here at 1.
    const int64_t count = b.ElementCount();
    auto flushed = b.MarkTransactionComplete("c", "tx1");
    ASSERT_EQ(flushed.has_value(), c.flushes);
    if (!c.flushes) {
      EXPECT_EQ(b.ElementCount(), count);
      EXPECT_EQ(b.States().at("c").Transaction.TransactionID, "tx0");
      // Nothing was flushed in this row, so dereferencing the optional below would be undefined
      // behaviour.
      continue;
    }
    EXPECT_EQ(flushed->size(), c.states);
    EXPECT_EQ(flushed->at("c").Transaction.TransactionID, "tx1");
    EXPECT_TRUE(flushed->at("c").Transaction.CompletedTransaction);
    // True only in the last row: completion marks the named check alone, even though the other
    // check's state is flushed with it.
    if (flushed->contains("other")) {
      EXPECT_FALSE(flushed->at("other").Transaction.CompletedTransaction);
    }
    EXPECT_TRUE(b.States().empty());
    EXPECT_EQ(b.ElementCount(), 0);
  }
}

// Two elements are counted and then cleared, so the count is still 2 and a single further element
// reaches the capacity of 3.
TEST(TransactionBatchBuilder, ClearStateDropsTheDataButNotTheCount) {
  TransactionBatchBuilder b(3);
  (void)b.AddComponent("c", "tx1", kBuilderInstance, BuilderComp("a"));
  (void)b.AddComponent("c", "tx1", kBuilderInstance, BuilderComp("b"));
  EXPECT_FALSE(b.ClearState("c").has_value());
  EXPECT_FALSE(b.ClearState("never-seen").has_value());
  EXPECT_TRUE(b.States().empty());
  auto flushed = b.AddComponent("c", "tx2", kBuilderInstance, BuilderComp("c"));  // the third counted element
  ASSERT_TRUE(flushed.has_value());
  ASSERT_EQ(flushed->size(), 1u);
  EXPECT_EQ(flushed->at("c").Transaction.TransactionID, "tx2");
  // One component, although three were counted: the cleared ones do not come back.
  ASSERT_EQ(flushed->at("c").Topology->Components.size(), 1u);
  EXPECT_EQ(flushed->at("c").Topology->Components[0].ExternalID, "c");
}

// Compares the exact text, key order included. The metric goes straight to the builder, so it has
// no host name and its last element holds only the type; the batcher would have filled the host
// in.
TEST(TransactionBatchBuilder, StateJSONString) {
  TransactionBatchBuilder b(100);
  (void)b.AddRawMetricsData("c", "tx1", telemetry::RawMetrics{.Name = "m", .Timestamp = 7, .Value = 1.5});
  EXPECT_EQ(b.States().at("c").JSONString(),
            R"({"Transaction":{"TransactionID":"tx1","CompletedTransaction":false},"Topology":null,)"
            R"("Metrics":[["m",7,1.5,{"type":"raw"}]],"Health":{},"Events":null})");
}

}  // namespace
}  // namespace kelvane::collector::transactional::transactionbatcher
