/*
 * Checks the processor's decisions one call at a time, without starting its tasks. Because nothing
 * drains the concentrator's queue, a test can read from it exactly what Process queued, while kept
 * chunks land in the fixture's own vector before Process returns. Some tests send whole payloads
 * through Processor; others call single steps on ProcessorImpl, and those must prepare what the
 * skipped steps would have done.
 */
#include "pkg/trace/process/processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/trace/features/features.h"
#include "pkg/trace/process/processor_impl.h"
#include "pkg/trace/traceutil/traceutil.h"

namespace kelvane::trace::process {
namespace {

// Nanoseconds since the epoch: seconds times 1,000,000,000.
constexpr int64_t kStart = 1700000000LL * 1000000000LL;

// A parent of 0 makes the span a root. The other fields are filled so that normalisation accepts
// the span unless a test spoils one of them.
std::unique_ptr<pb::Span> MakeSpan(uint64_t trace, uint64_t id, uint64_t parent, std::string service = "barsvc") {
  auto s = std::make_unique<pb::Span>();
  s->TraceID = trace;
  s->SpanID = id;
  s->ParentID = parent;
  s->Service = std::move(service);
  s->Name = "http.request";
  s->Resource = "GET /";
  s->Start = kStart;
  s->Duration = 1000;
  return s;
}

// Spans[0] is the root and Spans[1] its child, so the span counters in these tests move in steps
// of two per chunk.
std::unique_ptr<pb::TraceChunk> MakeChunk(uint64_t trace, int32_t priority, std::string service = "barsvc") {
  auto c = std::make_unique<pb::TraceChunk>();
  c->Priority = priority;
  c->Spans.push_back(MakeSpan(trace, 1, 0, service));
  c->Spans.push_back(MakeSpan(trace, 2, 1, service));
  return c;
}

// Start is deliberately not called here. The clock and the queue are declared before proc and
// therefore outlive the processor that uses them.
struct Fixture {
  explicit Fixture(Options o = {}) {
    o.Clock = &clock;
    o.Hostname = "agent-host";
    // The sink runs inside Process on the test's own thread, so sent needs no lock.
    proc = std::make_unique<Processor>(o, &statsOut, [this](SampledChunks ss) { sent.push_back(std::move(ss)); });
  }
  ~Fixture() { proc->Stop(); }
  std::vector<const pb::TraceChunk*> SentChunks() const {
    std::vector<const pb::TraceChunk*> v;
    for (const auto& ss : sent) {
      for (const auto& c : ss.TracerPayload.Chunks) v.push_back(c.get());
    }
    return v;
  }
  // Null means that the trace was not handed on, which is how the tests recognise a dropped or
  // filtered chunk.
  const pb::TraceChunk* SentWithTrace(uint64_t trace) const {
    for (const auto* c : SentChunks()) {
      if (!c->Spans.empty() && c->Spans[0]->TraceID == trace) return c;
    }
    return nullptr;
  }
  util::FakeClock clock;
  util::Chan<pb::StatsPayload> statsOut{100};
  std::vector<SampledChunks> sent;
  std::unique_ptr<Processor> proc;
};

Payload NewPayload(std::string lang = "python") {
  Payload p;
  p.Source = std::make_shared<SourceStats>();
  p.TracerPayload.LanguageName = std::move(lang);
  return p;
}

TEST(ProcessorTest, PriorityNormalisationAndClientRate) {
  Fixture f;
  Payload p = NewPayload();
  p.TracerPayload.Chunks.push_back(MakeChunk(101, 2));
  // A negative priority is dropped before sampling but is still received and counted.
  p.TracerPayload.Chunks.push_back(MakeChunk(102, -1));
  auto unnamed = MakeChunk(103, 2, "");
  p.TracerPayload.Chunks.push_back(std::move(unnamed));
  auto rated = MakeChunk(104, 2);
  traceutil::SetMetric(*rated->Spans[0], "_sample_rate", 0.5);
  p.TracerPayload.Chunks.push_back(std::move(rated));
  auto src = p.Source;
  f.proc->Process(p);

  // The three kept chunks are far below the size limit and leave in one hand-off.
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_NE(f.SentWithTrace(101), nullptr);
  EXPECT_EQ(f.SentWithTrace(102), nullptr);
  ASSERT_NE(f.SentWithTrace(103), nullptr);
  EXPECT_EQ(f.SentWithTrace(103)->Spans[0]->Service, "unnamed-python-service");
  const auto* r = f.SentWithTrace(104);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(traceutil::GetMetric(*r->Spans[0], "_zr1.sr.rcusr"), 0.5);
  // Three kept chunks of two spans make 6, while the received count below covers all four chunks
  // and is 8.
  EXPECT_EQ(f.sent[0].SpanCount, 6);
  EXPECT_EQ(src->SpansReceived.load(), 8);
  // The counters are offset by 10, so priority 2 is found at index 12 and -1 at index 9.
  EXPECT_EQ(src->TracesPerSamplingPriority[2 + 10].load(), 3);
  EXPECT_EQ(src->TracesPerSamplingPriority[-1 + 10].load(), 1);
  // Both spans of trace 103 came without a service, and each is counted.
  EXPECT_EQ(src->Normalize.SpansMalformed.ServiceEmpty.load(), 2);
  // Every chunk that passed the filters reaches the statistics, the dropped one too.
  auto in = f.proc->ImplForTest().concentrator->In().TryRecv();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Traces.size(), 4u);
  EXPECT_EQ(in->ContainerID, "");  // not on a known orchestrator
}

// An interpreter that hands back new span records: what is written on the
// root afterwards must travel with the chunk.
TEST(ProcessorTest, RootIsFoundAgainAfterInterpretation) {
  Options o;
  // Assigning the copy destroys the original spans, so a root pointer kept from before would
  // dangle.
  o.Interpret = [](pb::Trace& spans) {
    pb::Trace copy;
    for (const auto& s : spans) copy.push_back(std::make_unique<pb::Span>(*s));
    spans = std::move(copy);
  };
  Fixture f(o);
  Payload p = NewPayload();
  auto c = MakeChunk(104, 1);
  traceutil::SetMetric(*c->Spans[0], "_sample_rate", 0.5);
  p.TracerPayload.Chunks.push_back(std::move(c));
  f.proc->Process(p);
  const auto* r = f.SentWithTrace(104);
  ASSERT_NE(r, nullptr);
  // The input span carries neither of these two metrics. Finding them shows that the later steps
  // wrote to the record that was sent, not to the old root.
  EXPECT_EQ(traceutil::GetMetric(*r->Spans[0], "_zr1.sr.rcusr"), 0.5);
  EXPECT_EQ(traceutil::GetMetric(*r->Spans[0], "_sampling_priority_rate_v1"), 1);
}

TEST(ProcessorTest, FiltersAndPriorityFromRootMetric) {
  Options o;
  o.IgnoreResources = {"^GET /health$"};
  // The empty value rejects any "blocked" tag, so the "yes" set below is enough.
  o.RejectTags = {{"blocked", ""}};
  o.GlobalTags = {{"_zr.origin", "lambda"}, {"team", "core"}};
  Fixture f(o);
  Payload p = NewPayload();
  auto health = MakeChunk(1, 2);
  health->Spans[0]->Resource = "GET /health";
  p.TracerPayload.Chunks.push_back(std::move(health));
  auto blocked = MakeChunk(2, 2);
  traceutil::SetMeta(*blocked->Spans[0], "blocked", "yes");
  p.TracerPayload.Chunks.push_back(std::move(blocked));
  auto fromMetric = MakeChunk(3, pb::kPriorityNone);
  // Used because the chunk itself has no priority; the cast cuts 2.9 down to 2.
  traceutil::SetMetric(*fromMetric->Spans[0], "_sampling_priority_v1", 2.9);
  fromMetric->Origin = "rum";
  p.TracerPayload.Chunks.push_back(std::move(fromMetric));
  auto src = p.Source;
  f.proc->Process(p);
  // One chunk falls to the resource rule and one to the tag rule, with two spans each, hence 4
  // filtered spans.
  EXPECT_EQ(src->TracesFiltered.load(), 2);
  EXPECT_EQ(src->SpansFiltered.load(), 4);
  const auto* c = f.SentWithTrace(3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Priority, 2);
  // The global origin tag replaces the "rum" the chunk arrived with.
  EXPECT_EQ(c->Origin, "lambda");
  // Read from the child to show that global tags reach more than the root.
  EXPECT_EQ(traceutil::GetMeta(*c->Spans[1], "team"), "core");
}

TEST(ProcessorTest, InvalidAndClientComputedStats) {
  Fixture f;
  Payload p = NewPayload();
  p.ClientComputedStats = true;
  // A trace ID of 0 fails normalisation, which drops the whole chunk and counts both of its spans.
  auto bad = MakeChunk(0, 2);
  p.TracerPayload.Chunks.push_back(std::move(bad));
  p.TracerPayload.Chunks.push_back(MakeChunk(5, 2));
  auto src = p.Source;
  f.proc->Process(p);
  EXPECT_EQ(src->SpansDropped.load(), 2);
  EXPECT_EQ(src->Normalize.TracesDropped.TraceIDZero.load(), 1);
  EXPECT_NE(f.SentWithTrace(5), nullptr);
  // The queue stays empty although trace 5 was kept, because the client computed its own
  // statistics.
  EXPECT_FALSE(f.proc->ImplForTest().concentrator->In().TryRecv());
}

TEST(ProcessorTest, LargePayloadsAreCut) {
  Fixture f;
  Payload p = NewPayload();
  // About 1.25 MB a chunk (meta values stay within the 25000-byte limit).
  for (int i = 0; i < 4; ++i) {
    auto c = MakeChunk(static_cast<uint64_t>(10 + i), 2);
    // 50 values of 25,000 bytes give the 1.25 MB. Running totals are then about 1.25, 2.5 and 3.75
    // MB, so the limit is first passed at the third chunk.
    for (int k = 0; k < 50; ++k) traceutil::SetMeta(*c->Spans[1], "k" + std::to_string(k), std::string(25000, 'x'));
    p.TracerPayload.Chunks.push_back(std::move(c));
  }
  f.proc->Process(p);
  // The chunk that passes 3,200,000 bytes closes the first hand-off.
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].TracerPayload.Chunks.size(), 3u);
  EXPECT_GT(f.sent[0].Size, 3'200'000);
  // The fourth chunk starts a new batch and is sent after the loop ends.
  EXPECT_EQ(f.sent[1].TracerPayload.Chunks.size(), 1u);
  // The cut-off part must carry the payload's own fields as well as its chunks.
  EXPECT_EQ(f.sent[0].TracerPayload.LanguageName, "python");
}

TEST(SampleTest, Decisions) {
  struct Case {
    std::string name;
    int32_t priority;
    bool error;
    bool disableRare;
    bool wantKept;
    // Expected value of TracesPriorityNone, which rises only for a chunk without a priority.
    int64_t wantNone;
  };
  // The low byte of 128 is -128 as a signed number, so that case is dropped like -1. For 300 it is
  // 300 - 256 = 44, which is positive and goes to the priority sampler. The two error-free cases
  // with priority 0 differ only in whether the rare sampler may be asked.
  const Case cases[] = {
      {"negative", -1, false, false, false, 0},
      {"128 is negative in its low byte", 128, false, false, false, 0},
      {"300 reads as 44", 300, false, false, true, 0},
      {"priority 0, rare first sight", 0, false, false, true, 0},
      {"priority 0, rare disabled", 0, false, true, false, 0},
      {"priority 0 with an error: errors sampler", 0, true, true, true, 0},
      {"unset: no-priority sampler", pb::kPriorityNone, false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.DisableRareSampler = c.disableRare;
    Fixture f(o);
    SourceStats src;
    auto chunk = MakeChunk(7, c.priority);
    // Sample is called directly here, so the marks that ProcessChunk makes beforehand have to be
    // set by the test.
    traceutil::ComputeTopLevel(chunk->Spans);
    // The error sits on the child, since the choice of sampler looks at the whole trace.
    if (c.error) chunk->Spans[1]->Error = 1;
    auto [events, kept] = f.proc->ImplForTest().Sample(src, *chunk, *chunk->Spans[0], "prod", false);
    EXPECT_EQ(kept, c.wantKept);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(src.TracesPriorityNone.load(), c.wantNone);
    // A negative priority returns before DroppedTrace is written, so the flag is compared only
    // where the samplers surely ran.
    if (c.priority >= 0 && c.priority <= 10) {
      EXPECT_EQ(chunk->DroppedTrace, !c.wantKept);
    }
  }
}

TEST(FilteredByTagsTest, Cases) {
  struct Case {
    std::vector<Tag> require, reject;
    bool want;
  };
  // The cases are read against a root whose only tag is env=prod. A tag the root lacks fails a
  // requirement even when its value is left open.
  const Case cases[] = {
      {{}, {}, false},
      {{}, {{"env", ""}}, true},
      {{}, {{"env", "dev"}}, false},
      {{}, {{"env", "prod"}}, true},
      {{{"env", ""}}, {}, false},
      {{{"env", "dev"}}, {}, true},
      {{{"missing", ""}}, {}, true},
      {{}, {{"env", "PROD"}}, false},  // exact comparison
  };
  pb::Span root;
  traceutil::SetMeta(root, "env", "prod");
  for (const auto& c : cases) EXPECT_EQ(FilteredByTags(root, c.require, c.reject), c.want);
}

// SQL spans are obfuscated in place; the answer is the obfuscator's own for
// the same span, meta entries included.
TEST(ObfuscateTest, SQLSpansAsTheObfuscatorDoes) {
  struct Case {
    std::string type;
    std::string resource;
    std::vector<std::pair<std::string, std::string>> meta;  // none: no meta at all
    bool noMeta;
  };
  // The entries cover a missing, an empty and a filled "sql.query", a stale "sql.tables", text
  // that does not parse and an empty resource.
  const Case cases[] = {
      {"sql", "SELECT * FROM items WHERE id = 42", {}, true},
      {"sql", "SELECT * FROM items WHERE id = 42", {{"a", "b"}}, false},
      {"sql", "SELECT a FROM t WHERE b = 'x'", {{"sql.query", "kept"}, {"sql.tables", "old"}}, false},
      {"sql", "SELECT a FROM t WHERE b = 'x'", {{"sql.query", ""}}, false},
      {"cassandra", "UPDATE users SET name = 'x' WHERE id = 1", {{"z", "1"}}, false},
      {"sql", "SELECT 'unterminated", {}, true},
      {"sql", "SELECT 'unterminated", {{"sql.query", "original"}}, false},
      {"sql", "", {}, true},
      {"sql", "", {{"k", "v"}}, false},
  };
  for (const char* feats : {"", "table_names"}) {
    features::Set(feats);
    Fixture f;
    auto& impl = f.proc->ImplForTest();
    obfuscate::Obfuscator reference;
    for (int twice = 0; twice < 2; ++twice) {  // the second pass is served by the worker's memo
      for (const auto& c : cases) {
        pb::Span s;
        s.Type = c.type;
        s.Resource = c.resource;
        obfuscate::Span o;
        o.Type = c.type;
        o.Resource = c.resource;
        if (!c.noMeta) {
          s.Meta.emplace();
          o.Meta.emplace();
          for (const auto& [k, v] : c.meta) {
            s.Meta->Set(k, v);
            (*o.Meta)[k] = v;
          }
        }
        impl.Obfuscate(s);
        reference.Obfuscate(o);
        const std::string what = c.resource + " [" + feats + "]";
        EXPECT_EQ(s.Resource, o.Resource) << what;
        // Presence is compared before content: an empty resource without meta must not gain a map.
        ASSERT_EQ(s.Meta.has_value(), o.Meta.has_value()) << what;
        if (!s.Meta) continue;
        obfuscate::MetaMap got;
        for (const auto& e : *s.Meta) got[e.key] = e.value;
        EXPECT_EQ(got, *o.Meta) << what;
      }
    }
    reference.Stop();
  }
  // The flags are global to the process and would otherwise leak into later tests.
  features::Set("");
}

TEST(ProcessStatsTest, NormalisesFiltersAndMerges) {
  Options o;
  o.IgnoreResources = {"^ignored$"};
  o.DefaultEnv = "none";
  Fixture f(o);
  pb::ClientStatsPayload in;
  in.ContainerID = "cid";
  in.Tags = {"a:b"};
  pb::ClientStatsBucket b;
  auto group = [](std::string service, std::string resource, uint64_t hits, std::string type = "web") {
    pb::ClientGroupedStats g;
    g.Service = std::move(service);
    g.Name = "op";
    g.Resource = std::move(resource);
    g.Type = std::move(type);
    g.Hits = hits;
    g.Errors = 1;
    g.Duration = 10;
    return g;
  };
  // "Web" is normalised to "web", which gives this group the same key as the third one.
  b.Stats.push_back(group("Web", "GET /", 1));
  b.Stats.push_back(group("web", "ignored", 2));
  b.Stats.push_back(group("web", "GET /", 3, "http"));  // type is not part of the key
  // Empty service and resource are filled in by normalisation: the service from the language, the
  // resource from the name "op".
  b.Stats.push_back(group("", "", 4));
  in.Stats.push_back(b);
  auto out = f.proc->ProcessStatsPayload(std::move(in), "go", "1.2");
  // The default orchestrator is "Unknown", so the container ID and the tags are cleared.
  EXPECT_EQ(out.ContainerID, "");
  EXPECT_TRUE(out.Tags.empty());
  EXPECT_EQ(out.Env, "none");
  EXPECT_EQ(out.Lang, "go");
  EXPECT_EQ(out.TracerVersion, "1.2");
  // Only the ignored group is gone. The merged duplicate keeps its place with zero counts, so 3 of
  // 4 groups remain.
  ASSERT_EQ(out.Stats[0].Stats.size(), 3u);
  // The sum of 1 and 3; the two errors below come from one in each group.
  EXPECT_EQ(out.Stats[0].Stats[0].Hits, 4u);
  EXPECT_EQ(out.Stats[0].Stats[0].Errors, 2u);
  EXPECT_EQ(out.Stats[0].Stats[1].Hits, 0u);
  EXPECT_EQ(out.Stats[0].Stats[2].Service, "unnamed-go-service");
  EXPECT_EQ(out.Stats[0].Stats[2].Resource, "op");
}

}  // namespace
}  // namespace kelvane::trace::process
