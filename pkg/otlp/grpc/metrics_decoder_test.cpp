// The metrics decoder against libprotobuf: for well-formed, merged,
// mutated and malformed requests, it refuses what libprotobuf's parse
// refuses and otherwise gives the records a walk of libprotobuf's messages
// gives.
#include "pkg/otlp/grpc/metrics_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "pkg/util/strfmt.h"
#include "pkg/util/wire_testutil.h"
#include "v1/metrics.pb.h"

namespace kelvane::otlp {
namespace {

namespace pbm = kelotlp::v1;

// ---- the reference: libprotobuf's messages walked into records ----------------

AnyValue RefValue(const pbm::AnyValue& v);

// Mutually recursive with RefValue, hence the declaration above. Entries keep wire order and
// duplicate keys are kept, so the decoder has to do the same. A KeyValue without a value still
// gives an entry: kv.value() then reads as an empty message and takes the default case in
// RefValue.
Attributes RefAttrs(const google::protobuf::RepeatedPtrField<pbm::KeyValue>& in) {
  Attributes out;
  for (const auto& kv : in) out.push_back(KeyValue{Str(kv.key()), RefValue(kv.value())});
  return out;
}

AnyValue RefValue(const pbm::AnyValue& v) {
  AnyValue out;
  // One member at most is set, so the fields of the other kinds keep their initial values. Dump
  // prints all of them and relies on this. With no member set, the kind stays at its initial value
  // too.
  switch (v.value_case()) {
    case pbm::AnyValue::kStringValue: out.kind = AnyValue::Kind::String; out.str = v.string_value(); break;
    case pbm::AnyValue::kBytesValue: out.kind = AnyValue::Kind::Bytes; out.str = v.bytes_value(); break;
    case pbm::AnyValue::kBoolValue: out.kind = AnyValue::Kind::Bool; out.b = v.bool_value(); break;
    case pbm::AnyValue::kIntValue: out.kind = AnyValue::Kind::Int; out.i = v.int_value(); break;
    case pbm::AnyValue::kDoubleValue: out.kind = AnyValue::Kind::Double; out.d = v.double_value(); break;
    case pbm::AnyValue::kArrayValue:
      out.kind = AnyValue::Kind::Array;
      for (const auto& e : v.array_value().values()) out.array.push_back(RefValue(e));
      break;
    case pbm::AnyValue::kKvlistValue:
      out.kind = AnyValue::Kind::Map;
      out.map = RefAttrs(v.kvlist_value().values());
      break;
    default: break;
  }
  return out;
}

// Exemplars and flags are left out because nothing in the record takes them. They still affect the
// result through the parse, which fails if one of them is malformed.
Vec<NumberPoint> RefNumbers(const google::protobuf::RepeatedPtrField<pbm::NumberDataPoint>& in) {
  Vec<NumberPoint> out;
  for (const auto& p : in) {
    NumberPoint n{.attributes = RefAttrs(p.attributes()), .start = p.start_time_unix_nano(), .time = p.time_unix_nano()};
    // The oneof case has to be asked for, since as_int() and as_double() read as 0 when unset. A
    // point with neither keeps the record's initial kind and so stays distinct from a point
    // holding an explicit 0.
    if (p.value_case() == pbm::NumberDataPoint::kAsInt) {
      n.kind = NumberPoint::Kind::Int;
      n.asInt = p.as_int();
    } else if (p.value_case() == pbm::NumberDataPoint::kAsDouble) {
      n.kind = NumberPoint::Kind::Double;
      n.asDouble = p.as_double();
    }
    out.push_back(std::move(n));
  }
  return out;
}

Metric RefMetric(const pbm::Metric& m) {
  Metric out{.name = Str(m.name())};
  // A metric with no data member still gives a record, with its name and the initial type.
  // Description, unit and metadata are not carried over.
  switch (m.data_case()) {
    case pbm::Metric::kGauge:
      out.type = Metric::Type::Gauge;
      out.numbers = RefNumbers(m.gauge().data_points());
      break;
    case pbm::Metric::kSum:
      out.type = Metric::Type::Sum;
      out.temporality = m.sum().aggregation_temporality();
      out.monotonic = m.sum().is_monotonic();
      out.numbers = RefNumbers(m.sum().data_points());
      break;
    case pbm::Metric::kHistogram:
      out.type = Metric::Type::Histogram;
      out.temporality = m.histogram().aggregation_temporality();
      for (const auto& p : m.histogram().data_points()) {
        // An absent sum reads as 0, so the record does not tell it from a sum of 0. Min and max
        // are not copied.
        out.histograms.push_back(HistogramPoint{
            .attributes = RefAttrs(p.attributes()),
            .start = p.start_time_unix_nano(),
            .time = p.time_unix_nano(),
            .count = p.count(),
            .sum = p.sum(),
            .bucketCounts = Vec<uint64_t>(p.bucket_counts().begin(), p.bucket_counts().end()),
            .explicitBounds = Vec<double>(p.explicit_bounds().begin(), p.explicit_bounds().end())});
      }
      break;
    case pbm::Metric::kSummary:
      out.type = Metric::Type::Summary;
      for (const auto& p : m.summary().data_points()) {
        SummaryPoint sp{.attributes = RefAttrs(p.attributes()),
                        .start = p.start_time_unix_nano(),
                        .time = p.time_unix_nano(),
                        .count = p.count(),
                        .sum = p.sum()};
        for (const auto& q : p.quantile_values()) sp.quantiles.emplace_back(q.quantile(), q.value());
        out.summaries.push_back(std::move(sp));
      }
      break;
    // Only the type is kept: neither points nor temporality reach the record. What the message
    // contains matters solely for whether the parse accepts it.
    case pbm::Metric::kExponentialHistogram: out.type = Metric::Type::ExponentialHistogram; break;
    default: break;
  }
  return out;
}

// nullopt when libprotobuf refuses the bytes.
std::optional<Metrics> Reference(const std::string& bytes) {
  pbm::ExportMetricsServiceRequest req;
  if (!req.ParseFromString(bytes)) return std::nullopt;
  Metrics md;
  // Each resource and each scope gives a record, even an empty one. An absent resource or scope
  // message reads as its defaults, giving no attributes and empty name and version.
  for (const auto& rm : req.resource_metrics()) {
    ResourceMetrics r{.resource = RefAttrs(rm.resource().attributes())};
    for (const auto& sm : rm.scope_metrics()) {
      ScopeMetrics s{.scope = Scope{Str(sm.scope().name()), Str(sm.scope().version())}};
      for (const auto& m : sm.metrics()) s.metrics.push_back(RefMetric(m));
      r.scopes.push_back(std::move(s));
    }
    md.resources.push_back(std::move(r));
  }
  return md;
}

// ---- records as text, to compare them ----------------------------------------

// Doubles by their bits.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// Declared ahead because the two overloads call each other: attributes hold values, and a value
// may hold attributes.
std::string Dump(const AnyValue& v);
std::string Dump(const Attributes& a) {
  std::string out = "{";
  for (const auto& kv : a) out += util::Sprintf("%q=%s,", std::string(kv.key), Dump(kv.value));
  return out + "}";
}
std::string Dump(const AnyValue& v) {
  // Every member is printed whatever the kind, so a value left behind by an overwritten oneof
  // member shows up. If an int 5 is followed by a string, the decoder must have put the int back
  // to its initial value, because the reference never held the 5.
  std::string out = util::Sprintf("(%d %q %v %d %x [", static_cast<int>(v.kind), std::string(v.str), v.b, v.i, Bits(v.d));
  for (const auto& e : v.array) out += Dump(e) + ",";
  return out + "] " + Dump(v.map) + ")";
}
std::string Dump(const Metrics& md) {
  std::string out;
  // Everything is written in stored order and empty resources and scopes get their own line, so a
  // reordered, dropped or extra record changes the text.
  for (const auto& rm : md.resources) {
    out += "R" + Dump(rm.resource) + "\n";
    for (const auto& sm : rm.scopes) {
      out += util::Sprintf(" S %q %q\n", std::string(sm.scope.name), std::string(sm.scope.version));
      for (const auto& m : sm.metrics) {
        // Temporality and monotonic are printed for every type. A gauge that replaced a sum in the
        // same metric must therefore not keep the sum's settings.
        out += util::Sprintf("  M %q %d %d %v\n", std::string(m.name), static_cast<int>(m.type), m.temporality,
                             m.monotonic);
        // All three point lists are dumped regardless of the type, so points left from a replaced
        // data member count as a difference.
        for (const auto& p : m.numbers) {
          // Comparing bits makes 0.0 and -0.0 differ, and lets a NaN match a NaN with the same
          // bits, which == would not.
          out += util::Sprintf("   N %d %d %d %d %x %s\n", p.start, p.time, static_cast<int>(p.kind), p.asInt,
                               Bits(p.asDouble), Dump(p.attributes));
        }
        for (const auto& p : m.histograms) {
          out += util::Sprintf("   H %d %d %d %x %s [", p.start, p.time, p.count, Bits(p.sum), Dump(p.attributes));
          for (auto c : p.bucketCounts) out += util::Sprintf("%d,", c);
          out += "] [";
          for (auto b : p.explicitBounds) out += util::Sprintf("%x,", Bits(b));
          out += "]\n";
        }
        for (const auto& p : m.summaries) {
          out += util::Sprintf("   Q %d %d %d %x %s [", p.start, p.time, p.count, Bits(p.sum), Dump(p.attributes));
          for (auto [q, v] : p.quantiles) out += util::Sprintf("%x:%x,", Bits(q), Bits(v));
          out += "]\n";
        }
      }
    }
  }
  return out;
}

// The decoder's verdict and records next to libprotobuf's.
void ExpectSame(const std::string& bytes, const std::string& what) {
  // Has to run before the default resource is swapped below: Reference passes no resource of its
  // own, so any pmr container it builds allocates from the default one.
  const auto want = Reference(bytes);
  // Declared before `got`, so that on an early return from an ASSERT the records are still
  // destroyed before the arena they point into.
  std::pmr::monotonic_buffer_resource mr(std::pmr::new_delete_resource());
  // Built before the swap as well: a default-constructed pmr container captures the default
  // resource of that moment, and one made later would throw on its first allocation.
  Metrics got;
  // Every record in the arena (a batch lets go of them with it): the
  // default resource refuses.
  std::pmr::memory_resource* was = std::pmr::set_default_resource(std::pmr::null_memory_resource());
  // Stays false if the decoder throws. EXPECT_NO_THROW only records the failure and goes on, so
  // the restore below is still reached.
  bool ok = false;
  EXPECT_NO_THROW(ok = DecodeMetricsExport(bytes, &mr, got)) << what;
  // The default resource is process-wide, so it is put back before the first ASSERT, which returns
  // from this function on failure. Otherwise the next case would run with a default that throws
  // bad_alloc.
  std::pmr::set_default_resource(was);
  ASSERT_EQ(ok, want.has_value()) << what;
  // After a refusal `got` may be partly filled and has no reference to match, so only the verdicts
  // are compared.
  if (ok) {
    ASSERT_EQ(Dump(got), Dump(*want)) << what;
  }
  got.resources.clear();
}

// ---- inputs ------------------------------------------------------------------------

using util::wiretest::Field;
using util::wiretest::Varint;
// A request of one resource, one scope, and these encoded Metric messages.
std::string WithMetrics(const std::vector<std::string>& metrics) {
  // The resource and the scope themselves are left out, and only the metrics are written. Each
  // Metric is thus the 3rd message below the request, which the nesting test counts from.
  std::string scope;
  for (const auto& m : metrics) scope += Field(2, m);
  return Field(1, Field(2, scope));
}

// `kind` picks the value: 0 to 4 are scalars, 5 an array, 6 a map. Any other number, such as the 7
// used by the samples, leaves a value message that is present but has no member set, because
// mutable_value() has already created it.
void Attr(pbm::KeyValue* kv, const std::string& key, int kind, int depth = 0) {
  kv->set_key(key);
  auto* v = kv->mutable_value();
  switch (kind) {
    case 0: v->set_string_value("text-" + key); break;
    case 1: v->set_bool_value(true); break;
    case 2: v->set_int_value(-42); break;
    case 3: v->set_double_value(2.5); break;
    // The explicit length keeps the embedded zero byte. The bytes are not valid UTF-8, which a
    // bytes value, unlike a string, may hold.
    case 4: v->set_bytes_value(std::string("\xff\x00\x01", 3)); break;
    case 5:
      for (int i = 0; i < 2; ++i) {
        auto* e = v->mutable_array_value()->add_values();
        // `depth` ends the recursion. Kind 5 at depth 0 holds an array and a map at depth 1; that
        // array holds another array and map at depth 2, where the array is just the ints 0 and 1
        // and the map a single string.
        if (depth < 2) {
          // Attr writes into a KeyValue while an array holds bare values, so a temporary is filled
          // and its key dropped.
          pbm::KeyValue inner;
          Attr(&inner, "e", i == 0 ? 5 : 6, depth + 1);
          *e = inner.value();
        } else {
          e->set_int_value(i);
        }
      }
      break;
    case 6:
      Attr(v->mutable_kvlist_value()->add_values(), "in", depth < 2 ? 5 : 0, depth + 1);
      break;
    default: break;  // no value
  }
}

std::vector<std::string> SampleMetrics() {
  std::vector<std::string> out;
  auto attrs = [](auto* p, int seed) {
    // The eight attributes of a point cover kinds 0 to 7 once each, and the seed rotates where
    // they start. Seed 3 gives 3, 4, 5, 6, 7, 0, 1, 2, so the kinds follow one another differently
    // from point to point.
    for (int k = 0; k < 8; ++k) Attr(p->add_attributes(), "k" + std::to_string(k), (k + seed) % 8);
  };
  pbm::Metric g;
  g.set_name("gauge.m");
  g.set_description("a gauge");
  g.set_unit("1");
  for (int i = 0; i < 2; ++i) {
    auto* p = g.mutable_gauge()->add_data_points();
    p->set_time_unix_nano(1700000000000000000ULL + i);
    p->set_start_time_unix_nano(5);
    // One point of each number kind, so both oneof members occur within a single gauge.
    if (i == 0) p->set_as_double(1.5);
    else p->set_as_int(-7);
    attrs(p, i);
    // Exemplars, flags, description, unit and metadata have no place in the records. They are here
    // so the decoder has to get past them without disturbing the fields around them.
    auto* ex = p->add_exemplars();
    ex->set_as_double(3);
    ex->set_span_id("12345678");
    Attr(ex->add_filtered_attributes(), "f", 0);
    p->set_flags(1);
  }
  Attr(g.add_metadata(), "meta", 0);
  out.push_back(g.SerializeAsString());

  pbm::Metric s;
  s.set_name("sum.m");
  s.mutable_sum()->set_aggregation_temporality(pbm::AGGREGATION_TEMPORALITY_CUMULATIVE);
  s.mutable_sum()->set_is_monotonic(true);
  auto* sp = s.mutable_sum()->add_data_points();
  // No times are set, so both must come out as 0.
  sp->set_as_int(9);
  attrs(sp, 3);
  out.push_back(s.SerializeAsString());

  pbm::Metric h;
  h.set_name("hist.m");
  h.mutable_histogram()->set_aggregation_temporality(pbm::AGGREGATION_TEMPORALITY_DELTA);
  auto* hp = h.mutable_histogram()->add_data_points();
  hp->set_count(6);
  hp->set_sum(12.5);
  hp->set_min(1);
  hp->set_max(9);
  // Three counts go with two bounds, since the last bucket has no upper bound, and they add up to
  // the count of 6.
  for (uint64_t c : {1, 2, 3}) hp->add_bucket_counts(c);
  for (double b : {1.0, 5.0}) hp->add_explicit_bounds(b);
  attrs(hp, 5);
  out.push_back(h.SerializeAsString());

  pbm::Metric e;
  e.set_name("exp.m");
  e.mutable_exponential_histogram()->set_aggregation_temporality(pbm::AGGREGATION_TEMPORALITY_DELTA);
  auto* ep = e.mutable_exponential_histogram()->add_data_points();
  ep->set_scale(-3);
  ep->mutable_positive()->set_offset(-2);
  // The counts take one, two and three bytes as varints, so their number cannot be told from the
  // packed length alone.
  for (uint64_t c : {1, 300, 70000}) ep->mutable_positive()->add_bucket_counts(c);
  ep->set_zero_threshold(0.5);
  attrs(ep, 1);
  out.push_back(e.SerializeAsString());

  pbm::Metric q;
  q.set_name("summary.m");
  auto* qp = q.mutable_summary()->add_data_points();
  qp->set_count(3);
  qp->set_sum(4.5);
  for (double x : {0.5, 0.99}) {
    auto* v = qp->add_quantile_values();
    v->set_quantile(x);
    v->set_value(x * 10);
  }
  attrs(qp, 2);
  out.push_back(q.SerializeAsString());
  return out;
}

std::string SampleRequest() {
  pbm::ExportMetricsServiceRequest req;
  for (int r = 0; r < 2; ++r) {
    auto* rm = req.add_resource_metrics();
    // Here k is the kind as well, so each resource carries all eight kinds of value.
    for (int k = 0; k < 8; ++k) Attr(rm->mutable_resource()->add_attributes(), "r" + std::to_string(k), k);
    rm->mutable_resource()->set_dropped_attributes_count(2);
    rm->set_schema_url("https://schema");
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name("lib");
    sm->mutable_scope()->set_version("1.0");
    Attr(sm->mutable_scope()->add_attributes(), "scope.attr", 0);
    for (const auto& m : SampleMetrics()) sm->add_metrics()->ParseFromString(m);
  }
  return req.SerializeAsString();
}

// ---- the cases -------------------------------------------------------------------

TEST(MetricsDecoder, WellFormedRequestsGiveTheMessagesRecords) {
  ExpectSame("", "empty");
  ExpectSame(SampleRequest(), "sample");
  for (const auto& m : SampleMetrics()) ExpectSame(WithMetrics({m}), "one metric");
}

// A field given twice is merged into the first; of a oneof the last
// member wins, a repeated one merging.
TEST(MetricsDecoder, RepeatedFieldsMergeAndTheLastOneofMemberWins) {
  const auto ms = SampleMetrics();
  // Joining two encodings of a message is how protobuf defines merging them. All ordered pairs are
  // tried, a metric with itself included: gauge then gauge gives 4 points, gauge then sum only the
  // sum's.
  for (size_t i = 0; i < ms.size(); ++i) {
    for (size_t j = 0; j < ms.size(); ++j) {
      ExpectSame(WithMetrics({ms[i] + ms[j]}), util::Sprintf("metric %d then %d", i, j));
      // Coming back to the first type must start afresh: gauge, sum, gauge ends with the 2 points
      // of the last gauge, not 4. When i equals j nothing is replaced, and all three sets of
      // points add up.
      ExpectSame(WithMetrics({ms[i] + ms[j] + ms[i]}), util::Sprintf("metric %d, %d, %d", i, j, i));
    }
  }
  // Attribute values merged: array into array, a scalar over an array and back.
  pbm::KeyValue a, b, c;
  Attr(&a, "x", 5);
  Attr(&b, "x", 0);
  Attr(&c, "x", 6);
  // Each string is one KeyValue whose key and value are given two or three times. Array twice
  // gives 4 elements and map twice 2 entries; array then string leaves the string; array, map,
  // array leaves just the last array's 2 elements.
  for (const auto& two : {a.SerializeAsString() + a.SerializeAsString(), a.SerializeAsString() + b.SerializeAsString(),
                          b.SerializeAsString() + a.SerializeAsString(), c.SerializeAsString() + c.SerializeAsString(),
                          a.SerializeAsString() + c.SerializeAsString() + a.SerializeAsString()}) {
    const std::string point = Field(7, two);                    // NumberDataPoint.attributes
    ExpectSame(WithMetrics({Field(5, Field(1, point))}), "merged attribute");  // gauge
  }
}

TEST(MetricsDecoder, MalformedBytesAreRefusedAsLibprotobufRefusesThem) {
  // A lead byte of a two-byte sequence followed by a byte that cannot continue it.
  const std::string bad_utf8 = "\xc3\x28";
  const std::string ok_metric = SampleMetrics()[0];
  // The table carries no expected verdicts: ExpectSame asks libprotobuf for each case, and some,
  // such as the well-formed unknown groups, are accepted. Strings with zero bytes need their
  // length given, or they would end at the first one.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"tag 0", std::string("\x00", 1)},
      {"field number 0", std::string("\x02\x00", 2)},
      {"end of group at the top", std::string("\x0c", 1)},
      {"wire type 6", std::string("\x0e", 1)},
      {"wire type 7", std::string("\x0f", 1)},
      {"truncated length", std::string("\x0a\x05\x01", 3)},
      {"length past the end", std::string("\x0a\x80\x80\x80\x80\x01", 6)},
      {"six-byte length", std::string("\x0a\x80\x80\x80\x80\x80\x00", 7)},
      {"eleven-byte varint", std::string("\x08") + std::string(10, '\xff') + std::string("\x01")},
      {"ten-byte varint", std::string("\x08") + std::string(9, '\xff') + std::string("\x01")},
      {"five-byte tag", std::string("\x88\x80\x80\x80\x00\x01", 6)},
      {"six-byte tag", std::string("\x88\x80\x80\x80\x80\x00\x01", 7)},
      {"unknown group", std::string("\x1b\x08\x01\x1c", 4)},
      {"nested unknown groups", std::string("\x1b\x23\x08\x01\x24\x1c", 6)},
      {"group ended by another number", std::string("\x1b\x24", 2)},
      {"group never ended", std::string("\x1b\x08\x01", 3)},
      {"unknown fixed32 and fixed64", std::string("\x1d\x01\x02\x03\x04\x19") + std::string(8, '\x01')},
      {"truncated fixed32", std::string("\x1d\x01\x02", 3)},
      {"invalid UTF-8 in a kept name", WithMetrics({Field(1, bad_utf8)})},
      {"invalid UTF-8 in a description", WithMetrics({Field(2, bad_utf8)})},
      {"invalid UTF-8 in a schema URL", Field(1, Field(3, bad_utf8))},
      {"invalid UTF-8 in an exemplar's attribute",
       WithMetrics({Field(5, Field(1, Field(5, Field(7, Field(1, bad_utf8)))))})},
      {"invalid UTF-8 in bytes", WithMetrics({Field(5, Field(1, Field(7, Field(2, Field(7, bad_utf8)))))})},
      {"a name as a varint", WithMetrics({std::string("\x08\x05", 2) + ok_metric})},
      {"packed bounds of 7 bytes", WithMetrics({Field(9, Field(1, Field(7, std::string(7, '\x01'))))})},
      {"one bound unpacked", WithMetrics({Field(9, Field(1, std::string("\x39") + std::string(8, '\x02')))})},
      {"truncated packed varints", WithMetrics({Field(10, Field(1, Field(8, Field(2, std::string("\x81", 1)))))})},
      {"end of group inside a message", WithMetrics({std::string("\x0c", 1)})},
      {"tag 0 inside a message", WithMetrics({std::string("\x00", 1)})},
  };
  for (const auto& c : cases) ExpectSame(c.bytes, c.what);
}

// Nesting: 100 messages below the request are allowed, one more is not.
TEST(MetricsDecoder, NestingDeeperThanLibprotobufsLimitIsRefused) {
  // The attribute's value is the 7th message down; each array adds two.
  for (int levels : {88, 90, 92, 94, 96}) {
    std::string v = std::string("\x18\x01", 2);  // int_value 1
    for (int i = 0; i < levels / 2; ++i) v = Field(5, Field(1, v));
    const std::string kv = Field(1, "k") + Field(2, v);
    ExpectSame(WithMetrics({Field(5, Field(1, Field(7, kv)))}), util::Sprintf("%d levels", levels));
  }
  // The gauge is the 4th message down; each group of an unknown field adds one.
  for (int groups : {90, 95, 96, 97, 98}) {
    std::string g = std::string("\x08\x01", 2);
    // Start and end tags of field 3: 3 * 8 + 3 is 0x1b and 3 * 8 + 4 is 0x1c. Both must carry the
    // same field number for the group to close.
    for (int i = 0; i < groups; ++i) g = "\x1b" + g + "\x1c";
    ExpectSame(WithMetrics({Field(5, g)}), util::Sprintf("%d groups", groups));
  }
}

TEST(MetricsDecoder, MutatedRequestsAgreeWithLibprotobuf) {
  const std::string base = SampleRequest();
  // The fixed seed repeats the same sequence of draws on each run. Each mutation starts from the
  // unchanged base but uses the generator where the last one left it, so reproducing number i
  // means running those before it too.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string b = util::wiretest::Mutated(base, rng);
    ExpectSame(b, util::Sprintf("mutation %d", i));
    // A failed ASSERT leaves only ExpectSame, not this test, so the loop has to check and stop
    // itself at the first disagreement.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelvane::otlp
