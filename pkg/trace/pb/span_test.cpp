/*
 * Checks how a span record is read and written as msgpack and as protobuf, and how it prints. The
 * msgpack tests mostly build bytes by hand with Hex, FixStr and OneKey and pass them through
 * Decode, while round trips start from a filled record. Two conventions run side by side:
 * UnmarshalMsg gives a result that is true on success and holds the unread rest, while Unmarshal
 * gives an error that is true on failure. The meta hook and the choice of reader are set outside
 * the records, so the tests that change them put them back before they end.
 */
#include "pkg/trace/pb/span.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/msgp.h"
#include "pkg/trace/pb/pb_testutil.h"
#include "relaypack/wire.h"

namespace kelvane::trace::pb {
namespace {

using testutil::Damaged;
using testutil::FixStr;
using testutil::Hex;
using testutil::ToHex;

// A one-entry span map: key, then the value bytes.
std::string OneKey(std::string_view key, std::string_view value) { return "\x81" + FixStr(key) + std::string(value); }

// Turns the outcome into text so one EXPECT_EQ can check it: "" means the span decoded, anything
// else is the error's message. The unread rest is dropped, so tests that care about it call
// UnmarshalMsg themselves.
std::string Decode(std::string_view in, Span& s) {
  auto rest = s.UnmarshalMsg(in);
  return rest ? std::string() : rest.error().message();
}

// Sets every field to something other than its default, so a field lost on the way shows up in a
// comparison. The values also stretch the encodings: TraceID has its top bit set and would be
// negative as a signed number, SpanID 300 does not fit one byte, and Duration and Error are
// negative. 1.0 and -0.25 are exact in binary, so comparing them with == is sound.
Span FullSpan() {
  Span s;
  s.Service = "web";
  s.Name = "GET";
  s.Resource = "/users/:id";
  s.TraceID = 0xfedcba9876543210ull;
  s.SpanID = 300;
  s.ParentID = 1;
  s.Start = 1700000000000000000;
  s.Duration = -5;
  s.Error = -1;
  s.Meta.emplace();
  s.Meta->Set("env", "prod");
  s.Meta->Set("http.url", "/users/42");
  s.Metrics.emplace();
  s.Metrics->Set("_sampling_priority_v1", 1.0);
  s.Metrics->Set("x", -0.25);
  s.Type = "web";
  return s;
}

// The 101 bytes are 1 for the map header, 88 for the twelve keys with their one-byte headers, and
// 12 for one-byte empty or zero values. The bound of 169 keeps the first 89 and takes each value
// at its widest: four text headers of 5, five 64-bit integers of 9, a 32-bit error of 5 and two
// map headers of 5, which makes 80. A new field or a renamed key changes both numbers.
TEST(SpanMsgpack, EmptySpanSizes) {
  Span s;
  std::string out;
  s.MarshalMsg(out);
  EXPECT_EQ(out.size(), 101u);
  EXPECT_EQ(s.Msgsize(), 169u);
  Span back;
  ASSERT_EQ(Decode(out, back), "");
  EXPECT_EQ(back.Service, "");
  // Both maps were written as empty maps; reading an empty map into a new
  // record leaves it absent.
  EXPECT_FALSE(back.Meta.has_value());
  EXPECT_FALSE(back.Metrics.has_value());
}

// The reader must stop at the end of the span and hand back what follows, since spans are read one
// after another from the same buffer.
TEST(SpanMsgpack, RoundTripAndRest) {
  Span s = FullSpan();
  std::string out;
  s.MarshalMsg(out);
  out += "tail";
  Span back;
  auto rest = back.UnmarshalMsg(out);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "tail");
  EXPECT_EQ(back, s);
}

// Texts of every length up to a few hundred bytes, read into a new record
// and into one whose strings already hold shorter texts, come back as
// written: nothing is cut, nothing is read past the text.
TEST(SpanMsgpack, TextsOfEveryLengthIntoNewAndReusedRecords) {
  // Lives across the whole loop, so at each length it still holds the texts and the meta key of
  // the length before. The comparison fails if that shorter key survives next to the new one.
  Span reused;
  for (size_t len = 0; len <= 300; ++len) {
    Span s;
    s.Service = std::string(len, 's');
    // Two different halves, so a text that is shifted or joined wrongly differs even when its
    // length is right: length 5 gives "rrRRR".
    s.Resource = std::string(len / 2, 'r') + std::string(len - len / 2, 'R');
    s.Meta.emplace();
    s.Meta->Set(std::string(len, 'k'), std::string(len, 'v'));
    std::string out;
    s.MarshalMsg(out);
    Span fresh;
    ASSERT_EQ(Decode(out, fresh), "") << len;
    EXPECT_EQ(fresh.Service, s.Service) << "new record, texts of " << len << " bytes";
    EXPECT_TRUE(fresh == s) << "new record, texts of " << len << " bytes";
    ASSERT_EQ(Decode(out, reused), "") << len;
    EXPECT_EQ(reused.Service, s.Service) << "reused record, texts of " << len << " bytes";
    EXPECT_TRUE(reused == s) << "reused record, texts of " << len << " bytes";
  }
}

// Inputs that are not what the writer would choose but must still decode. Each check looks at the
// value the reader settled on, because success alone would not show a wrong conversion.
TEST(SpanMsgpack, LenientValues) {
  struct Case {
    const char* name;
    std::string in;
    std::function<bool(const Span&)> check;
  };
  // Signed values given for an unsigned id wrap around: d0 fe is -2 and becomes 2^64 - 2. The
  // largest uint64 has no exact double, so the metric is compared after rounding to 2^64. In the
  // cases with an unknown key, "name" comes after the skipped value, so it is found only if the
  // skip ends on exactly the right byte.
  const Case cases[] = {
      {"capitalised keys are unknown", Hex("82") + FixStr("Service") + FixStr("x") + FixStr("TraceID") + "\x05",
       [](const Span& s) { return s.Service.empty() && s.TraceID == 0; }},
      {"trace_id negative fixint", OneKey("trace_id", "\xff"), [](const Span& s) { return s.TraceID == ~0ull; }},
      {"trace_id int8 -2", OneKey("trace_id", Hex("d0 fe")), [](const Span& s) { return s.TraceID == ~0ull - 1; }},
      {"trace_id nil", OneKey("trace_id", "\xc0"), [](const Span& s) { return s.TraceID == 0; }},
      {"start uint64 within range", OneKey("start", Hex("cf 7f ff ff ff ff ff ff ff")),
       [](const Span& s) { return s.Start == INT64_MAX; }},
      {"error uint32 2^31-1", OneKey("error", Hex("ce 7f ff ff ff")),
       [](const Span& s) { return s.Error == INT32_MAX; }},
      {"error int8 -1", OneKey("error", Hex("d0 ff")), [](const Span& s) { return s.Error == -1; }},
      {"service as bin", OneKey("service", Hex("c4 02 61 62")), [](const Span& s) { return s.Service == "ab"; }},
      {"service nil", OneKey("service", "\xc0"), [](const Span& s) { return s.Service.empty(); }},
      {"metrics fixint", OneKey("metrics", "\x81" + FixStr("k") + "\x07"),
       [](const Span& s) { return s.Metrics && *s.Metrics->Find("k") == 7.0; }},
      {"metrics uint64", OneKey("metrics", "\x81" + FixStr("k") + Hex("cf ff ff ff ff ff ff ff ff")),
       [](const Span& s) { return s.Metrics && *s.Metrics->Find("k") == 18446744073709551615.0; }},
      {"metrics negative int", OneKey("metrics", "\x81" + FixStr("k") + Hex("d0 80")),
       [](const Span& s) { return s.Metrics && *s.Metrics->Find("k") == -128.0; }},
      {"meta nil", OneKey("meta", "\xc0"), [](const Span& s) { return !s.Meta; }},
      {"meta empty map", OneKey("meta", "\x80"), [](const Span& s) { return !s.Meta; }},
      {"meta invalid UTF-8 repaired", OneKey("meta", "\x81" + FixStr("k") + Hex("a3 61 ff 62")),
       [](const Span& s) {
         // The literal is split because a hex escape takes in all hex digits that follow it:
         // written in one piece, the "b" would become part of the escape before it.
         return *s.Meta->Find("k") ==
                "a\xef\xbf\xbd"
                "b";
       }},
      {"truncated sequence: one U+FFFD per byte", OneKey("meta", "\x81" + FixStr("k") + Hex("a3 61 e2 82")),
       [](const Span& s) { return *s.Meta->Find("k") == "a\xef\xbf\xbd\xef\xbf\xbd"; }},
      {"encoded U+FFFD passes", OneKey("meta", "\x81" + FixStr("k") + Hex("a3 ef bf bd")),
       [](const Span& s) { return *s.Meta->Find("k") == "\xef\xbf\xbd"; }},
      {"surrogate half repaired", OneKey("name", Hex("a3 ed a0 80")),
       [](const Span& s) { return s.Name == "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"; }},
      {"repeated key: later wins", Hex("82") + FixStr("name") + FixStr("a") + FixStr("name") + FixStr("b"),
       [](const Span& s) { return s.Name == "b"; }},
      {"unknown nested value skipped",
       Hex("82") + FixStr("zz") + Hex("82 a1 61 93 01 92 c0 c3 cb 00 00 00 00 00 00 00 00 a1 62 80") + FixStr("name") +
           FixStr("n"),
       [](const Span& s) { return s.Name == "n"; }},
      {"unknown ext skipped", Hex("82") + FixStr("zz") + Hex("c7 02 05 01 02") + FixStr("name") + FixStr("n"),
       [](const Span& s) { return s.Name == "n"; }},
  };
  // A new record for each case, since several checks expect an absent map or a zero that an
  // earlier case could have changed. The ASSERT ends the test on a failed decode, before a check
  // looks up an entry that was never read.
  for (const Case& c : cases) {
    Span s;
    ASSERT_EQ(Decode(c.in, s), "") << c.name;
    EXPECT_TRUE(c.check(s)) << c.name;
  }
}

// Compares whole messages, including the path after "at", which names the field and, for a bad map
// value, the entry's key as in "Metrics/k". An error found before a field is known, such as a key
// that is an integer, carries no path.
TEST(SpanMsgpack, Errors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The numeric cases sit at or past the limits: 2^63 for Start is one more than the INT64_MAX
  // accepted in LenientValues. For Error the wording depends on the encoding: 2^32 sent as uint64
  // fails the unsigned 32-bit limit, 2^31 sent as int64 the signed one, and a uint32 of 3e9 is
  // reported as an int32 overflow.
  const Case cases[] = {
      {"start uint64 2^63", OneKey("start", Hex("cf 80 00 00 00 00 00 00 00")),
       "found uint64, overflows int64 at Start"},
      {"start float64", OneKey("start", Hex("cb 00 00 00 00 00 00 00 00")),
       "msgpack: found float64, expected int at Start"},
      {"duration bool", OneKey("duration", "\xc3"), "msgpack: found bool, expected int at Duration"},
      {"error uint32 3e9", OneKey("error", Hex("ce b2 d0 5e 00")), "found uint32, overflows int32 at Error"},
      {"error uint64 2^32", OneKey("error", Hex("cf 00 00 00 01 00 00 00 00")),
       "msgpack: 4294967296 overflows unsigned 32 bits at Error"},
      {"error int64 2^31", OneKey("error", Hex("d3 00 00 00 00 80 00 00 00")),
       "msgpack: 2147483648 overflows signed 32 bits at Error"},
      {"metrics float32", OneKey("metrics", "\x81" + FixStr("k") + Hex("ca 3f c0 00 00")),
       "msgpack: found float32, expected float64 at Metrics/k"},
      {"metrics key int", OneKey("metrics", "\x81\x01\x02"), "msgpack: found int, expected str at Metrics"},
      {"meta value map", OneKey("meta", "\x81" + FixStr("k") + "\x80"), "msgpack: found map, expected str at Meta/k"},
      {"meta as array", OneKey("meta", "\x90"), "msgpack: found array, expected map at Meta"},
      {"service int", OneKey("service", "\x01"), "msgpack: found int, expected str at Service"},
      {"invalid lead byte", OneKey("service", "\xc1"), "msgpack: invalid lead byte 0xc1 at Service"},
      {"key as int", Hex("81 01 01"), "msgpack: found int, expected str"},
      {"span not a map", Hex("90"), "msgpack: found array, expected map"},
      {"skipped c1", Hex("81") + FixStr("zz") + "\xc1", "msgpack: invalid lead byte 0xc1"},
  };
  for (const Case& c : cases) {
    Span s;
    EXPECT_EQ(Decode(c.in, s), c.want) << c.name;
  }
}

// One record is decoded into three times, because the outcome for an empty map depends on what the
// record held before: a map that exists is cleared and stays present, whereas a new record gets
// none.
TEST(SpanMsgpack, MetaMapReuse) {
  Span s;
  ASSERT_EQ(Decode(OneKey("meta", "\x81" + FixStr("a") + FixStr("1")), s), "");
  ASSERT_TRUE(s.Meta);
  ASSERT_EQ(Decode(OneKey("meta", "\x80"), s), "");
  ASSERT_TRUE(s.Meta);  // present and emptied
  EXPECT_TRUE(s.Meta->empty());
  // A second "meta" clears the first.
  ASSERT_EQ(Decode(Hex("82") + FixStr("meta") + "\x81" + FixStr("a") + FixStr("1") + FixStr("meta") + "\x81" +
                       FixStr("b") + FixStr("2"),
                   s),
            "");
  // The size is what shows that "a" is gone; finding "b" would succeed with both entries in the
  // map.
  EXPECT_EQ(s.Meta->size(), 1u);
  EXPECT_EQ(*s.Meta->Find("b"), "2");
}

// Texts of every length up to past str 8, in fresh and in reused records:
// growing a string out of its inline buffer must keep the exact size (and
// read nothing past the text), for fields, meta keys and values, with and
// without non-ASCII bytes.
TEST(SpanMsgpack, TextsOfEveryLengthRoundTrip) {
  // Shared by both fills and all lengths, so it mostly grows from a slightly shorter text. The
  // range crosses the msgpack header changes after 31 bytes and after 255 bytes.
  Span reused;
  for (size_t n = 0; n <= 300; ++n) {
    for (const char* fill : {"x", "\xc3\xa9"}) {
      std::string text;
      while (text.size() < n) text += fill;
      // With the two-byte fill an odd length cuts the last character in half. For n = 5 two whole
      // characters and a lone c3 remain, and the repair turns that byte into the three of U+FFFD,
      // giving 7 bytes. Without the repair here the test would fail, since the decoder repairs
      // such text itself and would return something other than what was written.
      text.resize(n);
      text = RepairUTF8(text);  // a cut sequence becomes U+FFFD
      Span s;
      s.Service = text;
      s.Resource = text + "!";
      s.Meta.emplace();
      s.Meta->Set(text, text);
      s.Meta->Set("k" + text, "v");
      s.Metrics.emplace();
      s.Metrics->Set(text, 1.5);
      std::string out;
      s.MarshalMsg(out);
      // Gives a reader that runs past the span real bytes to pick up, so the mistake shows as a
      // wrong value and is not hidden by the end of the input.
      out += "tail-bytes-that-are-not-part-of-the-span";
      Span fresh;
      ASSERT_EQ(Decode(out, fresh), "") << n;
      EXPECT_EQ(fresh, s) << n;
      ASSERT_EQ(Decode(out, reused), "") << n;
      EXPECT_EQ(reused, s) << n;
    }
  }
}

// The map header promises all entries up front, so no proper prefix is a whole span, not even the
// empty one. Each must report short input and no other kind of error, so that a caller can tell
// missing bytes from malformed ones.
TEST(SpanMsgpack, EveryTruncationIsShortInput) {
  Span s = FullSpan();
  std::string out;
  s.MarshalMsg(out);
  for (size_t n = 0; n < out.size(); ++n) {
    Span back;
    auto rest = back.UnmarshalMsg(std::string_view(out).substr(0, n));
    ASSERT_FALSE(rest) << n;
    EXPECT_TRUE(rest.error() == msgp::ErrShort()) << n << ": " << rest.error().message();
  }
}

// Covers both values the reader stores and values it skips under the unknown key "zz". The claimed
// size must end in the same short-input error as an ordinary truncation, so a count has to be
// weighed against the bytes present before it is relied on.
TEST(SpanMsgpack, HugeHeadersFailShortWithoutAllocating) {
  // Counts and lengths of 4 GB with nothing behind them.
  const std::string cases[] = {
      Hex("df ff ff ff ff"),                     // span map
      OneKey("meta", Hex("df ff ff ff ff")),     // meta map
      OneKey("service", Hex("db ff ff ff ff")),  // str 32
      OneKey("service", Hex("c6 ff ff ff ff")),  // bin 32
      OneKey("zz", Hex("dd ff ff ff ff")),       // skipped array
      OneKey("zz", Hex("c9 ff ff ff ff 01")),    // skipped ext 32
  };
  for (const std::string& in : cases) {
    Span s;
    auto rest = s.UnmarshalMsg(in);
    ASSERT_FALSE(rest) << ToHex(in);
    EXPECT_TRUE(rest.error() == msgp::ErrShort()) << ToHex(in) << ": " << rest.error().message();
  }
}

// Each 0x91 opens an array of one element, so a skipper that called itself per level would need a
// million stack frames.
TEST(SpanMsgpack, DeepNestingIsSkippedWithoutRecursion) {
  const size_t depth = 1'000'000;
  std::string in = Hex("82") + FixStr("zz");
  in.append(depth, '\x91');
  // The nil is the single element of the innermost array and thereby completes all the arrays
  // around it. The next byte starts the key "name", which is read correctly only if the skipper
  // counted every level.
  in.push_back('\xc0');
  in += FixStr("name") + FixStr("n");
  Span s;
  ASSERT_EQ(Decode(in, s), "");
  EXPECT_EQ(s.Name, "n");
  // Cut short inside the nesting.
  Span t;
  // The first 500,000 bytes hold the map header, the 3-byte key and 499,996 opened arrays with
  // nothing inside, so the cut falls well within the nesting.
  auto rest = t.UnmarshalMsg(std::string_view(in).substr(0, depth / 2));
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error() == msgp::ErrShort());
}

// The seed is fixed so that a failing round can be run again. The texts are arbitrary bytes and
// often not valid UTF-8, which does no harm because nothing is decoded here; only sizes are
// compared.
TEST(SpanMsgpack, MsgsizeIsAnUpperBound) {
  std::mt19937_64 rng(31);
  auto text = [&](size_t max) {
    std::string s(rng() % max, 'x');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    Span s;
    s.Service = text(40);
    s.Name = text(300);
    // Lengths up to 69,999 go past 65,535, where a msgpack text needs its widest header.
    s.Resource = text(70000);
    s.TraceID = rng();
    // The random shift spreads the values over all magnitudes, so the shorter integer encodings
    // occur too; plain 64-bit random numbers would nearly always take the longest.
    s.SpanID = rng() >> (rng() % 64);
    s.Start = static_cast<int64_t>(rng());
    s.Duration = -static_cast<int64_t>(rng() >> (rng() % 64));
    s.Error = static_cast<int32_t>(rng());
    if (rng() % 2) {
      s.Meta.emplace();
      for (int j = rng() % 40; j > 0; --j) s.Meta->Set(text(20), text(300));
    }
    if (rng() % 2) {
      s.Metrics.emplace();
      for (int j = rng() % 40; j > 0; --j) s.Metrics->Set(text(20), static_cast<double>(rng()));
    }
    std::string out;
    s.MarshalMsg(out);
    EXPECT_LE(out.size(), s.Msgsize());
    // Unlike Msgsize, the protobuf Size is held to the exact length.
    EXPECT_EQ(s.Size(), s.Marshal().size());
  }
}

// The hook receives key and value, and what it returns is stored as the value: "1" under "a"
// becomes "a=1". The metrics entry in the same input must come through unchanged.
TEST(SpanMsgpack, MetaHook) {
  SetMetaHook([](std::string_view k, std::string_view v) { return std::string(k) + "=" + std::string(v); });
  Span s;
  const std::string in = Hex("82") + FixStr("meta") + "\x82" + FixStr("a") + FixStr("1") + FixStr("b") + FixStr("2") +
                         FixStr("metrics") + "\x81" + FixStr("m") + "\x03";
  ASSERT_EQ(Decode(in, s), "");
  EXPECT_EQ(*s.Meta->Find("a"), "a=1");
  EXPECT_EQ(*s.Meta->Find("b"), "b=2");
  EXPECT_EQ(*s.Metrics->Find("m"), 3.0);
  // The protobuf decoder does not apply it.
  Span p;
  // The text is already "a=1", so a second use of the hook would give "a=a=1". ASSERT_FALSE means
  // success here, as Unmarshal returns an error.
  ASSERT_FALSE(p.Unmarshal(s.Marshal()));
  EXPECT_EQ(*p.Meta->Find("a"), "a=1");
  Span q;
  q.Meta.emplace();
  q.Meta->Set("k", "v");
  Span r;
  ASSERT_FALSE(r.Unmarshal(q.Marshal()));
  EXPECT_EQ(*r.Meta->Find("k"), "v");
  // Later tests expect plain meta values, so the hook has to go. Decoding the same input again
  // then shows the value untouched.
  SetMetaHook(nullptr);
  EXPECT_EQ(MetaHook(), nullptr);
  Span u;
  ASSERT_EQ(Decode(in, u), "");
  EXPECT_EQ(*u.Meta->Find("a"), "1");
}

// Decoding threads keep the hook they last saw: a replacement and a removal
// must still reach a thread that already decoded with the earlier one.
TEST(SpanMsgpack, MetaHookReplacedReachesThreadsThatSawTheOldOne) {
  const std::string in = Hex("81") + FixStr("meta") + "\x81" + FixStr("a") + FixStr("1");
  // Returns its own copy of the text, because the record it was found in ends with the call.
  auto decodeA = [&] {
    Span s;
    EXPECT_EQ(Decode(in, s), "");
    return std::string(*s.Meta->Find("a"));
  };
  SetMetaHook([](std::string_view, std::string_view v) { return "first:" + std::string(v); });
  std::string seen;
  // Joined at once, so `seen` is written before it is read. This covers a thread that starts after
  // the hook is set; the calls below cover one thread that lives through each change.
  std::thread([&] { seen = decodeA(); }).join();
  EXPECT_EQ(seen, "first:1");
  EXPECT_EQ(decodeA(), "first:1");
  SetMetaHook([](std::string_view, std::string_view v) { return "second:" + std::string(v); });
  EXPECT_EQ(decodeA(), "second:1");
  SetMetaHook(nullptr);
  EXPECT_EQ(decodeA(), "1");
  // Having no hook can be remembered as well, so a hook set after a removal must reach a thread
  // that has just decoded without one.
  SetMetaHook([](std::string_view, std::string_view v) { return "third:" + std::string(v); });
  EXPECT_EQ(decodeA(), "third:1");
  SetMetaHook(nullptr);
}

// Span maps in the encodings tracers use and in the rarer ones (wide
// headers, bin texts, nil values, keys that are not text, repeated keys,
// values of other kinds), whole and damaged: the reader of the common
// encodings gives the records, shapes, rests and errors of the general one,
// into new records and into records that hold another span.
TEST(SpanMsgpack, FastReaderMatchesTheGeneralOne) {
  // The length goes into a single byte, so these two helpers are for texts below 256 bytes. They
  // give short texts a wider header than they need, which the usual encodings would not.
  auto str8 = [](std::string_view s) {
    return Hex("d9") + std::string(1, static_cast<char>(s.size())) + std::string(s);
  };
  auto bin8 = [](std::string_view s) {
    return Hex("c4") + std::string(1, static_cast<char>(s.size())) + std::string(s);
  };
  // The inner counts must match what follows them: 8 meta entries and 6 metrics. Between them they
  // mix nil keys and values, bytes that are not UTF-8, several integer widths and a repeated
  // "env". "links" is an unknown key holding nested containers and an ext value, which must be
  // skipped.
  const std::string wide =  // 15 entries behind a map 16 header
      Hex("de 00 0f") + FixStr("service") + str8("checkout-service-of-the-shop") + str8("name") + bin8("http.request") +
      FixStr("resource") + Hex("da 00 0a") + "GET /cart\xff" + FixStr("trace_id") + Hex("cf 12 34 56 78 9a bc de f0") +
      FixStr("span_id") + Hex("cc 2a") + FixStr("parent_id") + Hex("ff") + FixStr("start") +
      Hex("d3 17 97 c0 1a 00 00 00 00") + FixStr("duration") + Hex("d1 fe 0c") + FixStr("error") +
      Hex("ce 00 00 00 01") + FixStr("meta") + Hex("de 00 08") + FixStr("env") + str8("prod") + Hex("c0") +
      FixStr("empty key") + FixStr("caf\xc3\xa9") + FixStr("valid") + FixStr("nil") + FixStr("then nil") +
      FixStr("nil") + Hex("c0") + FixStr("bad") + FixStr("v\xfe") + FixStr("http.url.of.the.request") +
      FixStr("https://shop.example/api/cart") + FixStr("env") + FixStr("again") + FixStr("metrics") + Hex("86") +
      FixStr("_sampling_priority_v1") + Hex("cb 3f f8 00 00 00 00 00 00") + FixStr("b") + Hex("d2 ff ff ff fe") +
      FixStr("c") + Hex("cc 80") + FixStr("d") + Hex("c0") + FixStr("e") + Hex("05") + FixStr("f") +
      Hex("cf ff ff ff ff ff ff ff ff") + FixStr("type") + Hex("c0") + FixStr("links") +
      Hex("92 81 a1 78 d6 01 00 00 00 00 c3") + FixStr("service") + FixStr("again") + FixStr("error") + Hex("d0 80") +
      FixStr("span_id") + Hex("c0");
  // The writer's own output stands for the common encodings.
  std::string plain;
  FullSpan().MarshalMsg(plain);
  const std::string odd[] = {
      OneKey("metrics", Hex("81 a1 61 ca 3f 80 00 00")),  // float 32
      OneKey("start", Hex("cf ff ff ff ff ff ff ff ff")),
      OneKey("error", Hex("ce 80 00 00 00")),
      OneKey("error", Hex("d3 00 00 00 01 00 00 00 00")),
      OneKey("name", Hex("c3")),
      OneKey("meta", Hex("81 c3 a1 76")),
      OneKey("start", Hex("cf 80 00 00 00 00 00 00 00")),
      OneKey("service", Hex("c5 00 03") + "abc"),
      OneKey("service", Hex("db 00 00 00 03") + "abc"),
      OneKey("service", Hex("c6 00 00 00 03") + "abc"),
      OneKey("meta", Hex("df 00 00 00 01") + FixStr("k") + FixStr("v")),
      Hex("82") + FixStr("meta") + Hex("81") + FixStr("k") + FixStr("v") + FixStr("meta") + Hex("81") + FixStr("j") +
          FixStr("w"),
      Hex("82") + FixStr("metrics") + Hex("81") + FixStr("k") + Hex("01") + FixStr("metrics") + Hex("c0"),
      OneKey("meta", Hex("82") + FixStr("k\xff") + FixStr("repaired key") + FixStr("env") + FixStr("prod")),
      Hex("81 c4 04") + "name" + FixStr("bin key"),
      Hex("81 c0 c0"),
  };
  // Holds both maps, an entry under a key the inputs lack and a name too long for a typical inline
  // buffer, so anything a reader fails to clear shows up in the result.
  Span other = FullSpan();
  other.Name = "a name long enough for the heap";
  other.Meta->Set("left over", "from the last span");
  // Runs the decode and the shape check with the chosen reader and folds the outcome into one
  // string: rest size or error of each and, if the decode succeeded, the record written out again.
  // Two equal strings therefore mean equal behaviour. The fast reader is switched back on before
  // returning, so other code does not run with the general one.
  auto read = [&](std::string_view in, bool fast, bool reused, SpanShape& shape) {
    internal::UseFastSpanReaderForTest(fast);
    Span s = reused ? other : Span();
    auto rest = s.UnmarshalMsg(in);
    auto checked = CheckSpanMsg(in, shape);
    internal::UseFastSpanReaderForTest(true);
    std::string out = rest ? "rest " + std::to_string(rest->size()) + " " : "failed: " + rest.error().message() + " ";
    out += checked ? "rest " + std::to_string(checked->size()) : "failed: " + checked.error().message();
    if (rest) s.MarshalMsg(out);
    return out;
  };
  // An ASSERT in here leaves the lambda and not the test, so the loops below go on to the next
  // input after a mismatch.
  auto same = [&](const std::string& in) {
    for (bool reused : {false, true}) {
      SpanShape fast;
      SpanShape general;
      const std::string got = read(in, true, reused, fast);
      ASSERT_EQ(got, read(in, false, reused, general)) << ToHex(in);
      const auto fields = [](const SpanShape& s) {
        return std::vector<size_t>{s.service,          s.name,           s.resource,     s.type,
                                   s.metaEntries,      s.metaLongTexts,  s.metaTextHeap, s.metricsEntries,
                                   s.metricsLongTexts, s.metricsTextHeap};
      };
      // Shapes are compared only when both steps succeeded; after an error the counts may be
      // partly filled and carry no promise.
      if (got.find("failed: ") == std::string::npos) {
        ASSERT_EQ(fields(fast), fields(general)) << ToHex(in);
      }
    }
  };
  for (const std::string& in : odd) same(in);
  std::mt19937 rng(17);
  for (const std::string& good : {wide + Hex("c0"), plain}) {
    same(good);
    // Each round damages the intact input afresh, so faults do not pile up, and the fixed seed
    // gives the same inputs on every run.
    for (int round = 0; round < 5000; ++round) same(Damaged(good, rng));
  }
  // Both readers must pass meta entries through the hook in the same way.
  SetMetaHook([](std::string_view k, std::string_view v) { return std::string(k) + "=" + std::string(v); });
  same(wide);
  SetMetaHook(nullptr);
}

// Zero fields are left out, so an empty span takes no bytes. A negative Error is widened to 64
// bits first, hence ten varint bytes after the tag 48. In the metrics entry 0b is the length 11: 2
// bytes for the empty key and 9 for the tagged double.
TEST(SpanProto, Encodings) {
  Span s;
  EXPECT_EQ(s.Marshal(), "");
  s.Error = -1;
  EXPECT_EQ(ToHex(s.Marshal()), "48 ff ff ff ff ff ff ff ff ff 01");
  Span m;
  m.Metrics.emplace();
  m.Metrics->Set("", 0.0);
  // Entry key and value are written even when empty or zero.
  EXPECT_EQ(ToHex(m.Marshal()), "5a 0b 0a 00 11 00 00 00 00 00 00 00 00");
  Span full = FullSpan();
  std::string wire = full.Marshal();
  EXPECT_EQ(wire.size(), full.Size());
  Span back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(back, full);
}

TEST(SpanProto, DecodeErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A tag is the field number times 8 plus the wire type: 22 is field 4 with type 2, and 50 is
  // field 10 with type 0. The nine ff and 01 used as a length decode to -1. The huge length is
  // 2^63 - 1, which must be refused without overflowing when added to the current position. In the
  // last case the entry's 3 bytes are all there, but its key claims 5.
  const Case cases[] = {
      {"trace id length-delimited", Hex("22 00"), "proto: wrong wireType = 2 for field TraceID"},
      {"meta as varint", Hex("50 01"), "proto: wrong wireType = 0 for field Meta"},
      {"tag 0", Hex("00"), "proto: Span: illegal tag 0 (wire type 0)"},
      {"end group", Hex("0c"), "proto: Span: wiretype end group for non-group"},
      {"11-byte varint", Hex("20 ff ff ff ff ff ff ff ff ff ff 01"), "proto: integer overflow"},
      {"negative length", Hex("0a ff ff ff ff ff ff ff ff ff 01"), "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", Hex("6e"), "proto: illegal wireType 6"},
      {"unknown wire type 7", Hex("6f"), "proto: illegal wireType 7"},
      {"length past the end", Hex("0a 05 61"), "unexpected EOF"},
      {"huge length", Hex("0a ff ff ff ff ff ff ff ff 7f"), "unexpected EOF"},
      {"entry cut short", Hex("52 03 0a 05 61"), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Span s;
    EXPECT_EQ(s.Unmarshal(c.in).message(), c.want) << c.name;
  }
  Span s;
  // Callers can compare with the shared error value, so matching text is not enough.
  EXPECT_TRUE(s.Unmarshal(Hex("0a 05 61")) == relaypack::wire::ErrUnexpectedEOF());
}

TEST(SpanProto, SkipsUnknownAndReadsEntriesByPosition) {
  // Field 13 in every wire type, a nested group, then the service.
  const std::string in = Hex("68 01 69 01 02 03 04 05 06 07 08 6a 02 61 62 6d 01 02 03 04") + Hex("6b 6b 08 01 6c 6c") +
                         Hex("0a 01 73") +
                         // meta entry: key only; field numbers not checked
                         Hex("52 03 1a 01 6b") +
                         // metrics entry with extra bytes after the value
                         Hex("5a 0e 0a 01 6d 11 00 00 00 00 00 00 f0 3f 18 01");
  // The unknown fields come first, so a skip that ends one byte off would spoil the fields checked
  // below.
  Span s;
  ASSERT_FALSE(s.Unmarshal(in));
  EXPECT_EQ(s.Service, "s");
  // 1a is the tag of field 3, yet its text is taken as the key because it comes first in the
  // entry. The value is missing and reads as empty, with the entry still present.
  EXPECT_EQ(*s.Meta->Find("k"), "");
  EXPECT_EQ(*s.Metrics->Find("m"), 1.0);
  // Error keeps the low 32 bits of its varint.
  Span e;
  ASSERT_FALSE(e.Unmarshal(Hex("48 80 80 80 80 10")));  // 2^32
  EXPECT_EQ(e.Error, 0);
}

// Protobuf has no count up front, so a cut between fields leaves a valid shorter message: 0a 03
// and the three bytes of "web" decode on their own. The loop starts at 1 because empty input is
// simply an empty span. When a prefix does fail, the error must be the unexpected end.
TEST(SpanProto, EveryTruncationFails) {
  std::string wire = FullSpan().Marshal();
  for (size_t n = 1; n < wire.size(); ++n) {
    Span s;
    // A prefix may end between fields; then it decodes.
    util::Error err = s.Unmarshal(std::string_view(wire).substr(0, n));
    if (err) {
      EXPECT_TRUE(err == relaypack::wire::ErrUnexpectedEOF()) << n << ": " << err.message();
    }
  }
}

// Fields left at zero do not appear. Bytes set directly on a record are not repaired: ff is
// printed as the octal escape \377.
TEST(SpanText, OneLine) {
  Span s;
  s.Service = "a\"b\n";
  s.TraceID = 7;
  s.Error = -1;
  s.Meta.emplace();
  s.Meta->Set("k", "\xff");
  s.Metrics.emplace();
  s.Metrics->Set("m", 1.5);
  EXPECT_EQ(s.String(),
            "service:\"a\\\"b\\n\" traceID:7 error:-1 meta:{key:\"k\" value:\"\\377\"} "
            "metrics:{key:\"m\" value:1.5}");
}

// 1f 8b are the two bytes that open every gzip stream; the size is asserted first so that indexing
// them is valid. The path {0} is the index of the first message in its descriptor.
TEST(SpanDescriptor, Registered) {
  DescriptorRef d = Span::Descriptor();
  ASSERT_GE(d.gzipped.size(), 2u);
  EXPECT_EQ(d.gzipped[0], 0x1f);
  EXPECT_EQ(d.gzipped[1], 0x8b);
  EXPECT_EQ(d.path, std::vector<int>{0});
}

}  // namespace
}  // namespace kelvane::trace::pb
