/*
 * Decodes a metrics export request straight from protobuf wire bytes into the Metrics records,
 * without generated message classes. The methods mirror the nesting of the messages: request,
 * resource, scope, metric, data point, attribute. Each walks the fields of one message body and
 * hands nested bodies down together with a depth that starts at kMaxDepth. Fields the records have
 * no place for are still read and checked where they are known, so malformed data in them fails
 * the request. Handlers answer Ok, Fail for malformed input, or Unknown for a field number or wire
 * type they do not take.
 */
#include "pkg/otlp/grpc/metrics_decoder.h"

#include <google/protobuf/stubs/common.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "pkg/util/wire_reader.h"

namespace kelvane::otlp {
namespace {

using namespace util::wire;
using In = WireReader;

// Plain ASCII, nearly every text of a request, skips the full check.
bool ValidUTF8(std::string_view s) {
  return AsciiOnly(s) || google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

// Leaves d as it was unless the read succeeds.
R Double(In& in, uint32_t type, double& d) {
  uint64_t v = 0;
  const R r = Fixed64(in, type, v);
  if (r == R::Ok) d = std::bit_cast<double>(v);
  return r;
}
// A string field (UTF-8) into `out`, or only checked when out is null.
R Text(In& in, uint32_t type, Str* out) {
  // A wrong wire type is reported as Unknown, not as a failure; a bad length or invalid UTF-8 is a
  // failure.
  if (type != kLen) return R::Unknown;
  std::string_view s;
  if (!in.len(s) || !ValidUTF8(s)) return R::Fail;
  if (out) out->assign(s);
  return R::Ok;
}
// A repeated fixed64 or double, packed or one at a time.
template <class T>
R Repeated64(In& in, uint32_t type, Vec<T>& out) {
  uint64_t v = 0;
  // Writers may send either form, and one field may arrive in several pieces, so both forms append
  // to what is already there.
  if (type == kFixed64) {
    if (!in.fixed64(v)) return R::Fail;
    out.push_back(std::bit_cast<T>(v));
    return R::Ok;
  }
  if (type != kLen) return R::Unknown;
  std::string_view b;
  // A packed block must hold whole 8-byte values: 24 bytes give three, 20 bytes fail.
  if (!in.len(b) || b.size() % 8 != 0) return R::Fail;
  In packed(b);
  // Adds to the present size, since earlier pieces of the same field may have filled part of the
  // vector.
  out.reserve(out.size() + b.size() / 8);
  while (packed.fixed64(v)) out.push_back(std::bit_cast<T>(v));
  return R::Ok;
}
// A repeated varint, packed or one at a time, only checked.
R RepeatedVarint(In& in, uint32_t type) {
  uint64_t v = 0;
  if (type == kVarint) return in.varint(v) ? R::Ok : R::Fail;
  if (type != kLen) return R::Unknown;
  std::string_view b;
  if (!in.len(b)) return R::Fail;
  In packed(b);
  // Runs until the block is used up, so a varint cut off at the end is a failure and not a quiet
  // stop.
  while (!packed.done()) {
    if (!packed.varint(v)) return R::Fail;
  }
  return R::Ok;
}

// One decoder holds only the memory resource; positions and depths travel as arguments. Repeated
// elements follow one pattern: append an empty record to the parent's vector, then decode into
// back(). That reference stays valid because decoding the element grows only the element's own
// vectors, never the one it sits in. A failed element is not taken out again.
class Decoder {
 public:
  explicit Decoder(std::pmr::memory_resource* mr) : mr_(mr) {}

  bool Request(std::string_view b, Metrics& md) {
    // The number given to Reserve is the field whose elements fill the vector, so it must change
    // together with the handler below it.
    Reserve(md.resources, b, 1);
    return Fields(b, kMaxDepth, [&](In& in, uint32_t num, uint32_t type, int depth) {
      if (num != 1) return R::Unknown;
      return Message(in, type, depth, [&](std::string_view rb, int d) {
        // The new record's vectors are given mr_ explicitly, so what is decoded into them is
        // allocated there as well.
        md.resources.push_back(ResourceMetrics{.resource = Attributes(mr_), .scopes = Vec<ScopeMetrics>(mr_)});
        return Resource(rb, d, md.resources.back());
      });
    });
  }

 private:

  // A oneof member replaces the value's other members.
  static void Become(AnyValue& v, AnyValue::Kind kind) {
    // Everything is reset, so a value sent first as a string and then as an int ends up as Int
    // with an empty str: the last member wins.
    v.kind = kind;
    v.str.clear();
    v.b = false;
    v.i = 0;
    v.d = 0;
    v.array.clear();
    v.map.clear();
  }

  // Calls itself for array elements and goes through Pair for map entries, so the input decides
  // how deep the recursion goes; the depth passed along is what bounds it. A body with no known
  // field leaves v as it came.
  bool Value(std::string_view b, int depth, AnyValue& v) {
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      R r = R::Unknown;
      switch (num) {
        case 1:
        case 7: {
          if (type != kLen) return R::Unknown;
          std::string_view s;
          // Only the string member must be UTF-8; bytes are taken as they are.
          if (!in.len(s) || (num == 1 && !ValidUTF8(s))) return R::Fail;
          Become(v, num == 1 ? AnyValue::Kind::String : AnyValue::Kind::Bytes);
          v.str.assign(s);
          return R::Ok;
        }
        case 2:
          // The value is switched only after a successful read, so a field with the wrong wire
          // type does not wipe a member decoded earlier.
          if ((r = Varint(in, type, x)) == R::Ok) {
            Become(v, AnyValue::Kind::Bool);
            v.b = x != 0;
          }
          return r;
        case 3:
          if ((r = Varint(in, type, x)) == R::Ok) {
            Become(v, AnyValue::Kind::Int);
            // Negative numbers travel as 64-bit two's complement, so the varint
            // 18446744073709551615 becomes -1.
            v.i = static_cast<int64_t>(x);
          }
          return r;
        case 4:
          if ((r = Fixed64(in, type, x)) == R::Ok) {
            Become(v, AnyValue::Kind::Double);
            v.d = std::bit_cast<double>(x);
          }
          return r;
        case 5:
          return Message(in, type, d, [&](std::string_view ab, int ad) {
            // An array sent in two pieces is merged, as protobuf requires for a repeated message
            // field: 2 elements and then 1 give 3. Clearing happens only when the value was of
            // another kind.
            if (v.kind != AnyValue::Kind::Array) Become(v, AnyValue::Kind::Array);
            Reserve(v.array, ab, 1);
            return Fields(ab, ad, [&](In& ain, uint32_t anum, uint32_t atype, int add) {
              if (anum != 1) return R::Unknown;
              return Message(ain, atype, add, [&](std::string_view eb, int ed) {
                v.array.emplace_back();
                return Value(eb, ed, v.array.back());
              });
            });
          });
        case 6:
          return Message(in, type, d, [&](std::string_view lb, int ld) {
            // Merged across pieces in the same way as an array.
            if (v.kind != AnyValue::Kind::Map) Become(v, AnyValue::Kind::Map);
            Reserve(v.map, lb, 1);
            return Fields(lb, ld, [&](In& lin, uint32_t lnum, uint32_t ltype, int ldd) {
              if (lnum != 1) return R::Unknown;
              return Message(lin, ltype, ldd, [&](std::string_view eb, int ed) {
                // Entries are appended without looking for the key, so duplicates stay, in wire
                // order.
                v.map.emplace_back();
                return Pair(eb, ed, v.map.back());
              });
            });
          });
        default: return R::Unknown;
      }
    });
  }

  // Key and value may come in either order or be missing; a missing key leaves kv.key as
  // constructed.
  bool Pair(std::string_view b, int depth, KeyValue& kv) {
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      if (num == 1) return Text(in, type, &kv.key);
      if (num == 2) return Message(in, type, d, [&](std::string_view vb, int vd) { return Value(vb, vd, kv.value); });
      return R::Unknown;
    });
  }

  // One more attribute of a repeated KeyValue field.
  R Attribute(In& in, uint32_t type, int depth, Attributes& attrs) {
    return Message(in, type, depth, [&](std::string_view b, int d) {
      // Repeated keys are not merged here; each occurrence becomes an entry of its own.
      attrs.emplace_back();
      return Pair(b, d, attrs.back());
    });
  }
  // A KeyValue the records do not keep, checked only.
  R CheckedAttribute(In& in, uint32_t type, int depth) {
    return Message(in, type, depth, [&](std::string_view b, int d) {
      // A scratch pair is decoded through the same path as a kept one, so the same malformed input
      // is refused whether or not the attribute is stored.
      KeyValue kv{KeyValue::allocator_type(mr_)};
      return Pair(b, d, kv);
    });
  }

  // Checks an exemplar and keeps nothing of it; the numbers land in a local that is then dropped.
  R Exemplar(In& in, uint32_t type, int depth) {
    return Message(in, type, depth, [&](std::string_view b, int d) {
      return Fields(b, d, [&](In& ein, uint32_t num, uint32_t etype, int ed) {
        uint64_t x = 0;
        switch (num) {
          case 7: return CheckedAttribute(ein, etype, ed);
          case 2:
          case 3:
          case 6: return Fixed64(ein, etype, x);
          case 4:
          case 5: return Bytes(ein, etype);
          default: return R::Unknown;
        }
      });
    });
  }

  // Fills one resource entry: field 1 supplies its attributes and field 2 its scopes, in whichever
  // order they arrive.
  bool Resource(std::string_view b, int depth, ResourceMetrics& rm) {
    Reserve(rm.scopes, b, 2);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      switch (num) {
        case 1:
          return Message(in, type, d, [&](std::string_view res, int rd) {
            // If the resource message is sent twice, the attributes of both are collected in the
            // same list.
            Reserve(rm.resource, res, 1);
            return Fields(res, rd, [&](In& rin, uint32_t rnum, uint32_t rtype, int rdd) {
              uint64_t x = 0;
              if (rnum == 1) return Attribute(rin, rtype, rdd, rm.resource);
              // Read only to check the varint; the number is not stored.
              if (rnum == 2) return Varint(rin, rtype, x);
              return R::Unknown;
            });
          });
        case 2:
          return Message(in, type, d, [&](std::string_view sb, int sd) {
            rm.scopes.push_back(ScopeMetrics{.scope = Scope{Str(mr_), Str(mr_)}, .metrics = Vec<Metric>(mr_)});
            return Scoped(sb, sd, rm.scopes.back());
          });
        // A null target makes this a UTF-8 check without a copy.
        case 3: return Text(in, type, nullptr);
        default: return R::Unknown;
      }
    });
  }

  // Fills one scope entry with its name, its version and its metrics.
  bool Scoped(std::string_view b, int depth, ScopeMetrics& sm) {
    Reserve(sm.metrics, b, 2);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      switch (num) {
        case 1:
          return Message(in, type, d, [&](std::string_view sb, int sd) {
            return Fields(sb, sd, [&](In& sin, uint32_t snum, uint32_t stype, int sdd) {
              uint64_t x = 0;
              switch (snum) {
                // Assigned rather than appended, so when the scope is sent twice the later name
                // and version replace the earlier ones.
                case 1: return Text(sin, stype, &sm.scope.name);
                case 2: return Text(sin, stype, &sm.scope.version);
                case 3: return CheckedAttribute(sin, stype, sdd);
                case 4: return Varint(sin, stype, x);
                default: return R::Unknown;
              }
            });
          });
        case 2:
          return Message(in, type, d, [&](std::string_view mb, int md) {
            // The vectors for the three kinds of stored points are all built on mr_ at once, since
            // the metric's type is not known until its data field is reached.
            sm.metrics.push_back(Metric{.name = Str(mr_),
                                        .numbers = Vec<NumberPoint>(mr_),
                                        .histograms = Vec<HistogramPoint>(mr_),
                                        .summaries = Vec<SummaryPoint>(mr_)});
            return OneMetric(mb, md, sm.metrics.back());
          });
        case 3: return Text(in, type, nullptr);
        default: return R::Unknown;
      }
    });
  }

  // The data oneof turning to `t` drops what another member gave.
  static void Become(Metric& m, Metric::Type t) {
    // Data of the same type sent in two pieces adds up, so returning early keeps the points
    // already decoded. Turning from Sum to Gauge drops the points, the temporality and the
    // monotonic flag.
    if (m.type == t) return;
    m.type = t;
    m.temporality = 0;
    m.monotonic = false;
    m.numbers.clear();
    m.histograms.clear();
    m.summaries.clear();
  }

  // Handles the descriptive fields in the switch; the five data fields break out of it and share
  // the code below, as they differ mainly in the type of their points.
  bool OneMetric(std::string_view b, int depth, Metric& m) {
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      switch (num) {
        case 1: return Text(in, type, &m.name);
        case 2:
        // Checked as UTF-8 and not kept.
        case 3: return Text(in, type, nullptr);
        case 12: return CheckedAttribute(in, type, d);
        case 5:
        case 7:
        case 9:
        case 10:
        case 11: break;
        default: return R::Unknown;
      }
      return Message(in, type, d, [&](std::string_view db, int dd) {
        const Metric::Type t = num == 5    ? Metric::Type::Gauge
                               : num == 7  ? Metric::Type::Sum
                               : num == 9  ? Metric::Type::Histogram
                               : num == 10 ? Metric::Type::ExponentialHistogram
                                           : Metric::Type::Summary;
        // Done before Reserve and before a point is read, because it may clear the vectors. It
        // also runs for an empty body, so a metric without points still gets its type.
        Become(m, t);
        switch (t) {
          case Metric::Type::Gauge:
          case Metric::Type::Sum: Reserve(m.numbers, db, 1); break;
          case Metric::Type::Histogram: Reserve(m.histograms, db, 1); break;
          case Metric::Type::Summary: Reserve(m.summaries, db, 1); break;
          // Exponential histograms have no vector to prepare: their points are checked and
          // dropped, and only the metric's type records that they were there.
          default: break;
        }
        return Fields(db, dd, [&](In& din, uint32_t dnum, uint32_t dtype, int ddd) {
          uint64_t x = 0;
          R r = R::Unknown;
          // In all five data types field 1 holds the points; t chooses the vector and the point
          // decoder.
          if (dnum == 1) {
            return Message(din, dtype, ddd, [&](std::string_view pb, int pd) {
              switch (t) {
                case Metric::Type::Gauge:
                case Metric::Type::Sum:
                  m.numbers.push_back(NumberPoint{.attributes = Attributes(mr_)});
                  return Number(pb, pd, m.numbers.back());
                case Metric::Type::Histogram:
                  m.histograms.push_back(HistogramPoint{.attributes = Attributes(mr_),
                                                        .bucketCounts = Vec<uint64_t>(mr_),
                                                        .explicitBounds = Vec<double>(mr_)});
                  return Histogram(pb, pd, m.histograms.back());
                case Metric::Type::Summary:
                  m.summaries.push_back(
                      SummaryPoint{.attributes = Attributes(mr_), .quantiles = Vec<std::pair<double, double>>(mr_)});
                  return Summary(pb, pd, m.summaries.back());
                default: return ExponentialPoint(pb, pd);
              }
            });
          }
          // Gauges and summaries have no such field, so for them number 2 falls through to
          // Unknown.
          if (dnum == 2 && t != Metric::Type::Gauge && t != Metric::Type::Summary) {
            // aggregation_temporality (kept for sums and histograms)
            if ((r = Varint(din, dtype, x)) == R::Ok && t != Metric::Type::ExponentialHistogram) {
              m.temporality = static_cast<int32_t>(x);
            }
            return r;
          }
          // Only sums carry the monotonic flag; for other types number 3 is Unknown.
          if (dnum == 3 && t == Metric::Type::Sum) {
            if ((r = Varint(din, dtype, x)) == R::Ok) m.monotonic = x != 0;
            return r;
          }
          return R::Unknown;
        });
      });
    });
  }

  // Decodes one gauge or sum point; both types use the same record.
  bool Number(std::string_view b, int depth, NumberPoint& p) {
    Reserve(p.attributes, b, 7);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      R r = R::Unknown;
      switch (num) {
        case 7: return Attribute(in, type, d, p.attributes);
        case 2: return Fixed64(in, type, p.start);
        case 3: return Fixed64(in, type, p.time);
        case 4:
        case 6:
          // Both members occupy 8 bytes and are read alike, then interpreted by field number: 4 as
          // a double, 6 as a signed integer. The member not sent is set to 0, so if both arrive
          // the later one decides kind and value.
          if ((r = Fixed64(in, type, x)) == R::Ok) {
            p.kind = num == 4 ? NumberPoint::Kind::Double : NumberPoint::Kind::Int;
            p.asDouble = num == 4 ? std::bit_cast<double>(x) : 0;
            p.asInt = num == 6 ? static_cast<int64_t>(x) : 0;
          }
          return r;
        case 5: return Exemplar(in, type, d);
        case 8: return Varint(in, type, x);
        default: return R::Unknown;
      }
    });
  }

  // Decodes one histogram point. Attributes are field 9 here but 7 in number and summary points,
  // so the numbers cannot be copied between these methods.
  bool Histogram(std::string_view b, int depth, HistogramPoint& p) {
    Reserve(p.attributes, b, 9);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      switch (num) {
        case 9: return Attribute(in, type, d, p.attributes);
        case 2: return Fixed64(in, type, p.start);
        case 3: return Fixed64(in, type, p.time);
        case 4: return Fixed64(in, type, p.count);
        case 5: return Double(in, type, p.sum);
        // Counts and bounds may each be packed or sent singly, and they are appended in wire
        // order.
        case 6: return Repeated64(in, type, p.bucketCounts);
        case 7: return Repeated64(in, type, p.explicitBounds);
        case 8: return Exemplar(in, type, d);
        case 10: return Varint(in, type, x);
        case 11:
        // Read into a local to check the length; the record does not keep them.
        case 12: return Fixed64(in, type, x);
        default: return R::Unknown;
      }
    });
  }

  // Decodes one summary point, with two reservations because two of its fields repeat: attributes
  // (7) and quantiles (6).
  bool Summary(std::string_view b, int depth, SummaryPoint& p) {
    Reserve(p.attributes, b, 7);
    Reserve(p.quantiles, b, 6);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      switch (num) {
        case 7: return Attribute(in, type, d, p.attributes);
        case 2: return Fixed64(in, type, p.start);
        case 3: return Fixed64(in, type, p.time);
        case 4: return Fixed64(in, type, p.count);
        case 5: return Double(in, type, p.sum);
        case 6:
          return Message(in, type, d, [&](std::string_view qb, int qd) {
            // Start at 0 because proto3 writers omit zero fields: the pair for quantile 0 arrives
            // without its first field and must still read as 0.
            double q = 0, v = 0;
            const bool ok = Fields(qb, qd, [&](In& qin, uint32_t qnum, uint32_t qtype, int) {
              if (qnum == 1) return Double(qin, qtype, q);
              if (qnum == 2) return Double(qin, qtype, v);
              return R::Unknown;
            });
            // Appended only once the whole body has been decoded, so unlike the other repeated
            // records a broken pair leaves no entry.
            if (ok) p.quantiles.emplace_back(q, v);
            return ok;
          });
        case 8: return Varint(in, type, x);
        default: return R::Unknown;
      }
    });
  }

  // An exponential histogram's point, checked only.
  bool ExponentialPoint(std::string_view b, int depth) {
    // The numbering is that of the exponential point, not of the plain histogram: attributes are
    // field 1 here, and 8 and 9 are nested bucket messages.
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      switch (num) {
        case 1: return CheckedAttribute(in, type, d);
        case 2:
        case 3:
        case 4:
        case 5:
        case 7:
        case 12:
        case 13:
        case 14: return Fixed64(in, type, x);
        case 6:
        // Only the varint's form is checked, so it does not matter how its value is to be
        // interpreted.
        case 10: return Varint(in, type, x);
        case 8:
        case 9:
          return Message(in, type, d, [&](std::string_view bb, int bd) {
            return Fields(bb, bd, [&](In& bin, uint32_t bnum, uint32_t btype, int) {
              uint64_t y = 0;
              if (bnum == 1) return Varint(bin, btype, y);
              // The bucket counts are walked to the end, which finds a truncated block although no
              // count is stored.
              if (bnum == 2) return RepeatedVarint(bin, btype);
              return R::Unknown;
            });
          });
        case 11: return Exemplar(in, type, d);
        default: return R::Unknown;
      }
    });
  }

  // Borrowed, not owned. The decoded records keep allocating from it and free through it, so it
  // must outlive them as well as the decoder.
  std::pmr::memory_resource* mr_;
};

}  // namespace

// Appends to md without clearing it first. On false, records decoded before the failure may remain
// in md, so its content is meaningful only after true.
bool DecodeMetricsExport(std::string_view bytes, std::pmr::memory_resource* mr, Metrics& md) {
  return Decoder(mr).Request(bytes, md);
}

}  // namespace kelvane::otlp
