// Retry queue and retry file benchmarks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/internal/retry/on_disk_retry_queue.h"
#include "pkg/forwarder/internal/retry/transaction_retry_queue.h"
#include "pkg/forwarder/transaction/transaction.h"

namespace {

using namespace kelvane;

// Times the retry queue in memory and the retry file on disk with the same kind of made-up
// transactions. MakeTransactions builds them before the timed loops and lets them all share one
// payload string. The two queue benchmarks create a fresh queue in each iteration and add the same
// transactions again, so every round starts empty. The file benchmark keeps one queue and
// directory for the whole run and pairs each Serialize with a Deserialize, which must give back
// the same number of transactions.
std::vector<transaction::TransactionPtr> MakeTransactions(int n, size_t payload_bytes) {
  auto payload = std::make_shared<const std::string>(payload_bytes, 'p');
  std::vector<transaction::TransactionPtr> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    auto t = transaction::NewHTTPTransaction();
    t->Domain = "https://intake.example";
    t->Endpoint = {"/api/v2/series", "series_v2"};
    t->Payload = payload;
    // Every tenth transaction is high priority: 1000 of 10,000.
    t->Priority = i % 10 == 0 ? transaction::kTransactionPriorityHigh : transaction::kTransactionPriorityNormal;
    // Scatters the creation times so that the list doesn't arrive sorted: with n = 10,000, indexes
    // 1, 2 and 3 get offsets 7919, 5838 and 3757. 7919 is a prime that doesn't divide the sizes
    // used here, so no two times are equal. The product is an int and would overflow past index
    // 271,181.
    t->CreatedAt = util::Time(std::chrono::seconds(1'700'000'000 + (i * 7919) % n));
    transaction::SetHeader(t->Headers, "kel-api-key", "0123456789abcdef0123456789abcdef");
    out.push_back(std::move(t));
  }
  return out;
}

// 10,000 transactions added to a memory-only queue whose bound holds them
// all, then taken out in one go.
void BM_ForwarderRetry_QueueAddExtract(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto txs = MakeTransactions(n, 100);
  for (auto _ : state) {
    // For 10,000 transactions the bound is 1,000,000 bytes, exactly the sum of their 100-byte
    // payloads. Lowering it, or raising the payload size alone, would turn this into the
    // overflowing case.
    forwarder::retry::TransactionRetryQueue q(int64_t{n} * 100, 0.5, nullptr,
                                              std::make_shared<transaction::SortByCreatedTimeAndPriority>(false),
                                              forwarder::retry::TransactionRetryQueueTelemetry("bench"));
    for (auto& t : txs) benchmark::DoNotOptimize(q.Add(t));
    auto got = q.ExtractTransactions();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ForwarderRetry_QueueAddExtract)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same 10,000 additions with a bound of a tenth of them: every addition
// past the bound drops (sorting the whole list each time).
void BM_ForwarderRetry_QueueAddOverflowing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto txs = MakeTransactions(n, 100);
  for (auto _ : state) {
    // Here the bound is 100,000 bytes, the payloads of 1000 transactions.
    forwarder::retry::TransactionRetryQueue q(int64_t{n} * 10, 0.5, nullptr,
                                              std::make_shared<transaction::SortByCreatedTimeAndPriority>(false),
                                              forwarder::retry::TransactionRetryQueueTelemetry("bench"));
    for (auto& t : txs) benchmark::DoNotOptimize(q.Add(t));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ForwarderRetry_QueueAddOverflowing)->Arg(10000)->Unit(benchmark::kMillisecond);

// One retry file of state.range(0) transactions of 1 KiB written and read
// back (encoding, key placeholders, file I/O, decoding).
void BM_ForwarderRetry_FileWriteRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The process id keeps concurrent runs in separate directories; the removal below clears what an
  // earlier process with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("kel-retry-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto resolver = std::make_shared<resolver::SingleDomainResolver>(
      "https://intake.example", std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  // Reports fixed figures, so the result doesn't depend on how full the machine's disk is.
  struct BigDisk final : forwarder::retry::diskUsageRetriever {
    std::expected<filesystem::DiskUsage, util::Error> GetUsage(std::string_view) const override {
      return filesystem::DiskUsage{uint64_t{1} << 40, uint64_t{1} << 39};
    }
  };
  auto opened = forwarder::retry::onDiskRetryQueue::newOnDiskRetryQueue(
      std::make_unique<forwarder::retry::HTTPTransactionsSerializer>(resolver), dir.string(),
      forwarder::retry::diskUsageLimit{dir.string(), int64_t{1} << 30, std::make_shared<BigDisk>(), 0.8},
      forwarder::retry::onDiskRetryQueueTelemetry("bench"));
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto& q = opened->queue;
  auto txs = MakeTransactions(n, 1024);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (auto e = q->Serialize(txs)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    // Taken between writing and reading back, so it counts the encoded size on disk. Each round
    // adds it once, although the data is both written and read.
    bytes += q->getCurrentSizeInBytes();
    auto got = q->Deserialize();
    // Only the number is compared, not the contents. It also requires that nothing from an earlier
    // round is still queued.
    if (!got || static_cast<int>(got->size()) != n) {
      state.SkipWithError("read back failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ForwarderRetry_FileWriteRead)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
