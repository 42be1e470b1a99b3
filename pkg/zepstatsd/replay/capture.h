// The statsd traffic capture: for a chosen time, every datagram that reaches
// the server's Unix socket is recorded into a capture file (format.h),
// with the senders' tag state at the end, to be examined or replayed
// later (reader.h).
//
//   TrafficCapture tc(cfg);                       // one per server
//   tc.Writer().RegisterSharedPoolManager(&mgr);  // by the Unix-socket listener
//   if (auto err = tc.Start("", 1min, true)) ...  // "Ongoing capture in progress", location errors
//   while (!tc.IsOngoing()) ...;                  // the task has opened the file
//   auto path = tc.Path();
//   ...
//   tc.Stop();                                    // ends a running capture, completes its file
//
// The listener hands each datagram over while a capture runs:
//
//   if (writer.IsOngoing()) {
//     mgr.Hold(p);                                // the writer holds the packet too
//     ... hand the packet on to the workers ...
//     if (!writer.Enqueue({view, p})) mgr.Put(p); // the capture is ending: its hold goes
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tagger/types/types.h"
#include "pkg/util/chan.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/zepstatsd/replay/format.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd::packets {
class PoolManager;
struct Packet;
}  // namespace kelvane::zepstatsd::packets

namespace kelvane::zepstatsd::replay {

// What the Unix-socket listener hands over for one datagram.
struct CaptureBuffer {
  // The record; its bytes lie in Buff's buffer.
  UnixZepstatsdMsgView Pb;
  // The packet, held by the writer until the record is written.
  packets::Packet* Buff = nullptr;
  // Sender's process (0: not identified) and container (empty: none).
  int32_t Pid = 0;
  std::string ContainerID;
};

// The datagrams of one read, handed over together: one hand-over (and at
// most one wake-up of the capture task) per read of the listener, not per
// datagram.
using CaptureBatch = std::vector<CaptureBuffer>;

// The entity of a container ID, for the tag state at the end of a file.
using EntityLookup = std::function<std::expected<tagger::types::Entity, util::Error>(const std::string&)>;

// The 4096-byte buffered writer of a capture file, over a zstd stream at
// level 5 when compressed: memory stays flat whatever the capture's length.
class CaptureSink {
 public:
  CaptureSink(int fd, bool compressed);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  util::Error Write(std::string_view b);
  // Hands what is buffered to the file (through the compressor).
  util::Error Flush();
  // Ends the zstd stream (compressed only); after Flush.
  util::Error CloseCompressor();
  bool Compressed() const { return z_ != nullptr; }

  static constexpr size_t kBufferSize = 4096;

 private:
  util::Error Out(const char* p, size_t n);
  util::Error Compress(const char* p, size_t n, bool end);

  int fd_;
  ZSTD_CCtx* z_ = nullptr;
  char buf_[kBufferSize];
  size_t n_ = 0;
  char zout_[kBufferSize];
};

class TrafficCaptureWriter {
 public:
  // `depth`: the capacity of the hand-over queue, in reads (0: each
  // hand-over waits until the capture task takes it).
  TrafficCaptureWriter(const config::Config& cfg, size_t depth, EntityLookup lookup = nullptr);
  ~TrafficCaptureWriter();

  // The folder to use for `path` (empty: zepstatsd_capture_path, else
  // run_path + "/zsd_capture"), opened and checked.
  [[nodiscard]] std::expected<Location, util::Error> ValidateLocation(const std::string& path);
  // The body of the capture task: opens the file in `loc`, records until
  // `d` passed or StopCapture, then drains the queue and completes the
  // file. Its failures are logged.
  void Capture(Location loc, util::Duration d, bool compressed);
  // Ends the running capture; nothing without one.
  void StopCapture();
  // Hands `b` to the running capture, waiting for room or for the capture
  // to end; false (nothing taken, the caller keeps `b`) when no capture
  // runs or it ended meanwhile.
  bool Enqueue(CaptureBuffer b);
  // The same for the datagrams of one read, in their order; on false
  // `batch` is left as it was.
  bool Enqueue(CaptureBatch& batch);
  // Writes one record, notes its sender, releases its packet.
  util::Error ProcessMessage(CaptureBuffer& b);
  // "OOB Pool Manager already registered with the writer" for a second.
  util::Error RegisterSharedPoolManager(packets::PoolManager* m);
  util::Error RegisterOOBPoolManager(packets::PoolManager* m);

  bool IsOngoing() const { return ongoingFlag_.load(std::memory_order_acquire); }
  // Records written since the writer was made.
  uint64_t RecordsWritten() const { return written_.load(std::memory_order_relaxed); }
  // The last capture's file (absolute), or "No file set in writer".
  [[nodiscard]] std::expected<std::string, util::Error> Path() const;

  // Asks the next capture to stop as soon as it has opened its file (the
  // server is stopping before it ran).
  void RequestStop();

  // The pieces of a file, for the capture task and tests; `sink` set.
  util::Error WriteHeader() REQUIRES(mu_);
  util::Error WriteNext(const CaptureBuffer& b) REQUIRES(mu_);
  std::expected<size_t, util::Error> Write(std::string_view data) REQUIRES(mu_);
  std::expected<size_t, util::Error> WriteState() REQUIRES(mu_);

  mutable util::Mutex mu_;

 private:
  bool OpenFile(Location& loc, bool compressed);
  void Record(util::Duration d, const std::shared_ptr<util::Chan<util::Signal>>& shutdown);
  void Drain();
  void Finish();

  const config::Config& cfg_;
  EntityLookup lookup_;
  // Capacity zepstatsd_capture_depth, in reads.
  util::Chan<CaptureBatch> traffic_;
  std::string location_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  UniqueFd file_ GUARDED_BY(mu_);
  std::unique_ptr<CaptureSink> sink_ GUARDED_BY(mu_);
  std::shared_ptr<util::Chan<util::Signal>> shutdown_ GUARDED_BY(mu_);
  bool ongoing_ GUARDED_BY(mu_) = false;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  std::atomic<bool> ongoingFlag_{false};
  std::atomic<uint64_t> written_{0};
  packets::PoolManager* sharedPacketPoolManager_ GUARDED_BY(mu_) = nullptr;
  packets::PoolManager* oobPacketPoolManager_ GUARDED_BY(mu_) = nullptr;
  std::map<int32_t, std::string> taggerState_ GUARDED_BY(mu_);
  // Reused for each record's encoding around its payload.
  std::string head_ GUARDED_BY(mu_);
  std::string tail_ GUARDED_BY(mu_);
};

// The controller the server holds.
class TrafficCapture {
 public:
  // The queue's capacity is zepstatsd_capture_depth.
  explicit TrafficCapture(const config::Config& cfg, EntityLookup lookup = nullptr);
  ~TrafficCapture();

  bool IsOngoing() const;
  // Whether a capture task runs (opening its file, capturing or completing it).
  bool Running() const { return running_.load(); }
  // Refuses with "Ongoing capture in progress" while a capture task runs
  // (two racing calls start one capture), or with the location's error;
  // else starts the capture task and returns at once.
  util::Error Start(const std::string& path, util::Duration d, bool compressed);
  // Ends a running capture and waits for its file to be complete.
  void Stop();
  [[nodiscard]] std::expected<std::string, util::Error> Path() const;

  TrafficCaptureWriter& Writer() { return *writer_; }

 private:
  std::unique_ptr<TrafficCaptureWriter> writer_;
  util::Mutex mu_;
  std::thread task_ GUARDED_BY(mu_);
  std::atomic<bool> running_{false};
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::zepstatsd::replay
