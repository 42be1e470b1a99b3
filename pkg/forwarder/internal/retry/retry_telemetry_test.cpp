/*
 * Checks the name conversion and that queue activity shows up in both the published maps and the
 * gathered telemetry text. The second test drives a real queue without disk storage and reads the
 * results back by name. Metrics are shared by the whole process, so it compares a published
 * counter with its value before the test.
 */
#include "pkg/forwarder/internal/retry/retry_telemetry.h"

#include <gtest/gtest.h>

#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/internal/retry/retry_testutil.h"
#include "pkg/forwarder/internal/retry/transaction_retry_queue.h"
#include "pkg/telemetry/telemetry.h"

namespace kelvane::forwarder::retry {
namespace {

// The last two cases cover empty input and leading underscores, which must leave no trace in the
// result.
TEST(RetryTelemetry, CamelCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"startup_reloaded_retry_files_count", "StartupReloadedRetryFilesCount"},
      {"file_size", "FileSize"},
      {"errors", "Errors"},
      {"", ""},
      {"__a", "A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toCamelCase(in), want) << in;
}

// Returns -1 if the map or key is absent or has another type. The metrics checked here are not
// negative, so a result of at least 0 proves that the key is registered.
int64_t published(const std::string& map, const std::string& key) {
  auto& fwd = transaction::ForwarderExpvars();
  auto m = std::dynamic_pointer_cast<expvar::Map>(fwd.Get(map));
  if (!m) return -1;
  auto v = std::dynamic_pointer_cast<expvar::Int>(m->Get(key));
  return v ? v->Value() : -1;
}

// Every update reaches both the published integer and the telemetry
// instrument tagged with the domain.
TEST(RetryTelemetry, QueueUpdatesReachBothHalves) {
  // The bound is 10 bytes and the null serializer rules out disk, so the second 8-byte payload
  // must push out the first: 8 + 8 - 10 leaves 6 bytes too many.
  TransactionRetryQueue q(10, 0.5, nullptr, std::make_shared<transaction::SortByCreatedTimeAndPriority>(false),
                          TransactionRetryQueueTelemetry("tlm-domain.example"));
  (void)retryMetrics();
  const int64_t droppedBefore = published("TransactionContainer", "TransactionsDroppedCount");
  // The drop is checked below, through what it published.
  (void)q.Add(testutil::Tx("12345678"));
  (void)q.Add(testutil::Tx("12345678"));
  EXPECT_EQ(published("TransactionContainer", "TransactionsDroppedCount"), droppedBefore + 1);
  // Gauges keep the last value set, here by the second Add: one transaction of 8 bytes.
  EXPECT_EQ(published("TransactionContainer", "CurrentMemSizeInBytes"), 8);
  EXPECT_EQ(published("TransactionContainer", "TransactionsCount"), 1);
  // This queue never touches these metrics; the loops only check that they are published under the
  // expected names.
  for (const char* key : {"SerializeCount", "DeserializeCount", "FileSize", "CurrentSizeInBytes", "FilesCount",
                          "StartupReloadedRetryFilesCount", "FilesRemovedCount", "DeserializeErrorsCount",
                          "DeserializeTransactionsCount"}) {
    EXPECT_GE(published("FileStorage", key), 0) << key;
  }
  for (const char* key : {"NewRemovalPolicyCount", "RegisteredDomainCount", "OutdatedFilesCount",
                          "FilesFromUnknownDomainCount"}) {
    EXPECT_GE(published("RemovalPolicy", key), 0) << key;
  }
  const std::string text = telemetry::DefaultRegistry().Gather();
  // The series is tagged with this test's own domain, so an absolute 1 can be expected where the
  // shared integer needed a difference.
  EXPECT_NE(text.find("transaction_container__transactions_dropped_count{domain=\"tlm-domain.example\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("transaction_container__current_mem_size_in_bytes{domain=\"tlm-domain.example\"} 8"),
            std::string::npos);
  EXPECT_NE(text.find("# HELP transaction_container__current_mem_size_in_bytes The retry queue size"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvane::forwarder::retry
