/*
 * Reads a followed file in chunks, passes them through a decoder and hands the finished lines in
 * batches to a pipeline channel. Tailer::Start opens the file and sets two offsets, one for bytes
 * read and one for bytes decoded; after TailerWorker::Add, the worker's thread does the polling,
 * flushing and closing. Data goes from poll to the decoder, back through forward into pending_,
 * and out through sendPending. Stop requests come from other threads as an atomic flag plus a
 * wake-up, and WaitStopped blocks until finish has marked the tailer ended. Each reset flushes and
 * sends what is held before the offsets go back to 0, so that old lines keep their old offsets.
 */
#include "pkg/logs/input/file/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::file {
namespace {

// One read of a busy file: large, so that a burst of lines costs few
// system calls. The buffer belongs to the worker thread.
constexpr size_t kReadSize = 64 << 10;
// Lines handed to the pipeline at once (one wake-up of the processor).
constexpr size_t kSendBatch = 256;
// How many of the last bytes read are kept and compared with the file at the next poll. Fewer are
// kept while less than this has been read since the start or the last reset.
constexpr size_t kTailCheckBytes = 64;
// Origins kept for messages to come: more than the stages between the
// tailer and the auditor hold at once.
constexpr size_t kOriginsKept = 1024;

// Takes the error number as an argument because errno may be changed by calls made between the
// failure and the message, such as close.
util::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return util::Errorf("%s %s: %s", std::string(op), path, std::string(std::strerror(err)));
}

}  // namespace

std::unique_ptr<decoder::Decoder> NewDecoderFromSource(const std::shared_ptr<config::LogSource>& source,
                                                       const decoder::Settings& settings, bool usePodmanLogs,
                                                       decoder::OutputFunc output) {
  std::shared_ptr<const parser::Parser> p = parser::Noop();
  std::unique_ptr<decoder::EndLineMatcher> m;
  const std::string encoding = source->Config ? source->Config->Encoding : std::string();
  // The configured encoding counts only in the default case; Docker and Kubernetes files take
  // their parser from the container format and end lines at the plain newline.
  switch (source->GetSourceType()) {
    case config::SourceType::Docker:
      p = usePodmanLogs ? parser::KubernetesFormat() : parser::DockerFileFormat();
      break;
    case config::SourceType::Kubernetes:
      p = parser::KubernetesFormat();
      break;
    default:
      if (encoding == "utf-16-be") {
        p = parser::NewEncodedText(parser::ByteOrder::BigEndian);
        // A newline in UTF-16 is two bytes, 00 0A in big-endian order and 0A 00 in little-endian.
        // The length 2 is passed to std::string because the literal holds a zero byte, at which
        // construction from a bare pointer would stop.
        m = decoder::NewBytesSequenceMatcher(std::string("\x00\x0A", 2), 2);
      } else if (encoding == "utf-16-le") {
        p = parser::NewEncodedText(parser::ByteOrder::LittleEndian);
        m = decoder::NewBytesSequenceMatcher(std::string("\x0A\x00", 2), 2);
      }
  }
  if (!m) m = decoder::NewLineMatcher();
  return std::make_unique<decoder::Decoder>(source, std::move(p), std::move(m), settings, std::move(output));
}

Tailer::Tailer(message::MessageChan* outputChan, File file, std::chrono::nanoseconds sleepDuration,
               TailerOptions options)
    : outputChan_(outputChan),
      file_(std::move(file)),
      sleepDuration_(sleepDuration),
      options_(std::move(options)),
      identifier_(file_.Identifier()) {
  // Built after the members, since it needs the source inside file_ and its callback captures
  // this. The decoder calls forward on whichever thread feeds or flushes it.
  decoder_ = NewDecoderFromSource(file_.Source, options_.decoderSettings, options_.usePodmanLogs,
                                  [this](decoder::Message&& m) { forward(std::move(m)); });
}

// Closes the descriptor only. Held lines are flushed by finish, so a tailer has to be ended before
// it is destroyed if they are to go out.
Tailer::~Tailer() { closeFile(); }

// Opens the path and swaps it in for the current descriptor. The old one is closed only once the
// new one is open and its device and inode are known, so a failure leaves the tailer on its old
// file. missing is set when the path does not exist, which callers treat as a reason to wait
// rather than as an error.
util::Error Tailer::openPath(bool* missing) {
  *missing = false;
  int fd = ::open(fullpath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) *missing = true;
    return ErrnoError("open", fullpath_, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return ErrnoError("stat", fullpath_, err);
  }
  closeFile();
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

// Can be called repeatedly. The value -1 also tells poll that there is no file and that the path
// must be tried again.
void Tailer::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Must succeed before the tailer is given to a worker. On failure the source's status carries the
// error, and started_ stays false so that finish does not remove an input that was never added.
util::Error Tailer::Start(int64_t offset, int whence) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(file_.Path, ec);
  util::Error err;
  if (ec) {
    err = util::Errorf("could not make %s absolute: %s", file_.Path, ec.message());
  } else {
    fullpath_ = abs.string();
    std::string_view path = file_.Path;
    auto slash = path.find_last_of('/');
    // For the path /var/log/app/x.log the tag is filename:x.log, and a wildcard source also gets
    // dirname:/var/log/app. A path without a slash gives "." as its directory.
    tags_.push_back("filename:" + std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
    if (file_.IsWildcardPath) {
      tags_.push_back("dirname:" + std::string(slash == std::string_view::npos ? "." : path.substr(0, slash)));
    }
    log::Info("Opening ", fullpath_);
    bool missing = false;
    err = openPath(&missing);
  }
  if (err) {
    file_.Source->Status.Error(err);
    return err;
  }
  int64_t pos = offset;
  // With kSeekEnd the offset is relative to the current size: size 500 and offset -20 start at
  // 480. Any other whence takes the offset as an absolute position, and a negative result becomes
  // 0.
  if (whence == kSeekEnd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) pos = st.st_size + offset;
  }
  if (pos < 0) pos = 0;
  // Both offsets start equal. From here on the read offset runs ahead of the decoded one by the
  // bytes the decoder still holds.
  readOffset_.store(pos);
  decodedOffset_.store(pos);
  file_.Source->Status.Success();
  file_.Source->AddInput(file_.Path);
  started_ = true;
  return {};
}

void Tailer::RequestStop() {
  // Set before the worker is woken, so that the pass which follows the wake-up sees it.
  stopRequested_.store(true, std::memory_order_release);
  TailerWorker* w = nullptr;
  {
    util::MutexLock lock(mu_);
    w = worker_;
  }
  // Called after mu_ is released, so the tailer's lock is not held while the worker's lock is
  // taken.
  if (w != nullptr) w->Wake();
}

void Tailer::WaitStopped() {
  util::MutexLock lock(mu_);
  // A tailer never handed to a worker ends here.
  if (worker_ == nullptr && !ended_.load()) {
    // finish locks mu_ itself, so holding it here would deadlock.
    lock.Unlock();
    finish({});
    return;
  }
  endedCv_.Wait(lock, [&] { return ended_.load(std::memory_order_acquire); });
}

void Tailer::forward(decoder::Message&& msg) {
  // fetch_add returns the value before the addition, so RawDataLen is added again to get the
  // offset just past the line: 100 decoded bytes and a raw line of 6 give 106. Lines with empty
  // content send nothing but still advance the offset, or later offsets would be too small.
  int64_t offset = decodedOffset_.fetch_add(msg.RawDataLen, std::memory_order_relaxed) + msg.RawDataLen;
  if (msg.Content.empty()) return;
  std::shared_ptr<message::Origin> origin = nextOrigin();
  origin->Offset = std::to_string(offset);
  // The provider is asked once per read: the lines of one read share its
  // ingestion time and the tags of that moment.
  if (options_.tagProvider && (!sharedTags_ || msg.IngestionTimestamp != tagsAsked_)) {
    tagsAsked_ = msg.IngestionTimestamp;
    std::vector<std::string> provided = options_.tagProvider->GetTags();
    if (!sharedTags_ || provided != providedTags_) {
      std::vector<std::string> tags = tags_;
      tags.insert(tags.end(), provided.begin(), provided.end());
      sharedTags_ = std::make_shared<const std::vector<std::string>>(std::move(tags));
      providedTags_ = std::move(provided);
    }
  } else if (!sharedTags_) {
    sharedTags_ = std::make_shared<const std::vector<std::string>>(tags_);
  }
  // A reused origin may already point to the current tag vector; comparing addresses avoids
  // setting it again.
  if (&origin->InputTags() != sharedTags_.get()) origin->SetSharedTags(sharedTags_);
  // A spent message filled again (its content's memory goes to the
  // decoder for a line to come), with this tailer's origin.
  std::unique_ptr<message::Message> m = decoder_->ToPipelineMessage(std::move(msg));
  m->Origin = std::move(origin);
  pending_.push_back(std::move(m));
  if (pending_.size() >= kSendBatch) sendPending();
}

// Looks only at the oldest origin, the one most likely to be spent. A count of 1 means that just
// this queue holds it; it then moves to the back and is returned. If it is still in use a new
// origin is made, and at kOriginsKept entries the oldest is dropped first, so the queue does not
// grow past that number.
std::shared_ptr<message::Origin> Tailer::nextOrigin() {
  if (!origins_.empty()) {
    if (origins_.front().use_count() == 1) {
      // Every stage has let go of it: their last reads happened before
      // their release of it.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::shared_ptr<message::Origin> origin = std::move(origins_.front());
      origins_.pop_front();
      origins_.push_back(origin);
      return origin;
    }
    // Held on to elsewhere (a diagnostic copy): left to its other holders.
    if (origins_.size() >= kOriginsKept) origins_.pop_front();
  }
  auto origin = std::make_shared<message::Origin>(file_.Source);
  origin->Identifier = identifier_;
  origins_.push_back(origin);
  return origin;
}

void Tailer::sendPending() {
  if (pending_.empty()) return;
  (void)outputChan_->SendMany(pending_);
}

// The order matters: flushing calls forward, which still adds to the old decoded offset, and only
// then are the offsets cleared. lastBytes_ is emptied because it describes content that is no
// longer at those positions.
void Tailer::resetTo0(const char* why) {
  log::Debug(why);
  // Bytes of an unfinished old line are a line of their own; held records
  // go out with the old offsets.
  decoder_->FlushAll();
  sendPending();
  readOffset_.store(0);
  decodedOffset_.store(0);
  lastBytes_.clear();
}

std::expected<size_t, util::Error> Tailer::poll() {
  if (fd_ < 0) {
    bool missing = false;
    if (auto err = openPath(&missing)) {
      // Reported as no bytes read, so the worker tries again after the sleep time and the tailer
      // stays alive.
      if (missing) return 0;  // polled until a file of that name exists again
      return std::unexpected(err);
    }
    resetTo0("File reappeared, reading it from its start");
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    log::Debugf("Error stat()ing file %v", fullpath_);
    return std::unexpected(ErrnoError("stat", fullpath_, e));
  }
  const int64_t size = st.st_size;
  if (size == 0 && readOffset_.load() > 0) {
    resetTo0("File size now zero, resetting offset");
  } else if (size < readOffset_.load()) {
    resetTo0("Offset off end of file, resetting");
  } else if (!lastBytes_.empty()) {
    // Truncated and written again past the offset since the last poll: the
    // bytes before the offset are no longer those that were read.
    std::string check(lastBytes_.size(), '\0');
    // With a read offset of 1000 and 64 bytes kept, bytes 936 to 999 are read again and compared.
    // A short or failed read counts as a change too.
    int64_t at = readOffset_.load() - static_cast<int64_t>(lastBytes_.size());
    ssize_t n = at >= 0 ? ::pread(fd_, check.data(), check.size(), at) : -1;
    if (n != static_cast<ssize_t>(check.size()) || check != lastBytes_) {
      resetTo0("File rewritten since the last read, resetting");
    }
  }

  size_t total = 0;
  bool atEnd = false;
  thread_local std::unique_ptr<char[]> readBuf(new char[kReadSize]);
  char* buf = readBuf.get();
  // Checked before each read, so the last read may pass the limit by less than kReadSize. With the
  // default of 4 MiB, 64 full reads end the poll.
  while (total < options_.maxBytesPerPoll) {
    ssize_t n = ::pread(fd_, buf, kReadSize, readOffset_.load(std::memory_order_relaxed));
    if (n < 0) {
      if (errno == EINTR) continue;
      sendPending();
      return std::unexpected(ErrnoError("read", fullpath_, errno));
    }
    if (n == 0) {
      atEnd = true;
      break;
    }
    readOffset_.fetch_add(n, std::memory_order_relaxed);
    total += static_cast<size_t>(n);
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (chunk.size() >= kTailCheckBytes) {
      lastBytes_.assign(chunk.substr(chunk.size() - kTailCheckBytes));
    } else {
      lastBytes_.append(chunk);
      // Keeps the newest bytes when small reads add up: 60 kept and 10 new make 70, so the first 6
      // are erased.
      if (lastBytes_.size() > kTailCheckBytes) lastBytes_.erase(0, lastBytes_.size() - kTailCheckBytes);
    }
    decoder_->HandleInput(chunk);
    sendPending();
    // Lets a stop take effect between two chunks of a large file. atEnd stays false, so the
    // rotation check is skipped as well.
    if (stopRequested()) break;
  }
  if (total > 0) {
    bytesRead_ += static_cast<int64_t>(total);
    file_.Source->BytesRead.fetch_add(static_cast<int64_t>(total), std::memory_order_relaxed);
    if (file_.Source->ParentSource) {
      file_.Source->ParentSource->BytesRead.fetch_add(static_cast<int64_t>(total), std::memory_order_relaxed);
    }
  }
  // An idle file keeps no spare origins.
  if (total == 0) origins_.clear();
  // The path is compared only after the open file has been read to its end; switching earlier
  // would lose the rest of the old file.
  if (!atEnd) return total;

  // Rotation: the path now names another file, or none.
  struct stat pst {};
  if (::stat(fullpath_.c_str(), &pst) != 0) {
    int e = errno;
    if (e != ENOENT && e != ENOTDIR) return std::unexpected(ErrnoError("stat", fullpath_, e));
    // A file that was renamed still has a link, so it stays open and is read further until the
    // path exists again.
    if (st.st_nlink == 0) {
      // Deleted and read to its end: let it go, wait for the path.
      closeFile();
    }
    return total;
  }
  if (static_cast<uint64_t>(pst.st_dev) != dev_ || static_cast<uint64_t>(pst.st_ino) != ino_) {
    log::Infof("File %s was rotated, reading the new file from its start", fullpath_);
    bool missing = false;
    if (auto err = openPath(&missing)) {
      // The path can vanish between the stat and the open. The old file is already read to its
      // end, so the tailer closes it and waits for the name.
      if (missing) {
        closeFile();
        return total;
      }
      return std::unexpected(err);
    }
    resetTo0("Rotated file read to its end, following the new file");
    auto more = poll();  // the new file at once
    if (!more) return more;
    return total + *more;
  }
  return total;
}

// Ends the tailer once; later calls return at once. Stopping the decoder can release held lines
// into pending_, so they are sent after that and before ended_ is set. A waiter therefore wakes
// with the last lines already handed over.
void Tailer::finish(const util::Error& err) {
  if (ended_.load()) return;
  if (err) {
    file_.Source->Status.Error(err);
    log::Error("Err: ", err);
  }
  decoder_->Stop();
  sendPending();
  closeFile();
  if (started_) file_.Source->RemoveInput(file_.Path);
  log::Info("Closed", file_.Path, "for tailer key", file_.GetScanKey(), "read", bytesRead_, "bytes and",
            decoder_->GetLineCount(), "lines");
  // ended_ changes under the lock that WaitStopped waits with, so the notification cannot fall
  // between its check and its wait.
  util::MutexLock lock(mu_);
  ended_.store(true, std::memory_order_release);
  endedCv_.NotifyAll();
}

// ---- worker ----

TailerWorker::~TailerWorker() { Stop(); }

void TailerWorker::Start() {
  if (thread_.joinable()) return;
  thread_ = util::StartThread("logs-tail", [this] { run(); });
}

// The flag is set under the lock and the thread is joined, so run has finished its tailers when
// this returns. The joinable check lets the destructor call it again.
void TailerWorker::Stop() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void TailerWorker::Add(std::shared_ptr<Tailer> tailer) {
  {
    util::MutexLock lock(tailer->mu_);
    // Set before the tailer is queued, so that a stop request from now on finds a worker to wake
    // and WaitStopped leaves finish to that worker.
    tailer->worker_ = this;
  }
  size_.fetch_add(1);
  {
    util::MutexLock lock(mu_);
    incoming_.push_back(std::move(tailer));
    wake_ = true;
  }
  cv_.NotifyAll();
}

void TailerWorker::Wake() {
  {
    util::MutexLock lock(mu_);
    wake_ = true;
  }
  cv_.NotifyAll();
}

size_t TailerWorker::Size() const { return size_.load(); }

// Each pass takes in new tailers, ends those asked to stop, polls those that are due and works out
// when to wake next. The worker's lock is not held while polling, so Add and Wake do not wait for
// file reads.
void TailerWorker::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<Tailer>> tailers;
  for (;;) {
    bool stopping = false;
    {
      util::MutexLock lock(mu_);
      for (auto& t : incoming_) tailers.push_back(std::move(t));
      incoming_.clear();
      // Cleared before the stop flags are looked at. A request that comes during the pass sets it
      // again, and the wait below returns at once.
      wake_ = false;
      stopping = stopping_;
    }
    auto now = Clock::now();
    // The longest sleep. Poll times and decoder flush times below can only bring it forward.
    auto next = now + std::chrono::seconds(1);
    for (auto it = tailers.begin(); it != tailers.end();) {
      Tailer& t = **it;
      if (stopping || t.stopRequested()) {
        t.finish({});
      } else if (now >= t.nextPoll_) {
        auto n = t.poll();
        if (!n) {
          t.finish(n.error());
        } else {
          // A file that gave data is due again at once, after the others have had their turn. An
          // idle one sleeps from the end of its own poll, so a slow poll does not eat into its
          // pause.
          t.nextPoll_ = *n > 0 ? now : Clock::now() + t.sleepDuration_;
          if (t.stopRequested()) t.finish({});
        }
      }
      if (t.ShouldStop()) {
        it = tailers.erase(it);
        size_.fetch_sub(1);
        continue;
      }
      // Done even when the tailer was not due, because a line held by the decoder has its own
      // deadline, which may come before the next poll.
      t.decoder_->CheckFlush(Clock::now());
      t.sendPending();
      next = std::min(next, t.nextPoll_);
      if (auto f = t.decoder_->NextFlush()) next = std::min(next, *f);
      ++it;
    }
    if (stopping) return;
    util::MutexLock lock(mu_);
    cv_.WaitUntil(lock, next, [&]() REQUIRES(mu_) { return wake_ || stopping_; });
  }
}

}  // namespace kelvane::logs::input::file
