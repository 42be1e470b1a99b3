#include "pkg/trace/writer/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "pkg/tagger/tagger.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/logutil/throttled.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/metrics/timing/timing.h"
#include "pkg/trace/pb/internal/codec.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/system/system.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::writer {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace internal = pb::internal;
namespace wire = pb::internal::wire;

// Threads that compress and hand flushed payloads to the senders. gzip
// takes about an eighth of what a worker spends on the same spans (a 3 MB
// payload in about a millisecond), so a few compressors keep up with a
// worker per processor; two at least, so that a large body being
// compressed does not hold the next one up. Each holds one payload at a
// time. An idle compressor waits without waking.
int CompressorCount() { return std::clamp(system::RuntimeCPUCount() / 2, 2, 4); }
constexpr auto kScratchIdle = std::chrono::seconds(1);
// How long the loop lets the workers' batches gather once they come.
constexpr auto kGather = std::chrono::milliseconds(5);
// The stats writer's encoding buffer, handed to the compressor when full.
constexpr size_t kStatsEncodeBuffer = 32 << 10;

// The languages header of a payload, bounded: one client's languages
// never stop every other client's payloads. The languages left out now
// are a gauge, reported with each payload while there are some and once
// when there are none again, and logged.
std::string JoinLanguages() {
  static logutil::ThrottledLogger cutLog(1, std::chrono::minutes(10));
  static std::atomic<size_t> reported{0};
  size_t leftOut = 0;
  std::string out = ReportedLanguages(info::Languages(), kMaxReportedLanguagesBytes, leftOut);
  if (reported.exchange(leftOut) > 0 || leftOut > 0) {
    metrics::Gauge("kelvane.spanhub.writer.languages_left_out", static_cast<double>(leftOut), {}, 1);
  }
  if (leftOut > 0) {
    cutLog.Warn(util::Sprintf("The reported languages header is bounded to %d bytes: %d languages seen were left out.",
                              kMaxReportedLanguagesBytes, leftOut));
  }
  return out;
}

int64_t Swap(std::atomic<int64_t>& c) { return c.exchange(0); }

// The queue-full warnings: at most 5 per 10 seconds, then a pause notice.
logutil::ThrottledLogger& TraceDropLog() {
  static logutil::ThrottledLogger t(5, std::chrono::seconds(10));
  return t;
}
logutil::ThrottledLogger& StatsDropLog() {
  static logutil::ThrottledLogger t(5, std::chrono::seconds(10));
  return t;
}

// Configured queue sizes and periods below zero have no meaning: they are
// replaced by the default with a warning.
int64_t PositiveOr(std::string_view what, int64_t v, int64_t fallback) {
  if (v < 0) {
    (void)log::Warnf("Invalid %s: %v should be > 0, fallback on %v", what, v, fallback);
    return fallback;
  }
  return v == 0 ? fallback : v;
}

// ---- The product trace payload, written in one pass ----------------------------
//
// "model.TracePayload": hostName 1, env 2, traces 3; "model.APITrace":
// traceID 1, spans 2; "model.Span" has the trace span's twelve fields with
// the same numbers, so the trace spans are written as they are. Every span
// is written once: its length, known only once it is written, goes in the
// two bytes left before it (most spans take 128 to 16,383 bytes); a span of
// another size moves by the difference. A trace's length is left the room
// the last trace's took. The output grows as it is written, from a guess
// made from the bytes per span of the last batch.

// The most a span writes beside its texts and entries: a tag and a length
// of 5 bytes for each text, a tag and 10 bytes for each number, the room
// of its own length.
constexpr size_t kSpanFixed = 4 * 6 + 6 * 11 + 3;
// The most a meta entry writes beside its texts, and a metrics entry
// beside its key.
constexpr size_t kMetaEntryFixed = 3 * 6;
constexpr size_t kMetricsEntryFixed = 2 * 6 + 9;
// Room past every write for the copies of whole words.
constexpr size_t kSlack = 16;

// The output: a string whose size is all the room it has; Finish cuts it
// to what was written.
class Out {
 public:
  Out(std::string& s, size_t expect) : s_(s) { p = Grow(s.size(), expect); }
  // Room for n bytes (and the slack) at p.
  void Reserve(size_t n) {
    if (static_cast<size_t>(end - p) < n + kSlack) p = Grow(Offset(p), n + kSlack);
  }
  size_t Offset(const char* q) const { return static_cast<size_t>(q - base); }
  char* At(size_t off) const { return base + off; }
  void Finish() { s_.resize(Offset(p)); }

  char* p = nullptr;
  char* base = nullptr;
  char* end = nullptr;

 private:
  // Room for n bytes past the `used` ones written, which are kept; returns
  // where the next byte goes.
  char* Grow(size_t used, size_t n) {
    const size_t size = std::max(used + n, s_.size() + s_.size() / 2);
    s_.resize(used);
    // The operation's size argument is not used: libstdc++ 12 passes the
    // grown capacity there.
    s_.resize_and_overwrite(size, [&](char*, size_t) { return size; });
    base = s_.data();
    end = base + s_.size();
    return base + used;
  }

  std::string& s_;
};

// Writes n = p - body bytes of a message body after its field's tag, whose
// length goes at `len` (room was left between len and body): the body is
// moved to follow the length's bytes.
inline char* CloseMessage(char* len, char* body, char* p) {
  const size_t n = static_cast<size_t>(p - body);
  const size_t r = wire::SizeVarint(n);
  char* at = len + r;
  if (at != body) std::memmove(at, body, n);
  (void)internal::PutVarint(len, n);
  return at + n;
}

void WriteSpan(Out& out, const pb::Span& s) {
  out.Reserve(kSpanFixed + s.Service.size() + s.Name.size() + s.Resource.size() + s.Type.size());
  char* p = out.p;
  *p++ = 0x12;
  const size_t len = out.Offset(p);
  p += 2;
  p = internal::PutString(p, 1, s.Service);
  p = internal::PutString(p, 2, s.Name);
  p = internal::PutString(p, 3, s.Resource);
  p = internal::PutUint(p, 4, s.TraceID);
  p = internal::PutUint(p, 5, s.SpanID);
  p = internal::PutUint(p, 6, s.ParentID);
  p = internal::PutUint(p, 7, static_cast<uint64_t>(s.Start));
  p = internal::PutUint(p, 8, static_cast<uint64_t>(s.Duration));
  p = internal::PutUint(p, 9, static_cast<uint64_t>(static_cast<int64_t>(s.Error)));
  if (s.Meta) {
    for (const auto& e : *s.Meta) {
      out.p = p;
      out.Reserve(kMetaEntryFixed + e.key.size() + e.value.size());
      p = internal::PutStringEntry(out.p, 10, e.key, e.value);
    }
  }
  if (s.Metrics) {
    for (const auto& e : *s.Metrics) {
      out.p = p;
      out.Reserve(kMetricsEntryFixed + e.key.size());
      p = internal::PutDoubleEntry(out.p, 11, e.key, e.value);
    }
  }
  p = internal::PutString(p, 12, s.Type);
  // A span over 16,383 bytes needs more room for its length.
  out.p = p;
  out.Reserve(8);
  out.p = CloseMessage(out.At(len), out.At(len + 2), out.p);
}

// One "traces" field per chunk with spans. A chunk without spans has no
// trace identifier: it cannot become a trace and is left out.
bool Encodable(const pb::TraceChunk* chunk) { return chunk && !chunk->Spans.empty() && chunk->Spans.front(); }

// Bytes a trace's length took last time on this thread.
thread_local size_t traceLengthRoom = 2;

void WriteChunk(Out& out, const pb::TraceChunk& chunk) {
  out.Reserve(1 + 5 + 11);
  char* p = out.p;
  *p++ = 0x1a;
  const size_t len = out.Offset(p);
  const size_t room = traceLengthRoom;
  p += room;
  const uint64_t id = chunk.Spans.front()->TraceID;
  if (id) {
    *p++ = 0x08;
    p = internal::PutVarint(p, id);
  }
  out.p = p;
  for (const auto& s : chunk.Spans) {
    if (s) WriteSpan(out, *s);
  }
  out.Reserve(8);
  char* body = out.At(len + room);
  traceLengthRoom = wire::SizeVarint(static_cast<size_t>(out.p - body));
  out.p = CloseMessage(out.At(len), body, out.p);
}

// Bytes per span of the last batch on this thread, for the first guess of
// the next one's size; a batch of a few huge spans does not make the next
// one's guess huge.
thread_local size_t bytesPerSpan = 512;
constexpr size_t kMaxGuessPerSpan = 4096;

// Every chunk written into `out`, grown from one guess.
void AppendChunks(const pb::TraceChunk* const* chunks, size_t n, std::string& out, int64_t& traces) {
  size_t spans = 0;
  for (size_t i = 0; i < n; i++) spans += chunks[i] ? chunks[i]->Spans.size() : 0;
  const size_t at = out.size();
  Out o(out, spans * (bytesPerSpan + bytesPerSpan / 16) + 64);
  for (size_t i = 0; i < n; i++) {
    if (!Encodable(chunks[i])) continue;
    WriteChunk(o, *chunks[i]);
    traces++;
  }
  o.Finish();
  if (spans > 0) bytesPerSpan = std::clamp<size_t>((out.size() - at) / spans, 16, kMaxGuessPerSpan);
}

void AppendChunks(const std::vector<std::unique_ptr<pb::TraceChunk>>& chunks, std::string& out, int64_t& traces) {
  thread_local std::vector<const pb::TraceChunk*> list;
  list.clear();
  for (const auto& c : chunks) list.push_back(c.get());
  AppendChunks(list.data(), list.size(), out, traces);
}

std::string PayloadHead(const std::string& hostname, const std::string& env) {
  std::string out;
  out.resize(2 + 2 * 10 + hostname.size() + env.size() + kSlack);
  char* p = out.data();
  p = internal::PutString(p, 1, hostname);
  p = internal::PutString(p, 2, env);
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace

size_t EncodeChunk(const pb::TraceChunk& c, std::string& out) {
  if (!Encodable(&c)) return 0;
  const size_t at = out.size();
  const pb::TraceChunk* one = &c;
  int64_t traces = 0;
  AppendChunks(&one, 1, out, traces);
  return out.size() - at;
}

int64_t EncodeChunks(const std::vector<std::unique_ptr<pb::TraceChunk>>& chunks, std::string& out) {
  int64_t traces = 0;
  AppendChunks(chunks, out, traces);  // the length is out's growth
  return traces;
}

int64_t EncodeTraces(const pb::TracerPayload& p, std::string& out) { return EncodeChunks(p.Chunks, out); }

// The product payload ("model.TracePayload": hostName 1, env 2, traces 3;
// "model.APITrace": traceID 1, spans 2) written straight from the trace
// spans, whose encoding is the product span's field for field.
std::string EncodeTracePayload(const std::string& hostname, const std::string& env,
                               const std::vector<std::unique_ptr<pb::TracerPayload>>& payloads) {
  std::string out = PayloadHead(hostname, env);
  for (const auto& p : payloads) (void)EncodeTraces(*p, out);
  return out;
}

// ---- Trace writer ----------------------------------------------------------------

std::expected<std::unique_ptr<TraceWriter>, util::Error> NewTraceWriter(const config::AgentConfig& cfg, PostFunc post) {
  std::unique_ptr<TraceWriter> w(new TraceWriter());
  w->hostname_ = cfg.Hostname;
  w->env_ = cfg.DefaultEnv;
  w->syncMode_ = cfg.SynchronousFlushing;
  const double period = cfg.TraceWriter.FlushPeriodSeconds;
  if (period != 0) {
    const auto ms = static_cast<int64_t>(period * 1000);
    if (ms < 1) {
      (void)log::Warnf("Invalid %s: %v should be > 0, fallback on %v", "trace writer flush period",
                       util::FormatDuration(std::chrono::milliseconds(ms)), "5s");
    } else {
      w->tick_ = std::chrono::milliseconds(ms);
    }
  }
  w->climit_ = PositiveOr("trace writer connection limit", cfg.TraceWriter.ConnectionLimit, 200);
  int64_t def = 0;
  {
    double m = 0.5 * cfg.MaxMemory;
    if (m == 0) m = 524288000;
    def = std::max<int64_t>(1, static_cast<int64_t>(m / 3200000));
  }
  w->qsize_ = PositiveOr("trace writer queue size", cfg.TraceWriter.QueueSize, def);
  log::Debugf("Trace writer initialized (climit=%d qsize=%d)", w->climit_, w->qsize_);
  auto senders = newSenders(cfg, w.get(), "/api/v0.2/traces", w->climit_, w->qsize_, std::move(post));
  if (!senders) return std::unexpected(senders.error());
  w->senders_ = std::move(*senders);
  return w;
}

TraceWriter::~TraceWriter() { stopSenders(senders_); }

void TraceWriter::Run() {
  for (int i = 0, n = CompressorCount(); i < n; i++) {
    compressors_.push_back(util::StartThread("trace-gzip", [this] {
      // The work buffers are kept while bodies keep coming and given back
      // after a quiet second; an idle compressor then waits without waking.
      GzipScratch scratch;
      for (;;) {
        auto encoded = scratch.Holds() ? toCompress_.RecvFor(kScratchIdle) : toCompress_.Recv();
        if (encoded) {
          compressAndSend(std::move(*encoded), &scratch);
          continue;
        }
        if (toCompress_.Closed()) {
          while (auto encoded = toCompress_.TryRecv()) compressAndSend(std::move(*encoded), &scratch);
          break;
        }
        scratch.Release();
        buffers_.Release();
      }
    }));
  }
  sendLoop(syncMode_);
}

void TraceWriter::sendLoop(bool sync) {
  util::Ticker ticker;
  if (!sync) ticker = util::RealClock().NewTicker(tick_);
  bool done = false;
  bool gathering = false;
  std::vector<std::unique_ptr<SampledChunks>> batch;
  while (!done) {
    util::Select sel;
    sel.Recv(stop_, [&] { done = true; });
    if (!sync)
      sel.Recv(ticker.C(), [&] {
        report();
        flush();
      });
    if (sync)
      sel.Recv(flushChan_, [&](std::optional<FlushRequest> r) {
        drainAndFlush();
        if (r && *r) (*r)->Close();
      });
    // While batches keep coming they are taken together every kGather
    // rather than waking this loop once each.
    sel.Recv(gathering ? nullptr : &In, [&](std::optional<std::unique_ptr<SampledChunks>> sc) {
      if (sc && *sc) {
        taken((*sc)->Size);
        add(std::move(*sc));
      }
      gathering = true;
    });
    if (gathering) sel.Timeout(kGather);
    const bool gathered = gathering;
    sel.Wait();
    if (gathered) {
      batch.clear();
      if (In.TryRecvMany(batch, In.Cap()) == 0) gathering = false;
      addAll(batch);
    }
  }
  drainAndFlush();
  if (ticker) ticker.Stop();
  // The compressor posts what it was handed before the stop completes.
  toCompress_.Close();
  for (auto& t : compressors_) t.join();
  compressors_.clear();
  stopped_.Close();
}

bool TraceWriter::Send(std::unique_ptr<SampledChunks> sc) {
  const int64_t bytes = sc ? sc->Size : 0;
  {
    std::unique_lock lock(queueMu_);
    const auto room = [&] { return queuedBytes_ == 0 || queuedBytes_ + bytes <= kMaxQueuedBytes || stopCalled_.load(); };
    if (!room()) {
      queueWaiters_++;
      queueRoom_.wait(lock, room);
      queueWaiters_--;
    }
    queuedBytes_ += bytes;
  }
  if (In.Send(std::move(sc))) return true;
  taken(bytes);
  return false;
}

std::string TraceWriter::TakeBuffer() { return buffers_.Take(); }

size_t TraceWriter::KeptBuffers() const { return buffers_.Kept(); }

int64_t TraceWriter::QueuedBytes() const {
  std::lock_guard lock(queueMu_);
  return queuedBytes_;
}

void TraceWriter::taken(int64_t bytes) {
  if (bytes == 0) return;
  bool waiters = false;
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ -= bytes;
    waiters = queueWaiters_ > 0;
  }
  // A broadcast waits for the waiters it woke before to have run: it is
  // made only when a worker is held back.
  if (waiters) queueRoom_.notify_all();
}

void TraceWriter::addAll(std::vector<std::unique_ptr<SampledChunks>>& batches) {
  // The room of them all is given back at once: a worker held back is
  // woken once per gather, not once per batch.
  int64_t bytes = 0;
  for (const auto& sc : batches) bytes += sc ? sc->Size : 0;
  taken(bytes);
  for (auto& sc : batches) {
    if (sc) add(std::move(sc));
  }
}

void TraceWriter::add(std::unique_ptr<SampledChunks> sc) {
  stats_.Spans += sc->SpanCount;
  stats_.Traces += !sc->EncodedTraces.empty()
                       ? sc->TraceCount
                       : (sc->TracerPayload ? static_cast<int64_t>(sc->TracerPayload->Chunks.size()) : 0);
  stats_.Events += sc->EventCount;
  if (bufferedSize_ + sc->Size > kMaxPayloadSize) flush();
  if (!sc->EncodedTraces.empty()) {
    encodedTraces_.push_back(std::move(sc->EncodedTraces));
  } else if (sc->TracerPayload && !sc->TracerPayload->Chunks.empty()) {
    if (log::ShouldLog(log::LogLevel::Trace)) {
      log::Tracef("Handling new tracer payload with %d spans: %v", sc->SpanCount, sc->TracerPayload->String());
    }
    tracerPayloads_.push_back(std::move(sc->TracerPayload));
  }
  bufferedSize_ += sc->Size;
}

void TraceWriter::flush() {
  if (tracerPayloads_.empty() && encodedTraces_.empty()) return;
  const auto start = SteadyClock::now();
  log::Debugf("Serializing %d tracer payloads.", tracerPayloads_.size());
  // The payload in parts (head and traces), compressed as one stream.
  std::vector<std::string> encoded;
  encoded.reserve(1 + encodedTraces_.size());
  encoded.push_back(EncodeTracePayload(hostname_, env_, tracerPayloads_));
  for (auto& part : encodedTraces_) encoded.push_back(std::move(part));
  encodedTraces_.clear();
  for (const auto& part : encoded) stats_.BytesUncompressed += static_cast<int64_t>(part.size());
  stats_.BytesEstimated += bufferedSize_;
  tracerPayloads_.clear();
  bufferedSize_ = 0;
  timing::Add("kelvane.spanhub.trace_writer.encode_ms", SteadyClock::now() - start);
  if (syncMode_) {
    compressAndSend(std::move(encoded));
  } else {
    // Compressed and posted beside the loop, which goes on taking input;
    // two encoded payloads at most wait for it.
    (void)toCompress_.Send(std::move(encoded));  // open until the loop has ended
  }
}

void TraceWriter::compressAndSend(std::vector<std::string> encoded, GzipScratch* scratch) {
  const auto start = SteadyClock::now();
  auto body = GzipParts(encoded, scratch);
  buffers_.Give(encoded);
  if (!body) {
    // A body that failed to compress would reach the receiver corrupt:
    // it is counted and nothing is posted.
    (void)log::Errorf("Error gzipping trace payload: %v", body.error());
    stats_.Errors++;
    return;
  }
  auto p = newPayload({{"Content-Type", "application/x-protobuf"},
                       {"Content-Encoding", "gzip"},
                       {"X-Kelvane-Reported-Languages", JoinLanguages()}});
  p->body = std::move(*body);
  sendPayloads(senders_, std::move(p), syncMode_);
  timing::Add("kelvane.spanhub.trace_writer.compress_ms", SteadyClock::now() - start);
}

void TraceWriter::drainAndFlush() {
  std::vector<std::unique_ptr<SampledChunks>> batches;
  while (In.TryRecvMany(batches, In.Cap()) > 0) {
    addAll(batches);
    batches.clear();
  }
  flush();
}

void TraceWriter::report() {
  info::TraceWriterInfo d;
  const std::pair<const char*, std::pair<std::atomic<int64_t>*, int64_t*>> counters[] = {
      {"kelvane.spanhub.trace_writer.payloads", {&stats_.Payloads, &d.Payloads}},
      {"kelvane.spanhub.trace_writer.bytes_uncompressed", {&stats_.BytesUncompressed, &d.BytesUncompressed}},
      {"kelvane.spanhub.trace_writer.retries", {&stats_.Retries, &d.Retries}},
      {"kelvane.spanhub.trace_writer.bytes_estimated", {&stats_.BytesEstimated, &d.BytesEstimated}},
      {"kelvane.spanhub.trace_writer.bytes", {&stats_.Bytes, &d.Bytes}},
      {"kelvane.spanhub.trace_writer.errors", {&stats_.Errors, &d.Errors}},
      {"kelvane.spanhub.trace_writer.traces", {&stats_.Traces, &d.Traces}},
      {"kelvane.spanhub.trace_writer.events", {&stats_.Events, &d.Events}},
      {"kelvane.spanhub.trace_writer.spans", {&stats_.Spans, &d.Spans}}};
  for (const auto& [name, c] : counters) {
    *c.second = Swap(*c.first);
    metrics::Count(name, *c.second, {}, 1);
  }
  info::UpdateTraceWriterInfo(d);
}

void TraceWriter::Stop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (stopCalled_.exchange(true)) return;
  {
    std::lock_guard lock(queueMu_);  // a sender waiting for room sees the stop
  }
  queueRoom_.notify_all();
  log::Debugf("Exiting trace writer. Trying to flush whatever is left...");
  stop_.Close();
  (void)stopped_.Recv();  // closed by the loop after its final drain and flush
  stopSenders(senders_, deadline);
  // What the last minute counted since the last report still shows.
  report();
}

util::Error TraceWriter::FlushSync() {
  if (!syncMode_) return util::Error("not flushing; sync mode not enabled");
  auto done = std::make_shared<util::Chan<util::Signal>>(1);
  if (!flushChan_.Send(done)) return util::Error("trace writer stopped");
  (void)done->Recv();
  report();
  return {};
}

void TraceWriter::recordEvent(eventType t, const eventData& data) {
  metrics::Histogram("kelvane.spanhub.trace_writer.connection_fill", data.connectionFill, {}, 1);
  metrics::Histogram("kelvane.spanhub.trace_writer.queue_fill", data.queueFill, {}, 1);
  switch (t) {
    case eventType::eventTypeRetry:
      log::Debugf("Retrying to flush trace payload; error: %s", data.err);
      stats_.Retries++;
      break;
    case eventType::eventTypeSent:
      log::Debugf("Flushed traces to the API; time: %s, bytes: %d", util::FormatDuration(data.duration), data.bytes);
      timing::Add("kelvane.spanhub.trace_writer.flush_duration", data.duration);
      stats_.Bytes += data.bytes;
      stats_.Payloads++;
      break;
    case eventType::eventTypeRejected:
      (void)log::Warnf("Trace writer payload rejected by edge: %v", data.err);
      stats_.Errors++;
      break;
    case eventType::eventTypeDropped:
      TraceDropLog().Warn(
          util::Sprintf("Trace writer queue full. Payload dropped (%.2fKB).", static_cast<double>(data.bytes) / 1024));
      metrics::Count("kelvane.spanhub.trace_writer.dropped", 1, {}, 1);
      metrics::Count("kelvane.spanhub.trace_writer.dropped_bytes", data.bytes, {}, 1);
      break;
  }
}

// ---- Stats writer ----------------------------------------------------------------

std::expected<std::unique_ptr<StatsWriter>, util::Error> NewStatsWriter(const config::AgentConfig& cfg,
                                                                        util::Chan<pb::StatsPayload>* in,
                                                                        PostFunc post) {
  std::unique_ptr<StatsWriter> w(new StatsWriter());
  w->in_ = in;
  w->syncMode_ = cfg.SynchronousFlushing;
  w->climit_ = PositiveOr("stats writer connection limit", cfg.StatsWriter.ConnectionLimit, 20);
  int64_t def = 0;
  {
    double m = 0.25 * cfg.MaxMemory;
    if (m == 0) m = 262144000;
    def = std::max<int64_t>(1, static_cast<int64_t>(m / 1500000));
  }
  w->qsize_ = PositiveOr("stats writer queue size", cfg.StatsWriter.QueueSize, def);
  log::Debugf("Stats writer initialized (climit=%d qsize=%d)", w->climit_, w->qsize_);
  auto senders = newSenders(cfg, w.get(), "/api/v0.2/stats", w->climit_, w->qsize_, std::move(post));
  if (!senders) return std::unexpected(senders.error());
  w->senders_ = std::move(*senders);
  return w;
}

StatsWriter::~StatsWriter() { stopSenders(senders_); }

void StatsWriter::Run() {
  util::Ticker ticker = util::RealClock().NewTicker(std::chrono::seconds(5));
  bool done = false;
  while (!done) {
    util::Select sel;
    sel.Recv(stop_, [&] { done = true; });
    sel.Recv(ticker.C(), [&] { report(); });
    sel.Recv(flushChan_, [&](std::optional<FlushRequest> r) {
      sendAll();
      if (r && *r) (*r)->Close();
    });
    sel.Recv(*in_, [&](std::optional<pb::StatsPayload> p) {
      if (!p) return;
      addStats(*p);
      if (!syncMode_) sendAll();
    });
    sel.Wait();
  }
  // What the producers put on the queue before the stop, and what waits in
  // synchronous mode, still leaves: the last flush of the statistics
  // components is part of the data.
  while (auto p = in_->TryRecv()) addStats(*p);
  sendAll();
  ticker.Stop();
  stopped_.Close();
}

namespace {

struct TimeWindow {
  uint64_t start, duration;
  friend bool operator<(const TimeWindow& a, const TimeWindow& b) {
    return std::tie(a.start, a.duration) < std::tie(b.start, b.duration);
  }
};

int64_t CountEntries(const pb::ClientStatsPayload& p) {
  int64_t n = 0;
  for (const auto& b : p.Stats) n += static_cast<int64_t>(b.Stats.size());
  return n;
}

// A client payload's tags are its container's, at high cardinality: none
// without a container; on a lookup error the container is dropped too.
void SetContainerTags(pb::ClientStatsPayload& p) {
  p.Tags.clear();
  if (p.ContainerID.empty()) return;
  auto tags = tagger::Tag("container_id://" + p.ContainerID, tagger::collectors::HighCardinality);
  if (!tags) {
    log::Tracef("Error resolving container tags for %q: %v", p.ContainerID, tags.error());
    p.ContainerID.clear();
    return;
  }
  p.Tags = std::move(*tags);
}

// Cuts one client payload into parts of at most `limit` entries.
std::vector<pb::ClientStatsPayload> SplitPayload(const pb::ClientStatsPayload& p, int64_t limit) {
  std::vector<pb::ClientStatsPayload> out;
  if (p.Stats.empty()) return out;
  const int64_t total = CountEntries(p);
  if (limit <= 0 || total < limit) {
    out.push_back(p);
    return out;
  }
  const int64_t n = (total + limit - 1) / limit;
  std::vector<std::map<TimeWindow, size_t>> indexes(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    pb::ClientStatsPayload part;
    part.Hostname = p.Hostname;
    part.Env = p.Env;
    part.Version = p.Version;
    part.Lang = p.Lang;
    part.TracerVersion = p.TracerVersion;
    part.RuntimeID = p.RuntimeID;
    part.Sequence = p.Sequence;
    part.AgentAggregation = p.AgentAggregation;
    part.Service = p.Service;
    part.ContainerID = p.ContainerID;
    part.Tags = p.Tags;
    out.push_back(std::move(part));
  }
  int64_t i = 0;
  for (const auto& b : p.Stats) {
    const TimeWindow tw{b.Start, b.Duration};
    for (const auto& e : b.Stats) {
      const size_t k = static_cast<size_t>(i % n);
      auto& part = out[k];
      auto it = indexes[k].find(tw);
      if (it == indexes[k].end()) {
        pb::ClientStatsBucket nb;
        nb.Start = b.Start;
        nb.Duration = b.Duration;
        part.Stats.push_back(std::move(nb));
        it = indexes[k].emplace(tw, part.Stats.size() - 1).first;
      }
      part.Stats[it->second].Stats.push_back(e);
      i++;
    }
  }
  return out;
}

}  // namespace

std::string ReportedLanguages(const std::vector<std::string>& languages, size_t maxBytes, size_t& leftOut) {
  std::string out;
  std::set<std::string_view> seen;
  bool first = true;
  for (const auto& l : languages) {
    if (!seen.insert(l).second) continue;
    const size_t need = l.size() + (first ? 0 : 1);
    if (out.size() + need > maxBytes) {
      leftOut++;
      continue;
    }
    if (!first) out += '|';
    out += l;
    first = false;
  }
  return out;
}

std::vector<pb::StatsPayload> StatsWriter::buildPayloads(const pb::StatsPayload& in, int64_t maxEntries) {
  std::vector<pb::StatsPayload> result;
  auto fresh = [&] {
    pb::StatsPayload p;
    p.AgentHostname = in.AgentHostname;
    p.AgentEnv = in.AgentEnv;
    p.AgentVersion = in.AgentVersion;
    p.ClientComputed = in.ClientComputed;
    return p;
  };
  pb::StatsPayload current = fresh();
  int64_t entries = 0, buckets = 0;
  auto close = [&] {
    log::Debugf("Flushing %d entries (buckets=%d client_payloads=%d)", entries, buckets, current.Stats.size());
    stats_.StatsBuckets += buckets;
    stats_.ClientPayloads += static_cast<int64_t>(current.Stats.size());
    stats_.StatsEntries += entries;
    result.push_back(std::move(current));
    current = fresh();
    entries = 0;
    buckets = 0;
  };
  for (const auto& cp : in.Stats) {
    for (auto& part : SplitPayload(cp, maxEntries)) {
      const int64_t n = CountEntries(part);
      if (entries + n > maxEntries) close();
      entries += n;
      buckets += static_cast<int64_t>(part.Stats.size());
      // The container's own tags; those the client sent are never forwarded.
      SetContainerTags(part);
      current.Stats.push_back(std::move(part));
    }
  }
  if (entries > 0) close();
  if (result.size() > 1) stats_.Splits++;
  return result;
}

void StatsWriter::addStats(const pb::StatsPayload& p) {
  const auto start = SteadyClock::now();
  for (auto& out : buildPayloads(p, kMaxEntriesPerPayload)) payloads_.push_back(std::move(out));
  timing::Add("kelvane.spanhub.stats_writer.encode_ms", SteadyClock::now() - start);
}

void StatsWriter::sendAll() {
  for (const auto& p : payloads_) (void)SendPayload(p);  // failures are logged and counted inside
  payloads_.clear();
}

bool StatsWriter::SendPayload(const pb::StatsPayload& p) {
  // Encoded into the compressor a buffer at a time: the uncompressed body
  // is never held whole.
  GzipWriter gz(p.Msgsize());
  msgp::StreamWriter w([&gz](std::string_view b) { return gz.Write(b); }, kStatsEncodeBuffer);
  if (util::Error err = p.EncodeMsg(w); err || (err = w.Flush())) {
    (void)log::Errorf("Stats encoding error: %v", err);
    stats_.Errors++;
    return false;
  }
  // A stream that failed to close is not whole: it is counted and not posted.
  std::expected<std::string, util::Error> body = gz.Finish();
  if (!body) {
    (void)log::Errorf("Error closing gzip stream when writing stats payload: %v", body.error());
    stats_.Errors++;
    return false;
  }
  auto pl = newPayload({{"Content-Type", "application/msgpack"},
                        {"Content-Encoding", "gzip"},
                        {"X-Kelvane-Reported-Languages", JoinLanguages()}});
  pl->body = std::move(*body);
  sendPayloads(senders_, std::move(pl), syncMode_);
  return true;
}

void StatsWriter::report() {
  info::StatsWriterInfo d;
  const std::pair<const char*, std::pair<std::atomic<int64_t>*, int64_t*>> counters[] = {
      {"kelvane.spanhub.stats_writer.client_payloads", {&stats_.ClientPayloads, &d.ClientPayloads}},
      {"kelvane.spanhub.stats_writer.payloads", {&stats_.Payloads, &d.Payloads}},
      {"kelvane.spanhub.stats_writer.stats_buckets", {&stats_.StatsBuckets, &d.StatsBuckets}},
      {"kelvane.spanhub.stats_writer.stats_entries", {&stats_.StatsEntries, &d.StatsEntries}},
      {"kelvane.spanhub.stats_writer.bytes", {&stats_.Bytes, &d.Bytes}},
      {"kelvane.spanhub.stats_writer.retries", {&stats_.Retries, &d.Retries}},
      {"kelvane.spanhub.stats_writer.splits", {&stats_.Splits, &d.Splits}},
      {"kelvane.spanhub.stats_writer.errors", {&stats_.Errors, &d.Errors}}};
  for (const auto& [name, c] : counters) {
    *c.second = Swap(*c.first);
    metrics::Count(name, *c.second, {}, 1);
  }
  info::UpdateStatsWriterInfo(d);
}

void StatsWriter::Stop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (stopCalled_.exchange(true)) return;
  stop_.Close();
  (void)stopped_.Recv();
  stopSenders(senders_, deadline);
  report();
}

util::Error StatsWriter::FlushSync() {
  if (!syncMode_) return util::Error("not flushing; sync mode not enabled");
  auto done = std::make_shared<util::Chan<util::Signal>>(1);
  if (!flushChan_.Send(done)) return util::Error("stats writer stopped");
  (void)done->Recv();
  report();
  return {};
}

void StatsWriter::recordEvent(eventType t, const eventData& data) {
  metrics::Histogram("kelvane.spanhub.stats_writer.connection_fill", data.connectionFill, {}, 1);
  metrics::Histogram("kelvane.spanhub.stats_writer.queue_fill", data.queueFill, {}, 1);
  switch (t) {
    case eventType::eventTypeRetry:
      log::Debugf("Retrying to flush stats payload (error: %q)", data.err.message());
      stats_.Retries++;
      break;
    case eventType::eventTypeSent:
      log::Debugf("Flushed stats to the API; time: %s, bytes: %d", util::FormatDuration(data.duration), data.bytes);
      timing::Add("kelvane.spanhub.stats_writer.flush_duration", data.duration);
      stats_.Bytes += data.bytes;
      stats_.Payloads++;
      break;
    case eventType::eventTypeRejected:
      (void)log::Warnf("Stats writer payload rejected by edge: %v", data.err);
      stats_.Errors++;
      break;
    case eventType::eventTypeDropped:
      StatsDropLog().Warn(
          util::Sprintf("Stats writer queue full. Payload dropped (%.2fKB).", static_cast<double>(data.bytes) / 1024));
      metrics::Count("kelvane.spanhub.stats_writer.dropped", 1, {}, 1);
      metrics::Count("kelvane.spanhub.stats_writer.dropped_bytes", data.bytes, {}, 1);
      break;
  }
}

}  // namespace kelvane::trace::writer
