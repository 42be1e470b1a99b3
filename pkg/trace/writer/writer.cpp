#include "pkg/trace/writer/writer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "pkg/trace/info/info.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/system/system.h"

namespace kelvane::trace::writer {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Threads that compress and hand flushed payloads to the senders: gzip is
// the slowest step of a flush, about a third of what a worker spends on the
// same spans. With fewer compressors than workers (one per processor) a
// short burst of the workers piles encoded payloads up on the writer's
// input; each compressor holds one payload at a time, so eight at most.
// An idle compressor waits without waking.
int CompressorCount() { return std::clamp(system::RuntimeCPUCount(), 2, 8); }
constexpr auto kScratchIdle = std::chrono::seconds(1);
// How long the loop lets the workers' batches gather once they come.
constexpr auto kGather = std::chrono::milliseconds(5);

std::string JoinLanguages() {
  std::string out;
  for (const auto& l : info::Languages()) {
    if (!out.empty()) out += "|";
    out += l;
  }
  return out;
}

int64_t Swap(std::atomic<int64_t>& c) { return c.exchange(0); }

// At most 5 messages per 10 seconds.
class Throttled {
 public:
  bool Allow() {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    if (now - windowStart_ >= std::chrono::seconds(10)) {
      windowStart_ = now;
      n_ = 0;
    }
    return n_++ < 5;
  }

 private:
  std::mutex mu_;
  SteadyClock::time_point windowStart_{};
  int n_ = 0;
};

Throttled& TraceDropLog() {
  static Throttled t;
  return t;
}
Throttled& StatsDropLog() {
  static Throttled t;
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

// Protobuf wire helpers for the product trace payload.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* PutBytesField(char* p, uint8_t tag, std::string_view b) {
  *p++ = static_cast<char>(tag);
  p = PutVarint(p, b.size());
  std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

}  // namespace

namespace {

// One "traces" field per chunk with spans. A chunk without spans has no
// trace identifier: it cannot become a trace and is left out.
bool Encodable(const pb::TraceChunk* chunk) { return chunk && !chunk->Spans.empty() && chunk->Spans.front(); }

// The length of a chunk's field body; the sizes of its spans are appended
// to `spanSizes`.
size_t MeasureChunk(const pb::TraceChunk& chunk, std::vector<size_t>& spanSizes) {
  const uint64_t id = chunk.Spans.front()->TraceID;
  size_t t = id ? 1 + VarintSize(id) : 0;
  for (const auto& s : chunk.Spans) {
    if (!s) continue;
    const size_t n = s->Size();
    spanSizes.push_back(n);
    t += 1 + VarintSize(n) + n;
  }
  return t;
}

// Writes the field of a measured chunk; `sizes` moves past its spans.
char* WriteChunk(char* w, const pb::TraceChunk& chunk, size_t t, const size_t*& sizes) {
  const uint64_t id = chunk.Spans.front()->TraceID;
  *w++ = 0x1a;
  w = PutVarint(w, t);
  if (id) {
    *w++ = 0x08;
    w = PutVarint(w, id);
  }
  for (const auto& s : chunk.Spans) {
    if (!s) continue;
    *w++ = 0x12;
    w = PutVarint(w, *sizes);
    w += s->MarshalTo(w);
    ++sizes;
  }
  return w;
}

// Every chunk measured first, then written into `out` grown once: a batch
// of large traces is not copied from buffer to buffer as it grows.
size_t AppendChunks(const std::vector<std::unique_ptr<pb::TraceChunk>>& chunks, std::string& out, int64_t& traces) {
  thread_local std::vector<size_t> spanSizes;
  thread_local std::vector<size_t> bodies;
  spanSizes.clear();
  bodies.clear();
  size_t total = 0;
  for (const auto& chunk : chunks) {
    const size_t t = Encodable(chunk.get()) ? MeasureChunk(*chunk, spanSizes) : 0;
    bodies.push_back(t);
    if (Encodable(chunk.get())) total += 1 + VarintSize(t) + t;
  }
  const size_t at = out.size();
  out.resize_and_overwrite(at + total, [&](char* buf, size_t) {
    char* w = buf + at;
    const size_t* sizes = spanSizes.data();
    for (size_t i = 0; i < chunks.size(); i++) {
      if (!Encodable(chunks[i].get())) continue;
      w = WriteChunk(w, *chunks[i], bodies[i], sizes);
      traces++;
    }
    return static_cast<size_t>(w - buf);
  });
  return total;
}

void EncodeChunks(const pb::TracerPayload& p, std::string& out, int64_t& traces) {
  (void)AppendChunks(p.Chunks, out, traces);  // the length is out's growth
}

std::string PayloadHead(const std::string& hostname, const std::string& env) {
  std::string out;
  out.resize(2 + 2 * 10 + hostname.size() + env.size());
  char* p = out.data();
  if (!hostname.empty()) p = PutBytesField(p, 0x0a, hostname);
  if (!env.empty()) p = PutBytesField(p, 0x12, env);
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace

size_t EncodeChunk(const pb::TraceChunk& c, std::string& out) {
  if (!Encodable(&c)) return 0;
  std::vector<size_t> spanSizes;
  const size_t t = MeasureChunk(c, spanSizes);
  const size_t at = out.size();
  const size_t add = 1 + VarintSize(t) + t;
  out.resize_and_overwrite(at + add, [&](char* buf, size_t) {
    const size_t* sizes = spanSizes.data();
    return static_cast<size_t>(WriteChunk(buf + at, c, t, sizes) - buf);
  });
  return add;
}

int64_t EncodeChunks(const std::vector<std::unique_ptr<pb::TraceChunk>>& chunks, std::string& out) {
  int64_t traces = 0;
  (void)AppendChunks(chunks, out, traces);  // the length is out's growth
  return traces;
}

int64_t EncodeTraces(const pb::TracerPayload& p, std::string& out) {
  int64_t n = 0;
  EncodeChunks(p, out, n);
  return n;
}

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
    compressors_.emplace_back([this] {
      (void)pthread_setname_np(pthread_self(), "trace-gzip");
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
      }
    });
  }
  sendLoop(syncMode_);
}

void TraceWriter::sendLoop(bool sync) {
  (void)pthread_setname_np(pthread_self(), "trace-writer");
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
      if (sc && *sc) add(std::move(*sc));
      gathering = true;
    });
    if (gathering) sel.Timeout(kGather);
    const bool gathered = gathering;
    sel.Wait();
    if (gathered) {
      batch.clear();
      if (In.TryRecvMany(batch, In.Cap()) == 0) gathering = false;
      for (auto& sc : batch) {
        if (sc) add(std::move(sc));
      }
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
  metrics::Timing("kelvane.spanhub.trace_writer.encode_ms", SteadyClock::now() - start, {}, 1);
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
  metrics::Timing("kelvane.spanhub.trace_writer.compress_ms", SteadyClock::now() - start, {}, 1);
}

void TraceWriter::drainAndFlush() {
  while (auto sc = In.TryRecv()) {
    if (*sc) add(std::move(*sc));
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

void TraceWriter::Stop() {
  if (stopCalled_.exchange(true)) return;
  log::Debugf("Exiting trace writer. Trying to flush whatever is left...");
  stop_.Close();
  (void)stopped_.Recv();  // closed by the loop after its final drain and flush
  stopSenders(senders_);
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
      metrics::Timing("kelvane.spanhub.trace_writer.flush_duration", data.duration, {}, 1);
      stats_.Bytes += data.bytes;
      stats_.Payloads++;
      break;
    case eventType::eventTypeRejected:
      (void)log::Warnf("Trace writer payload rejected by edge: %v", data.err);
      stats_.Errors++;
      break;
    case eventType::eventTypeDropped:
      if (TraceDropLog().Allow()) {
        (void)log::Warnf("Trace writer queue full. Payload dropped (%.2fKB).", static_cast<double>(data.bytes) / 1024);
      }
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
      // Tags the client sent are never forwarded; without a tagger here
      // the container's own tags are not known either.
      part.Tags.clear();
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
  metrics::Timing("kelvane.spanhub.stats_writer.encode_ms", SteadyClock::now() - start, {}, 1);
}

void StatsWriter::sendAll() {
  for (const auto& p : payloads_) (void)SendPayload(p);  // failures are logged and counted inside
  payloads_.clear();
}

bool StatsWriter::SendPayload(const pb::StatsPayload& p) {
  std::string raw;
  p.MarshalMsg(raw);
  auto body = Gzip(raw);
  if (!body) {
    (void)log::Errorf("Stats encoding error: %v", body.error());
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

void StatsWriter::Stop() {
  if (stopCalled_.exchange(true)) return;
  stop_.Close();
  (void)stopped_.Recv();
  stopSenders(senders_);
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
      metrics::Timing("kelvane.spanhub.stats_writer.flush_duration", data.duration, {}, 1);
      stats_.Bytes += data.bytes;
      stats_.Payloads++;
      break;
    case eventType::eventTypeRejected:
      (void)log::Warnf("Stats writer payload rejected by edge: %v", data.err);
      stats_.Errors++;
      break;
    case eventType::eventTypeDropped:
      if (StatsDropLog().Allow()) {
        (void)log::Warnf("Stats writer queue full. Payload dropped (%.2fKB).", static_cast<double>(data.bytes) / 1024);
      }
      metrics::Count("kelvane.spanhub.stats_writer.dropped", 1, {}, 1);
      metrics::Count("kelvane.spanhub.stats_writer.dropped_bytes", data.bytes, {}, 1);
      break;
  }
}

}  // namespace kelvane::trace::writer
