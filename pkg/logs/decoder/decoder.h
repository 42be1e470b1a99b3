// The line decoder of byte-stream log inputs (file tailers, network
// listeners): it cuts raw chunks into lines at an end-of-line matcher, caps
// each line at 256000 bytes, passes it through a line parser (container
// wrappings, encodings, partial lines) and a line handler (truncation marks,
// multi-line records) and hands out decoder messages that carry the raw
// bytes they consumed, so that the input can record a resumable offset.
//
//   decoder::Decoder d(source, parser::Noop(), decoder::NewLineMatcher(),
//                      decoder::SettingsFromConfig(cfg),
//                      [&](decoder::Message&& m) { offset += m.RawDataLen; Send(m); });
//   d.HandleInput(chunk);                       // calls the output for each line
//   if (auto t = d.NextFlush()) wakeAt(*t);     // multi-line records wait for a timeout
//   d.CheckFlush(std::chrono::steady_clock::now());
//   d.Stop();                                   // held records go out; an unfinished line does not
//
// Every stage runs inline on the caller's thread: the input that owns the
// decoder (a worker polling many files, a socket loop) feeds it and keeps
// its flush deadlines, so no decoder has threads of its own. The output
// function may block (a full pipeline); that holds back only the caller.
// A decoder is not safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/parser/parser.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::decoder {

inline constexpr size_t kContentLenLimit = 256000;
inline constexpr std::string_view kTruncatedFlag = "...TRUNCATED...";
// Bytes a decoded line's buffer has beyond the line: what the encoders add
// around it (priority, times, host, tags) usually fits.
inline constexpr size_t kEncodeRoom = 320;
// Joins the lines of one multi-line record: a backslash and the letter n.
inline constexpr std::string_view kEscapedLineFeed = "\\n";

using MonoTime = std::chrono::steady_clock::time_point;

// One decoded line or record.
struct Message {
  std::string Content;
  std::string Status;
  int64_t RawDataLen = 0;
  std::string Timestamp;
  int64_t IngestionTimestamp = 0;  // nanoseconds since the Unix epoch
};

using OutputFunc = std::function<void(Message&&)>;

// The global settings the decoders read.
struct Settings {
  std::chrono::milliseconds aggregationTimeout{1000};
  bool autoMultiLine = false;
  std::vector<std::string> autoMultiLineExtraPatterns;
  int64_t autoMultiLineSampleSize = 500;
  std::chrono::seconds autoMultiLineMatchTimeout{30};
  double autoMultiLineMatchThreshold = 0.48;
};
Settings SettingsFromConfig(const ::kelvane::config::Config& cfg);

// Finds where lines end.
class EndLineMatcher {
 public:
  virtual ~EndLineMatcher() = default;
  // The index in [from, to) of the first chunk byte that ends a line, or
  // npos. `buffered` holds the unfinished line that precedes chunk[start].
  virtual size_t Find(std::string_view buffered, std::string_view chunk, size_t start, size_t from,
                      size_t to) const = 0;
  virtual size_t SeparatorLen() const = 0;
};

// A line feed ends a line.
std::unique_ptr<EndLineMatcher> NewLineMatcher();
// `sequence` ends a line, matched only where the line's length is a
// multiple of `unit` (2 for UTF-16, so that bytes of two neighbouring
// characters never pass for a line feed).
std::unique_ptr<EndLineMatcher> NewBytesSequenceMatcher(std::string sequence, size_t unit = 1);

class LineHandler;
class LineParser;

class Decoder {
 public:
  Decoder(std::shared_ptr<config::LogSource> source, std::shared_ptr<const parser::Parser> parser,
          std::unique_ptr<EndLineMatcher> matcher, const Settings& settings, OutputFunc output);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Cuts the chunk; lines go out before the call returns.
  void HandleInput(std::string_view chunk);
  // Sends what has waited for its flush timeout by `now`.
  void CheckFlush(MonoTime now);
  // The earliest time a held line or record is due; none when nothing waits.
  std::optional<MonoTime> NextFlush() const;
  // Sends everything held, the unfinished line included, as lines of their
  // own (the input's stream ends or restarts from another file).
  void FlushAll();
  // End of input: held records go out; an unfinished line is dropped.
  void Stop();
  // Lines cut so far.
  int64_t GetLineCount() const { return linesDecoded_.load(std::memory_order_relaxed); }
  // A buffer for the content of a line to come (the memory of a spent
  // message's content): the next lines are cut into such buffers before
  // new ones are allocated. A few are kept.
  void GiveBuffer(std::string buffer);
  // The pipeline message of a decoded line: a spent message filled again
  // with its content, status and ingestion time (message::TakeSpentMessage:
  // it may come with an origin to reuse, else none), whose former content
  // buffer is given to this decoder for a line to come.
  std::unique_ptr<message::Message> ToPipelineMessage(Message&& m);

 private:
  // Sends the buffered bytes followed by `tail` (the rest of the line, still
  // in the chunk: copied once, into the line's own buffer) as one line.
  void SendLine(bool matched, std::string_view tail = {});

  std::atomic<int64_t> linesDecoded_{0};
  OutputFunc output_;
  std::unique_ptr<EndLineMatcher> matcher_;
  std::unique_ptr<LineHandler> handler_;
  std::unique_ptr<LineParser> lineParser_;
  std::string lineBuffer_;
  std::vector<std::string> spareBuffers_;
  int64_t rawDataLen_ = 0;
  int64_t ingestion_ = 0;
  MonoTime now_{};
  bool stopped_ = false;
};

}  // namespace kelvane::logs::decoder
