/*
 * Drives the trace and stats writers with the HTTP exchange replaced by functions that record,
 * block or refuse posts, and checks the encoders against bytes built with the pb::kel message
 * types. The trace writer tests that post start Run on a thread of their own, send batches, then
 * call Stop and join before the final checks. The stats writer is also driven without its loop,
 * through buildPayloads and SendPayload. Posts arrive on other threads, so what they record sits
 * behind a mutex or in atomics. The language tests change process-wide receiver statistics and
 * leave them cleared.
 */
#include "pkg/trace/writer/writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/trace/info/info.h"
#include "pkg/trace/info/stats.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/pb/kel/trace_payload.h"
#include "pkg/util/eventually.h"
#include "pkg/util/heapcount/heapcount_testutil.h"

namespace kelvane::trace::writer {
namespace {

// Inflates into a fixed buffer of 1 MiB, so a test that compares whole bodies must keep them under
// 1,048,576 bytes uncompressed.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is zlib's largest window and the added 16 makes it accept the gzip wrapper alone; a bare
  // zlib stream would not inflate.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  // Trims the buffer to the bytes really written, or the unused zeros would end up in the
  // comparisons and the decoders.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Collects what the writers post.
struct Posts {
  // Guards got while a writer can still post. Tests that have stopped the writer and joined its
  // loop read got without it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // (url, gunzipped body)
  PostFunc Func() {
    // Captures this, so a Posts must outlive every call of the function it hands out; tests that
    // post declare it before the writer.
    return [this](const std::string& url, const payload& p, const std::string&) {
      std::lock_guard lock(mu);
      got.emplace_back(url, Gunzip(p.body));
      return PostResult{200, "200 OK", {}};
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Env is left at its default, which the trace payload carries as "none". The endpoint is never
// dialled, since each test passes its own post function; it shows up as the start of the recorded
// URLs.
config::AgentConfig Config() {
  config::AgentConfig c;
  c.Hostname = "barhost";
  c.Endpoints = {{"key", "http://127.0.0.1:1", false}};
  return c;
}

// Span identifiers follow from the trace's: Chunk(11, 2) holds spans 110 and 111. The trace
// identifier lives in the spans alone, so with spans == 0 it is lost and the chunk cannot become a
// trace.
std::unique_ptr<pb::TraceChunk> Chunk(uint64_t traceID, int spans) {
  auto c = std::make_unique<pb::TraceChunk>();
  for (int i = 0; i < spans; i++) {
    auto s = std::make_unique<pb::Span>();
    s->TraceID = traceID;
    s->SpanID = traceID * 10 + static_cast<uint64_t>(i);
    s->Service = "svc";
    c->Spans.push_back(std::move(s));
  }
  return c;
}

// Zero and negative settings fall back to the same sizes. With 500,000,000 bytes of memory the
// expected queue of 78 equals half of that over kMaxPayloadSize, rounded down: 250,000,000 /
// 3,200,000 = 78.125.
TEST(TraceWriterTest, SizesFromConfiguration) {
  struct Case {
    double maxMemory;
    int64_t queue, climit;
    // In seconds: 0.5 gives a tick of 500 ms, while 0.0001 is a tenth of a millisecond and gives
    // the default 5000 ms.
    double period;
    int64_t wantQueue, wantClimit;
    int64_t wantTickMs;
  } cases[] = {
      {0, 0, 0, 0, 163, 200, 5000},
      {500000000, 0, 0, 0.5, 78, 200, 500},
      {0, 7, 3, 0, 7, 3, 5000},
      {0, -4, -1, 0.0001, 163, 200, 5000},  // negative and sub-millisecond values fall back
  };
  for (const auto& c : cases) {
    auto cfg = Config();
    cfg.MaxMemory = c.maxMemory;
    // The setting takes the connection limit first and the queue size second, the reverse of the
    // order in Case.
    cfg.TraceWriter = {c.climit, c.queue, c.period};
    auto w = NewTraceWriter(cfg, Posts().Func());
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->queueSize(), c.wantQueue);
    EXPECT_EQ((*w)->connectionLimit(), c.wantClimit);
    EXPECT_EQ((*w)->tick().count(), c.wantTickMs);
  }
}

TEST(TraceWriterTest, StopFlushesWhatIsQueuedAndSkipsChunksWithoutSpans) {
  Posts posts;
  auto cfg = Config();
  auto w = NewTraceWriter(cfg, posts.Func());
  ASSERT_TRUE(w);
  std::thread run([&] { (*w)->Run(); });
  auto sc = std::make_unique<SampledChunks>();
  sc->TracerPayload = std::make_unique<pb::TracerPayload>();
  sc->TracerPayload->Chunks.push_back(Chunk(11, 2));
  sc->TracerPayload->Chunks.push_back(Chunk(12, 0));  // no spans, no trace ID
  sc->TracerPayload->Chunks.push_back(Chunk(13, 1));
  // Far below kMaxPayloadSize, and the timer is 5 seconds away, so it is Stop that brings the
  // flush.
  sc->Size = 100;
  sc->SpanCount = 3;
  ASSERT_TRUE((*w)->In.Send(std::move(sc)));
  (*w)->Stop();
  // Run returns once the stop has drained and flushed, so after the join got no longer changes and
  // can be read without its lock.
  run.join();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts.got[0].first, "http://127.0.0.1:1/api/v0.2/traces");
  pb::kel::TracePayload tp;
  ASSERT_FALSE(tp.Unmarshal(posts.got[0].second));
  EXPECT_EQ(tp.HostName, "barhost");
  EXPECT_EQ(tp.Env, "none");
  // Three chunks went in and two traces come out in arrival order: 11, then 13.
  ASSERT_EQ(tp.Traces.size(), 2u);
  EXPECT_EQ(tp.Traces[0]->TraceID, 11u);
  EXPECT_EQ(tp.Traces[0]->Spans.size(), 2u);
  EXPECT_EQ(tp.Traces[1]->TraceID, 13u);
}

TEST(TraceWriterTest, FullBufferFlushesBeforeAdding) {
  Posts posts;
  auto w = NewTraceWriter(Config(), posts.Func());
  ASSERT_TRUE(w);
  std::thread run([&] { (*w)->Run(); });
  for (uint64_t id : {1, 2}) {
    auto sc = std::make_unique<SampledChunks>();
    sc->TracerPayload = std::make_unique<pb::TracerPayload>();
    sc->TracerPayload->Chunks.push_back(Chunk(id, 1));
    // The writer goes by this declared size, not by the single small span. One batch fits under
    // 3,200,000, but two make 4,000,000, so the first must leave before the second is added.
    sc->Size = 2'000'000;
    ASSERT_TRUE((*w)->In.Send(std::move(sc)));
  }
  // The second arrival flushes the first on its own, before the timer.
  ASSERT_TRUE(util::Eventually([&] { return posts.size() == 1; }));
  (*w)->Stop();
  // The second batch is still buffered when Stop is called, and its flush makes the second post.
  run.join();
  EXPECT_EQ(posts.size(), 2u);
}

// Compressors stuck on a slow intake: the workers' batches wait on the
// writer's input only up to kMaxQueuedBytes, then Send holds them back;
// once posts go through again every batch is posted.
TEST(TraceWriterTest, SendWaitsWhileTheQueuedBytesAreAtTheirBound) {
  std::mutex mu;
  std::condition_variable cv;
  // The gate of the intake, guarded by mu: while it is false every post blocks, so payloads pile
  // up behind the senders.
  bool open = false;
  std::atomic<int> posted{0};
  PostFunc slow = [&](const std::string&, const payload&, const std::string&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    posted++;
    return PostResult{200, "200 OK", {}};
  };
  auto w = NewTraceWriter(Config(), slow);
  ASSERT_TRUE(w);
  std::thread run([&] { (*w)->Run(); });
  constexpr int kBatches = 40;
  // Two batches pass kMaxPayloadSize together (6,000,000 over 3,200,000), so each batch becomes a
  // payload of its own and the posts can be counted against kBatches. Five fit in the queue's
  // 16,777,216 bytes (15,000,000); a sixth would make 18,000,000.
  constexpr int64_t kBatch = 3'000'000;
  std::atomic<int> sent{0};
  std::thread workers([&] {
    for (int i = 0; i < kBatches; i++) {
      auto sc = std::make_unique<SampledChunks>();
      sc->TracerPayload = std::make_unique<pb::TracerPayload>();
      sc->TracerPayload->Chunks.push_back(Chunk(static_cast<uint64_t>(i + 1), 1));
      sc->Size = kBatch;
      ASSERT_TRUE((*w)->Send(std::move(sc)));
      sent++;
    }
  });
  // True once five batches wait, the point where one more would pass the bound and Send has to
  // hold the worker back.
  ASSERT_TRUE(util::Eventually([&] { return (*w)->QueuedBytes() + kBatch > kMaxQueuedBytes; }));
  EXPECT_LE((*w)->QueuedBytes(), kMaxQueuedBytes);
  // Shows that the worker is really held: had Send let everything through, all 40 would have been
  // counted by now.
  EXPECT_LT(sent.load(), kBatches);
  {
    // The flag changes under the lock the posts wait with, so a post cannot test it, miss the
    // notification and then sleep for good.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // Must come before Stop: Send returns false once the writer has stopped, and a batch still held
  // back would fail the assertion in the thread.
  workers.join();
  (*w)->Stop();
  run.join();
  EXPECT_EQ(posted.load(), kBatches);
  // Each batch the loop took gave its room back; a remainder here would narrow the queue for good.
  EXPECT_EQ((*w)->QueuedBytes(), 0);
}

// The parts of a compressed payload come back, empty, as the buffers of
// the next batches: a batch encoded into one carries only its own traces.
TEST(TraceWriterTest, CompressedBatchesLendTheirBuffersToTheNextOnes) {
  Posts posts;
  auto cfg = Config();
  cfg.SynchronousFlushing = true;  // each FlushSync compresses and posts
  auto w = NewTraceWriter(cfg, posts.Func());
  ASSERT_TRUE(w);
  std::thread run([&] { (*w)->Run(); });
  // Sends one batch through a lent buffer and returns the capacity that buffer had when it was
  // lent, which tells a reused buffer from a new one.
  auto send = [&](uint64_t traceID, int spans) {
    std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
    chunks.push_back(Chunk(traceID, spans));
    // Makes the 2000-span batch more than 200,000 bytes long, which is between the 64 KiB and 4
    // MiB the pool accepts, so its buffer is kept.
    for (auto& s : chunks[0]->Spans) s->Resource = std::string(100, 'r');
    auto sc = std::make_unique<SampledChunks>();
    sc->EncodedTraces = (*w)->TakeBuffer();
    EXPECT_TRUE(sc->EncodedTraces.empty());
    // Read before the encoding, which may grow the string and hide how large it was when taken.
    const size_t lent = sc->EncodedTraces.capacity();
    sc->TraceCount = EncodeChunks(chunks, sc->EncodedTraces);
    sc->Size = static_cast<int64_t>(sc->EncodedTraces.size());
    sc->SpanCount = spans;
    sc->TracerPayload = std::make_unique<pb::TracerPayload>();
    EXPECT_TRUE((*w)->Send(std::move(sc)));
    // Waits until the batch has been compressed, which is when its buffer goes back to the pool.
    // Without it the next TakeBuffer could find nothing kept. A false error means success.
    EXPECT_FALSE((*w)->FlushSync());
    return lent;
  };
  EXPECT_LT(send(1, 2000), size_t{64 << 10});  // none kept yet: a new buffer
  EXPECT_EQ((*w)->KeptBuffers(), 1u);
  // Three spans need far less than 64 KiB, so a capacity this large can only come from the first
  // batch.
  EXPECT_GE(send(2, 3), size_t{64 << 10});  // the first batch's storage
  (*w)->Stop();
  run.join();
  ASSERT_EQ(posts.size(), 2u);
  // The second payload must decode to exactly one trace of 3 spans; bytes left in the reused
  // buffer would add the first batch's trace.
  const std::pair<uint64_t, size_t> want[] = {{1, 2000}, {2, 3}};
  for (size_t i = 0; i < 2; i++) {
    pb::kel::TracePayload tp;
    ASSERT_FALSE(tp.Unmarshal(posts.got[i].second));
    ASSERT_EQ(tp.Traces.size(), 1u) << i;
    EXPECT_EQ(tp.Traces[0]->TraceID, want[i].first);
    EXPECT_EQ(tp.Traces[0]->Spans.size(), want[i].second);
  }
}

// Compares bytes, not decoded values, so field order and omitted fields must match the message
// types' own encoding too.
TEST(EncodeTracePayloadTest, MatchesTheProductCodec) {
  std::vector<std::unique_ptr<pb::TracerPayload>> payloads;
  for (int p = 0; p < 2; p++) {
    auto tp = std::make_unique<pb::TracerPayload>();
    tp->Chunks.push_back(Chunk(static_cast<uint64_t>(p + 1), 3));
    tp->Chunks.push_back(Chunk(99, 0));
    // Meta and Metrics are optional and need emplace before Set. They go on different spans, so
    // the encoder meets spans with neither, with one and with the other.
    tp->Chunks[0]->Spans[1]->Meta.emplace();
    tp->Chunks[0]->Spans[1]->Meta->Set("http.url", "https://x/y");
    tp->Chunks[0]->Spans[2]->Metrics.emplace();
    tp->Chunks[0]->Spans[2]->Metrics->Set("_sampling_priority_v1", 2);
    payloads.push_back(std::move(tp));
  }
  pb::kel::TracePayload want;
  want.HostName = "h";
  want.Env = "prod";
  for (const auto& p : payloads) {
    for (const auto& c : p->Chunks) {
      if (c->Spans.empty()) continue;
      auto t = std::make_unique<pb::kel::APITrace>();
      t->TraceID = c->Spans[0]->TraceID;
      for (const auto& s : c->Spans) t->Spans.push_back(std::make_unique<pb::kel::Span>(pb::kel::FromSpan(*s)));
      want.Traces.push_back(std::move(t));
    }
  }
  EXPECT_EQ(EncodeTracePayload("h", "prod", payloads), want.Marshal());
  EXPECT_EQ(EncodeTracePayload("", "", {}), "");
}

TEST(EncodeChunksTest, AppendsTheTracesFieldsOfChunksWithSpans) {
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  chunks.push_back(Chunk(1, 3));
  chunks.push_back(Chunk(2, 0));  // no spans: no trace ID, left out
  // A null entry must be passed over like a chunk without spans, not dereferenced.
  chunks.push_back(nullptr);
  chunks.push_back(Chunk(3, 40));  // past the first guess of any growing buffer
  chunks[3]->Spans[7]->Meta.emplace();
  // A length of 5000 takes two varint bytes where those under 128 take one, and the enclosing map
  // entry, span and trace lengths grow with it.
  chunks[3]->Spans[7]->Meta->Set("sql.query", std::string(5000, 'q'));
  // Host name and environment stay unset, so the encoding consists of "traces" fields alone and
  // can be compared with what EncodeChunks appends.
  pb::kel::TracePayload want;
  for (const auto& c : chunks) {
    if (!c || c->Spans.empty()) continue;
    auto t = std::make_unique<pb::kel::APITrace>();
    t->TraceID = c->Spans[0]->TraceID;
    for (const auto& s : c->Spans) t->Spans.push_back(std::make_unique<pb::kel::Span>(pb::kel::FromSpan(*s)));
    want.Traces.push_back(std::move(t));
  }
  // Existing content must survive, as the encoders append; its 4 bytes are taken off again where
  // the added length is checked.
  std::string out = "head";
  EXPECT_EQ(EncodeChunks(chunks, out), 2);
  EXPECT_EQ(out, "head" + want.Marshal());
  // One chunk at a time gives the same bytes.
  std::string one = "head";
  size_t added = 0;
  // EncodeChunk takes a reference, so the null entry has to be left out here; EncodeChunks checks
  // for it by itself.
  for (const auto& c : chunks) added += c ? EncodeChunk(*c, one) : 0;
  EXPECT_EQ(one, out);
  EXPECT_EQ(added, out.size() - 4);
}

// The product codec's encoding of the chunks with spans.
std::string ProductEncoding(const std::vector<std::unique_ptr<pb::TraceChunk>>& chunks) {
  pb::kel::TracePayload want;
  for (const auto& c : chunks) {
    // The trace identifier is read from the first span, so a chunk whose first entry is empty is
    // skipped whole, while empty entries further on drop out one by one.
    if (!c || c->Spans.empty() || !c->Spans[0]) continue;
    auto t = std::make_unique<pb::kel::APITrace>();
    t->TraceID = c->Spans[0]->TraceID;
    for (const auto& s : c->Spans) {
      if (s) t->Spans.push_back(std::make_unique<pb::kel::Span>(pb::kel::FromSpan(*s)));
    }
    want.Traces.push_back(std::move(t));
  }
  return want.Marshal();
}

// Spans whose lengths, and traces whose lengths, take 1 to 4 bytes, texts
// of every copy size, numbers of every width: the bytes written are the
// product codec's, whatever the last batch on the thread was.
TEST(EncodeChunksTest, EveryLengthAndWidthAsTheProductCodec) {
  // Builds a span whose string lengths all follow from `text` through different remainders, so
  // neighbouring sizes vary each field on its own.
  auto span = [](size_t text, int metaEntries, uint64_t id) {
    auto s = std::make_unique<pb::Span>();
    s->TraceID = id;
    s->SpanID = id * 3;
    s->Service = std::string(text % 40, 's');
    s->Resource = std::string(text, 'r');
    // Negative values take ten bytes as plain protobuf varints, the widest form a number can have.
    s->Start = -5;
    s->Error = -1;
    // Scales the width with the text: 0 stays 0, 5 gives 5,242,880, and 3 << 20 gives a value
    // above three trillion.
    s->Duration = static_cast<int64_t>(text) << 20;
    if (metaEntries > 0) s->Meta.emplace();
    for (int i = 0; i < metaEntries; i++) {
      // Lengths start at 0 and climb by 7 up to 147 (entry 21), then wrap to 4, so long maps hold
      // values on both sides of the 128 bytes where a length needs a second byte.
      s->Meta->Set("k" + std::to_string(i), std::string(static_cast<size_t>(i) * 7 % 150, 'v'));
    }
    s->Metrics.emplace();
    // A zero value, and an empty key when `text` is a multiple of 33, are the defaults an encoder
    // might drop; the bytes must show the same choice as the reference.
    s->Metrics->Set(std::string(text % 33, 'm'), 0.0);
    // NaN is not equal to itself, so comparing decoded metrics would fail; comparing the encoded
    // bytes does not.
    s->Metrics->Set("nan", std::nan(""));
    s->Type = std::string(text % 17, 't');
    return s;
  };
  struct Case {
    const char* name;
    size_t text;
    int metaEntries;
    int spans;
  } cases[] = {
      {"empty spans", 0, 0, 3},
      {"spans under 128 bytes", 5, 1, 4},
      {"spans of 128 bytes and more", 100, 3, 5},
      {"spans over 16383 bytes", 20000, 2, 2},
      {"a span over 2 MB", 3 << 20, 0, 1},
      {"a trace over 16383 bytes", 300, 30, 80},
      {"texts of 1 to 33 bytes", 33, 40, 33},
  };
  for (int order = 0; order < 2; order++) {  // big batches first, then small ones first
    for (size_t i = 0; i < std::size(cases); i++) {
      // The first round walks from the last case down to the first and the second round goes back
      // up, so a case runs after a larger batch in one round and after a smaller one in another.
      // Sizes kept from an earlier batch would show as wrong bytes.
      const Case& c = cases[order == 0 ? std::size(cases) - 1 - i : i];
      std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
      for (int t = 0; t < 3; t++) {
        auto chunk = std::make_unique<pb::TraceChunk>();
        for (int s = 0; s < c.spans; s++) {
          // Span s gets c.text + s bytes of Resource, so the last case runs from 33 to 65 and its
          // Type takes every length from 0 to 16. The middle trace has identifier 0, the others
          // 2^64 - 1 and 2^64 - 3, the narrowest and the widest varints.
          chunk->Spans.push_back(span(c.text + static_cast<size_t>(s), c.metaEntries, t == 1 ? 0 : ~uint64_t{0} - t));
        }
        // Entry 1 is emptied and not entry 0, because the trace identifier comes from the first
        // span. The one-span case has no entry 1 to empty.
        if (c.spans > 1) chunk->Spans[1].reset();  // an empty entry is left out
        chunks.push_back(std::move(chunk));
      }
      std::string out = "head";
      EXPECT_EQ(EncodeChunks(chunks, out), 3) << c.name;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and
      // the largest case is over 9 MB.
      EXPECT_TRUE(out == "head" + ProductEncoding(chunks)) << c.name;
      pb::kel::TracePayload back;
      EXPECT_FALSE(back.Unmarshal(out.substr(4))) << c.name;
      EXPECT_EQ(back.Traces.size(), 3u) << c.name;
    }
  }
}

// Yields buckets * entriesEach entries. Service names restart at "s0" in each bucket, so buckets
// repeat the same groups, and Tags is filled so that its removal can be checked.
pb::ClientStatsPayload Client(int buckets, int entriesEach, uint64_t start = 100) {
  pb::ClientStatsPayload p;
  p.Hostname = "h";
  p.ContainerID = "cid";
  p.Tags = {"from:client"};
  for (int b = 0; b < buckets; b++) {
    pb::ClientStatsBucket bk;
    bk.Start = start;  // every bucket in one window
    bk.Duration = 10;
    for (int e = 0; e < entriesEach; e++) {
      pb::ClientGroupedStats g;
      g.Service = "s" + std::to_string(e);
      g.Hits = 1;
      bk.Stats.push_back(g);
    }
    p.Stats.push_back(std::move(bk));
  }
  return p;
}

int64_t Entries(const pb::StatsPayload& p) {
  int64_t n = 0;
  for (const auto& c : p.Stats)
    for (const auto& b : c.Stats) n += static_cast<int64_t>(b.Stats.size());
  return n;
}

// 10,000 entries need three payloads of at most 4000 and are spread evenly, 3334 + 3333 + 3333,
// not filled up one after another. 3000 entries from three clients stay together, and an input
// without entries gives no payload.
TEST(StatsWriterTest, CutsAt4000Entries) {
  util::Chan<pb::StatsPayload> in(10);
  auto w = NewStatsWriter(Config(), &in, Posts().Func());
  ASSERT_TRUE(w);
  struct Case {
    std::vector<pb::ClientStatsPayload> clients;
    std::vector<int64_t> wantEntries;
    // Counts inputs that were cut, not the pieces: the input cut in three adds 1.
    int64_t wantSplits;
  } cases[] = {
      {{Client(10, 1000)}, {3334, 3333, 3333}, 1},
      {{Client(2, 1250), Client(2, 1250)}, {2500, 2500}, 1},
      {{Client(1, 1000), Client(1, 1000), Client(1, 1000)}, {3000}, 0},
      {{Client(0, 0)}, {}, 0},
  };
  for (const auto& c : cases) {
    pb::StatsPayload in;
    in.AgentHostname = "barhost";
    in.ClientComputed = true;
    in.Stats = c.clients;
    // The writer and its counters are shared by the cases, so each one is measured as a
    // difference.
    const int64_t before = (*w)->stats().Splits.load();
    auto out = (*w)->buildPayloads(in, kMaxEntriesPerPayload);
    ASSERT_EQ(out.size(), c.wantEntries.size());
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(Entries(out[i]), c.wantEntries[i]);
      EXPECT_EQ(out[i].AgentHostname, "barhost");
      EXPECT_TRUE(out[i].ClientComputed);
      for (const auto& cp : out[i].Stats) EXPECT_TRUE(cp.Tags.empty());  // client tags never forwarded
    }
    EXPECT_EQ((*w)->stats().Splits.load() - before, c.wantSplits);
  }
}

// Four buckets with Start 100 and Duration 10 come back as one bucket. Its 4000 entries show that
// groups of the same service are kept side by side, not added up.
TEST(StatsWriterTest, EqualWindowsMergeWhenCut) {
  util::Chan<pb::StatsPayload> in(10);
  auto w = NewStatsWriter(Config(), &in, Posts().Func());
  ASSERT_TRUE(w);
  pb::StatsPayload p;
  p.Stats = {Client(4, 1000)};  // exactly the limit: the cutting path
  auto out = (*w)->buildPayloads(p, kMaxEntriesPerPayload);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].Stats[0].Stats.size(), 1u);
  EXPECT_EQ(out[0].Stats[0].Stats[0].Stats.size(), 4000u);
  EXPECT_EQ(out[0].Stats[0].Stats[0].AgentTimeShift, 0);
}

TEST(StatsWriterTest, StopPostsWhatIsStillQueued) {
  Posts posts;
  util::Chan<pb::StatsPayload> in(10);
  auto cfg = Config();
  cfg.SynchronousFlushing = true;  // nothing leaves before the stop otherwise
  auto w = NewStatsWriter(cfg, &in, posts.Func());
  ASSERT_TRUE(w);
  std::thread run([&] { (*w)->Run(); });
  pb::StatsPayload p;
  p.Stats = {Client(1, 3)};
  ASSERT_TRUE(in.Send(p));
  // Two inputs must give two posts of 3 entries each: queued payloads are not merged on the way
  // out.
  ASSERT_TRUE(in.Send(p));
  (*w)->Stop();
  run.join();
  EXPECT_EQ(posts.size(), 2u);
  for (auto& [url, body] : posts.got) {
    EXPECT_EQ(url, "http://127.0.0.1:1/api/v0.2/stats");
    pb::StatsPayload back;
    // UnmarshalMsg returns true on success, unlike the trace payload's Unmarshal, which returns an
    // error.
    ASSERT_TRUE(back.UnmarshalMsg(body));
    EXPECT_EQ(Entries(back), 3);
  }
}

// A payload goes to the compressor a buffer at a time as it is encoded:
// no block as large as its uncompressed body is ever asked for, and the
// body posted inflates to the payload's msgpack bytes.
TEST(StatsWriterTest, APayloadIsCompressedAsItIsEncoded) {
  Posts posts;
  util::Chan<pb::StatsPayload> in(1);
  auto cfg = Config();
  cfg.SynchronousFlushing = true;
  auto w = NewStatsWriter(cfg, &in, posts.Func());
  ASSERT_TRUE(w);
  pb::StatsPayload p;
  p.AgentHostname = "barhost";
  // 4 buckets of 250 make 1000 entries; with 500 bytes of summary each, the body passes the
  // 500,000 bytes asserted below.
  p.Stats = {Client(4, 250)};
  for (auto& b : p.Stats[0].Stats) {
    for (auto& g : b.Stats) g.OkSummary = std::string(500, 'k');
  }
  std::string raw;
  p.MarshalMsg(raw);
  ASSERT_GT(raw.size(), size_t{500'000});
  size_t largest = 0;
  bool sent = false;
  {
    // Measures within this scope alone, so the full-size `raw` made above does not count.
    kelvane::testutil::LargestHeapBlock block;
    sent = (*w)->SendPayload(p);
    largest = block.Bytes();
  }
  ASSERT_TRUE(sent);
  // Encoding the whole body into one string first would need a block at least as large as `raw`
  // and fail here.
  EXPECT_LT(largest, raw.size() / 2);
  // SendPayload returns before the post has happened, and no Stop waits for it here.
  ASSERT_TRUE(util::Eventually([&] { return posts.size() == 1; }, std::chrono::seconds(20)));
  std::lock_guard lock(posts.mu);
  EXPECT_EQ(posts.got[0].second, raw);
}

// "go|java|python" is 2 + 1 + 4 + 1 + 6 = 14 bytes: it fits a bound of 14, while 13 leaves out
// "python" and its separator. Repeated languages are dropped without being counted as left out.
TEST(ReportedLanguagesTest, DistinctAndBounded) {
  struct Case {
    std::vector<std::string> in;
    size_t maxBytes;
    std::string want;
    size_t wantLeftOut;
  } cases[] = {
      {{}, 1024, "", 0},
      {{"go", "java", "python"}, 1024, "go|java|python", 0},
      {{"java", "java", "python", "java"}, 1024, "java|python", 0},
      {{"go", "java", "python"}, 14, "go|java|python", 0},  // exactly the bound
      {{"go", "java", "python"}, 13, "go|java", 1},
      // A long value left out does not take the shorter ones after it.
      {{"go", std::string(40, 'x'), "java"}, 16, "go|java", 1},
      {{std::string(40, 'x')}, 16, "", 1},
  };
  for (const auto& c : cases) {
    size_t leftOut = 0;
    EXPECT_EQ(ReportedLanguages(c.in, c.maxBytes, leftOut), c.want);
    EXPECT_EQ(leftOut, c.wantLeftOut) << c.want;
  }
}

// An intake that refuses a request whose headers pass 8 KiB, as a real one
// does (431).
struct StrictIntake {
  std::atomic<int> taken{0}, refused{0};
  std::atomic<size_t> languagesBytes{0};
  PostFunc Func() {
    return [this](const std::string&, const payload& p, const std::string&) {
      size_t n = 0;
      // The 4 stands for the ": " and the line end that each header takes on the wire.
      for (const auto& [k, v] : p.headers) n += k.size() + v.size() + 4;
      if (auto it = p.headers.find("X-Kelvane-Reported-Languages"); it != p.headers.end()) {
        // Stays 0 when the header is missing, so the check for more than 0 proves that it was
        // sent.
        languagesBytes = it->second.size();
      }
      if (n > 8192) {
        refused++;
        return PostResult{431, "431 Request Header Fields Too Large", {}};
      }
      taken++;
      return PostResult{200, "200 OK", {}};
    };
  }
};

// After 1,000 tracer header sets of long distinct languages, trace and
// stats payloads still reach an intake that bounds its headers.
TEST(WritersTest, PayloadsAreTakenAfterAThousandLanguages) {
  info::ReceiverStats rs;
  for (int i = 0; i < 1000; i++) {
    std::string lang = "lang-" + std::to_string(i) + "-";
    // Pads every name to the longest tag value; the number in front keeps the names distinct.
    lang.resize(info::kMaxTagValueBytes, 'x');
    (void)rs.GetTagStats(info::Tags{.Lang = lang});
  }
  (void)rs.GetTagStats(info::Tags{.Lang = "go"});
  // Publishes the languages process-wide, which is where the writers get them, so this must come
  // before the payloads are built.
  info::UpdateReceiverStats(rs);
  ASSERT_GE(info::Languages().size(), 1000u);

  // Declared before both writers and so destroyed after them, as their post functions hold its
  // address.
  StrictIntake intake;
  auto cfg = Config();
  auto tw = NewTraceWriter(cfg, intake.Func());
  ASSERT_TRUE(tw);
  std::thread run([&] { (*tw)->Run(); });
  auto sc = std::make_unique<SampledChunks>();
  sc->TracerPayload = std::make_unique<pb::TracerPayload>();
  sc->TracerPayload->Chunks.push_back(Chunk(11, 2));
  sc->Size = 100;
  sc->SpanCount = 2;
  ASSERT_TRUE((*tw)->In.Send(std::move(sc)));
  (*tw)->Stop();
  run.join();

  util::Chan<pb::StatsPayload> in(1);
  cfg.SynchronousFlushing = true;
  auto sw = NewStatsWriter(cfg, &in, intake.Func());
  ASSERT_TRUE(sw);
  pb::StatsPayload p;
  p.Stats = {Client(1, 3)};
  ASSERT_TRUE((*sw)->SendPayload(p));
  // Adds up both outcomes, so a refusal ends the wait as well and is then reported by the checks
  // below.
  EXPECT_TRUE(util::Eventually([&] { return intake.taken + intake.refused == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(intake.taken.load(), 2);
  EXPECT_EQ(intake.refused.load(), 0);
  EXPECT_GT(intake.languagesBytes.load(), 0u);
  EXPECT_LE(intake.languagesBytes.load(), kMaxReportedLanguagesBytes);

  // Clears the published languages, or tests that run later in this process would send them too.
  info::ReceiverStats none;
  info::UpdateReceiverStats(none);
}

// Records the values of one metric, as counts and as gauges.
class MetricRecorder final : public metrics::StatsClient {
 public:
  // Values of other metrics are ignored. Counts and gauges are kept apart so a test can prove
  // which kind was sent.
  explicit MetricRecorder(std::string name) : name_(std::move(name)) {}
  util::Error Count(std::string_view name, int64_t v, const std::vector<std::string>&, double) override {
    std::lock_guard lock(mu);
    if (name == name_) counts.push_back(static_cast<double>(v));
    return {};
  }
  util::Error Gauge(std::string_view name, double v, const std::vector<std::string>&, double) override {
    std::lock_guard lock(mu);
    if (name == name_) gauges.push_back(v);
    return {};
  }
  util::Error Flush() override { return {}; }
  util::Error Histogram(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Timing(std::string_view, std::chrono::nanoseconds, const std::vector<std::string>&, double) override {
    return {};
  }
  std::mutex mu;
  std::vector<double> counts, gauges;

 private:
  std::string name_;
};

// The languages left out of the header are those left out now, whatever
// the payload rate: the same value with every payload, and 0 once when
// they fit again.
TEST(WritersTest, LanguagesLeftOutAreAGaugeNotACountPerPayload) {
  auto rec = std::make_unique<MetricRecorder>("kelvane.spanhub.writer.languages_left_out");
  // Ownership moves to the metrics package on the next line; this pointer stays valid until the
  // old client is put back at the end.
  MetricRecorder* r = rec.get();
  auto old = metrics::SetClientForTest(std::move(rec));
  info::ReceiverStats rs;
  for (int i = 0; i < 100; i++) {
    std::string lang = "lang-" + std::to_string(i) + "-";
    // Ten names of 100 bytes and nine separators make 1009 bytes, so an eleventh cannot fit in
    // 1024 and some are left out.
    lang.resize(100, 'x');
    (void)rs.GetTagStats(info::Tags{.Lang = lang});
  }
  info::UpdateReceiverStats(rs);
  size_t leftOut = 0;
  (void)ReportedLanguages(info::Languages(), kMaxReportedLanguagesBytes, leftOut);
  ASSERT_GT(leftOut, 0u);

  util::Chan<pb::StatsPayload> in(1);
  auto cfg = Config();
  cfg.SynchronousFlushing = true;
  Posts posts;
  auto sw = NewStatsWriter(cfg, &in, posts.Func());
  ASSERT_TRUE(sw);
  pb::StatsPayload p;
  p.Stats = {Client(1, 3)};
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*sw)->SendPayload(p));
  info::ReceiverStats none;
  info::UpdateReceiverStats(none);
  // The first payload after the clearing reports 0 and the second reports nothing, which gives the
  // single 0 at the end of the expected gauges.
  for (int i = 0; i < 2; i++) ASSERT_TRUE((*sw)->SendPayload(p));
  {
    std::lock_guard lock(r->mu);
    const double n = static_cast<double>(leftOut);
    EXPECT_EQ(r->gauges, (std::vector<double>{n, n, n, 0}));
    EXPECT_TRUE(r->counts.empty());
  }
  (void)metrics::SetClientForTest(std::move(old));
}

// Neither loop is running, so a flush request would never be answered; the error has to come back
// before anything waits.
TEST(WritersTest, FlushSyncOutsideSyncMode) {
  util::Chan<pb::StatsPayload> in(1);
  auto tw = NewTraceWriter(Config(), Posts().Func());
  auto sw = NewStatsWriter(Config(), &in, Posts().Func());
  EXPECT_EQ((*tw)->FlushSync().message(), "not flushing; sync mode not enabled");
  EXPECT_EQ((*sw)->FlushSync().message(), "not flushing; sync mode not enabled");
}

}  // namespace
}  // namespace kelvane::trace::writer
