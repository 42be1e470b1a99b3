/*
 * Pins the product payload's protobuf codec to exact bytes, byte counts, error texts and text
 * form. Records are built by hand or through FromSpan, marshaled, and either compared with hex or
 * decoded into a fresh record and compared. A util::Error tests true on failure, so ASSERT_FALSE
 * around Unmarshal means that decoding succeeded.
 */
#include "pkg/trace/pb/kel/trace_payload.h"

#include <gtest/gtest.h>

#include "pkg/trace/pb/pb_testutil.h"

namespace kelvane::trace::pb::kel {
namespace {

using testutil::Hex;
using testutil::ToHex;

TEST(KelPayload, Encodings) {
  EXPECT_EQ(TracePayload().Marshal(), "");
  APITrace t;
  t.TraceID = 1;
  t.Spans.push_back(std::make_unique<Span>());
  t.Spans[0]->Error = -1;
  // Tag 48 is field 9 as a varint. The int32 -1 is sign-extended to 64 bits, which takes ten
  // bytes, so the span body is 1 + 10 = 11 bytes, the 0b after tag 12.
  EXPECT_EQ(ToHex(t.Marshal()), "08 01 12 0b 48 ff ff ff ff ff ff ff ff ff 01");
  Span zero;
  zero.Metrics.emplace();
  zero.Metrics->Set("m", 0.0);
  // A zero inside a map entry is still written, unlike a zero scalar field: 3 bytes of key and 9
  // of value make the entry length 0c.
  EXPECT_EQ(ToHex(zero.Marshal()), "5a 0c 0a 01 6d 11 00 00 00 00 00 00 00 00");
}

// Every payload size, the small ones included, is written in exactly
// Size() bytes that read back as the payload.
TEST(KelPayload, MarshalWritesExactlySizeBytes) {
  for (size_t len = 0; len <= 80; ++len) {
    TracePayload p;
    p.HostName = std::string(len, 'h');
    const std::string out = p.Marshal();
    EXPECT_EQ(out.size(), p.Size()) << "host name of " << len << " bytes";
    TracePayload back;
    ASSERT_FALSE(back.Unmarshal(out)) << len;
    EXPECT_EQ(back.HostName, p.HostName) << len;
  }
}

TEST(KelPayload, RoundTripFromTraceSpan) {
  pb::Span s;
  s.Service = "svc";
  s.TraceID = 7;
  s.Error = -1;
  s.Meta.emplace();
  s.Meta->Set("env", "prod");
  s.Metrics.emplace();
  s.Metrics->Set("x", 1.5);
  TracePayload p;
  p.HostName = "h";
  p.Env = "e";
  p.Traces.push_back(std::make_unique<APITrace>());
  p.Traces[0]->Spans.push_back(std::make_unique<Span>(FromSpan(s)));
  p.Traces.push_back(nullptr);  // written as an empty message
  p.Transactions.push_back(std::make_unique<Span>(FromSpan(s)));
  const std::string wire = p.Marshal();
  EXPECT_EQ(wire.size(), p.Size());
  std::string to(p.Size(), '\0');
  EXPECT_EQ(p.MarshalTo(to.data()), wire.size());
  EXPECT_EQ(to, wire);
  // Same bytes as the trace span's encoding inside.
  EXPECT_NE(wire.find(s.Marshal()), std::string::npos);
  TracePayload back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(back.HostName, "h");
  EXPECT_EQ(*back.Traces[0]->Spans[0], *p.Traces[0]->Spans[0]);
  // Decoding twice into one record doubles its lists.
  ASSERT_FALSE(back.Unmarshal(wire));
  // Each decode appends two traces, since the null one comes back as an empty message.
  EXPECT_EQ(back.Traces.size(), 4u);
  EXPECT_EQ(*back.Transactions[0], *p.Transactions[0]);
}

TEST(KelPayload, Decoding) {
  APITrace t;
  // Tag 2a is field 5 with a length, 28 the same field as a varint; both forms must be stepped
  // over.
  ASSERT_FALSE(t.Unmarshal(Hex("12 00 12 00 2a 01 78 28 05")));  // field 5 skipped
  EXPECT_EQ(t.Spans.size(), 2u);
  Span s;
  // Entry fields found by number: a stray field 3, value before key.
  ASSERT_FALSE(s.Unmarshal(Hex("52 08 18 01 12 01 76 0a 01 6b")));
  EXPECT_EQ(*s.Meta->Find("k"), "v");
  struct Case {
    std::string in;
    std::string want;
  };
  // A tag is the field number times 8 plus the wire type: 2e is 46, field 5 with type 6. Tag 1a
  // enters a trace and 12 a span inside it, and the error comes from the innermost message.
  const Case cases[] = {
      {Hex("08 01"), "proto: wrong wireType = 0 for field HostName"},
      {Hex("20 01"), "proto: wrong wireType = 0 for field Transactions"},
      {Hex("04"), "proto: TracePayload: wiretype end group for non-group"},
      {Hex("1a 01 04"), "proto: APITrace: wiretype end group for non-group"},
      {Hex("1a 03 12 01 00"), "proto: Span: illegal tag 0 (wire type 0)"},
      {Hex("1a 02 0a 00"), "proto: wrong wireType = 2 for field TraceID"},
      {Hex("2e"), "proto: illegal wireType 6"},
      {Hex("0a 02 61"), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    TracePayload p;
    EXPECT_EQ(p.Unmarshal(c.in).message(), c.want) << ToHex(c.in);
  }
}

TEST(KelPayload, Text) {
  TracePayload p;
  p.HostName = "h";
  p.Traces.push_back(std::make_unique<APITrace>());
  p.Traces[0]->TraceID = 3;
  p.Traces[0]->Spans.push_back(std::make_unique<Span>());
  p.Traces[0]->Spans[0]->Name = "n";
  EXPECT_EQ(p.String(), "hostName:\"h\" traces:{traceID:3 spans:{name:\"n\"}}");
  EXPECT_EQ(TracePayload::Descriptor().gzipped[0], 0x1f);
}

}  // namespace
}  // namespace kelvane::trace::pb::kel
