// The on-disk half of a domain's retry queue: each group of transactions
// moved out of memory becomes one retry file in the domain's folder; files
// are read back newest first. Used only under the retry queue's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/forwarder/internal/retry/disk_usage_limit.h"
#include "pkg/forwarder/internal/retry/http_transactions_serializer.h"
#include "pkg/forwarder/internal/retry/retry_telemetry.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/util/error.h"

namespace kelvane::forwarder::retry {

// What the retry queue asks of its disk part.
class TransactionSerializer {
 public:
  virtual ~TransactionSerializer() = default;
  // The transactions of the newest retry file; nothing when there is none.
  [[nodiscard]] virtual std::expected<std::vector<transaction::TransactionPtr>, util::Error> Deserialize() = 0;
  // Writes one group as one new retry file.
  virtual util::Error Serialize(const std::vector<transaction::TransactionPtr>& transactions) = 0;
};

class onDiskRetryQueue final : public TransactionSerializer {
 public:
  // A queue that opened, and the error of its first disk-space query, if
  // any: the queue works without that answer, the caller reports it.
  struct Opened {
    std::unique_ptr<onDiskRetryQueue> queue;
    util::Error diskQueryErr;
  };

  // Creates the folder (0700), lists the retry files already there (oldest
  // first) and asks for the disk space once. A queue comes back whenever the
  // folder could be read, whatever that first query gave; the error when
  // the folder cannot be created or read.
  [[nodiscard]] static std::expected<Opened, util::Error> newOnDiskRetryQueue(
      std::unique_ptr<HTTPTransactionsSerializer> serializer, std::string storagePath, diskUsageLimit limit,
      onDiskRetryQueueTelemetry telemetry);

  // Reads the newest readable file. The file is deleted only once its
  // content decoded; a file that cannot be read or decoded stays on disk,
  // is set aside for the rest of the run (it goes first when room is
  // needed) and the error is returned.
  [[nodiscard]] std::expected<std::vector<transaction::TransactionPtr>, util::Error> Deserialize() override;

  // Encodes the group, makes room (oldest files first) and writes a new
  // file (0600, never overwriting). Fails with "The payload is too big.
  // Current:%v Maximum:%v" when the file alone is above the storage
  // maximum, and without deleting anything when the file cannot fit even
  // with every listed file gone.
  util::Error Serialize(const std::vector<transaction::TransactionPtr>& transactions) override;

  int64_t getCurrentSizeInBytes() const { return currentSizeInBytes_; }
  // Paths of the listed files, oldest first.
  const std::vector<std::string>& getFilenames() const { return filenames_; }

 private:
  onDiskRetryQueue(std::unique_ptr<HTTPTransactionsSerializer> serializer, std::string storagePath,
                   diskUsageLimit limit, onDiskRetryQueueTelemetry telemetry);

  util::Error reloadExistingRetryFiles();
  util::Error makeRoomFor(int64_t bytes);
  util::Error removeFileAt(size_t index);
  // Moves the last file to the set-aside files at the front of the list.
  void setAsideLast();

  std::unique_ptr<HTTPTransactionsSerializer> serializer_;
  std::string storagePath_;
  diskUsageLimit limit_;
  // Oldest first; the first `setAside_` entries could not be read in this
  // run and are not tried again.
  std::vector<std::string> filenames_;
  size_t setAside_ = 0;
  int64_t currentSizeInBytes_ = 0;
  onDiskRetryQueueTelemetry telemetry_;
};

}  // namespace kelvane::forwarder::retry
