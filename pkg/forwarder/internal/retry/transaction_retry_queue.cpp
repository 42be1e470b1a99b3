/*
 * Holds transactions in memory under a byte bound, with an optional serializer that takes the
 * overflow. Add makes room by moving groups to disk, then drops transactions if that was not
 * enough, and appends the new one last. ExtractTransactions empties memory first and turns to the
 * disk only when memory is empty. The public methods take the lock and the helpers rely on it
 * being held. Whoever changes the list must also keep the byte total and the sorted prefix in
 * step.
 */
#include "pkg/forwarder/internal/retry/transaction_retry_queue.h"

#include <algorithm>
#include <limits>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::forwarder::retry {

// A null serializer makes a memory-only queue. A null sorter is replaced by one that gives up low
// priorities first and, within a priority, the oldest.
TransactionRetryQueue::TransactionRetryQueue(
    int64_t maxMem, double ratio, std::unique_ptr<TransactionSerializer> serializer,
    std::shared_ptr<const transaction::TransactionPrioritySorter> sorter, TransactionRetryQueueTelemetry t)
    : maxMemSizeInBytes_(maxMem),
      flushToStorageRatio_(ratio),
      dropPrioritySorter_(std::move(sorter)),
      optionalTransactionSerializer_(std::move(serializer)),
      telemetry_(std::move(t)) {
  if (!dropPrioritySorter_) dropPrioritySorter_ = std::make_shared<transaction::SortByCreatedTimeAndPriority>(false);
}

void TransactionRetryQueue::updateGauges() {
  telemetry_.setCurrentMemSizeInBytes(currentMemSizeInBytes_);
  telemetry_.setTransactionsCount(static_cast<int64_t>(transactions_.size()));
}

// Adds the sizes back because extraction had subtracted them. The transactions land behind the
// sorted prefix, so the next sort merges them in. The bound is not checked here.
void TransactionRetryQueue::putBack(std::vector<transaction::TransactionPtr>& group) {
  for (auto& t : group) {
    currentMemSizeInBytes_ += t->GetPayloadSize();
    transactions_.push_back(std::move(t));
  }
  group.clear();
}

void TransactionRetryQueue::sortForDrop() {
  // With the usual sorter the list is kept sorted up to `sortedPrefix_`
  // (creation times and priorities never change): only the additions since
  // the last sort are sorted and merged in, instead of the whole list.
  if (auto* byTime = dynamic_cast<const transaction::SortByCreatedTimeAndPriority*>(dropPrioritySorter_.get())) {
    const bool highFirst = byTime->HighPriorityFirst;
    // What sorts first leaves first. With `highFirst` that is the highest priority and the newest
    // within it; without it, the lowest priority and the oldest. The comparisons are strict, as
    // std::sort requires.
    auto before = [highFirst](const transaction::TransactionPtr& a, const transaction::TransactionPtr& b) {
      const auto pa = a->GetPriority(), pb = b->GetPriority();
      if (highFirst) return pa != pb ? pa > pb : a->GetCreatedAt() > b->GetCreatedAt();
      return pa != pb ? pa < pb : a->GetCreatedAt() < b->GetCreatedAt();
    };
    auto mid = transactions_.begin() + static_cast<std::ptrdiff_t>(std::min(sortedPrefix_, transactions_.size()));
    std::sort(mid, transactions_.end(), before);
    std::inplace_merge(transactions_.begin(), mid, transactions_.end(), before);
  } else {
    // Nothing is known about another sorter's order, so the whole list is handed to it each time.
    dropPrioritySorter_->Sort(transactions_);
  }
  sortedPrefix_ = transactions_.size();
}

// Takes whole transactions from the front until at least `amount` bytes are reached, so it can
// overshoot: with sizes 8, 8, 8 and an amount of 10 it takes two, 16 bytes. An amount of zero or
// less takes none, and one above the total takes them all.
std::vector<transaction::TransactionPtr> TransactionRetryQueue::extractTransactionsFromMemory(int64_t amount) {
  sortForDrop();
  size_t n = 0;
  int64_t taken = 0;
  while (n < transactions_.size() && taken < amount) {
    taken += transactions_[n]->GetPayloadSize();
    n++;
  }
  std::vector<transaction::TransactionPtr> out(std::make_move_iterator(transactions_.begin()),
                                               std::make_move_iterator(transactions_.begin() + n));
  // The pointers were moved out above, so this removes empty shells.
  transactions_.erase(transactions_.begin(), transactions_.begin() + n);
  // The sort has just set the prefix to the full length, so this can't underflow, and the
  // remainder is still sorted.
  sortedPrefix_ -= n;
  currentMemSizeInBytes_ -= taken;
  return out;
}

// Groups leave until the new payload fits or memory is empty. With a bound of 100, a ratio of 0.5,
// 90 bytes held in transactions of 10 and a payload of 20, one group of 50 leaves; 40 + 20 then
// fits.
std::vector<std::vector<transaction::TransactionPtr>> TransactionRetryQueue::extractTransactionsForDisk(
    int64_t payloadSize) {
  auto chunk = static_cast<int64_t>(static_cast<double>(maxMemSizeInBytes_) * flushToStorageRatio_);
  std::vector<std::vector<transaction::TransactionPtr>> groups;
  while (maxMemSizeInBytes_ < currentMemSizeInBytes_ + payloadSize && !transactions_.empty()) {
    auto group = extractTransactionsFromMemory(chunk);
    // A chunk of zero bytes extracts nothing; without this exit the loop would never end.
    if (group.empty()) break;
    groups.push_back(std::move(group));
  }
  return groups;
}

// Needs a serializer. A failing group does not stop the ones after it; the messages are joined
// into one error, and the error counter rises once per call, however many groups failed.
util::Error TransactionRetryQueue::serializeGroups(std::vector<std::vector<transaction::TransactionPtr>> groups) {
  std::string failures;
  for (auto& group : groups) {
    if (auto err = optionalTransactionSerializer_->Serialize(group)) {
      if (!failures.empty()) failures += ", ";
      failures += err.message();
      // Not lost: the group is back in memory, where the bound decides.
      putBack(group);
    }
  }
  if (failures.empty()) return {};
  telemetry_.incErrorsCount();
  return util::Errorf("Cannot store transactions on disk: %v", failures);
}

// A disk error does not prevent the insertion; it is returned next to the number of dropped
// transactions.
TransactionRetryQueue::AddResult TransactionRetryQueue::Add(transaction::TransactionPtr t) {
  util::WriterLock lock(mu_);
  // Read now because `t` is moved away before the size is added to the total.
  const int64_t size = t->GetPayloadSize();
  util::Error err;
  if (optionalTransactionSerializer_) err = serializeGroups(extractTransactionsForDisk(size));
  int dropped = 0;
  // Computed after the disk step, which may have freed memory or put failed groups back. With a
  // bound of 10, 8 bytes held and 8 arriving, the excess is 6 and one 8-byte transaction goes.
  int64_t excess = size + currentMemSizeInBytes_ - maxMemSizeInBytes_;
  if (excess > 0) {
    auto gone = extractTransactionsFromMemory(excess);
    dropped = static_cast<int>(gone.size());
    telemetry_.addTransactionsDroppedCount(dropped);
  }
  // Appended after the drop step, so the new transaction is never among those this call drops.
  transactions_.push_back(std::move(t));
  currentMemSizeInBytes_ += size;
  updateGauges();
  return {dropped, err};
}

// One call returns either the memory content or what one Deserialize yields, never both.
// Transactions read from disk go straight to the caller and don't enter the memory total.
std::expected<std::vector<transaction::TransactionPtr>, util::Error> TransactionRetryQueue::ExtractTransactions() {
  util::WriterLock lock(mu_);
  std::vector<transaction::TransactionPtr> out;
  if (!transactions_.empty()) {
    out.swap(transactions_);
    // The list is now empty; an old prefix would wrongly mark later additions as sorted.
    sortedPrefix_ = 0;
  } else if (optionalTransactionSerializer_) {
    auto got = optionalTransactionSerializer_->Deserialize();
    if (!got) {
      telemetry_.incErrorsCount();
      // Memory was already empty on this path, so the total and the gauges need no update.
      return std::unexpected(got.error());
    }
    out = std::move(*got);
  }
  currentMemSizeInBytes_ = 0;
  updateGauges();
  return out;
}

// Does nothing without a serializer or with an empty list. Otherwise it takes everything out in
// chunks, and groups that fail to be stored return to memory.
util::Error TransactionRetryQueue::FlushToDisk() {
  util::WriterLock lock(mu_);
  if (!optionalTransactionSerializer_ || transactions_.empty()) return {};
  auto chunk = static_cast<int64_t>(static_cast<double>(maxMemSizeInBytes_) * flushToStorageRatio_);
  // A ratio of 0 would give empty groups and flush nothing. The whole bound then serves as chunk
  // size, or no limit at all if the bound is 0 as well.
  if (chunk <= 0) chunk = maxMemSizeInBytes_ > 0 ? maxMemSizeInBytes_ : std::numeric_limits<int64_t>::max();
  std::vector<std::vector<transaction::TransactionPtr>> groups;
  while (!transactions_.empty()) {
    auto group = extractTransactionsFromMemory(chunk);
    if (group.empty()) break;
    groups.push_back(std::move(group));
  }
  // Runs after the loop on purpose: a failed group put back inside it would keep the list from
  // ever becoming empty.
  auto err = serializeGroups(std::move(groups));
  updateGauges();
  return err;
}

int TransactionRetryQueue::GetTransactionCount() const {
  util::ReaderLock lock(mu_);
  return static_cast<int>(transactions_.size());
}

// Takes no lock, as the methods here never change the bound.
int64_t TransactionRetryQueue::GetMaxMemSizeInBytes() const { return maxMemSizeInBytes_; }

int64_t TransactionRetryQueue::GetCurrentMemSizeInBytes() const {
  util::ReaderLock lock(mu_);
  return currentMemSizeInBytes_;
}

// Always returns a queue. If the storage can't be opened, the error is logged and the queue works
// in memory only.
std::shared_ptr<TransactionRetryQueue> BuildTransactionRetryQueueWithDisk(
    int64_t maxMemSizeInBytes, double flushToStorageRatio, const std::string& folder, int64_t storageMaxSize,
    std::shared_ptr<const transaction::TransactionPrioritySorter> sorter,
    std::shared_ptr<resolver::DomainResolver> resolver, std::shared_ptr<const diskUsageRetriever> disk,
    double maxDiskRatio) {
  // Without a resolver the metrics carry an empty domain.
  std::string domain = resolver ? resolver->GetBaseDomain() : std::string();
  std::unique_ptr<TransactionSerializer> storage;
  // Disk storage needs both a folder and a positive size; otherwise `storage` stays null, which
  // the queue reads as memory only.
  if (!folder.empty() && storageMaxSize > 0) {
    auto serializer = std::make_unique<HTTPTransactionsSerializer>(resolver);
    diskUsageLimit limit{folder, storageMaxSize, std::move(disk), maxDiskRatio};
    auto opened = onDiskRetryQueue::newOnDiskRetryQueue(std::move(serializer), folder, std::move(limit),
                                                        onDiskRetryQueueTelemetry(domain));
    if (!opened) {
      log::Errorf("Error when creating the file storage: %v", opened.error());
    } else {
      // The queue works without the first disk-space answer.
      if (opened->diskQueryErr) log::Errorf("Error when creating the file storage: %v", opened->diskQueryErr);
      storage = std::move(opened->queue);
    }
  }
  return std::make_shared<TransactionRetryQueue>(maxMemSizeInBytes, flushToStorageRatio, std::move(storage),
                                                 std::move(sorter), TransactionRetryQueueTelemetry(domain));
}

// Adds the real volume query and the configured disk ratio to the function above.
std::shared_ptr<TransactionRetryQueue> BuildTransactionRetryQueue(
    int64_t maxMemSizeInBytes, double flushToStorageRatio, const std::string& folder, int64_t storageMaxSize,
    std::shared_ptr<const transaction::TransactionPrioritySorter> sorter,
    std::shared_ptr<resolver::DomainResolver> resolver) {
  double ratio = 0.8;
  // The setting is read under the same condition that enables the storage there. When it is not
  // read, 0.8 is passed along but no disk limit is built from it.
  if (!folder.empty() && storageMaxSize > 0) ratio = config::Global().GetFloat64("forwarder_storage_max_disk_ratio");
  return BuildTransactionRetryQueueWithDisk(maxMemSizeInBytes, flushToStorageRatio, folder, storageMaxSize,
                                            std::move(sorter), std::move(resolver),
                                            std::make_shared<VolumeUsageRetriever>(), ratio);
}

}  // namespace kelvane::forwarder::retry
