// A destination domain's retry queue: the transactions whose delivery
// failed and that will be tried again, bounded in payload bytes, with an
// optional on-disk part that takes groups of them when memory overflows.
//
// Integration with the domain forwarder:
//   - NewDefaultForwarder: when storage on disk is on, create the
//     FileRemovalPolicy (file_removal_policy.h), RemoveOutdatedFiles, then per
//     domain `folder = policy->RegisterDomain(domain)` and
//       auto q = BuildTransactionRetryQueue(options.RetryQueuePayloadsTotalMaxSize,
//                                           cfg.GetFloat64("forwarder_flush_to_disk_mem_ratio"),
//                                           folder /* "" when storage is off */,
//                                           cfg.GetInt("forwarder_storage_max_size_in_bytes"),
//                                           std::make_shared<transaction::SortByCreatedTimeAndPriority>(false),
//                                           resolver);
//     and, once every domain is registered, RemoveUnknownDomains.
//   - Failed attempts and full queues: `auto [dropped, err] = q->Add(t)`.
//   - Each retry tick: `auto got = q->ExtractTransactions()`; what cannot be
//     handed to the workers goes back with Add. When memory is empty this
//     returns the newest retry file's transactions.
//   - Stop: after the workers and the retry task have ended, Add back what
//     is left in the low-priority and requeue queues, then call
//     `q->FlushToDisk()` so that nothing in memory is lost when storage on
//     disk is on (it does nothing otherwise).
//
// Every operation takes the queue's lock; disk work happens under it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/internal/retry/on_disk_retry_queue.h"
#include "pkg/forwarder/internal/retry/retry_telemetry.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::forwarder::retry {

class TransactionRetryQueue {
 public:
  // `optionalTransactionSerializer` may be null (memory only).
  TransactionRetryQueue(int64_t maxMemSizeInBytes, double flushToStorageRatio,
                        std::unique_ptr<TransactionSerializer> optionalTransactionSerializer,
                        std::shared_ptr<const transaction::TransactionPrioritySorter> dropPrioritySorter,
                        TransactionRetryQueueTelemetry telemetry);

  // What Add did: how many queued transactions were given up to make room,
  // and the failure to store others on disk ("Cannot store transactions on
  // disk: %v"), if any. Both count: the addition itself never fails.
  struct [[nodiscard]] AddResult {
    int dropped = 0;
    util::Error diskErr;
  };

  // The transaction always enters the queue. The transactions of a group
  // that could not be written go back to memory (and are dropped, and
  // counted, only if they do not fit).
  AddResult Add(transaction::TransactionPtr t) EXCLUDES(mu_);

  // Everything in memory, in its current order, leaving memory empty; when
  // memory is empty, the transactions of the newest retry file.
  [[nodiscard]] std::expected<std::vector<transaction::TransactionPtr>, util::Error> ExtractTransactions()
      EXCLUDES(mu_);

  // Writes everything in memory to retry files (groups of the flush ratio
  // of the bound) when there is an on-disk part; used at stop. Transactions
  // that could not be written stay in memory.
  util::Error FlushToDisk() EXCLUDES(mu_);

  int GetTransactionCount() const EXCLUDES(mu_);
  int64_t GetMaxMemSizeInBytes() const;
  int64_t GetCurrentMemSizeInBytes() const EXCLUDES(mu_);
  bool HasDiskStorage() const { return optionalTransactionSerializer_ != nullptr; }

 private:
  void sortForDrop() REQUIRES(mu_);
  std::vector<transaction::TransactionPtr> extractTransactionsFromMemory(int64_t amount) REQUIRES(mu_);
  std::vector<std::vector<transaction::TransactionPtr>> extractTransactionsForDisk(int64_t payloadSize) REQUIRES(mu_);
  // Writes each group; a failed group goes back to memory. The gathered
  // failures, or none.
  util::Error serializeGroups(std::vector<std::vector<transaction::TransactionPtr>> groups) REQUIRES(mu_);
  void putBack(std::vector<transaction::TransactionPtr>& group) REQUIRES(mu_);
  void updateGauges() REQUIRES(mu_);

  mutable util::SharedMutex mu_;
  std::vector<transaction::TransactionPtr> transactions_ GUARDED_BY(mu_);
  // transactions[0, sortedPrefix_) are in drop order.
  size_t sortedPrefix_ GUARDED_BY(mu_) = 0;
  int64_t currentMemSizeInBytes_ GUARDED_BY(mu_) = 0;
  const int64_t maxMemSizeInBytes_;
  const double flushToStorageRatio_;
  std::shared_ptr<const transaction::TransactionPrioritySorter> dropPrioritySorter_;
  // Set at construction; what it points to is used under the lock.
  const std::unique_ptr<TransactionSerializer> optionalTransactionSerializer_ PT_GUARDED_BY(mu_);
  const TransactionRetryQueueTelemetry telemetry_;
};

// Builds a domain's queue; never fails. With a folder and a storage maximum
// above 0 the queue gets an on-disk part in that folder (a failure to
// create it is logged as "Error when creating the file storage: %v" and the
// queue works in memory only). `forwarder_storage_max_disk_ratio` is read
// from the process configuration.
std::shared_ptr<TransactionRetryQueue> BuildTransactionRetryQueue(
    int64_t maxMemSizeInBytes, double flushToStorageRatio, const std::string& optionalDomainFolderPath,
    int64_t storageMaxSize, std::shared_ptr<const transaction::TransactionPrioritySorter> dropPrioritySorter,
    std::shared_ptr<resolver::DomainResolver> resolver);

// The same with an explicit disk-space query and disk ratio (tests).
std::shared_ptr<TransactionRetryQueue> BuildTransactionRetryQueueWithDisk(
    int64_t maxMemSizeInBytes, double flushToStorageRatio, const std::string& optionalDomainFolderPath,
    int64_t storageMaxSize, std::shared_ptr<const transaction::TransactionPrioritySorter> dropPrioritySorter,
    std::shared_ptr<resolver::DomainResolver> resolver, std::shared_ptr<const diskUsageRetriever> disk,
    double maxDiskRatio);

}  // namespace kelvane::forwarder::retry
