/*
 * Checks the decoder against libprotobuf: the same bytes go down both roads, and both must refuse
 * them or give the same converted output. `Reference` parses with libprotobuf and views its
 * messages, `Decoded` reads the bytes directly, and `ConvertAll` turns either one's records into
 * results that `ExpectSame` compares. As the comparison comes after conversion, a difference
 * between records shows only if the conversion makes something of it. The inputs are a built
 * sample, small hand-encoded requests, nesting around the limit and mutations of the sample.
 */
#include "pkg/trace/api/otlp/otlp_spans.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/trace/api/otlp/otlp_internal.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/wire_testutil.h"

namespace kelvane::trace::api {
namespace {

// What the receiver makes of one resource: its attributes as texts and
// its converted spans, in order.
struct Converted {
  std::vector<std::pair<std::string, std::string>> rattr;
  std::vector<pb::Span> spans;
  friend bool operator==(const Converted&, const Converted&) = default;
};

std::vector<Converted> ConvertAll(const OTLPTraces& t) {
  std::vector<Converted> out;
  for (const auto& rs : t.resources) {
    // The resource's attributes come first because each of its spans is converted against them.
    Converted c{OTLPResourceAttributes(rs.resource), {}};
    for (const auto& sc : rs.scopes) {
      for (const auto& s : sc.spans) c.spans.push_back(*OTLPConvertSpan(c.rattr, sc.library, s));
    }
    // A resource without spans still gets an entry, so one missed by either road shows as a size
    // difference.
    out.push_back(std::move(c));
  }
  return out;
}

// libprotobuf's parse and a view of its messages; nullopt when it refuses.
std::optional<std::vector<Converted>> Reference(const std::string& bytes) {
  // Must outlive `t`, whose records are views of its messages; the conversion is done before both
  // go.
  otlppb::ExportTraceServiceRequest req;
  if (!req.ParseFromString(bytes)) return std::nullopt;
  OTLPTraces t(std::pmr::new_delete_resource());
  OTLPViewOf(req, t);
  return ConvertAll(t);
}

std::optional<std::vector<Converted>> Decoded(const std::string& bytes) {
  // Declared before `t` so that it is destroyed after it: `t`'s lists live in this memory.
  std::pmr::monotonic_buffer_resource arena;
  OTLPTraces t(&arena);
  if (!DecodeOTLPTraces(bytes, t)) return std::nullopt;
  return ConvertAll(t);
}

// Returns void, as the ASSERT macros need. They end only this function, so a caller's loop goes on
// to its next input unless it checks for a fatal failure itself.
void ExpectSame(const std::string& bytes, const std::string& what) {
  const auto want = Reference(bytes);
  const auto got = Decoded(bytes);
  // Two refusals count as agreement, and then there is nothing more to compare.
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (want) {
    // Sizes are asserted before indexing, which could otherwise run past the shorter list.
    ASSERT_EQ(got->size(), want->size()) << what;
    for (size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((*got)[i].rattr, (*want)[i].rattr) << what << ", resource " << i;
      ASSERT_EQ((*got)[i].spans.size(), (*want)[i].spans.size()) << what << ", resource " << i;
      for (size_t j = 0; j < (*want)[i].spans.size(); ++j) {
        EXPECT_TRUE((*got)[i].spans[j] == (*want)[i].spans[j]) << what << ", resource " << i << ", span " << j;
      }
    }
  }
}

using util::wiretest::Field;
using util::wiretest::Fixed64Field;
using util::wiretest::Tag;
using util::wiretest::Varint;
using util::wiretest::VarintField;

// A request of one resource of one scope of the given span fields.
std::string WithSpan(const std::string& span, const std::string& resource = "", const std::string& lib = "") {
  // An empty `lib` or `resource` leaves the field out altogether, while an empty `span` is still
  // written as a zero-length message; an absent message and an empty one are different inputs.
  std::string ils = (lib.empty() ? "" : Field(1, lib)) + Field(2, span);
  return Field(1, (resource.empty() ? "" : Field(1, resource)) + Field(2, ils));
}
// Only the payload of a KeyValue; the caller wraps it with the number of its list: 1 in a
// resource, 9 in a span, 3 in an event, 4 in a link.
std::string StrKV(const std::string& k, const std::string& v) { return Field(1, k) + Field(2, Field(1, v)); }

void SetKV(otlppb::KeyValue* kv, const std::string& k, const std::string& v) {
  kv->set_key(k);
  kv->mutable_value()->set_string_value(v);
}

// Two resources of two scopes of three spans, 12 spans in all, with fields the decoder keeps and
// fields it only checks. The mutation test starts from these bytes too, so a field added here is
// also covered there.
std::string SampleRequest() {
  otlppb::ExportTraceServiceRequest req;
  for (int r = 0; r < 2; ++r) {
    auto* rs = req.add_resource_spans();
    SetKV(rs->mutable_resource()->add_attributes(), "service.name", "svc" + std::to_string(r));
    SetKV(rs->mutable_resource()->add_attributes(), "telemetry.sdk.language", "nodejs");
    // Repeats the first key with another value: the last one counts, so the service is "later" and
    // not "svc0".
    SetKV(rs->mutable_resource()->add_attributes(), "service.name", "later");
    // An array value, so that the resource attributes' conversion to text also meets something
    // other than a string.
    auto* n = rs->mutable_resource()->add_attributes();
    n->set_key("deployment.environment");
    n->mutable_value()->mutable_array_value()->add_values()->set_int_value(3);
    n->mutable_value()->mutable_array_value()->add_values()->set_bool_value(true);
    rs->mutable_resource()->set_dropped_attributes_count(2);
    for (int l = 0; l < 2; ++l) {
      auto* ils = rs->add_instrumentation_library_spans();
      // The second scope has no library message, so its spans convert with an empty library name
      // and version.
      if (l == 0) {
        ils->mutable_instrumentation_library()->set_name("barlib");
        ils->mutable_instrumentation_library()->set_version("1.0");
      }
      for (int i = 0; i < 3; ++i) {
        auto* s = ils->add_spans();
        // The length is given because the literal holds zero bytes. The 16th byte alternates, so
        // spans 0 and 2 share a trace ID and span 1 has another: the last 8 bytes, big-endian, are
        // 256 or 257.
        s->set_trace_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00\x00\x00\x00\x01", 15) +
                        static_cast<char>(i % 2));
        // Gives the IDs 1, 2 and 3; the second and third spans name ID 1 as their parent, and the
        // first has no parent field.
        s->set_span_id(std::string("\x00\x00\x00\x00\x00\x00\x00", 7) + static_cast<char>(i + 1));
        if (i > 0) s->set_parent_span_id(std::string(7, '\0') + "\x01");
        s->set_trace_state("k=v");
        // The second literal is split because `d` is a hex digit and would be read as part of the
        // escape before it.
        s->set_name(i == 0 ? "GET /users" : "r\xc3\xa9" "dis");
        s->set_kind(static_cast<otlppb::Span_SpanKind>(i + 1));
        s->set_start_time_unix_nano(1000 + i);
        s->set_end_time_unix_nano(5000 + 7 * i);
        SetKV(s->add_attributes(), "http.method", "GET");
        SetKV(s->add_attributes(), "db.system", "redis");
        auto* in = s->add_attributes();
        in->set_key("n");
        in->mutable_value()->set_int_value(-7);
        auto* d = s->add_attributes();
        d->set_key("d");
        d->mutable_value()->set_double_value(2.5);
        auto* kl = s->add_attributes();
        kl->set_key("kl");
        SetKV(kl->mutable_value()->mutable_kvlist_value()->add_values(), "a", "b");
        kl->mutable_value()->mutable_kvlist_value()->add_values()->set_key("empty");
        // A key with no value message at all, whose value stays Kind None.
        s->add_attributes()->set_key("unset");
        s->set_dropped_attributes_count(1);
        auto* ev = s->add_events();
        ev->set_name("Exception");
        ev->set_time_unix_nano(1500);
        SetKV(ev->add_attributes(), "exception.message", "boom");
        SetKV(ev->add_attributes(), "exception.type", "Error");
        ev->set_dropped_attributes_count(3);
        s->add_events()->set_name("log");
        auto* link = s->add_links();
        link->set_trace_id("0123456789abcdef");
        link->set_trace_state("x=y");
        SetKV(link->add_attributes(), "lk", "lv");
        s->set_dropped_links_count(4);
        // The middle span gets no status message, which the records tell apart from a status with
        // code 0.
        if (i != 1) {
          s->mutable_status()->set_code(i == 0 ? otlppb::Status::STATUS_CODE_ERROR : otlppb::Status::STATUS_CODE_OK);
          s->mutable_status()->set_message("bad");
        }
      }
    }
  }
  return req.SerializeAsString();
}

TEST(DecodeOTLPTraces, WellFormedRequestsConvertAsLibprotobufsMessagesDo) {
  const std::string sample = SampleRequest();
  const auto got = Decoded(sample);
  // `ExpectSame` would also pass if both roads refused the sample or shared a wrong conversion, so
  // a few results are checked by value. Six spans are two scopes of three; the first span's name
  // joins its library with kind 1, internal.
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ((*got)[0].spans.size(), 6u);
  EXPECT_EQ((*got)[0].spans[0].Name, "barlib.internal");
  EXPECT_EQ((*got)[0].spans[0].Service, "later");
  EXPECT_EQ((*got)[0].spans[0].Error, 1);
  ExpectSame(sample, "sample");
  // No bytes at all are a valid request with no resources.
  ExpectSame("", "empty request");
  ExpectSame(Field(1, ""), "empty resource");
  ExpectSame(WithSpan(""), "empty span");
}

TEST(DecodeOTLPTraces, MergedFieldsUnknownFieldsAndTheLastOneofMemberWin) {
  const std::string kv = Field(1, "http.method") + Field(2, Field(1, "GET"));
  const std::string arr1 = Field(5, Field(1, Field(1, "a")));
  const std::string arr2 = Field(5, Field(1, VarintField(3, 9)));
  // What the decoder makes of some cases: "x", 5, "y" in one value leaves "y"; merged arrays hold
  // "a" and 9, but split by a string only 9; a start time given as 10 and then 20 is 20; kind 2^32
  // + 2 is 2. In the merged status the second message has no code, so 2 from the first stays.
  // Known numbers with another wire type are skipped and leave their fields as they were.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"resource given twice", Field(1, Field(1, Field(1, StrKV("a", "1"))) + Field(1, Field(1, StrKV("b", "2"))) +
                                            Field(2, Field(2, Field(5, "s"))))},
      {"library given twice", Field(1, Field(2, Field(1, Field(1, "lib")) + Field(1, Field(2, "v2")) +
                                                    Field(2, Field(5, "s"))))},
      {"value string then int", WithSpan(Field(9, Field(1, "k") + Field(2, Field(1, "x")) + Field(2, VarintField(3, 5))))},
      {"oneof in one value", WithSpan(Field(9, Field(1, "k") + Field(2, Field(1, "x") + VarintField(3, 5) + Field(1, "y"))))},
      {"arrays merged", WithSpan(Field(9, Field(1, "k") + Field(2, arr1) + Field(2, arr2)))},
      {"arrays split by a string", WithSpan(Field(9, Field(1, "k") + Field(2, arr1 + Field(1, "s") + arr2)))},
      {"kvlists merged", WithSpan(Field(9, Field(1, "k") + Field(2, Field(6, Field(1, StrKV("a", "1")))) +
                                           Field(2, Field(6, Field(1, StrKV("b", "2"))))))},
      {"key given twice", WithSpan(Field(9, Field(1, "first") + Field(1, "second") + Field(2, Field(1, "v"))))},
      {"name given twice", WithSpan(Field(5, "one") + Field(5, "two"))},
      {"status merged", WithSpan(Field(15, VarintField(3, 2)) + Field(15, Field(2, "msg")) + Field(11, Field(2, "exception") + Field(3, StrKV("exception.message", "m"))))},
      {"status reset to unset", WithSpan(Field(15, VarintField(3, 2)) + Field(15, VarintField(3, 0)))},
      {"empty status", WithSpan(Field(15, ""))},
      {"kind past 32 bits", WithSpan(VarintField(6, (1ull << 32) + 2))},
      {"negative kind", WithSpan(VarintField(6, ~0ull))},
      {"times given twice", WithSpan(Fixed64Field(7, 10) + Fixed64Field(8, 30) + Fixed64Field(7, 20))},
      {"unknown fields everywhere", Field(1, Field(9, "x") + VarintField(7, 1) + Field(2, VarintField(4, 3) + Field(2, kv + Field(40, "z")) + Tag(5, 5) + "abcd")) + Fixed64Field(3, 1)},
      {"group of an unknown field", WithSpan(Tag(20, 3) + VarintField(1, 1) + Tag(21, 3) + Tag(21, 4) + Tag(20, 4) + Field(5, "n"))},
      {"known fields of another wire type", WithSpan(VarintField(5, 1) + Fixed64Field(1, 3) + VarintField(9, 2) + Field(7, "12345678") + Field(15, "") + VarintField(15, 1))},
      {"long texts beyond ASCII", WithSpan(Field(5, "span \xc3\xa9t\xc3\xa9 \xe2\x82\xac 0123456789") + Field(9, StrKV("k", "\xf0\x9f\x98\x80 abcdefgh")))},
      {"invalid UTF-8 in a bytes field", WithSpan(Field(1, "\xff\xfe\x00\x01\x02\x03\x04\x05") + Field(4, "\xc3"))},
      {"event dropped count past 32 bits", WithSpan(Field(11, VarintField(4, (1ull << 33) + 1)))},
  };
  for (const auto& c : cases) ExpectSame(c.bytes, c.name);
}

TEST(DecodeOTLPTraces, MalformedBytesAreRefusedAsLibprotobufRefusesThem) {
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  const std::string bad = "\xc3\x28";
  // Link texts and status messages are not kept, yet invalid UTF-8 in them must refuse the request
  // as well. Cutting the encoded "abc" to three bytes leaves the tag, the length 3 and just one of
  // the three bytes it promises; the span length 50 is likewise followed by a single byte.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"invalid UTF-8 span name", WithSpan(Field(5, bad))},
      {"invalid UTF-8 past eight ASCII bytes", WithSpan(Field(5, "abcdefghijklmnop" + bad))},
      {"invalid UTF-8 in the last word", WithSpan(Field(5, "abcdefg" + bad + "ijklmno"))},
      {"invalid UTF-8 trace state", WithSpan(Field(3, bad))},
      {"invalid UTF-8 attribute key", WithSpan(Field(9, Field(1, bad)))},
      {"invalid UTF-8 string value", WithSpan(Field(9, Field(1, "k") + Field(2, Field(1, bad))))},
      {"invalid UTF-8 in an array", WithSpan(Field(9, Field(2, Field(5, Field(1, Field(1, bad))))))},
      {"invalid UTF-8 event name", WithSpan(Field(11, Field(2, bad)))},
      {"invalid UTF-8 link trace state", WithSpan(Field(13, Field(3, bad)))},
      {"invalid UTF-8 link attribute", WithSpan(Field(13, Field(4, StrKV("k", bad))))},
      {"invalid UTF-8 status message", WithSpan(Field(15, Field(2, bad)))},
      {"invalid UTF-8 library name", WithSpan("", "", Field(1, bad))},
      {"invalid UTF-8 library version", WithSpan("", "", Field(2, bad))},
      {"invalid UTF-8 resource attribute", WithSpan("", Field(1, StrKV("k", bad)))},
      {"length past the end", Field(1, "abc").substr(0, 3)},
      {"span length past its scope", Field(1, Field(2, Tag(2, 2) + Varint(50) + "x"))},
      {"tag zero", WithSpan(VarintField(0, 1))},
      {"stray end of group", WithSpan(Tag(20, 4))},
      {"unterminated group", WithSpan(Tag(20, 3) + VarintField(1, 1))},
      {"mismatched end of group", WithSpan(Tag(20, 3) + Tag(21, 4))},
      {"eleven-byte varint", WithSpan(Tag(6, 0) + std::string(10, '\xff') + "\x01")},
      {"cut varint", WithSpan(Tag(6, 0) + "\xff")},
      {"cut fixed64", WithSpan(Tag(7, 1) + "1234")},
      {"wire type 6", WithSpan(Tag(5, 6))},
      {"wire type 7", Tag(3, 7)},
      {"six-byte tag", std::string("\x8a\x80\x80\x80\x80\x00", 6)},
  };
  for (const auto& c : cases) ExpectSame(c.bytes, c.name);
}

TEST(DecodeOTLPTraces, NestingDeeperThanLibprotobufsLimitIsRefused) {
  // The attribute's value is the 5th message down; each array adds two.
  for (int levels = 88; levels <= 100; levels += 2) {
    // With 94 levels the innermost value is at depth 99 and still accepted; with 96 it is at 101,
    // past the limit of 100.
    std::string v = VarintField(3, 1);
    // Builds from the inside out: each turn makes the value an array's element and that array a
    // new value, so `levels / 2` turns add `levels` messages.
    for (int i = 0; i < levels / 2; ++i) v = Field(5, Field(1, v));
    ExpectSame(WithSpan(Field(9, Field(1, "k") + Field(2, v))), util::Sprintf("%d levels", levels));
  }
  // The span is the 3rd message down; each group of an unknown field adds one.
  for (int groups = 94; groups <= 99; ++groups) {
    // Groups count towards the same limit although their field is skipped: 97 of them reach depth
    // 100 and pass, 98 do not.
    std::string g = VarintField(1, 1);
    for (int i = 0; i < groups; ++i) g = Tag(30, 3) + g + Tag(30, 4);
    ExpectSame(WithSpan(g), util::Sprintf("%d groups", groups));
  }
}

TEST(DecodeOTLPTraces, MutatedRequestsAgreeWithLibprotobuf) {
  // Each mutation starts from this unchanged sample, so changes do not pile up from one turn to
  // the next.
  const std::string base = SampleRequest();
  // The fixed seed starts the generator alike in each run, so a failing mutation can be found
  // again by its number.
  std::mt19937 rng(17);
  for (int i = 0; i < 3000; ++i) {
    const std::string b = util::wiretest::Mutated(base, rng);
    ExpectSame(b, util::Sprintf("mutation %d", i));
    // A fatal failure has ended only `ExpectSame`, so the loop must stop itself. Spans or
    // attributes that differ are reported by EXPECT macros, which are not fatal, and the loop goes
    // on after them.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelvane::trace::api
