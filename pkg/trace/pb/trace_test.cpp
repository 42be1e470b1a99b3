/*
 * Checks span lists, trace chunks and tracer payloads in msgpack and protobuf, along with the
 * dictionary form of the lists. The dictionary tests start from one short body, kV05, and change
 * single bytes at known offsets. The scan tests run a scan and its decoder over the same input,
 * partly random damage, and require the same outcome, error text and counts. The last test builds
 * random payloads to check the size bounds used for reserving.
 */
#include "pkg/trace/pb/trace.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/trace/pb/msgp.h"
#include "pkg/trace/pb/pb_testutil.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "relaypack/wire.h"

namespace kelvane::trace::pb {
namespace {

using testutil::Damaged;
using testutil::FixStr;
using testutil::Hex;
using testutil::ToHex;

// One trace of one span in the dictionary form (51 bytes).
const std::string kV05 =
    Hex("92 97 a0 a3 77 65 62 a3 47 45 54 a1 2f a3 65 6e 76 a4 70 72 6f 64 a1 78 91 91 9c"
        "01 02 03 01 02 00 64 05 00 81 04 05 81 06 cb 3f f8 00 00 00 00 00 00 01");
// Offsets in kV05.
constexpr size_t kOuter = 0;
// The offsets follow from the layout: byte 0 is the outer list, 1 the table header, 2 to 23 the
// seven texts, 24 and 25 the trace and span list headers. The span header at 26 is followed by its
// twelve elements, so a change to the table moves all of them.
constexpr size_t kSpanHeader = 26;
constexpr size_t kService = 27;
constexpr size_t kMetaHeader = 36;

// Replaces one byte by any number of bytes. A longer replacement shifts what follows, so the
// offsets hold for one change to a fresh copy and not for a second on top.
std::string Mutate(size_t at, std::string_view bytes) {
  std::string s = kV05;
  s.replace(at, 1, bytes);
  return s;
}

TEST(Dictionary, WorkedExample) {
  // Guards the offsets: if the body is edited and its length changes, this fails before the
  // mutations start to hit the wrong bytes.
  ASSERT_EQ(kV05.size(), 51u);
  // The outer count is read but not used, so 3 or even 2^32 - 1 in place of 2 changes nothing, and
  // bytes after the trace list are ignored.
  for (const std::string& in :
       {kV05, Mutate(kOuter, "\x93"), kV05 + Hex("c1 c1 ff"), Mutate(kOuter, Hex("dd ff ff ff ff"))}) {
    Traces t;
    ASSERT_FALSE(UnmarshalMsgDictionary(t, in));
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].size(), 1u);
    // Texts are indexes into the table "", web, GET, /, env, prod, x. Service and Type both hold 1
    // and so both read "web", while the 1 in TraceID is a plain number; Meta 81 04 05 is env to
    // prod.
    const Span& s = *t[0][0];
    EXPECT_EQ(s.Service, "web");
    EXPECT_EQ(s.Name, "GET");
    EXPECT_EQ(s.Resource, "/");
    EXPECT_EQ(s.TraceID, 1u);
    EXPECT_EQ(s.SpanID, 2u);
    EXPECT_EQ(s.ParentID, 0u);
    EXPECT_EQ(s.Start, 100);
    EXPECT_EQ(s.Duration, 5);
    EXPECT_EQ(s.Error, 0);
    EXPECT_EQ(*s.Meta->Find("env"), "prod");
    EXPECT_EQ(*s.Metrics->Find("x"), 1.5);
    EXPECT_EQ(s.Type, "web");
  }
}

TEST(Dictionary, Mutations) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The table has seven entries, so 6 is the last valid index and 7 the first one refused. Offset
  // 33 is the start time: 27 plus the three texts and three ids before it. Errors in this form
  // carry no path.
  const Case cases[] = {
      {"span of 11", Mutate(kSpanHeader, "\x9b"), "encoded span needs exactly 12 elements in array"},
      {"index 7", Mutate(kService, "\x07"), "dictionary index 7 out of range"},
      {"index nil", Mutate(kService, "\xc0"), "msgpack: found nil, expected uint"},
      {"index negative", Mutate(kService, "\xff"), "msgpack: -1 is below zero for an unsigned value"},
      {"index str", Mutate(kService, "\xa0"), "msgpack: found str, expected uint"},
      {"index uint64", Mutate(kService, Hex("cf 00 00 00 01 00 00 00 00")),
       "msgpack: 4294967296 overflows unsigned 32 bits"},
      {"meta nil", Mutate(kMetaHeader, "\xc0"), "msgpack: found nil, expected map"},
      {"start float", Mutate(33, Hex("cb 00 00 00 00 00 00 00 00")), "msgpack: found float64, expected int"},
  };
  for (const Case& c : cases) {
    Traces t;
    util::Error err = UnmarshalMsgDictionary(t, c.in);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(Dictionary, StringTableEntries) {
  // Entry 1 as nil, entry 2 as bin, entry 3 invalid UTF-8.
  std::string in = Hex("92 94 a0 c0 c4 01 41 a2 61 ff 91 91 9c 01 02 03 00 00 00 00 00 00 80 80 00");
  Traces t;
  // Service, Name and Resource point at entries 1, 2 and 3, so each odd table entry shows up in
  // its own field.
  ASSERT_FALSE(UnmarshalMsgDictionary(t, in));
  const Span& s = *t[0][0];
  EXPECT_EQ(s.Service, "");
  EXPECT_EQ(s.Name, "A");
  // The byte ff begins no UTF-8 sequence and is replaced by U+FFFD, three bytes, so the text grows
  // from 2 to 4.
  EXPECT_EQ(s.Resource, "a\xef\xbf\xbd");
  EXPECT_FALSE(s.Meta.has_value());  // empty map leaves it absent
  EXPECT_FALSE(s.Metrics.has_value());
}

TEST(Dictionary, TruncationsAndHugeCounts) {
  // Starts at zero, as an empty body is also just short input in this form. No prefix can succeed,
  // since the last byte is the span's type.
  for (size_t n = 0; n < kV05.size(); ++n) {
    Traces t;
    util::Error err = UnmarshalMsgDictionary(t, std::string_view(kV05).substr(0, n));
    EXPECT_TRUE(err == msgp::ErrShort()) << n << ": " << err.message();
  }
  // The huge count stands in turn at the string table, the trace list and the span list; it must
  // fail for lack of input before anything of that size is allocated.
  for (const std::string& in :
       {Hex("92 dd ff ff ff ff"), Hex("92 90 dd ff ff ff ff"), Hex("92 90 91 dd ff ff ff ff")}) {
    Traces t;
    EXPECT_TRUE(UnmarshalMsgDictionary(t, in) == msgp::ErrShort()) << ToHex(in);
  }
}

TEST(Traces, NilEntryRoundTrip) {
  Traces t;
  auto rest = UnmarshalMsg(t, Hex("91 91 c0"));
  ASSERT_TRUE(rest);
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0].size(), 1u);
  // Nil keeps its place as an empty pointer, which is what lets the payload be written back byte
  // for byte.
  EXPECT_EQ(t[0][0], nullptr);
  std::string out;
  MarshalMsg(t, out);
  EXPECT_EQ(ToHex(out), "91 91 c0");
  // Only the entry goes; the trace itself stays in the list with nothing in it.
  EXPECT_EQ(DropEmpty(t), 1u);
  EXPECT_TRUE(t[0].empty());
}

TEST(Traces, ErrorPaths) {
  auto startAt = [](std::string_view value) {
    // [[{}, {"start": value}]]
    return Hex("91 92 80 81") + FixStr("start") + std::string(value);
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A wrong msgpack type gives one joined path, 0/1/Start. A value the span refuses gets its own
  // "at Start", and the list then adds a second "at 0/1". The value there is 2^63, one more than
  // int64 can hold. An error in a trace's header names just the trace, and one in the outer header
  // has no path.
  const Case cases[] = {
      {"reader error: one path", startAt(Hex("c3")), "msgpack: found bool, expected int at 0/1/Start"},
      {"program error: one level each", startAt(Hex("cf 80 00 00 00 00 00 00 00")),
       "found uint64, overflows int64 at Start at 0/1"},
      {"trace header", Hex("92 90 80"), "msgpack: found map, expected array at 1"},
      {"outer header", Hex("80"), "msgpack: found map, expected array"},
  };
  for (const Case& c : cases) {
    Traces t;
    auto rest = UnmarshalMsg(t, c.in);
    ASSERT_FALSE(rest) << c.name;
    EXPECT_EQ(rest.error().message(), c.want) << c.name;
  }
  Trace one;
  // A single Trace has no trace index, so the path starts with the entry.
  auto rest = UnmarshalMsg(one, Hex("92 80 81") + FixStr("start") + "\xc3");
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "msgpack: found bool, expected int at 1/Start");
}

// The scan reads what the decoder reads: the same errors, the same trace
// and entry counts, and every span decoded.
TEST(Traces, ScanMatchesTheDecoder) {
  const std::string startBool = Hex("81") + FixStr("start") + "\xc3";
  const std::string named = Hex("81") + FixStr("name") + FixStr("n");
  const std::string inputs[] = {
      Hex("90"),
      Hex("91 90"),
      Hex("92 92 c0 80 91") + named,
      Hex("93 91 80 90 92") + named + named + Hex("c1"),  // bytes after the list are left
      Hex("91 92 80") + startBool,
      Hex("92 90 80"),
      Hex("80"),
      Hex("91 92 80"),
      Hex("91 91 81") + FixStr("meta") + Hex("81 a1 6b c3"),
      Hex("dd ff ff ff ff 91"),
  };
  // The inputs cover empty lists, nil entries, bytes left over, errors at each level, a short list
  // and a huge count. The third, for example, must give the entry counts 2 and 1 but only two
  // names, 0 and 1 long, as its nil entry is counted and not shaped.
  for (const std::string& in : inputs) {
    Traces t;
    auto want = UnmarshalMsg(t, in);
    std::vector<uint32_t> entries;
    std::vector<size_t> names;
    auto got = ScanMsg(
        in, [&](uint32_t n) { entries.push_back(n); }, [&](const SpanShape& s) { names.push_back(s.name); });
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << ToHex(in);
    // On failure the counts are not compared: the scan has already called back for what it read
    // before the error.
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << ToHex(in);
      continue;
    }
    // Equal sizes mean equal rests, as both are tails of the same input.
    EXPECT_EQ(got->size(), want->size()) << ToHex(in);
    ASSERT_EQ(entries.size(), t.size()) << ToHex(in);
    std::vector<size_t> wantNames;
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(entries[i], t[i].size()) << ToHex(in);
      for (const auto& sp : t[i]) {
        if (sp) wantNames.push_back(sp->Name.size());
      }
    }
    EXPECT_EQ(names, wantNames) << ToHex(in);
  }
}

// Random damage to a full span map: the check without a record fails
// exactly where decoding does, with the same text, leaves the same rest,
// and measures the texts and maps decoding keeps.
TEST(Traces, CheckSpanMatchesTheDecoderOnDamagedInput) {
  Span full;
  full.Service = "checkout";
  full.Name = "postgres.query";
  full.Resource = "SELECT * FROM items WHERE cart_id = ? AND sku = ?";
  full.TraceID = 0x1234567890abcdefull;
  full.SpanID = 42;
  full.ParentID = 7;
  full.Start = 1700000000000000000;
  full.Duration = -5;
  full.Error = 1;
  full.Meta.emplace();
  full.Meta->Set("http.url", "https://shop.example/api/cart");
  full.Meta->Set("env", "prod");
  full.Metrics.emplace();
  full.Metrics->Set("_sampling_priority_v1", 1);
  full.Type = "sql";
  std::string good;
  full.MarshalMsg(good);
  good += Hex("c0 c1");  // what follows the span
  // The fixed seed makes each run test the same damaged inputs, so a failure can be repeated.
  std::mt19937 rng(11);
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string in = Damaged(good, rng);
    // Both are new in each round; a reused span could keep map entries from the round before and
    // spoil the counts.
    Span fresh;
    SpanShape shape;
    auto want = fresh.UnmarshalMsg(in);
    auto got = CheckSpanMsg(in, shape);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << ToHex(in);
    if (!want) {
      ++failures;
      ASSERT_EQ(got.error().message(), want.error().message()) << ToHex(in);
      continue;
    }
    ASSERT_EQ(got->size(), want->size()) << ToHex(in);
    // The check measures texts as they stand in the input, while decoding repairs them, so lengths
    // may differ only where a replacement character is found.
    auto same = [&](size_t measured, const std::string& decoded) {
      // Repaired texts grow: U+FFFD for each byte that begins no sequence.
      return decoded.size() == measured || decoded.find("\xef\xbf\xbd") != std::string::npos;
    };
    EXPECT_TRUE(same(shape.service, fresh.Service)) << ToHex(in);
    EXPECT_TRUE(same(shape.name, fresh.Name)) << ToHex(in);
    EXPECT_TRUE(same(shape.resource, fresh.Resource)) << ToHex(in);
    EXPECT_TRUE(same(shape.type, fresh.Type)) << ToHex(in);
    // The check may count more entries than the map ends up with, for instance when damage makes
    // two keys the same, so only a lower bound can be required.
    EXPECT_GE(shape.metaEntries, fresh.Meta ? fresh.Meta->size() : 0) << ToHex(in);
    EXPECT_GE(shape.metricsEntries, fresh.Metrics ? fresh.Metrics->size() : 0) << ToHex(in);
  }
  // Without this the test would still pass if the damage became too mild to cause errors.
  EXPECT_GT(failures, 1000);  // the damage reaches the error paths
}

// The same for the dictionary form: damaged bodies fail where decoding
// does, with the same text, and whole ones give its counts.
TEST(Dictionary, ScanMatchesTheDecoderOnDamagedInput) {
  std::mt19937 rng(5);
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string in = Damaged(kV05, rng);
    Traces t;
    const util::Error want = UnmarshalMsgDictionary(t, in);
    std::vector<uint32_t> entries;
    std::vector<size_t> services;
    const util::Error got = ScanMsgDictionary(
        in, [&](uint32_t n) { entries.push_back(n); }, [&](const SpanShape& s) { services.push_back(s.service); });
    // Both results are util::Error here, so true means failure, the reverse of the list test with
    // its expected values.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << ToHex(in);
    if (want) {
      ++failures;
      ASSERT_EQ(got.message(), want.message()) << ToHex(in);
      continue;
    }
    ASSERT_EQ(entries.size(), t.size()) << ToHex(in);
    std::vector<size_t> wantServices;
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(entries[i], t[i].size());
      // The pointer is used without a check because the dictionary decoder puts a record in every
      // entry; it has no nil spans.
      for (const auto& sp : t[i]) {
        // A repaired text grows (U+FFFD for each byte that begins no sequence).
        const bool repaired = sp->Service.find("\xef\xbf\xbd") != std::string::npos;
        // 0 marks a length that cannot be compared. A service that is really empty gives 0 too and
        // is skipped with the repaired ones, though the number of spans has been compared by then.
        wantServices.push_back(repaired ? 0 : sp->Service.size());
      }
    }
    ASSERT_EQ(services.size(), wantServices.size()) << ToHex(in);
    for (size_t i = 0; i < services.size(); ++i) {
      if (wantServices[i] != 0) {
        EXPECT_EQ(services[i], wantServices[i]) << ToHex(in);
      }
    }
  }
  EXPECT_GT(failures, 1000);
}

TEST(Traces, RoundTripReusesRecords) {
  Traces t(2);
  t[0].push_back(std::make_unique<Span>());
  t[0][0]->Name = "a";
  // Nil comes first in this trace, so reading must keep the position of the real span after it.
  t[1].push_back(nullptr);
  t[1].push_back(std::make_unique<Span>());
  t[1][1]->Meta.emplace();
  t[1][1]->Meta->Set("k", "v");
  std::string out;
  MarshalMsg(t, out);
  EXPECT_LE(out.size(), Msgsize(t));
  Traces back;
  ASSERT_TRUE(UnmarshalMsg(back, out));
  // The address is kept to show that the second read fills the same record instead of making a new
  // one, which also means that pointers into a list see new contents after it is read again.
  Span* first = back[0][0].get();
  ASSERT_TRUE(UnmarshalMsg(back, out));
  EXPECT_EQ(back[0][0].get(), first);
  EXPECT_EQ(back[0][0]->Name, "a");
  EXPECT_EQ(back[1][0], nullptr);
  EXPECT_EQ(*back[1][1]->Meta->Find("k"), "v");
}

TEST(Chunk, MsgpackSizes) {
  TraceChunk c;
  // 1 for the map header, 41 for the five keys, 5 each as the most that priority, origin, and the
  // list and map headers can take, and 1 for the bool.
  EXPECT_EQ(c.Msgsize(), 63u);
  std::string out;
  c.MarshalMsg(out);
  EXPECT_LE(out.size(), 63u);
  c.Spans.push_back(nullptr);
  // A nil entry takes a single byte.
  EXPECT_EQ(c.Msgsize(), 64u);
}

TEST(Chunk, MsgpackRoundTrip) {
  TraceChunk c;
  // The marker is the negative number -128, so this also covers a signed value below the one-byte
  // range that ends at -32.
  c.Priority = kPriorityNone;
  c.Origin = "synthetics";
  c.Spans.push_back(std::make_unique<Span>());
  c.Spans[0]->Service = "svc";
  c.Spans.push_back(nullptr);
  c.Tags.emplace();
  c.Tags->Set("a", "b");
  c.DroppedTrace = true;
  std::string out;
  c.MarshalMsg(out);
  EXPECT_LE(out.size(), c.Msgsize());
  TraceChunk back;
  ASSERT_TRUE(back.UnmarshalMsg(out));
  EXPECT_EQ(back.Priority, -128);
  EXPECT_EQ(back.Origin, "synthetics");
  ASSERT_EQ(back.Spans.size(), 2u);
  EXPECT_EQ(back.Spans[0]->Service, "svc");
  EXPECT_EQ(back.Spans[1], nullptr);
  EXPECT_EQ(*back.Tags->Find("a"), "b");
  EXPECT_TRUE(back.DroppedTrace);
}

TEST(Chunk, MsgpackStrictFields) {
  auto one = [](std::string_view key, std::string_view value) { return "\x81" + FixStr(key) + std::string(value); };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each input is a map with one entry of the wrong kind. Wire keys are lower case with
  // underscores, but error paths use the field names. Short input is reported without a path, as
  // the missing value shows, while the byte c1, which msgpack never uses, is an error at its
  // field. 2^31 is one above the int32 maximum, and a span's error is joined into Spans/0/Start.
  const Case cases[] = {
      {"origin as bin", one("origin", Hex("c4 01 61")), "msgpack: found bin, expected str at Origin"},
      {"tags nil", one("tags", "\xc0"), "msgpack: found nil, expected map at Tags"},
      {"tag value int", one("tags", "\x81" + FixStr("k") + "\x01"), "msgpack: found int, expected str at Tags/k"},
      {"dropped_trace 1", one("dropped_trace", "\x01"), "msgpack: found int, expected bool at DroppedTrace"},
      {"dropped_trace c1", one("dropped_trace", "\xc1"), "msgpack: invalid lead byte 0xc1 at DroppedTrace"},
      {"dropped_trace missing", one("dropped_trace", ""), "msgpack: input too short"},
      {"priority nil", one("priority", "\xc0"), "msgpack: found nil, expected int at Priority"},
      {"priority float", one("priority", Hex("cb 00 00 00 00 00 00 00 00")),
       "msgpack: found float64, expected int at Priority"},
      {"priority 2^31", one("priority", Hex("ce 80 00 00 00")),
       "msgpack: 2147483648 overflows signed 32 bits at Priority"},
      {"spans nil", one("spans", "\xc0"), "msgpack: found nil, expected array at Spans"},
      {"span error", one("spans", "\x91\x81" + FixStr("start") + "\xc3"),
       "msgpack: found bool, expected int at Spans/0/Start"},
  };
  for (const Case& c : cases) {
    TraceChunk ch;
    auto rest = ch.UnmarshalMsg(c.in);
    ASSERT_FALSE(rest) << c.name;
    EXPECT_EQ(rest.error().message(), c.want) << c.name;
  }
  TraceChunk ch;
  ASSERT_TRUE(ch.UnmarshalMsg(one("tags", "\x80")));
  // An empty map leaves Tags present and empty. Spans in the dictionary form differ: there an
  // empty map leaves the field absent.
  ASSERT_TRUE(ch.Tags.has_value());
  EXPECT_TRUE(ch.Tags->empty());
}

TEST(Chunk, ProtoBytes) {
  struct Case {
    const char* name;
    TraceChunk chunk;
    std::string want;
  };
  std::vector<Case> cases;
  // A negative int32 is extended to 64 bits before it is written as a varint, so -128 takes ten
  // bytes after the key.
  cases.push_back({"priority -128", TraceChunk{.Priority = -128}, "08 80 ff ff ff ff ff ff ff ff 01"});
  cases.push_back({"dropped", TraceChunk{.DroppedTrace = true}, "28 01"});
  cases.push_back({"priority 0", TraceChunk{}, ""});
  TraceChunk nilSpan;
  // Protobuf has no nil, so the entry becomes a span record of length zero and keeps its place in
  // the list.
  nilSpan.Spans.push_back(nullptr);
  // Moved, because a chunk owns its spans through unique pointers and cannot be copied.
  cases.push_back({"nil span entry", std::move(nilSpan), "1a 00"});
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(c.chunk.Marshal()), c.want) << c.name;
    EXPECT_EQ(c.chunk.Size(), c.chunk.Marshal().size()) << c.name;
  }
}

TEST(Chunk, ProtoDecode) {
  TraceChunk c;
  c.Priority = 2;
  c.Origin = "o";
  c.Spans.push_back(std::make_unique<Span>());
  c.Spans[0]->Name = "n";
  c.Tags.emplace();
  c.Tags->Set("k", "v");
  c.DroppedTrace = true;
  TraceChunk back;
  ASSERT_FALSE(back.Unmarshal(c.Marshal()));
  EXPECT_EQ(back.Priority, 2);
  EXPECT_EQ(back.Origin, "o");
  EXPECT_EQ(back.Spans[0]->Name, "n");
  EXPECT_EQ(*back.Tags->Find("k"), "v");
  EXPECT_TRUE(back.DroppedTrace);

  struct Case {
    std::string in;
    std::string want;
  };
  // The varint after 28 has eleven bytes, one more than 64 bits can need. 1a opens a span record,
  // and errors inside it come up unchanged: in 1a 03 0a 05 61 the inner text claims 5 bytes where
  // the span has 1 left. The last key, 0x37, is field 6 with wire type 7, which does not exist.
  const Case cases[] = {
      {Hex("0a 00"), "proto: wrong wireType = 2 for field Priority"},
      {Hex("28 ff ff ff ff ff ff ff ff ff ff 01"), "proto: integer overflow"},
      {Hex("00"), "proto: TraceChunk: illegal tag 0 (wire type 0)"},
      {Hex("0c"), "proto: TraceChunk: wiretype end group for non-group"},
      {Hex("1a 02 3a 00"), "proto: wrong wireType = 2 for field Start"},  // inner error returned as is
      {Hex("1a 03 0a 05 61"), "unexpected EOF"},
      {Hex("37"), "proto: illegal wireType 7"},
  };
  for (const Case& k : cases) {
    TraceChunk ch;
    EXPECT_EQ(ch.Unmarshal(k.in).message(), k.want) << ToHex(k.in);
  }
  TraceChunk d;
  // Any varint other than zero counts as true.
  ASSERT_FALSE(d.Unmarshal(Hex("28 02")));
  EXPECT_TRUE(d.DroppedTrace);
}

TEST(TracerPayload, CutAndRemove) {
  // Chunks get the origins A, B, C and so on, so that the joined origins show which are left and
  // in what order.
  auto make = [](int n) {
    TracerPayload p;
    p.Env = "prod";
    p.Tags = std::make_shared<StringMap>();
    for (int i = 0; i < n; ++i) {
      p.Chunks.push_back(std::make_unique<TraceChunk>());
      p.Chunks.back()->Origin = std::string(1, static_cast<char>('A' + i));
    }
    return p;
  };
  auto origins = [](const TracerPayload& p) {
    std::string s;
    for (const auto& c : p.Chunks) s += c->Origin;
    return s;
  };
  struct CutCase {
    int64_t at;
    std::string head, rest;
  };
  // Cut moves the chunks before the position into the returned payload and leaves the rest.
  // Positions out of range are clamped: -3 acts as 0, and 9 as 4.
  for (const CutCase& c : {CutCase{0, "", "ABCD"}, CutCase{-3, "", "ABCD"}, CutCase{2, "AB", "CD"},
                           CutCase{4, "ABCD", ""}, CutCase{9, "ABCD", ""}}) {
    TracerPayload p = make(4);
    TracerPayload head = p.Cut(c.at);
    EXPECT_EQ(origins(head), c.head) << c.at;
    EXPECT_EQ(origins(p), c.rest) << c.at;
    EXPECT_EQ(head.Env, "prod");
    // Compares pointers: both halves share one tag map, so a change through one is seen through
    // the other.
    EXPECT_EQ(head.Tags, p.Tags);
  }
  struct RemoveCase {
    int64_t at;
    std::string want;
  };
  // Removal puts the last chunk into the gap, so ABCD without chunk 1 is ADC and the order is not
  // kept. A position outside the list, -1 or 4, changes nothing.
  for (const RemoveCase& c :
       {RemoveCase{1, "ADC"}, RemoveCase{3, "ABC"}, RemoveCase{-1, "ABCD"}, RemoveCase{4, "ABCD"}}) {
    TracerPayload p = make(4);
    p.RemoveChunk(c.at);
    EXPECT_EQ(origins(p), c.want) << c.at;
  }
}

TEST(TracerPayload, Msgpack) {
  // Takes pairs instead of a real map so that a key can appear twice. The count goes into the low
  // four bits of the header, which limits it to 15 entries.
  auto map = [](std::initializer_list<std::pair<std::string_view, std::string>> kv) {
    std::string s(1, static_cast<char>(0x80 | kv.size()));
    for (const auto& [k, v] : kv) s += FixStr(k) + v;
    return s;
  };
  {
    TracerPayload p;
    auto rest = p.UnmarshalMsg(map({{"ContainerID", FixStr("x")}, {"env", FixStr("e")}}));
    ASSERT_TRUE(rest);
    // The key in the input is the field's name and not its wire key, so it is skipped as unknown
    // and reading goes on to env.
    EXPECT_EQ(p.ContainerID, "");
    EXPECT_EQ(p.Env, "e");
  }
  // Nil, an integer and a bin are all refused for a text.
  for (const std::string& bad : {std::string("\xc0"), std::string("\x01"), Hex("c4 00")}) {
    TracerPayload p;
    auto rest = p.UnmarshalMsg(map({{"env", bad}}));
    ASSERT_FALSE(rest);
    EXPECT_NE(rest.error().message().find(" at Env"), std::string::npos) << rest.error().message();
  }
  {
    TracerPayload p;
    ASSERT_TRUE(p.UnmarshalMsg("\x80"));
    EXPECT_TRUE(p.Chunks.empty());
  }
  {
    TracerPayload p;
    ASSERT_TRUE(p.UnmarshalMsg(map({{"tags", "\x81" + FixStr("a") + FixStr("1")},
                                    {"tags", "\x81" + FixStr("b") + FixStr("2")},
                                    {"chunks", Hex("92 80 c0")}})));
    // The second "tags" replaces the first map instead of being merged into it, so only b is left.
    EXPECT_EQ(p.Tags->size(), 1u);
    EXPECT_EQ(*p.Tags->Find("b"), "2");
    ASSERT_EQ(p.Chunks.size(), 2u);
    EXPECT_NE(p.Chunks[0], nullptr);
    EXPECT_EQ(p.Chunks[1], nullptr);
    // The chunk read from an empty map is a real one and stays; just the nil chunk is dropped.
    EXPECT_EQ(DropEmpty(p), 1u);
    EXPECT_EQ(p.Chunks.size(), 1u);
  }
  {
    TracerPayload p;
    auto rest = p.UnmarshalMsg(map({{"chunks", "\x91\x81" + FixStr("origin") + "\x01"}}));
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message(), "msgpack: found int, expected str at Chunks/0/Origin");
  }
  {
    TracerPayload p;
    auto rest = p.UnmarshalMsg(map({{"chunks", Hex("dd ff ff ff ff")}}));
    ASSERT_FALSE(rest);
    // The count is refused as short input before the list is sized for it.
    EXPECT_TRUE(rest.error() == msgp::ErrShort());
  }
}

TEST(TracerPayload, MsgpackRoundTripAndTruncations) {
  TracerPayload p;
  p.ContainerID = "c";
  p.LanguageName = "go";
  p.Hostname = "h";
  p.Tags = std::make_shared<StringMap>();
  p.Tags->Set("t", "v");
  p.Chunks.push_back(std::make_unique<TraceChunk>());
  p.Chunks[0]->Spans.push_back(std::make_unique<Span>());
  p.Chunks[0]->Spans[0]->Meta.emplace();
  p.Chunks[0]->Spans[0]->Meta->Set("m", "n");
  std::string out;
  p.MarshalMsg(out);
  EXPECT_LE(out.size(), p.Msgsize());
  TracerPayload back;
  ASSERT_TRUE(back.UnmarshalMsg(out));
  // Chunks and spans sit behind pointers, so comparing the protobuf bytes of both payloads is a
  // simple way to compare the contents at all depths. Each map has one entry, so entry order
  // cannot make the bytes differ.
  EXPECT_EQ(back.Marshal(), p.Marshal());
  // Starts at zero: reading from memory reports an empty input as short, like any other cut.
  for (size_t n = 0; n < out.size(); ++n) {
    TracerPayload t;
    auto rest = t.UnmarshalMsg(std::string_view(out).substr(0, n));
    ASSERT_FALSE(rest);
    EXPECT_TRUE(rest.error() == msgp::ErrShort()) << n << ": " << rest.error().message();
  }
}

TEST(TracerPayload, Proto) {
  TracerPayload empty;
  EXPECT_EQ(empty.Marshal(), "");
  ASSERT_FALSE(empty.Unmarshal(""));
  TracerPayload p;
  // The tag entry holds a key and no value, which reads as an empty value. The unknown field 11
  // stands between two known ones, so Hostname shows that reading resumes after it.
  ASSERT_FALSE(p.Unmarshal(Hex("3a 03 0a 01 6b") + Hex("58 01") + Hex("4a 01 68")));  // tag key only, field 11
  EXPECT_EQ(*p.Tags->Find("k"), "");
  EXPECT_EQ(p.Hostname, "h");
  struct Case {
    std::string in;
    std::string want;
  };
  // The last input holds a chunk of two zero bytes, and the error names that inner record rather
  // than the payload.
  const Case cases[] = {
      {Hex("08 01"), "proto: wrong wireType = 0 for field ContainerID"},
      {Hex("50 01"), "proto: wrong wireType = 0 for field VizVersion"},
      {Hex("04"), "proto: TracerPayload: wiretype end group for non-group"},
      {Hex("02"), "proto: TracerPayload: illegal tag 0 (wire type 2)"},
      {Hex("32 02 00 00"), "proto: TraceChunk: illegal tag 0 (wire type 0)"},
  };
  for (const Case& c : cases) {
    TracerPayload t;
    EXPECT_EQ(t.Unmarshal(c.in).message(), c.want) << ToHex(c.in);
  }
}

}  // namespace
}  // namespace kelvane::trace::pb

namespace kelvane::trace::pb {
namespace {

TEST(Msgsize, ListsChunksAndPayloadsAreUpperBounds) {
  std::mt19937_64 rng(7);
  // Gives lengths from 0 to max - 1. The limits used below are chosen around the msgpack header
  // sizes, which change above 31, 255 and 65535 bytes.
  auto text = [&](size_t max) { return std::string(rng() % max, static_cast<char>('a' + rng() % 26)); };
  for (int round = 0; round < 50; ++round) {
    TracerPayload p;
    p.Env = text(300);
    // With lengths up to 69999 this can reach the longest string header of 5 bytes.
    p.Hostname = text(70000);
    if (rng() % 2) {
      p.Tags = std::make_shared<StringMap>();
      // Up to 19 entries passes the 15 that fit a one-byte map header.
      for (int i = rng() % 20; i > 0; --i) p.Tags->Set(text(40), text(300));
    }
    for (int c = rng() % 5; c > 0; --c) {
      if (rng() % 7 == 0) {
        p.Chunks.push_back(nullptr);
        continue;
      }
      auto& ch = p.Chunks.emplace_back(std::make_unique<TraceChunk>());
      ch->Priority = static_cast<int32_t>(rng());
      ch->Origin = text(40);
      for (int i = rng() % 20; i > 0; --i) {
        if (rng() % 5 == 0) {
          ch->Spans.push_back(nullptr);
          continue;
        }
        auto& s = ch->Spans.emplace_back(std::make_unique<Span>());
        s->Name = text(300);
        // The shift by 0 to 63 bits spreads the values over all integer widths; unshifted random
        // numbers would nearly always need the full 8 bytes.
        s->Start = -static_cast<int64_t>(rng() >> (rng() % 64));
        s->Meta.emplace();
        for (int j = rng() % 20; j > 0; --j) s->Meta->Set(text(30), text(100));
      }
      if (rng() % 2) {
        ch->Tags.emplace();
        for (int i = rng() % 5; i > 0; --i) ch->Tags->Set(text(10), text(10));
      }
    }
    std::string out;
    p.MarshalMsg(out);
    // A bound that is too low would make the reserved room too small, so it must hold for whatever
    // is written.
    EXPECT_LE(out.size(), p.Msgsize());
    for (const auto& ch : p.Chunks) {
      if (!ch) continue;
      std::string c;
      ch->MarshalMsg(c);
      // Chunks and span lists are checked by themselves too, since spare room elsewhere in the
      // payload could hide a bound that is too low for one part.
      EXPECT_LE(c.size(), ch->Msgsize());
      std::string t;
      MarshalMsg(ch->Spans, t);
      EXPECT_LE(t.size(), Msgsize(ch->Spans));
    }
  }
}

}  // namespace
}  // namespace kelvane::trace::pb
