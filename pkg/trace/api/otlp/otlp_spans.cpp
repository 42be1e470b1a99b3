/*
 * Decodes an encoded trace export into the arena-backed records in one recursive pass. Each
 * message method gives a callback that sorts fields by number: it reads a known field, answers
 * Unknown for one to be skipped, or Fail to refuse the request. For a repeated message the
 * callback appends an empty record and decodes straight into it, so records come in wire order and
 * a refusal leaves them partly filled. Texts and IDs are views into the input, which must outlive
 * the records. The memory resource is the decoder's only state; depth is passed down.
 */
#include "pkg/trace/api/otlp/otlp_spans.h"

#include <google/protobuf/stubs/common.h>

#include <bit>

#include "pkg/util/wire_reader.h"

namespace kelvane::trace::api {
namespace {

using namespace util::wire;
using In = WireReader;

// Pure ASCII is valid UTF-8, so the full check runs only for texts with other bytes.
bool ValidUTF8(std::string_view s) {
  return AsciiOnly(s) || google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

// A string field (UTF-8), its value into `out` when there is one.
R Text(In& in, uint32_t type, std::string_view* out) {
  // A known number with another wire type counts as unknown and is skipped; `out` keeps what it
  // had.
  if (type != kLen) return R::Unknown;
  std::string_view s;
  if (!in.len(s) || !ValidUTF8(s)) return R::Fail;
  // A null `out` still gets the length and UTF-8 checks above, which is how link trace states and
  // status messages are checked without being kept.
  if (out) *out = s;
  return R::Ok;
}
// An int32 (an enum's number): the varint cut to 32 bits.
R Int32(In& in, uint32_t type, int32_t& out) {
  uint64_t x = 0;
  const R r = Varint(in, type, x);
  // Only the low 32 bits count: 2^32 + 2 gives 2, and a varint of 64 one bits gives -1. On Unknown
  // or Fail the old value stays.
  if (r == R::Ok) out = static_cast<int32_t>(x);
  return r;
}

class Decoder {
 public:
  explicit Decoder(std::pmr::memory_resource* mr) : mr_(mr) {}

  bool Request(std::string_view b, OTLPTraces& out) {
    Reserve(out.resources, b, 1);
    // Each callback passes on the depth it was handed, not its caller's, so that the nesting limit
    // counts the whole path down.
    return Fields(b, kMaxDepth, [&](In& in, uint32_t num, uint32_t type, int depth) {
      if (num != 1) return R::Unknown;
      return Message(in, type, depth, [&](std::string_view rb, int d) {
        out.resources.emplace_back(mr_);
        return Resource(rb, d, out.resources.back());
      });
    });
  }

 private:
  // A oneof member replaces the value's other members.
  static void Become(OTLPValue& v, OTLPValue::Kind kind) {
    // A value's first member (nearly always its only one) finds the others
    // unset.
    if (v.kind == OTLPValue::Kind::None) {
      v.kind = kind;
      return;
    }
    v.kind = kind;
    v.str = {};
    v.b = false;
    v.i = 0;
    v.d = 0;
    v.array.clear();
    v.kvlist.clear();
  }

  // Decodes into `v` as it stands, so a second value for the same key merges into the first. A
  // scalar member switches the kind only once it has been read, so one of the wrong wire type
  // leaves the value alone. "x" followed by the int 5 ends as Int with `i` 5 and `str` empty.
  bool Value(std::string_view b, int depth, OTLPValue& v) {
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      R r = R::Unknown;
      switch (num) {
        case 1: {
          std::string_view s;
          if ((r = Text(in, type, &s)) == R::Ok) {
            Become(v, OTLPValue::Kind::String);
            v.str = s;
          }
          return r;
        }
        case 2:
          if ((r = Varint(in, type, x)) == R::Ok) {
            Become(v, OTLPValue::Kind::Bool);
            v.b = x != 0;
          }
          return r;
        case 3:
          if ((r = Varint(in, type, x)) == R::Ok) {
            Become(v, OTLPValue::Kind::Int);
            // Negative numbers come as 64-bit two's complement: -7 arrives as 2^64 - 7 and the
            // cast gives -7 back.
            v.i = static_cast<int64_t>(x);
          }
          return r;
        case 4:
          if ((r = Fixed64(in, type, x)) == R::Ok) {
            Become(v, OTLPValue::Kind::Double);
            v.d = std::bit_cast<double>(x);
          }
          return r;
        case 5:
          return Message(in, type, d, [&](std::string_view ab, int ad) {
            // An array after an array appends: ["a"] then [9] gives both elements. With a string
            // between them the kind has changed, `Become` clears the list and only 9 stays.
            // Calling it unconditionally would lose the earlier elements.
            if (v.kind != OTLPValue::Kind::Array) Become(v, OTLPValue::Kind::Array);
            Reserve(v.array, ab, 1);
            return Fields(ab, ad, [&](In& ain, uint32_t anum, uint32_t atype, int add) {
              if (anum != 1) return R::Unknown;
              return Message(ain, atype, add, [&](std::string_view eb, int ed) {
                v.array.emplace_back(mr_);
                return Value(eb, ed, v.array.back());
              });
            });
          });
        case 6:
          return Message(in, type, d, [&](std::string_view lb, int ld) {
            if (v.kind != OTLPValue::Kind::KvList) Become(v, OTLPValue::Kind::KvList);
            return Attributes(lb, ld, 1, v.kvlist);
          });
        default: return R::Unknown;
      }
    });
  }

  bool Pair(std::string_view b, int depth, OTLPKeyValue& kv) {
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      if (num == 1) return Text(in, type, &kv.key);
      if (num == 2) return Message(in, type, d, [&](std::string_view vb, int vd) { return Value(vb, vd, kv.value); });
      return R::Unknown;
    });
  }

  // One more attribute of a repeated KeyValue field.
  R Attribute(In& in, uint32_t type, int depth, OTLPList<OTLPKeyValue>& attrs) {
    return Message(in, type, depth, [&](std::string_view b, int d) {
      attrs.emplace_back(mr_);
      return Pair(b, d, attrs.back());
    });
  }
  // A message whose only known field `num` is a list of KeyValue.
  bool Attributes(std::string_view b, int depth, uint32_t num, OTLPList<OTLPKeyValue>& attrs) {
    Reserve(attrs, b, num);
    return Fields(b, depth, [&](In& in, uint32_t n, uint32_t type, int d) {
      if (n != num) return R::Unknown;
      return Attribute(in, type, d, attrs);
    });
  }

  bool Resource(std::string_view b, int depth, OTLPResourceSpans& rs) {
    Reserve(rs.scopes, b, 2);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      switch (num) {
        case 1:
          return Message(in, type, d, [&](std::string_view res, int rd) {
            Reserve(rs.resource, res, 1);
            return Fields(res, rd, [&](In& rin, uint32_t rnum, uint32_t rtype, int rdd) {
              // Takes the dropped count, whose varint must be well formed though its value is not
              // kept.
              uint64_t x = 0;
              if (rnum == 1) return Attribute(rin, rtype, rdd, rs.resource);
              if (rnum == 2) return Varint(rin, rtype, x);
              return R::Unknown;
            });
          });
        case 2:
          return Message(in, type, d, [&](std::string_view sb, int sd) {
            rs.scopes.emplace_back(mr_);
            return Scope(sb, sd, rs.scopes.back());
          });
        default: return R::Unknown;
      }
    });
  }

  bool Scope(std::string_view b, int depth, OTLPScopeSpans& ss) {
    Reserve(ss.spans, b, 2);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      switch (num) {
        case 1:
          return Message(in, type, d, [&](std::string_view lb, int ld) {
            // Fields are set one by one in the same library, so a name in one message and a
            // version in a later one end up together.
            return Fields(lb, ld, [&](In& lin, uint32_t lnum, uint32_t ltype, int) {
              if (lnum == 1) return Text(lin, ltype, &ss.library.name);
              if (lnum == 2) return Text(lin, ltype, &ss.library.version);
              return R::Unknown;
            });
          });
        case 2:
          return Message(in, type, d, [&](std::string_view sb, int sd) {
            ss.spans.emplace_back(mr_);
            return Span(sb, sd, ss.spans.back());
          });
        default: return R::Unknown;
      }
    });
  }

  bool Span(std::string_view b, int depth, OTLPSpan& s) {
    // The numbers must match the cases below that fill the lists: 9 for attributes, 11 for events.
    Reserve(s.attributes, 9, s.events, 11, b);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      switch (num) {
        // IDs are bytes fields, so no UTF-8 rule applies to them, and their length is not checked
        // here.
        case 1: return Bytes(in, type, &s.traceID);
        case 2: return Bytes(in, type, &s.spanID);
        case 3: return Text(in, type, &s.traceState);
        case 4: return Bytes(in, type, &s.parentID);
        case 5: return Text(in, type, &s.name);
        case 6: return Int32(in, type, s.kind);
        case 7: return Fixed64(in, type, s.start);
        case 8: return Fixed64(in, type, s.end);
        case 9: return Attribute(in, type, d, s.attributes);
        case 10:
        case 12:
        case 14: return Varint(in, type, x);
        case 11:
          return Message(in, type, d, [&](std::string_view eb, int ed) {
            s.events.emplace_back(mr_);
            return Event(eb, ed, s.events.back());
          });
        case 13: return Message(in, type, d, [&](std::string_view lb, int ld) { return Link(lb, ld); });
        case 15:
          return Message(in, type, d, [&](std::string_view sb, int sd) {
            // Set before the fields are read, so an empty status message still counts as given. A
            // later one without a code keeps the earlier `statusCode`.
            s.hasStatus = true;
            return Fields(sb, sd, [&](In& sin, uint32_t snum, uint32_t stype, int) {
              int32_t deprecated = 0;
              if (snum == 1) return Int32(sin, stype, deprecated);
              if (snum == 2) return Text(sin, stype, nullptr);
              if (snum == 3) return Int32(sin, stype, s.statusCode);
              return R::Unknown;
            });
          });
        default: return R::Unknown;
      }
    });
  }

  bool Event(std::string_view b, int depth, OTLPEvent& e) {
    Reserve(e.attributes, b, 3);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      R r = R::Unknown;
      switch (num) {
        case 1: return Fixed64(in, type, e.time);
        case 2: return Text(in, type, &e.name);
        case 3: return Attribute(in, type, d, e.attributes);
        case 4:
          // Cut to 32 bits: 2^33 + 1 gives 1.
          if ((r = Varint(in, type, x)) == R::Ok) e.dropped = static_cast<uint32_t>(x);
          return r;
        default: return R::Unknown;
      }
    });
  }

  // A link is checked only: the conversion does not read links.
  bool Link(std::string_view b, int depth) {
    // Filled only so that a link's keys and values get the same checks as kept attributes; the
    // list goes when the link is done.
    OTLPList<OTLPKeyValue> attrs(mr_);
    return Fields(b, depth, [&](In& in, uint32_t num, uint32_t type, int d) {
      uint64_t x = 0;
      switch (num) {
        case 1:
        case 2: return Bytes(in, type);
        case 3: return Text(in, type, nullptr);
        case 4: return Attribute(in, type, d, attrs);
        case 5: return Varint(in, type, x);
        default: return R::Unknown;
      }
    });
  }

  // Given by hand to each record: a pmr vector passes its resource on only to element types that
  // declare an allocator, and these do not. It must outlive the records.
  std::pmr::memory_resource* mr_;
};

}  // namespace

bool DecodeOTLPTraces(std::string_view bytes, OTLPTraces& out) { return Decoder(out.mr).Request(bytes, out); }

}  // namespace kelvane::trace::api
