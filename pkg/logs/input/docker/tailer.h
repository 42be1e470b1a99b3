// Container logs read from the Docker engine's follow-mode logs stream.
// One StreamReader thread ("logs-docker-rd") drives every followed stream
// of a launcher (libcurl's multi interface over the engine's socket); each
// container has one Tailer: its decoder, its tags and the timestamp of its
// last forwarded line, from which a closed stream is opened again (after
// an idle read time-out, at the end of the stream) one second later, one
// nanosecond after the last line. Offsets are kept as "docker:<id>" with
// the line's RFC 3339 time (nine fraction digits).
//
//   docker::StreamReader reader(engine, std::chrono::seconds(30), onError);
//   reader.Start();
//   auto t = std::make_shared<docker::Tailer>(id, source, pipelineChan, cfg);
//   if (auto err = reader.Open(t, docker::Since{})) ...;  // waits for the engine's answer
//   reader.Close(t);                                   // its last line went out
//   reader.Stop();
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/decoder/decoder.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/processor/processor.h"
#include "pkg/logs/tag/provider.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::docker {
class Engine;
}
namespace kelvane::config {
class Config;
}

namespace kelvane::logs::input::docker {

// Where a stream starts: the beginning of the retained log (zero), or a
// point in time.
struct Since {
  bool zero = true;
  util::Time t{};
  static Since At(util::Time at) { return Since{false, at}; }
  friend bool operator==(const Since&, const Since&) = default;
};
// RFC 3339 with nine fraction digits; the zero time is year 1.
std::string FormatSince(const Since& s);
std::expected<Since, util::Error> ParseSince(std::string_view text);
// What the engine reads: "%d.%09d" seconds and nanoseconds; "0" for zero.
std::string EngineSince(const Since& s);
// The start of a new tailer: after the recorded offset; from the
// beginning when the offset starts with 0x03 (a corrupted entry); without
// an offset, now for a container that was there before (creation time 0)
// and the beginning for one that came later. A bad offset is the parse
// error (the tailer then starts now).
std::expected<Since, util::Error> SinceFor(const auditor::Registry& registry, const std::string& identifier,
                                           int64_t creationTime);

// The first 12 characters.
std::string ShortContainerID(std::string_view id);

// Line ends of the engine's multiplexed stream: a line feed that lies in
// the length field of a frame header (1 or 2, three zero bytes, a 4-byte
// length) does not end a line.
class HeaderMatcher final : public decoder::EndLineMatcher {
 public:
  size_t Find(std::string_view buffered, std::string_view chunk, size_t start, size_t from, size_t to) const override;
  size_t SeparatorLen() const override { return 1; }
  // Whether the line feed at chunk[end] ends a line.
  static bool Match(std::string_view buffered, std::string_view chunk, size_t start, size_t end);
};

class StreamReader;

// One followed container. Its methods run on the reader's thread.
class Tailer {
 public:
  Tailer(std::string containerID, std::shared_ptr<config::LogSource> source, message::MessageChan* output,
         const ::kelvane::config::Config& cfg, std::unique_ptr<tag::Provider> tags = nullptr);
  ~Tailer();

  const std::string& ContainerID() const { return containerID_; }
  // "docker:<id>": the auditor's key of this tailer's offset.
  const std::string& Identifier() const { return identifier_; }
  const std::shared_ptr<config::LogSource>& Source() const { return source_; }
  // The start of the next open: the last forwarded line's time + 1 ns.
  Since NextSince() const;
  int64_t LinesForwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  // Lines are processed on the reader's thread by the processor of the
  // output's pipeline and go straight to its sender (set before Open).
  void ProcessWith(processor::Processor* p) { processor_ = p; }

 private:
  friend class StreamReader;
  void SetStart(const Since& s);
  void OnData(std::string_view chunk);
  void Forward(decoder::Message&& m);
  void SendPending();
  void Finish();

  const std::string containerID_;
  const std::string identifier_;
  const std::shared_ptr<config::LogSource> source_;
  message::MessageChan* const output_;
  processor::Processor* processor_ = nullptr;
  std::unique_ptr<tag::Provider> tagProvider_;
  std::unique_ptr<decoder::Decoder> decoder_;
  // The tags of the last second, shared by its messages.
  std::shared_ptr<const std::vector<std::string>> tags_;
  decoder::MonoTime tagsAt_{};
  bool tagsCheckDue_ = true;
  mutable util::Mutex mu_;
  std::string lastSince_ GUARDED_BY(mu_);
  std::atomic<int64_t> forwarded_{0};
  // Decoded and not yet handed to the pipeline: one hand-over per read.
  std::vector<std::unique_ptr<message::Message>> pending_;
  bool finished_ = false;
};

class StreamReader {
 public:
  // `onError` gets the container ID of a tailer whose stream failed for
  // good (it must not block); the tailer then reads nothing more.
  StreamReader(std::shared_ptr<::kelvane::docker::Engine> engine, util::Duration readTimeout,
               std::function<void(const std::string&)> onError);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  void Start();
  // Ends every stream (their decoders deliver their last lines) and the thread.
  void Stop();
  // Opens the tailer's stream from `since` and waits for the engine's
  // answer: the error when it refused or cannot be reached (the tailer is
  // then not followed).
  util::Error Open(const std::shared_ptr<Tailer>& t, const Since& since);
  // Ends the tailer's stream, waiting until its last line went out; a
  // stream it was about to open again is not opened.
  void Close(const std::shared_ptr<Tailer>& t);
  // Streams open or waiting to be opened again.
  size_t Streams();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace kelvane::logs::input::docker
