// The two writers of spanhub. The trace writer buffers the sampled chunks
// the pipeline hands it and, on each flush (timer, full buffer, stop),
// posts them as one gzip-compressed product trace payload to
// "/api/v0.2/traces" of every endpoint. The stats writer reads statistics
// payloads from the statistics queue, cuts them at 4000 entries and posts
// each in its msgpack form to "/api/v0.2/stats". Both run asynchronously,
// or synchronously (post only on FlushSync) when the configuration asks.
//
//   auto tw = writer::NewTraceWriter(cfg);              // senders made, nothing started
//   std::thread t([&] { (*tw)->Run(); });
//   (*tw)->In.Send(std::make_unique<writer::SampledChunks>(...));
//   (*tw)->Stop();  t.join();                          // drains, flushes, stops the senders
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/trace/config/config.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/writer/sender.h"
#include "pkg/util/buffer_pool.h"
#include "pkg/util/chan.h"

namespace kelvane::trace::writer {

// The estimated encoded size at which buffers are flushed and tracer
// payloads are cut.
inline constexpr int64_t kMaxPayloadSize = 3'200'000;
// Entries of grouped statistics per posted stats payload.
inline constexpr int64_t kMaxEntriesPerPayload = 4000;
// The bound of the "X-Kelvane-Reported-Languages" header's value. Intakes
// refuse a request whose headers pass a few kilobytes (431), and every
// client can add a language.
inline constexpr size_t kMaxReportedLanguagesBytes = 1024;

// The languages header's value: the distinct languages joined with "|",
// in their order, within `maxBytes`. A language that does not fit is left
// out (shorter ones after it may still go) and counted in `leftOut`.
std::string ReportedLanguages(const std::vector<std::string>& languages, size_t maxBytes, size_t& leftOut);
// Encoded bytes that may wait on the trace writer's input (Send): a writer
// whose compressors fall behind then holds the workers back instead of
// letting a backlog of encoded batches grow towards In's 1000 entries.
inline constexpr int64_t kMaxQueuedBytes = 16 << 20;

struct SampledChunks {
  std::unique_ptr<pb::TracerPayload> TracerPayload;
  int64_t Size = 0;
  int64_t SpanCount = 0;
  int64_t EventCount = 0;
  // The chunks already encoded by the pipeline's worker (EncodeTraces), in
  // place of TracerPayload's chunks, with their number: the encoding then
  // runs in parallel on the workers and the spans are freed early.
  std::string EncodedTraces;
  int64_t TraceCount = 0;
};

struct TraceWriterStats {
  std::atomic<int64_t> Payloads{0}, Traces{0}, Events{0}, Spans{0}, Errors{0}, Retries{0}, Bytes{0},
      BytesUncompressed{0}, BytesEstimated{0};
};

struct StatsWriterStats {
  std::atomic<int64_t> Payloads{0}, ClientPayloads{0}, StatsBuckets{0}, StatsEntries{0}, Errors{0}, Retries{0},
      Splits{0}, Bytes{0};
};

// A flush request of synchronous mode: the loop answers on `done`.
using FlushRequest = std::shared_ptr<util::Chan<util::Signal>>;

class TraceWriter final : public eventRecorder {
 public:
  ~TraceWriter() override;
  util::Chan<std::unique_ptr<SampledChunks>> In{1000};

  // Sends `sc` on In once the encoded bytes already waiting there leave
  // room for it under kMaxQueuedBytes (a batch always goes in when none
  // waits). False once the writer stopped.
  bool Send(std::unique_ptr<SampledChunks> sc);
  // Encoded bytes sent and not yet taken by the loop.
  int64_t QueuedBytes() const;
  // An empty buffer for a batch's encoded traces: one whose payload has
  // been compressed (it keeps its storage), or a new one.
  std::string TakeBuffer();
  // Buffers kept for TakeBuffer.
  size_t KeptBuffers() const;

  void Run();
  // Flushes what is left; the senders wait for their payloads in flight
  // up to 5 seconds or until `deadline` (the program's stop bound).
  void Stop(std::optional<std::chrono::steady_clock::time_point> deadline = {});
  util::Error FlushSync();
  void recordEvent(eventType t, const eventData& data) override;

  const TraceWriterStats& stats() const { return stats_; }
  std::chrono::milliseconds tick() const { return tick_; }
  int64_t queueSize() const { return qsize_; }
  int64_t connectionLimit() const { return climit_; }

 private:
  friend std::expected<std::unique_ptr<TraceWriter>, util::Error> NewTraceWriter(const config::AgentConfig&, PostFunc);
  TraceWriter() = default;
  // Takes `sc` into the payload being built; the caller gives its room on
  // In back (taken).
  void add(std::unique_ptr<SampledChunks> sc);
  // Gives the room of `batches` back and adds each.
  void addAll(std::vector<std::unique_ptr<SampledChunks>>& batches);
  void taken(int64_t bytes);
  void flush();
  void drainAndFlush();
  void report();
  void compressAndSend(std::vector<std::string> encoded, GzipScratch* scratch = nullptr);
  void sendLoop(bool sync);

  std::string hostname_;
  std::string env_;
  std::vector<std::unique_ptr<sender>> senders_;
  util::Chan<util::Signal> stop_;
  util::Chan<util::Signal> stopped_;
  TraceWriterStats stats_;
  std::chrono::milliseconds tick_{5000};
  std::vector<std::unique_ptr<pb::TracerPayload>> tracerPayloads_;
  // Traces the workers encoded, in arrival order after tracerPayloads_.
  std::vector<std::string> encodedTraces_;
  // Encoded payloads (in parts) on their way to the compressor threads.
  util::Chan<std::vector<std::string>> toCompress_{2};
  std::vector<std::thread> compressors_;
  int64_t bufferedSize_ = 0;
  bool syncMode_ = false;
  util::Chan<FlushRequest> flushChan_;
  int64_t climit_ = 0;
  int64_t qsize_ = 0;
  std::atomic<bool> stopCalled_{false};
  mutable std::mutex queueMu_;
  std::condition_variable queueRoom_;
  int64_t queuedBytes_ = 0;  // guarded by queueMu_
  int queueWaiters_ = 0;     // guarded by queueMu_: Sends held back
  // The parts of compressed payloads, for the workers' next batches: the
  // storage of the batches goes round instead of being freed on the
  // compressors' threads and taken anew from the heap on the workers'.
  // Kept: 8 MiB of capacity at most (the batches of a few payloads, each a
  // few hundred kilobytes), in buffers of 64 KiB to 4 MiB.
  util::BufferPool buffers_{8 << 20, 64 << 10, 4 << 20};
};

// The writer from the configuration's trace writer settings. `post`
// replaces the HTTP exchange (tests).
[[nodiscard]] std::expected<std::unique_ptr<TraceWriter>, util::Error> NewTraceWriter(const config::AgentConfig& cfg,
                                                                                      PostFunc post = {});

class StatsWriter final : public eventRecorder {
 public:
  ~StatsWriter() override;
  void Run();
  // Flushes what is left; the senders wait for their payloads in flight
  // up to 5 seconds or until `deadline` (the program's stop bound).
  void Stop(std::optional<std::chrono::steady_clock::time_point> deadline = {});
  util::Error FlushSync();
  // Encodes and posts one payload; false when encoding failed.
  bool SendPayload(const pb::StatsPayload& p);
  void recordEvent(eventType t, const eventData& data) override;

  const StatsWriterStats& stats() const { return stats_; }
  int64_t queueSize() const { return qsize_; }
  int64_t connectionLimit() const { return climit_; }

  // The payloads to post for one input, cut at `maxEntries` entries.
  std::vector<pb::StatsPayload> buildPayloads(const pb::StatsPayload& in, int64_t maxEntries);

 private:
  friend std::expected<std::unique_ptr<StatsWriter>, util::Error> NewStatsWriter(const config::AgentConfig&,
                                                                                 util::Chan<pb::StatsPayload>*,
                                                                                 PostFunc);
  StatsWriter() = default;
  void addStats(const pb::StatsPayload& p);
  void sendAll();
  void report();

  util::Chan<pb::StatsPayload>* in_ = nullptr;
  std::vector<std::unique_ptr<sender>> senders_;
  util::Chan<util::Signal> stop_;
  util::Chan<util::Signal> stopped_;
  StatsWriterStats stats_;
  bool syncMode_ = false;
  std::vector<pb::StatsPayload> payloads_;
  util::Chan<FlushRequest> flushChan_;
  int64_t climit_ = 0;
  int64_t qsize_ = 0;
  std::atomic<bool> stopCalled_{false};
};

// The product trace payload of the buffered tracer payloads, protobuf
// encoded: one trace per chunk with spans, in order.
std::string EncodeTracePayload(const std::string& hostname, const std::string& env,
                               const std::vector<std::unique_ptr<pb::TracerPayload>>& payloads);
// The chunks of one tracer payload as the payload's repeated "traces"
// fields; appended to `out`. Returns the number of traces written.
int64_t EncodeTraces(const pb::TracerPayload& p, std::string& out);
// One chunk as a "traces" field appended to `out`; returns the bytes
// appended (0 for a chunk without spans, which has no trace identifier).
size_t EncodeChunk(const pb::TraceChunk& c, std::string& out);
// Chunks as "traces" fields appended to `out`, which grows once; returns
// the number of traces written (chunks without spans are left out).
int64_t EncodeChunks(const std::vector<std::unique_ptr<pb::TraceChunk>>& chunks, std::string& out);

[[nodiscard]] std::expected<std::unique_ptr<StatsWriter>, util::Error> NewStatsWriter(const config::AgentConfig& cfg,
                                                                                      util::Chan<pb::StatsPayload>* in,
                                                                                      PostFunc post = {});

}  // namespace kelvane::trace::writer
