// Reading a capture file back (format.h): loaded memory-mapped or whole,
// decompressed when it is a zstd capture, its header and version checked;
// records one by one (ReadNext), or a pass paced as recorded onto a queue
// (Read), and the tag state stored at its end (ReadState).
//
//   auto r = NewTrafficCaptureReader(path, 10, /*mmap=*/true);
//   if (!r) return r.error();            // "unknown capture file provided: %v", ...
//   util::Chan<util::Signal> ready(1);
//   auto t = util::StartThread("statsd-replay", [&] { (*r)->Read(&ready); });
//   ready.Recv();
//   ... take (*r)->Traffic until (*r)->Done() is closed ...
//   (*r)->Shutdown();                    // ends the pass early (within its next record)
//   t.join();
//   (*r)->Close();
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::pbgo {
class UnixZepstatsdMsg;
class Entity;
}  // namespace kelvane::pbgo

namespace kelvane::zepstatsd::replay {

// The end of the records (ReadNext); compare with util::Is.
const util::Error& EndOfInput();

// The most a capture may hold uncompressed: read positions are 32-bit.
inline constexpr uint64_t kMaxContents = 0xFFFFFFFFull;

// A record as Read hands it on: its time and its payload.
struct ReplayRecord {
  int64_t Timestamp = 0;
  int32_t Pid = 0;
  std::string Payload;  // the first payloadSize bytes
};

// The tag state at the end of a file.
struct ReaderState {
  bool present = false;  // false: the file stores none (length 0)
  std::map<int32_t, std::string> pidMap;
  std::vector<std::string> containers;  // the keys of its state
  std::string raw;                      // the TaggerState as stored
};

class TrafficCaptureReader {
 public:
  ~TrafficCaptureReader();
  TrafficCaptureReader(const TrafficCaptureReader&) = delete;
  TrafficCaptureReader& operator=(const TrafficCaptureReader&) = delete;

  // The next record, EndOfInput() at the end-of-records marker, at the end
  // of the contents or at a record that runs past it; or its decoding error.
  [[nodiscard]] std::expected<ReplayRecord, util::Error> ReadNext();
  // The same, into the generated message (for tests and tools).
  [[nodiscard]] util::Error ReadNextMsg(pbgo::UnixZepstatsdMsg& out);

  // One pass over every record from the start, onto Traffic, paced by the
  // recorded times (nanoseconds from version 3, seconds before). Sends on
  // `ready` once set up; Done() closes when the pass ends. Shutdown ends
  // the pass and its waits at once.
  void Read(util::Chan<util::Signal>* ready);
  void Shutdown();
  // Closed when the current pass has ended (a pass not yet begun counts as
  // ended).
  util::Chan<util::Signal>& Done();

  // "The replay file is version: %v and does not contain a tagger state"
  // before version 2; "state length %d exceeds the %d bytes before it".
  [[nodiscard]] std::expected<ReaderState, util::Error> ReadState();

  // Drops the contents (unmaps them). A pass must have ended.
  util::Error Close();

  int Version() const { return version_; }
  size_t Size() const { return contents_.size(); }
  bool Mapped() const { return mapped_ != nullptr; }

  util::Chan<ReplayRecord> Traffic;

 private:
  friend std::expected<std::unique_ptr<TrafficCaptureReader>, util::Error> NewTrafficCaptureReader(
      const std::string& path, size_t depth, bool mmap);
  explicit TrafficCaptureReader(size_t depth) : Traffic(depth) {}
  std::expected<std::string_view, util::Error> NextRecordBytes() REQUIRES(mu_);

  util::Mutex mu_;
  std::string_view contents_;    // the uncompressed layout
  std::string owned_;            // a decompressed or read copy
  void* mapped_ = nullptr;       // a read-only view of the file
  size_t mappedSize_ = 0;
  int version_ = 0;
  uint32_t offset_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<util::Chan<util::Signal>> done_ GUARDED_BY(mu_);
  std::shared_ptr<util::Chan<util::Signal>> fuse_ GUARDED_BY(mu_);
};

// Opens `path` (mmap: a read-only mapping; else read whole), recognises a
// zstd capture by its frame magic and decompresses it (streaming, below
// kMaxContents), and checks the header. Errors: "unknown capture file
// provided: %v", "Cannot verify file version bad buffer or invalid file",
// "Unsupported file version", and the loading's, after printing "Unable
// to map file: %v\n".
[[nodiscard]] std::expected<std::unique_ptr<TrafficCaptureReader>, util::Error> NewTrafficCaptureReader(
    const std::string& path, size_t depth, bool mmap);

// The process-wide map of replayed processes to containers (the local
// API's tagger-state call installs it).
void SetPidMap(const std::map<int32_t, std::string>& m);
std::map<int32_t, std::string> PidMap();

}  // namespace kelvane::zepstatsd::replay
