/*
 * Runs the whole pipeline in process, with the writers' HTTP exchange replaced by a recorder that
 * unpacks each body. The pipeline tests share one order: build the agent, queue work on it, cancel
 * the context, and only then call Run. Run therefore starts everything and goes straight into its
 * stop sequence, so what the recorder holds afterwards shows what survives draining. The threads
 * are joined once Run returns, which is why the tests read the recorder without taking its lock.
 */
#include "pkg/trace/agent/agent.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "pkg/trace/agent/run.h"
#include "pkg/trace/pb/kel/trace_payload.h"

namespace kelvane::trace::agent {
namespace {

// Inflates in a single call, so the whole result has to fit the 64 MiB buffer, which is then cut
// to the bytes actually produced.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib expect a gzip header and trailer instead
  // of its own format.
  inflateInit2(&zs, 15 + 16);
  std::string out(64 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Func's closure keeps a pointer to this object, so it must outlive the agent. The tests declare
// it before the agent, which makes it the later of the two to be destroyed.
struct Posts {
  std::mutex mu;
  std::vector<pb::kel::TracePayload> traces;
  std::vector<std::string> stats;
  writer::PostFunc Func() {
    return [this](const std::string& url, const writer::payload& p, const std::string&) {
      // Posts can arrive on several threads at once, and both vectors are filled under this lock.
      std::lock_guard lock(mu);
      const std::string body = Gunzip(p.body);
      // The URL suffix alone picks the kind: trace bodies are parsed here, while everything else
      // is kept as raw bytes for the test to decode.
      if (url.ends_with("/api/v0.2/traces")) {
        pb::kel::TracePayload tp;
        // Unmarshal gives back an error that is false when decoding succeeded.
        EXPECT_FALSE(tp.Unmarshal(body));
        traces.push_back(std::move(tp));
      } else {
        stats.push_back(body);
      }
      return writer::PostResult{200, "200 OK", {}};
    };
  }
};

config::AgentConfig Config() {
  config::AgentConfig c;
  c.Hostname = "barhost";
  c.ReceiverHost = "127.0.0.1";
  // Port 0 lets the system pick a free port, so a port already in use cannot fail a test.
  c.ReceiverPort = 0;
  c.Endpoints = {{"key", "http://127.0.0.1:1", false}};
  return c;
}

// Span IDs are id * 100 + i, so they stay distinct between chunks while a chunk has fewer than 100
// spans: chunk 7 starts at 700. Tests that need the chunk kept overwrite the priority set here.
std::unique_ptr<pb::TraceChunk> Chunk(uint64_t id, int spans, size_t metaBytes = 0) {
  auto c = std::make_unique<pb::TraceChunk>();
  c->Priority = -128;
  for (int i = 0; i < spans; i++) {
    auto s = std::make_unique<pb::Span>();
    s->TraceID = id;
    s->SpanID = id * 100 + static_cast<uint64_t>(i);
    if (metaBytes) {
      // In values of 20,000 bytes: the span's truncation keeps them whole.
      s->Meta.emplace();
      // The last value takes the remainder: 50,000 bytes become values of 20,000, 20,000 and
      // 10,000, and 2,000,000 bytes become exactly 100 full ones.
      for (size_t k = 0; k * 20000 < metaBytes; k++) {
        s->Meta->Set("blob" + std::to_string(k), std::string(std::min<size_t>(20000, metaBytes - k * 20000), 'x'));
      }
    }
    c->Spans.push_back(std::move(s));
  }
  return c;
}

std::unique_ptr<api::Payload> Payload(std::vector<std::unique_ptr<pb::TraceChunk>> chunks) {
  auto p = std::make_unique<api::Payload>();
  p->TracerPayload = std::make_unique<pb::TracerPayload>();
  p->TracerPayload->Chunks = std::move(chunks);
  return p;
}

// Sums over the posts because the writer may put several traces into one, so the number of posts
// says nothing about the number of traces.
size_t TraceCount(const std::vector<pb::kel::TracePayload>& tps) {
  size_t n = 0;
  for (const auto& t : tps) n += t.Traces.size();
  return n;
}

TEST(AgentTest, QueuedPayloadsReachTheWriterBeforeItStops) {
  Posts posts;
  const auto cfg = Config();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto a = NewAgent(ctx, cfg, posts.Func());
  ASSERT_TRUE(a);
  // Payloads already accepted when the stop comes: the workers finish them
  // before the writers stop.
  for (uint64_t i = 1; i <= 50; i++) {
    std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
    chunks.push_back(Chunk(i, 2));
    chunks.back()->Priority = 2;           // kept by the user: no sampler drops it
    chunks.push_back(Chunk(1000 + i, 0));  // no spans: skipped
    // Nothing reads the queue before Run, so all 50 payloads have to fit; its capacity is 1000.
    ASSERT_TRUE((*a)->In.TrySend(Payload(std::move(chunks))));
  }
  // Cancelled before Run: everything counted below was processed while the agent was already
  // stopping.
  cancel();
  (*a)->Run();
  EXPECT_EQ(TraceCount(posts.traces), 50u);
  for (const auto& tp : posts.traces) {
    for (const auto& t : tp.Traces) EXPECT_EQ(t->Spans.size(), 2u);
  }
}

// A checked body the worker then fails to decode: its traces, counted as
// received, are counted dropped as undecodable, and the worker goes on.
TEST(AgentTest, ABodyThatFailsToDecodeIsCountedDropped) {
  Posts posts;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto a = NewAgent(ctx, Config(), posts.Func());
  ASSERT_TRUE(a);
  // The test keeps its own share, so the counters can still be read after the worker has destroyed
  // the payload.
  auto source = std::make_shared<info::TagStats>();
  auto bad = std::make_unique<api::Payload>();
  bad->TracerPayload = std::make_unique<pb::TracerPayload>();
  bad->Source = source;
  bad->Body = std::string("\x92\x91\x81\xa7service\xc1", 12);  // a reserved byte where a value goes
  // Decoding yields no chunks to count, so the drop expected below is this announced number.
  bad->BodyTraces = 2;
  ASSERT_TRUE((*a)->In.TrySend(std::move(bad)));
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  chunks.push_back(Chunk(7, 1));
  chunks.back()->Priority = 2;
  ASSERT_TRUE((*a)->In.TrySend(Payload(std::move(chunks))));
  cancel();
  (*a)->Run();
  EXPECT_EQ(source->Stats.Dropped.DecodingError.load(), 2);
  EXPECT_EQ(TraceCount(posts.traces), 1u);
}

TEST(AgentTest, LargePayloadIsHandedOverInPartsUnderTheLimit) {
  Posts posts;
  const auto cfg = Config();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto a = NewAgent(ctx, cfg, posts.Func());
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  for (uint64_t i = 1; i <= 3; i++) {
    // The repeated bytes compress to a few kilobytes, so the expected split can only come from the
    // size before compression.
    chunks.push_back(Chunk(i, 1, 2'000'000));
    chunks.back()->Priority = 2;  // kept by the user: every chunk goes to the writer
  }
  ASSERT_TRUE((*a)->In.TrySend(Payload(std::move(chunks))));
  cancel();
  (*a)->Run();
  // 2 MB + 2 MB passes the limit: those two go together, the third alone
  // (the two posts may complete in either order).
  ASSERT_EQ(posts.traces.size(), 2u);
  std::vector<size_t> sizes = {posts.traces[0].Traces.size(), posts.traces[1].Traces.size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
}

TEST(AgentTest, ClientStatsGoToTheStatsWriter) {
  Posts posts;
  auto cfg = Config();
  // The client payload below carries no Env, so this default has to be filled in on the way.
  cfg.DefaultEnv = "staging";
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto a = NewAgent(ctx, cfg, posts.Func());
  ASSERT_TRUE(a);
  pb::ClientStatsPayload p;
  p.ContainerID = "cid";
  p.Tags = {"a:b"};
  pb::ClientStatsBucket b;
  b.Stats.push_back(pb::ClientGroupedStats{.Service = "svc", .Hits = 3});
  p.Stats.push_back(b);
  (*a)->ProcessStats(p, "go", "1.2");
  // ProcessStats ran before the stats writer was started; its payload waits in the statistics
  // queue until Run starts that writer.
  cancel();
  (*a)->Run();
  ASSERT_EQ(posts.stats.size(), 1u);
  pb::StatsPayload back;
  // Unlike the trace payload's Unmarshal, this one returns true on success.
  ASSERT_TRUE(back.UnmarshalMsg(posts.stats[0]));
  EXPECT_TRUE(back.ClientComputed);
  EXPECT_EQ(back.AgentHostname, "barhost");
  ASSERT_EQ(back.Stats.size(), 1u);
  EXPECT_EQ(back.Stats[0].Env, "staging");
  EXPECT_EQ(back.Stats[0].Lang, "go");
  EXPECT_EQ(back.Stats[0].TracerVersion, "1.2");
  EXPECT_EQ(back.Stats[0].ContainerID, "");  // no container identity off Fargate
}

TEST(HideKeyTest, KeepsTheLastFive) {
  // 16 characters give 11 asterisks followed by the last five.
  EXPECT_EQ(HideKey("0123456789abcdef"), "***********bcdef");
  EXPECT_EQ(HideKey("abc"), "abc");
}

}  // namespace
}  // namespace kelvane::trace::agent

namespace kelvane::trace::agent {
namespace {

TEST(AgentTest, ABadTagRuleFailsTheStartNamingTheSetting) {
  auto cfg = Config();
  // The unclosed group cannot be compiled. NewAgent itself reports it, so Run is not needed here
  // and the post function can stay empty.
  cfg.ReplaceTags.push_back({"http.url", "(", "x"});
  auto a = NewAgent(util::Background(), cfg, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "apm_config.replace_tags: rule for \"http.url\": error parsing regexp: \"(\"");
}

}  // namespace
}  // namespace kelvane::trace::agent
