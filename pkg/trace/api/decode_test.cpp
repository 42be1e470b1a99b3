#include "pkg/trace/api/decode.h"

#include <gtest/gtest.h>

#include "pkg/trace/api/api.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/pb/pb_testutil.h"
#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/trace.h"

namespace kelvane::trace::api {
namespace {

// Spans of one trace share the trace ID 100 + t, while span IDs run on from 1 across the traces:
// MsgpackTraces(2, 2) gives trace 100 with spans 1 and 2, and trace 101 with spans 3 and 4. Meta
// and metrics stay unset.
std::string MsgpackTraces(int traces, int spansEach) {
  pb::Traces ts;
  uint64_t id = 1;
  for (int t = 0; t < traces; t++) {
    pb::Trace tr;
    for (int s = 0; s < spansEach; s++) {
      auto sp = std::make_unique<pb::Span>();
      sp->Service = "web";
      sp->Name = "req";
      sp->TraceID = static_cast<uint64_t>(100 + t);
      sp->SpanID = id++;
      tr.push_back(std::move(sp));
    }
    ts.push_back(std::move(tr));
  }
  std::string out;
  pb::MarshalMsg(ts, out);
  return out;
}

TEST(MediaTypeTest, ParsesOrFallsBackToJSON) {
  // The second row needs both steps, lower-casing and cutting at the semicolon. "garbage" has no
  // slash and so counts as unparsable, while "text/plain" is well formed and must come back as it
  // is, even though no decoder is made for it.
  struct Case {
    std::string header, want;
  } cases[] = {
      {"application/msgpack", "application/msgpack"},
      {"Application/MsgPack; charset=utf-8", "application/msgpack"},
      {"", "application/json"},
      {"garbage", "application/json"},
      {"text/plain", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(getMediaType(c.header), c.want) << c.header;
}

TEST(TraceCountTest, HeaderForms) {
  // A null pointer stands for a header that was not sent, a pointer to an empty string for one
  // sent without a value; the two must stay apart because their messages differ.
  EXPECT_EQ(traceCount(nullptr).error().message(), "HTTP header \"X-Kelvane-Trace-Count\" not found");
  std::string empty;
  EXPECT_EQ(traceCount(&empty).error().message(), "HTTP header \"X-Kelvane-Trace-Count\" value not set");
  std::string bad = "12x";
  // Just the start of the message is compared, which leaves the wording of the parse failure after
  // it open.
  EXPECT_TRUE(
      traceCount(&bad).error().message().starts_with("HTTP header \"X-Kelvane-Trace-Count\" can not be parsed"));
  std::string good = "42";
  EXPECT_EQ(*traceCount(&good), 42);
}

TEST(DecodeTest, VersionsAndMediaTypes) {
  const std::string mp = MsgpackTraces(2, 2);
  const std::string js = R"([[{"service":"a","trace_id":7,"span_id":1},{"service":"a","trace_id":7,"span_id":2}],
                             [{"service":"b","trace_id":8,"span_id":3,"meta":{"k":"v"},"metrics":{"m":1.5}}]])";
  // hookRan tells which decoder produced the result: the msgpack one applies the meta hook itself,
  // the JSON one leaves that to the caller through runMetaHook. In the last row it therefore also
  // proves that the JSON attempt failed and the msgpack fallback took over.
  struct Case {
    std::string version, media, body;
    size_t chunks;
    bool hookRan;
  } cases[] = {
      {"v0.4", "application/msgpack", mp, 2, true},
      {"v0.3", "application/json", js, 2, false},
      {"v0.4", "", js, 2, false},
      // An unknown media type tries JSON, then the whole body as msgpack.
      {"v0.3", "text/plain", js, 2, false},
      {"v0.3", "text/plain", mp, 2, true},
  };
  info::Tags tags{.Lang = "go", .LangVersion = "1.21", .TracerVersion = "2.0"};
  for (const auto& c : cases) {
    auto d = decodeTracerPayload(c.version, c.media, c.body, tags, "cid");
    ASSERT_TRUE(d) << c.version << " " << c.media << ": " << d.error().message();
    EXPECT_EQ(d->payload->Chunks.size(), c.chunks);
    EXPECT_EQ(d->metaHookRan, c.hookRan);
    EXPECT_EQ(d->payload->LanguageName, "go");
    EXPECT_EQ(d->payload->TracerVersion, "2.0");
    EXPECT_EQ(d->payload->ContainerID, "cid");
    // Neither body carries a priority, so each chunk must show the -128 that stands for none being
    // set.
    for (const auto& ch : d->payload->Chunks) EXPECT_EQ(ch->Priority, -128);
  }
}

TEST(DecodeTest, JSONSpanFieldsAreKept) {
  auto d = decodeTracerPayload("v0.4", "application/json",
                               R"([[{"service":"b","name":"n","resource":"r","trace_id":8,"span_id":3,"parent_id":2,
                                    "start":10,"duration":20,"error":1,"type":"web","meta":{"k":"v"},"metrics":{"m":1.5}}]])",
                               {}, "");
  ASSERT_TRUE(d);
  // The reference points into the payload owned by d and is valid only as long as d is.
  const pb::Span& s = *d->payload->Chunks[0]->Spans[0];
  EXPECT_EQ(s.Service, "b");
  EXPECT_EQ(s.Resource, "r");
  EXPECT_EQ(s.ParentID, 2u);
  EXPECT_EQ(s.Duration, 20);
  EXPECT_EQ(s.Error, 1);
  EXPECT_EQ(*s.Meta->Find("k"), "v");
  EXPECT_EQ(*s.Metrics->Find("m"), 1.5);
}

// A JSON float is truncated into an integer field when it fits the field;
// one outside the field's range is refused like a value of the wrong type.
TEST(DecodeTest, JSONFloatsOutsideAnIntegerFieldAreRefused) {
  // The range is judged after truncation: -2147483648.9 becomes -2147483648 and still fits the
  // 32-bit error field, while -2147483649.0 does not. For the unsigned 64-bit IDs,
  // 18446744073709549568 is the largest double below 2^64 and passes; the next double is 2^64
  // itself and is refused. A span_id of -1.5 truncates to -1, which an unsigned field cannot hold.
  struct Case {
    std::string span;
    bool ok;
  } cases[] = {
      {R"({"trace_id":1.5,"span_id":2,"start":-2.5,"error":-2147483648.9})", true},
      {R"({"trace_id":18446744073709549568.0})", true},
      {R"({"trace_id":1.8e22})", false},
      {R"({"trace_id":18446744073709551616.0})", false},
      {R"({"span_id":-1.5})", false},
      {R"({"parent_id":-1e300})", false},
      {R"({"start":9.3e18})", false},
      {R"({"duration":-9.3e18})", false},
      {R"({"error":2147483648.0})", false},
      {R"({"error":-2147483649.0})", false},
  };
  for (const auto& c : cases) {
    auto d = decodeTracerPayload("v0.4", "application/json", "[[" + c.span + "]]", {}, "");
    EXPECT_EQ(d.has_value(), c.ok) << c.span;
    if (d) {
      const pb::Span& s = *d->payload->Chunks[0]->Spans[0];
      // Comparing addresses picks out the first row, whose three truncated values are read back;
      // the other accepted row only has to decode. This works because the loop takes c by
      // reference, not as a copy.
      if (&c == &cases[0]) {
        EXPECT_EQ(s.TraceID, 1u);
        EXPECT_EQ(s.Start, -2);
        EXPECT_EQ(s.Error, INT32_MIN);
      }
    } else {
      EXPECT_NE(d.error().message().find("json: cannot unmarshal number into span field"), std::string::npos)
          << d.error().message();
    }
  }
}

// The spans with trace ID 1 are not neighbours in the list, so grouping must go by ID and not by
// runs of equal IDs. The test leaves the order of the two chunks open and checks that each holds a
// single ID and that no span is lost.
TEST(DecodeTest, SpansOfTwoTraceIDsGiveTwoChunks) {
  auto d = decodeTracerPayload("v0.1", "application/json",
                               R"([{"trace_id":1,"span_id":1},{"trace_id":2,"span_id":2},{"trace_id":1,"span_id":3}])",
                               {}, "");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->payload->Chunks.size(), 2u);
  size_t total = 0;
  for (const auto& c : d->payload->Chunks) {
    for (const auto& s : c->Spans) EXPECT_EQ(s->TraceID, c->Spans[0]->TraceID);
    total += c->Spans.size();
  }
  EXPECT_EQ(total, 3u);
}

TEST(DecodeTest, BadBodiesGiveTheirAnswers) {
  const std::string mp = MsgpackTraces(1, 3);
  // The rows cover a body cut by 4 bytes, a number where a string belongs, text that is not JSON,
  // msgpack lists that end early and 0xc1, a byte the msgpack format never uses. The last two nest
  // 50000 and 1000000 levels deep: they must come back as ordinary errors, so a parser that
  // recurses without a depth limit could exhaust the stack here.
  struct Case {
    std::string version, media, body;
    int status;
  } cases[] = {
      {"v0.4", "application/msgpack", mp.substr(0, mp.size() - 4), 400},
      {"v0.4", "application/json", "[[{\"service\": 3}]]", 400},
      {"v0.4", "application/json", "not json", 400},
      {"v0.5", "application/msgpack", "\x92\x91", 400},
      {"v0.6", "application/msgpack", "\xc1", 400},
      {"v0.4", "application/json", std::string(50000, '[') + std::string(50000, ']'), 400},
      {"v0.1", "application/json", "[{\"meta\":" + std::string(1000000, '{'), 400},
  };
  for (const auto& c : cases) {
    auto d = decodeTracerPayload(c.version, c.media, c.body, {}, "");
    ASSERT_FALSE(d) << c.version << " " << c.body;
    EXPECT_EQ(httpDecodingError(d.error()).status, c.status);
  }
}

// A decoded body's buffer goes to the pool it came with, and the records
// decoded from it keep nothing of it: the next body read into the buffer
// leaves them as they were.
TEST(DecodeTest, ADecodedBodyGoesBackToItsPool) {
  auto pool = std::make_shared<util::BufferPool>(8 << 20, 64 << 10, 4 << 20);
  const std::string body = MsgpackTraces(3, 4);
  auto later = decodeTracerPayload("v0.4", "application/msgpack", body, {}, "", /*defer=*/true);
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->deferred);
  Payload p;
  p.TracerPayload = std::move(later->payload);
  // Reserving first gives the string its large storage, and the shorter body is then copied into
  // it. The address noted below identifies this buffer when the pool hands it out again.
  p.Body.reserve(256 << 10);
  p.Body = body;
  const char* storage = p.Body.data();
  p.BodyPool = pool;
  // Decode returns an error that is false on success, so ASSERT_FALSE means that decoding worked.
  ASSERT_FALSE(p.Decode());
  EXPECT_TRUE(p.Body.empty());
  ASSERT_EQ(pool->Kept(), 1u);
  std::string next = pool->Take(body.size());
  EXPECT_EQ(next.data(), storage);
  // Fills the recycled buffer with bytes that are not valid msgpack. A span that still pointed
  // into it would now differ from the spans decoded afresh from body, which has its own storage.
  next.assign(body.size(), '\xc1');
  auto now = decodeTracerPayload("v0.4", "application/msgpack", body, {}, "");
  ASSERT_TRUE(now);
  ASSERT_EQ(p.Chunks(), now->payload->Chunks.size());
  for (size_t i = 0; i < p.Chunks(); i++) {
    ASSERT_EQ(p.Chunk(i)->Spans.size(), now->payload->Chunks[i]->Spans.size());
    for (size_t j = 0; j < p.Chunk(i)->Spans.size(); j++) {
      EXPECT_EQ(*p.Chunk(i)->Spans[j], *now->payload->Chunks[i]->Spans[j]);
    }
  }
}

// A msgpack list of traces left to the worker: the receiver learns the
// same answer, counts and (about) the memory, and the worker's decoding
// gives the chunks decoding at once gives.
TEST(DecodeTest, DeferredMsgpackListsMatchDecodingAtOnce) {
  const std::string good = MsgpackTraces(3, 4);
  // Long resource and meta strings need heap memory of their own, which the memory estimate has to
  // count without decoding. The spans of the other body hold only short strings and no maps.
  std::string longTexts;
  {
    pb::Traces ts(2);
    for (auto& tr : ts) {
      for (int i = 0; i < 5; i++) {
        auto sp = std::make_unique<pb::Span>();
        sp->Resource = std::string(200, 'r');
        sp->Meta.emplace();
        sp->Meta->Set("a.key.longer.than.inline", std::string(100, 'v'));
        sp->Metrics.emplace();
        sp->Metrics->Set("m", 1);
        tr.push_back(std::move(sp));
      }
    }
    // A null entry is encoded as well, to check that it counts as a span entry and comes back as
    // null in the same place on both paths.
    ts[1].push_back(nullptr);
    pb::MarshalMsg(ts, longTexts);
  }
  info::Tags tags;
  tags.Lang = "python";
  tags.TracerVersion = "1.2";
  // After the two whole bodies come one cut short, one with a boolean in place of a span, one with
  // an invalid first byte and an empty list of traces.
  const std::string bodies[] = {good, longTexts, good.substr(0, good.size() - 4), "\x91\x91\xc3", "\xc1", "\x90"};
  for (const std::string& body : bodies) {
    for (const char* version : {"v0.3", "v0.4"}) {
      pb::ReleasePooledSpans();  // fresh records, so that their estimate is a fresh payload's
      auto now = decodeTracerPayload(version, "application/msgpack", body, tags, "cid");
      auto later = decodeTracerPayload(version, "application/msgpack", body, tags, "cid", /*defer=*/true);
      // The test does not fix which bodies fail; it demands that checking and decoding agree, down
      // to the message. Failed bodies have no payload, so the loop goes on to the next version.
      ASSERT_EQ(static_cast<bool>(now), static_cast<bool>(later)) << version << " " << body.size();
      if (!now) {
        EXPECT_EQ(later.error().message(), now.error().message());
        continue;
      }
      EXPECT_FALSE(now->deferred);
      ASSERT_TRUE(later->deferred);
      EXPECT_EQ(later->traces, now->traces);
      EXPECT_EQ(later->spans, now->spans);
      // The body is held until decoded.
      EXPECT_GE(later->memory, static_cast<int64_t>(body.size()));
      // The deferred figure includes the body, which stays in memory until the worker is done.
      // Without it, the rest must lie within 25 percent of the estimate for the decoded payload:
      // for 1000 bytes, between 750 and 1250.
      EXPECT_NEAR(static_cast<double>(later->memory - static_cast<int64_t>(body.size())),
                  static_cast<double>(now->memory), 0.25 * static_cast<double>(now->memory));
      Payload p;
      p.TracerPayload = std::move(later->payload);
      EXPECT_EQ(p.Chunks(), 0u);
      p.Body = body;
      ASSERT_FALSE(p.Decode());
      EXPECT_TRUE(p.Body.empty());
      // The language, version and container ID are set when the request is checked, so Decode must
      // add chunks without replacing them.
      EXPECT_EQ(p.TracerPayload->LanguageName, "python");
      EXPECT_EQ(p.TracerPayload->TracerVersion, "1.2");
      EXPECT_EQ(p.TracerPayload->ContainerID, "cid");
      ASSERT_EQ(p.Chunks(), now->payload->Chunks.size());
      for (size_t i = 0; i < p.Chunks(); i++) {
        const pb::TraceChunk& got = *p.Chunk(i);
        const pb::TraceChunk& want = *now->payload->Chunks[i];
        EXPECT_EQ(got.Priority, want.Priority);
        ASSERT_EQ(got.Spans.size(), want.Spans.size());
        for (size_t j = 0; j < got.Spans.size(); j++) {
          // Null entries are compared first because the next step dereferences both pointers.
          ASSERT_EQ(got.Spans[j] == nullptr, want.Spans[j] == nullptr);
          if (got.Spans[j]) {
            EXPECT_EQ(*got.Spans[j], *want.Spans[j]);
          }
        }
      }
    }
  }
  // The dictionary form: one trace of one span, whole, cut and with a
  // table index out of range.
  const std::string v05 = pb::testutil::Hex(
      "92 97 a0 a3 77 65 62 a3 47 45 54 a1 2f a3 65 6e 76 a4 70 72 6f 64 a1 78 91 91 9c"
      "01 02 03 01 02 00 64 05 00 81 04 05 81 06 cb 3f f8 00 00 00 00 00 00 01");
  std::string badIndex = v05;
  badIndex[27] = '\x09';
  for (const std::string& body : {v05, v05.substr(0, 40), badIndex, std::string("\x92\x91")}) {
    auto now = decodeTracerPayload("v0.5", "application/msgpack", body, tags, "");
    auto later = decodeTracerPayload("v0.5", "application/msgpack", body, tags, "", /*defer=*/true);
    ASSERT_EQ(static_cast<bool>(now), static_cast<bool>(later)) << body.size();
    if (!now) {
      EXPECT_EQ(later.error().message(), now.error().message());
      continue;
    }
    ASSERT_TRUE(later->deferred);
    EXPECT_TRUE(later->dictionary);
    EXPECT_EQ(later->traces, 1);
    EXPECT_EQ(later->spans, 1);
    Payload p;
    p.TracerPayload = std::move(later->payload);
    p.Body = body;
    // The caller must carry the form over from Decoded::dictionary, so that Decode reads the body
    // as a string table with indexes rather than as a list of span maps.
    p.DictionaryBody = true;
    ASSERT_FALSE(p.Decode());
    ASSERT_EQ(p.Chunks(), 1u);
    ASSERT_EQ(p.Chunk(0)->Spans.size(), 1u);
    EXPECT_EQ(*p.Chunk(0)->Spans[0], *now->payload->Chunks[0]->Spans[0]);
    EXPECT_EQ(p.Chunk(0)->Spans[0]->Service, "web");
  }
  // Other forms are decoded at once, deferred or not.
  auto json = decodeTracerPayload("v0.4", "application/json", "[[{\"service\": \"s\"}]]", tags, "", true);
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->deferred);
  EXPECT_EQ(json->traces, 1);
  EXPECT_EQ(json->spans, 1);
  EXPECT_EQ(json->payload->Chunks.size(), 1u);
}

TEST(DecodingErrorTest, StatusNameAndCounter) {
  // A body cut short, as the protobuf decoder and the msgpack stream reader
  // see it: their "unexpected EOF" is the one compared with.
  pb::Span span;
  const util::Error protoCut = span.Unmarshal(pb::testutil::Hex("0a 05 61"));
  // The literal is split in two because a hex escape takes in all hex digits that follow: written
  // as one, the a and b would become part of \xa5.
  msgp::StreamReader stream = msgp::StreamReader::Over(
      "\x81\xa8Hostname\xa5"
      "ab");  // 2 of 5 bytes
  pb::ClientStatsPayload stats;
  const util::Error streamCut = stats.DecodeMsg(stream);
  struct Case {
    util::Error err;
    int status;
    std::string name, body;
    // A pointer to member lets each row name the counter it expects in the fresh TracesDropped
    // made for it below.
    info::Counter info::TracesDropped::*counter;
  } cases[] = {
      {ErrLimitedReaderLimitReached(), 413, "payload-too-large", "payload-too-large",
       &info::TracesDropped::PayloadTooLarge},
      {ErrTimeout(), 408, "timeout", "timeout", &info::TracesDropped::Timeout},
      {ErrUnexpectedEOF(), 400, "unexpected-eof", "unexpected-eof", &info::TracesDropped::EOF_},
      {protoCut, 400, "unexpected-eof", "unexpected-eof", &info::TracesDropped::EOF_},
      {streamCut, 400, "unexpected-eof", "unexpected-eof", &info::TracesDropped::EOF_},
      {util::Error("bad thing"), 400, "decoding-error", "bad thing", &info::TracesDropped::DecodingError},
  };
  for (const auto& c : cases) {
    ErrorReply r = httpDecodingError(c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.body, c.body);
    info::TracesDropped d;
    // Adding through the returned reference and then reading the field of d shows that
    // droppedCounter hands out the counter itself and picks the right one.
    droppedCounter(d, c.err) += 3;
    EXPECT_EQ((d.*c.counter).load(), 3) << c.name;
  }
}

TEST(RateByServiceTest, Body) {
  EXPECT_EQ(rateByServiceBody({}), "{\"rate_by_service\":{}}\n");
  EXPECT_EQ(rateByServiceBody({{"service:a,env:b", 0.5}}), "{\"rate_by_service\":{\"service:a,env:b\":0.5}}\n");
}

// The obfuscator's card filter is the hook every decoder runs: a card
// number in a span's meta never gets past decoding, whatever the route's
// form, decoded at once or on the worker.
TEST(DecodeTest, CardNumbersAreMaskedByEveryDecoder) {
  const std::string card = "4111 1111 1111 1111";
  pb::Traces ts(1);
  auto sp = std::make_unique<pb::Span>();
  sp->Service = "web";
  sp->TraceID = 1;
  sp->SpanID = 2;
  sp->Meta.emplace();
  sp->Meta->Set("card", card);
  ts[0].push_back(std::move(sp));
  std::string v04;
  pb::MarshalMsg(ts, v04);
  const std::string v03 = R"([[{"service":"web","trace_id":1,"span_id":2,"meta":{"card":")" + card + R"("}}]])";
  // strings ["", "web", "card", card]; one trace of one span, meta {2: 3}.
  const std::string v05 = std::string("\x92\x94\xa0\xa3") + "web" + "\xa4" + "card" + "\xb3" + card +
                          std::string("\x91\x91\x9c\x01\x01\x01\x01\x02\x00\x00\x00\x00\x81\x02\x03\x80\x00", 18);
  struct Case {
    std::string version, media, body;
  } cases[] = {
      {"v0.3", "application/json", v03}, {"v0.4", "application/msgpack", v04}, {"v0.5", "application/msgpack", v05}};
  info::Tags tags{.Lang = "go"};
  // Gives the card value as a consumer would see it after decoding, or an empty string when the
  // payload has another shape, which then fails the caller's comparison.
  auto decodeCard = [&](const Case& c, bool defer) -> std::string {
    auto d = decodeTracerPayload(c.version, c.media, c.body, tags, "", defer);
    EXPECT_TRUE(d) << c.version << ": " << (d ? "" : d.error().message());
    if (!d) return "";
    // What the receiver does for a route whose decoder does not run it.
    if (!d->metaHookRan && !d->deferred) runMetaHook(d->payload->Chunks);
    Payload p;
    p.TracerPayload = std::move(d->payload);
    if (d->deferred) {
      p.Body = c.body;
      p.DictionaryBody = d->dictionary;
      EXPECT_FALSE(p.Decode());
    }
    if (p.Chunks() != 1 || p.Chunk(0)->Spans.size() != 1 || !p.Chunk(0)->Spans[0]->Meta) return "";
    const std::string* v = p.Chunk(0)->Spans[0]->Meta->Find("card");
    return v ? *v : "";
  };
  for (const auto& c : cases) {
    for (bool defer : {false, true}) EXPECT_EQ(decodeCard(c, defer), card) << c.version << " without obfuscator";
  }
  obfuscate::ObfuscationConfig oc;
  oc.CreditCards.Enabled = true;
  {
    obfuscate::Obfuscator o(oc);
    for (const auto& c : cases) {
      for (bool defer : {false, true}) EXPECT_EQ(decodeCard(c, defer), "?") << c.version << " defer=" << defer;
    }
    o.Stop();
    // Its stop removes the hook.
    for (const auto& c : cases) EXPECT_EQ(decodeCard(c, true), card) << c.version << " after stop";
  }
}

}  // namespace
}  // namespace kelvane::trace::api
