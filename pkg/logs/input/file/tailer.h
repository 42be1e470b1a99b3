// The file tailer: follows one file from a start position, feeds what is
// appended to its decoder and sends every line to one pipeline, with the
// origin "file:<path>" and the offset just past the line.
//
//   file::TailerWorker worker(pipelineChan);          // one per pipeline
//   worker.Start();
//   auto t = std::make_shared<file::Tailer>(pipelineChan, f, 1s, options);
//   if (auto err = t->Start(pos.offset, pos.whence)) ...   // opens the file
//   worker.Add(t);                                     // polled from now on
//   t->RequestStop();  t->WaitStopped();              // last lines handed over
//
// A tailer keeps its file descriptor between polls (on Linux an open file
// blocks no writer, rename or unlink) and follows the path across
// rotation: when the path names another file (device and inode), the old
// file is read to its end first, then the new one from its start. A file
// that shrinks, or that was truncated and grew past the read offset
// between two polls (the last bytes read have changed), is read again
// from 0. At such a reset, bytes of an unfinished old line go out as a
// line of their own and offsets of the new content count from 0.
//
// Tailers run no threads: a TailerWorker polls all tailers of its pipeline
// on one thread, so a full pipeline pauses only its own tailers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/decoder/decoder.h"
#include "pkg/logs/input/file/file.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/tag/provider.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::input::file {

struct TailerOptions {
  decoder::Settings decoderSettings;
  bool usePodmanLogs = false;
  // Most bytes read from one file in one poll before others get a turn.
  size_t maxBytesPerPoll = 4 << 20;
  std::unique_ptr<tag::Provider> tagProvider;  // may be null
};

// The decoder of a file of that source: container formats by the source's
// type label, UTF-16 by its encoding, plain text otherwise.
std::unique_ptr<decoder::Decoder> NewDecoderFromSource(const std::shared_ptr<config::LogSource>& source,
                                                       const decoder::Settings& settings, bool usePodmanLogs,
                                                       decoder::OutputFunc output);

class Tailer {
 public:
  Tailer(message::MessageChan* outputChan, File file, std::chrono::nanoseconds sleepDuration, TailerOptions options);
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  // Opens the file and positions both offsets; sets the source's status.
  [[nodiscard]] util::Error Start(int64_t offset, int whence);

  // Asks the worker to end the tailer; held lines are sent first.
  void RequestStop();
  // Waits until the tailer has ended (stopped, or ended on a read error).
  void WaitStopped();
  // Stop and wait.
  void Stop() {
    RequestStop();
    WaitStopped();
  }
  // True once the tailer has ended on its own or been stopped.
  bool ShouldStop() const { return ended_.load(std::memory_order_acquire); }

  std::string Identifier() const { return file_.Identifier(); }
  const File& GetFile() const { return file_; }
  int64_t GetReadOffset() const { return readOffset_.load(std::memory_order_relaxed); }
  int64_t GetDecodedOffset() const { return decodedOffset_.load(std::memory_order_relaxed); }

 private:
  friend class TailerWorker;
  friend struct TailerTestPeer;

  // One pass, on the worker: reads what is new. Bytes read, or the error
  // that ends the tailer.
  [[nodiscard]] std::expected<size_t, util::Error> poll();
  // On the worker: flushes held lines and ends.
  void finish(const util::Error& err);
  void forward(decoder::Message&& msg);
  // Hands the lines decoded so far to the pipeline in one batch.
  void sendPending();
  // An origin for the next message: a spent one again, or a new one.
  std::shared_ptr<message::Origin> nextOrigin();
  void resetTo0(const char* why);
  [[nodiscard]] util::Error openPath(bool* missing);
  void closeFile();
  bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

  message::MessageChan* outputChan_;
  File file_;
  std::string fullpath_;
  std::chrono::nanoseconds sleepDuration_;
  TailerOptions options_;
  std::vector<std::string> tags_;
  // tags_ and the provider's last tags, shared by the messages while the
  // provider's tags stay the same.
  std::shared_ptr<const std::vector<std::string>> sharedTags_;
  std::vector<std::string> providedTags_;
  int64_t tagsAsked_ = 0;  // the ingestion time of the read they were asked for
  // The origins of the messages handed over, oldest first: one that only
  // this tailer still holds is taken again for a new message, so that a
  // busy file costs no origin allocation per line.
  std::deque<std::shared_ptr<message::Origin>> origins_;
  std::string identifier_;                                      // "file:" + path
  std::vector<std::unique_ptr<message::Message>> pending_;      // decoded, not yet handed over
  std::unique_ptr<decoder::Decoder> decoder_;
  std::shared_ptr<message::Origin> originTemplate_;

  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
  std::string lastBytes_;  // the last bytes read, to notice a rewritten file
  std::atomic<int64_t> readOffset_{0};
  std::atomic<int64_t> decodedOffset_{0};
  int64_t bytesRead_ = 0;
  std::chrono::steady_clock::time_point nextPoll_{};

  bool started_ = false;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> ended_{false};
  util::Mutex mu_;
  util::CondVar endedCv_;
  class TailerWorker* worker_ = nullptr;
};

// Polls the tailers of one pipeline on one thread.
class TailerWorker {
 public:
  explicit TailerWorker(message::MessageChan* outputChan) : outputChan_(outputChan) {}
  ~TailerWorker();
  void Start();
  // Ends every tailer (their held lines are sent) and the thread.
  void Stop();
  void Add(std::shared_ptr<Tailer> tailer);
  // Wakes the thread (a tailer asked to stop).
  void Wake();
  size_t Size() const;

 private:
  void run();

  message::MessageChan* outputChan_;
  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::shared_ptr<Tailer>> incoming_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> size_{0};
  std::thread thread_;
};

}  // namespace kelvane::logs::input::file
