/*
 * Keeps groups of transactions as files in one folder, read like a stack and evicted like a queue.
 * filenames_ carries the order for both: Serialize appends at the back, Deserialize reads from the
 * back, and makeRoomFor deletes from the front. currentSizeInBytes_ tracks the bytes of the stored
 * files and feeds the space calculation, so code that adds or deletes a file must adjust it
 * together with the list. Files that fail to read or decode move to the front, where setAside_
 * counts them and keeps them from being read again.
 */
#include "pkg/forwarder/internal/retry/on_disk_retry_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/forwarder/internal/retry/retry_files.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::forwarder::retry {

onDiskRetryQueue::onDiskRetryQueue(std::unique_ptr<HTTPTransactionsSerializer> s, std::string path, diskUsageLimit l,
                                   onDiskRetryQueueTelemetry t)
    : serializer_(std::move(s)), storagePath_(std::move(path)), limit_(std::move(l)), telemetry_(std::move(t)) {}

std::expected<onDiskRetryQueue::Opened, util::Error> onDiskRetryQueue::newOnDiskRetryQueue(
    std::unique_ptr<HTTPTransactionsSerializer> serializer, std::string storagePath, diskUsageLimit limit,
    onDiskRetryQueueTelemetry telemetry) {
  if (auto err = mkdirAllOwnerOnly(storagePath)) return std::unexpected(err);
  std::unique_ptr<onDiskRetryQueue> q(
      new onDiskRetryQueue(std::move(serializer), std::move(storagePath), std::move(limit), std::move(telemetry)));
  if (auto err = q->reloadExistingRetryFiles()) return std::unexpected(err);
  // Only the error of this query is used. The amount is dropped, because makeRoomFor asks again
  // for each write.
  auto room = q->limit_.computeAvailableSpace(0);
  return Opened{std::move(q), room ? util::Error{} : room.error()};
}

util::Error onDiskRetryQueue::reloadExistingRetryFiles() {
  auto files = listRetryFiles(storagePath_);
  if (!files) return files.error();
  currentSizeInBytes_ = 0;
  for (const auto& f : *files) currentSizeInBytes_ += f.size;
  // Sorting has to come before the paths are moved out below. Ascending time puts the newest file
  // at the back, where Serialize also appends; equal times keep the listing order.
  std::stable_sort(files->begin(), files->end(),
                   [](const RetryFileInfo& a, const RetryFileInfo& b) { return a.modTime < b.modTime; });
  for (auto& f : *files) filenames_.push_back(std::move(f.path));
  telemetry_.setReloadedRetryFilesCount(static_cast<int64_t>(files->size()));
  return {};
}

// Needs at least one entry behind the set-aside ones, which the first check in Deserialize
// ensures. With setAside_ at 1, the list [x, a, b] becomes [x, b, a] and setAside_ becomes 2, so a
// is read next. The file's bytes stay counted, as it is still on disk.
void onDiskRetryQueue::setAsideLast() {
  std::string path = std::move(filenames_.back());
  filenames_.pop_back();
  filenames_.insert(filenames_.begin() + static_cast<std::ptrdiff_t>(setAside_), std::move(path));
  setAside_++;
}

std::expected<std::vector<transaction::TransactionPtr>, util::Error> onDiskRetryQueue::Deserialize() {
  if (filenames_.size() <= setAside_) return std::vector<transaction::TransactionPtr>{};
  telemetry_.addDeserializeCount();
  // A copy, not a reference: setAsideLast and removeFileAt both move the string out of the list,
  // and the messages below still need it.
  const std::string path = filenames_.back();
  // No file larger than the storage maximum is ever written; a bigger one
  // is not read whole into memory.
  auto bytes = readFileLimited(path, std::max<int64_t>(limit_.maxSizeInBytes, 0));
  if (!bytes) {
    setAsideLast();
    return std::unexpected(bytes.error());
  }
  auto decoded = serializer_->Deserialize(*bytes);
  if (!decoded) {
    setAsideLast();
    return std::unexpected(util::Errorf("cannot decode the retry file %s: %w", path, decoded.error()));
  }
  // The content is in hand: only now does the file go.
  if (auto err = removeFileAt(filenames_.size() - 1)) {
    // A failed removal is only logged, since returning the error here would lose the transactions
    // already decoded.
    log::Errorf("Error when removing the retry file %s: %v", path, err);
  }
  telemetry_.addDeserializeErrorsCount(decoded->failedRecords);
  telemetry_.addDeserializeTransactionsCount(static_cast<int64_t>(decoded->transactions.size()));
  telemetry_.setCurrentSizeInBytes(currentSizeInBytes_);
  telemetry_.setFilesCount(static_cast<int64_t>(filenames_.size()));
  return std::move(decoded->transactions);
}

util::Error onDiskRetryQueue::Serialize(const std::vector<transaction::TransactionPtr>& transactions) {
  telemetry_.addSerializeCount();
  (void)serializer_->GetBytesAndReset();
  // The group is all or nothing: the first transaction that fails ends the call before room is
  // made or a file is opened.
  for (const auto& t : transactions) {
    if (auto err = t->SerializeTo(*serializer_)) {
      (void)serializer_->GetBytesAndReset();
      return err;
    }
  }
  auto bytes = serializer_->GetBytesAndReset();
  if (!bytes) return bytes.error();
  const auto size = static_cast<int64_t>(bytes->size());
  if (auto err = makeRoomFor(size)) return err;

  // A name that is free in the folder; an existing file is never overwritten.
  auto now = util::Now();
  // The sub-second part of the time. Each name collision adds one to it, for at most 1000 tries.
  uint64_t digits = static_cast<uint64_t>((now - std::chrono::floor<std::chrono::seconds>(now)).count());
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 1000; attempt++) {
    path = storagePath_ + "/" + retryFileName(now, digits + attempt);
    // O_EXCL turns an existing name into EEXIST, the one error that leads to another try.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return util::Errorf("open %s: %s", path, std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t written = 0;
  while (written < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink can change it. A write of zero bytes sets no errno,
      // so EIO is reported instead.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return util::Errorf("write %s: %s", path, std::strerror(e));
    }
    written += static_cast<size_t>(n);
  }
  // close can still report a failed write, so the file counts as stored only after it succeeds.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return util::Errorf("close %s: %s", path, std::strerror(e));
  }
  currentSizeInBytes_ += size;
  filenames_.push_back(path);
  telemetry_.setFileSize(size);
  telemetry_.setCurrentSizeInBytes(currentSizeInBytes_);
  telemetry_.setFilesCount(static_cast<int64_t>(filenames_.size()));
  return {};
}

util::Error onDiskRetryQueue::makeRoomFor(int64_t bytes) {
  if (bytes > limit_.maxSizeInBytes) {
    return util::Errorf("The payload is too big. Current:%v Maximum:%v", bytes, limit_.maxSizeInBytes);
  }
  auto room = limit_.computeAvailableSpace(currentSizeInBytes_);
  if (!room) return room.error();
  // Even with every listed file gone the new one would not fit: keep what is
  // stored and refuse the new file.
  if (*room < bytes) {
    return util::Errorf("Not enough disk space to store the retry transactions: %v bytes needed, %v bytes available",
                        bytes, *room);
  }
  // The room covers what is already stored, so it is compared with old and new bytes together.
  // With room for 300, three files of 100 and a new one of 150, the sum goes 450, 350, 250: two
  // files are deleted.
  while (!filenames_.empty() && *room < bytes + currentSizeInBytes_) {
    log::Errorf("Maximum disk space for retry transactions is reached. Removing %s", filenames_.front());
    if (auto err = removeFileAt(0)) return err;
    telemetry_.addFilesRemovedCount();
  }
  if (*room < bytes + currentSizeInBytes_) {
    return util::Errorf("Not enough disk space to store the retry transactions: %v bytes needed, %v bytes available",
                        bytes, *room - currentSizeInBytes_);
  }
  return {};
}

util::Error onDiskRetryQueue::removeFileAt(size_t index) {
  std::string path = std::move(filenames_[index]);
  filenames_.erase(filenames_.begin() + static_cast<std::ptrdiff_t>(index));
  // Keeps the count in step with the front of the list: with two files set aside, deleting index 0
  // leaves one.
  if (index < setAside_) setAside_--;
  auto info = statFile(path);
  if (!info) return info.error();
  // The size was taken before the unlink and is subtracted only after it succeeds, so a file that
  // could not be deleted stays counted.
  if (::unlink(path.c_str()) != 0) return util::Errorf("remove %s: %s", path, std::strerror(errno));
  currentSizeInBytes_ -= info->size;
  return {};
}

}  // namespace kelvane::forwarder::retry
