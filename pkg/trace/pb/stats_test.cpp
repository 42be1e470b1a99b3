/*
 * Checks how the stats, sampling-rate and agent payload records are written to and read from
 * msgpack and protobuf bytes. Sample builds one payload with awkward values that the round trips
 * of both formats share, and Chunks feeds bytes to the stream reader in small pieces, so that
 * values get split between reads. Most tests are tables of hand-written bytes with the expected
 * error text, where an empty text means success. Cases decode into fresh records, because decoding
 * into a used one could leave values from the case before.
 */
#include "pkg/trace/pb/stats.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/trace/pb/agent_payload.h"
#include "pkg/trace/pb/pb_testutil.h"
#include "pkg/trace/pb/remote_rates.h"
#include "relaypack/wire.h"

namespace kelvane::trace::pb {
namespace {

using testutil::FixStr;
using testutil::Hex;
using testutil::ToHex;

// A stream source over a byte string, handing out at most `step` bytes a call.
msgp::StreamReader::Source Chunks(std::string data, size_t step = 3) {
  // The position sits behind a shared pointer because the lambda is not mutable and because copies
  // of the source must go on from the same place.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, step](char* buf, size_t n) -> std::expected<size_t, util::Error> {
    // Takes the smallest of the caller's room, the step and what is left. Once all data is handed
    // out this is 0, and a return of 0 is how the reader learns that the input has ended.
    const size_t take = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// Values are picked to reach the less common encodings: a sequence above 255, a negative shift, an
// empty tag, a summary that is not text, and a group with nothing set.
StatsPayload Sample() {
  StatsPayload p;
  p.AgentHostname = "host";
  p.AgentEnv = "prod";
  p.AgentVersion = "7.0";
  p.ClientComputed = true;
  ClientStatsPayload& c = p.Stats.emplace_back();
  c.Hostname = "h";
  c.Sequence = 300;
  // The empty second tag has to survive a round trip as an element of its own.
  c.Tags = {"a:b", ""};
  ClientStatsBucket& b = c.Stats.emplace_back();
  b.Start = 1700000000000000000;
  b.Duration = 10000000000;
  b.AgentTimeShift = -200;
  ClientGroupedStats& g = b.Stats.emplace_back();
  g.Service = "svc";
  g.HTTPStatusCode = 200;
  g.Hits = 5;
  // The length is given because the literal starts with a zero byte; built from a plain C string,
  // the summary would be empty.
  g.OkSummary = std::string("\x00\x01\xff", 3);
  g.Synthetics = true;
  // Adding to the list may move its elements, which would leave g dangling, so this comes after
  // the last use of g.
  b.Stats.emplace_back();  // an all-empty group
  return p;
}

// Fields are written even when empty. The 63 bytes are 1 for the map header, then key and value:
// 14+1, 9+1, 6+1, 13+1 and 15+1.
TEST(StatsMsgpack, EmptyPayloadBytes) {
  StatsPayload p;
  std::string out;
  p.MarshalMsg(out);
  EXPECT_EQ(out.size(), 63u);
  EXPECT_EQ(out, "\x85" + FixStr("AgentHostname") + "\xa0" + FixStr("AgentEnv") + "\xa0" + FixStr("Stats") + "\x90" +
                     FixStr("AgentVersion") + "\xa0" + FixStr("ClientComputed") + "\xc2");
  // Msgsize is an upper bound used for reserving, not the exact size, hence the comparison with
  // "less or equal" here and in the round trips.
  EXPECT_LE(out.size(), p.Msgsize());
}

// Looks for the key together with its value bytes, so a match cannot come from another field that
// happens to hold the same value. Unsigned 200 fits one byte (cc c8), but a signed 200 is past the
// int8 limit of 127 and takes an int16 (d1 00 c8); -200 is 65536 - 200 = 0xff38.
TEST(StatsMsgpack, ValueForms) {
  struct Case {
    const char* name;
    ClientStatsBucket bucket;
    std::string fragment;
  };
  // OkSummary stays unset here, yet it must appear as a bin of length zero (c4 00), not as nil or
  // a str.
  ClientGroupedStats g;
  g.HTTPStatusCode = 200;
  std::vector<Case> cases;
  cases.push_back({"HTTPStatusCode 200", ClientStatsBucket{.Stats = {g}}, FixStr("HTTPStatusCode") + Hex("cc c8")});
  cases.push_back({"empty summary", ClientStatsBucket{.Stats = {g}}, FixStr("OkSummary") + Hex("c4 00")});
  cases.push_back({"shift -1", ClientStatsBucket{.AgentTimeShift = -1}, FixStr("AgentTimeShift") + Hex("ff")});
  cases.push_back({"shift 200", ClientStatsBucket{.AgentTimeShift = 200}, FixStr("AgentTimeShift") + Hex("d1 00 c8")});
  cases.push_back(
      {"shift -200", ClientStatsBucket{.AgentTimeShift = -200}, FixStr("AgentTimeShift") + Hex("d1 ff 38")});
  for (const Case& c : cases) {
    std::string out;
    c.bucket.MarshalMsg(out);
    EXPECT_NE(out.find(c.fragment), std::string::npos) << c.name << ": " << ToHex(out);
  }
  ClientStatsPayload tags;
  tags.Tags = {""};
  std::string out;
  tags.MarshalMsg(out);
  // 91 a0 is a list of one empty string: the empty tag is not dropped.
  EXPECT_NE(out.find(FixStr("Tags") + Hex("91 a0")), std::string::npos);
}

TEST(StatsMsgpack, RoundTripMemoryAndStream) {
  StatsPayload p = Sample();
  std::string out;
  p.MarshalMsg(out);
  EXPECT_LE(out.size(), p.Msgsize());
  StatsPayload back;
  // The input is kept in a named string because the returned rest is a view into it. The extra "x"
  // shows that decoding stops at the end of the payload and hands back what follows.
  const std::string withTail = out + "x";
  auto rest = back.UnmarshalMsg(withTail);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "x");
  EXPECT_EQ(back, p);

  // The stream writer writes the same bytes; the stream reader reads them
  // back in pieces of a few bytes.
  std::string streamed;
  msgp::StreamWriter w(
      [&](std::string_view b) -> util::Error {
        streamed.append(b);
        return {};
      },
      16);
  // The two result kinds read in opposite ways: a util::Error is true when something failed, while
  // the expected from UnmarshalMsg is true on success.
  ASSERT_FALSE(p.EncodeMsg(w));
  // The writer may still hold buffered bytes, so the output can be compared only after the flush.
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(streamed, out);
  StatsPayload fromStream;
  msgp::StreamReader r(Chunks(out));
  ASSERT_FALSE(fromStream.DecodeMsg(r));
  EXPECT_EQ(fromStream, p);
}

TEST(StatsMsgpack, DecodeRules) {
  // Builds a map with a single entry (0x81); the value is raw msgpack, so that wrong types can be
  // put under a known key.
  auto one = [](std::string_view key, std::string_view value) { return "\x81" + FixStr(key) + std::string(value); };
  struct Case {
    const char* name;
    std::string in;  // a ClientStatsPayload, or a group inside one bucket
    bool group;
    std::string want;  // error text, or empty
  };
  // Keys match by exact case and unknown ones are skipped with all they contain: under "zz" lies
  // {"a": [[], {"b": nil}]}, and Hits after it must still be read. Nil is refused for strings and
  // lists, and str and bin do not stand in for each other as values, though a key may come as bin.
  // Integers are judged by value and not by width, so an int8 of 5 is fine for an unsigned field
  // while -1 and 2^32 in a 32-bit field are errors.
  const Case cases[] = {
      {"hostname lower case skipped", one("hostname", FixStr("x")), false, ""},
      {"Hostname nil", one("Hostname", "\xc0"), false, "msgpack: found nil, expected str"},
      {"Stats nil", one("Stats", "\xc0"), false, "msgpack: found nil, expected array"},
      {"OkSummary str", one("OkSummary", FixStr("x")), true, "msgpack: found str, expected bin"},
      {"Env bin", one("Env", Hex("c4 00")), false, "msgpack: found bin, expected str"},
      {"Hits -1", one("Hits", "\xff"), true, "msgpack: -1 is below zero for an unsigned value"},
      {"HTTPStatusCode 2^32", one("HTTPStatusCode", Hex("cf 00 00 00 01 00 00 00 00")), true,
       "msgpack: 4294967296 overflows unsigned 32 bits"},
      {"Hits int8", one("Hits", Hex("d0 05")), true, ""},
      {"key as bin", "\x81" + Hex("c4 04") + "Hits" + "\x07", true, ""},
      {"unknown nested skipped", Hex("82") + FixStr("zz") + Hex("81 a1 61 92 90 81 a1 62 c0") + FixStr("Hits") + "\x09",
       true, ""},
      {"Synthetics int", one("Synthetics", "\x01"), true, "msgpack: found int, expected bool"},
  };
  for (const Case& c : cases) {
    ClientGroupedStats g;
    ClientStatsPayload p;
    // Stays empty when decoding succeeds, so its message equals the empty text wanted by the
    // accepted cases.
    util::Error err;
    if (c.group) {
      auto rest = g.UnmarshalMsg(c.in);
      if (!rest) err = rest.error();
    } else {
      auto rest = p.UnmarshalMsg(c.in);
      if (!rest) err = rest.error();
    }
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  ClientGroupedStats g;
  // Only success is looked at: the input is a temporary, so the view that comes back must not be
  // read.
  ASSERT_TRUE(g.UnmarshalMsg(one("Hits", Hex("d0 05"))));
  EXPECT_EQ(g.Hits, 5u);
  ClientStatsBucket b;
  // Eight ff bytes after cf are 2^64 - 1, which does not fit the signed shift and must fail
  // instead of turning into -1.
  auto rest = b.UnmarshalMsg(one("AgentTimeShift", Hex("cf ff ff ff ff ff ff ff ff")));
  ASSERT_FALSE(rest);
  // "Stats" twice: the second list replaces the first.
  ClientStatsBucket twice;
  // The first list has two empty groups and the second has one, so appending would give 3 and
  // replacing gives 1.
  ASSERT_TRUE(twice.UnmarshalMsg(Hex("82") + FixStr("Stats") + "\x92\x80\x80" + FixStr("Stats") + "\x91\x80"));
  EXPECT_EQ(twice.Stats.size(), 1u);
}

TEST(StatsMsgpack, ErrorsComeBackUnchanged) {
  StatsPayload p = Sample();
  std::string out;
  p.MarshalMsg(out);
  // Cut inside the map: in memory the short-input error, on a stream the
  // stream's end of input; fields before the cut keep their values.
  for (size_t n = 1; n < out.size(); ++n) {
    // The loop starts at one byte because an input of no bytes is a different case on a stream: it
    // is the ordinary end, checked after the loop.
    StatsPayload m;
    auto rest = m.UnmarshalMsg(std::string_view(out).substr(0, n));
    ASSERT_FALSE(rest);
    EXPECT_TRUE(rest.error() == msgp::ErrShort()) << n;
    StatsPayload s;
    msgp::StreamReader r(Chunks(out.substr(0, n)));
    util::Error err = s.DecodeMsg(r);
    EXPECT_TRUE(err == msgp::ErrUnexpectedEOF()) << n << ": " << err.message();
  }
  StatsPayload empty;
  msgp::StreamReader atEnd(Chunks(""));
  // With nothing read at all the stream reports a plain end of input, which lets a caller tell "no
  // more payloads" from a payload that broke off.
  EXPECT_TRUE(empty.DecodeMsg(atEnd) == msgp::ErrEOF());
  // A client's body in memory, as the intake decodes it: the stream's
  // errors with no path, whatever the depth.
  struct Case {
    const char* name;
    std::string in;
    const util::Error& want;
  } cases[] = {
      {"empty", "", msgp::ErrEOF()},
      {"cut in a map", Hex("8c") + FixStr("Hostname") + Hex("a3") + "ab", msgp::ErrUnexpectedEOF()},
      {"cut in a list element", Hex("81") + FixStr("Stats") + Hex("91 84") + FixStr("Start") + Hex("cf 00 01"),
       msgp::ErrUnexpectedEOF()},
      {"cut between a list's elements", Hex("81") + FixStr("Stats") + Hex("92 80"), msgp::ErrUnexpectedEOF()},
      {"cut between a map's entries", Hex("82") + FixStr("Hostname") + Hex("a1") + "h", msgp::ErrUnexpectedEOF()},
  };
  // A cut counts as unexpected even when it falls exactly between two values: 92 80 holds one
  // whole bucket, but the header promised two. Only the input with no bytes gives the plain end
  // error.
  for (const auto& c : cases) {
    ClientStatsPayload m;
    const util::Error err = msgp::Decode(c.in, m);
    EXPECT_TRUE(err == c.want) << c.name << ": " << err.message();
    // The text is compared as well, so that a path added on the way up would show.
    EXPECT_EQ(err.message(), c.want.message()) << c.name;
  }
  // A source error is returned as it is.
  const util::Error limit("http: request body too large");
  // The source captures limit by reference, so limit has to outlive the reader.
  msgp::StreamReader failing(
      [&](char*, size_t) -> std::expected<size_t, util::Error> { return std::unexpected(limit); });
  StatsPayload f;
  EXPECT_TRUE(f.DecodeMsg(failing) == limit);
  // So is a sink error.
  const util::Error full("disk full");
  msgp::StreamWriter w([&](std::string_view) { return full; }, 1);
  // The sink fails on each call, and its error must reach the caller of EncodeMsg without added
  // text.
  EXPECT_TRUE(p.EncodeMsg(w) == full);
}

TEST(StatsMsgpack, HugeCountsAllocateNothingUpFront) {
  // 4 GB lists and strings with nothing behind them, in memory and on a stream.
  const std::string cases[] = {
      "\x81" + FixStr("Stats") + Hex("dd ff ff ff ff"),    "\x81" + FixStr("Tags") + Hex("dd ff ff ff ff"),
      "\x81" + FixStr("Hostname") + Hex("db ff ff ff ff"), Hex("df ff ff ff ff"),
      "\x81" + FixStr("zz") + Hex("dd ff ff ff ff"),
  };
  // dd, db and df announce a list, a string and a map with 32-bit counts, here 2^32 - 1. The
  // fourth input is such a map at the top, and the last puts the huge list under an unknown key,
  // so skipping is covered too.
  for (const std::string& in : cases) {
    ClientStatsPayload m;
    auto rest = m.UnmarshalMsg(in);
    ASSERT_FALSE(rest);
    EXPECT_TRUE(rest.error() == msgp::ErrShort()) << ToHex(in);
    ClientStatsPayload s;
    msgp::StreamReader r(Chunks(in, 4096));
    util::Error err = s.DecodeMsg(r);
    EXPECT_TRUE(err == msgp::ErrUnexpectedEOF()) << ToHex(in) << ": " << err.message();
    // A stream reader cannot know how much input is left, so the list has to grow as elements
    // arrive; room for more than one bucket would mean that the declared count was believed.
    EXPECT_LE(s.Stats.capacity(), 1u);
  }
}

// Scalars that are zero or empty are left out, but elements of a repeated field are written even
// when empty, since their number matters.
TEST(StatsProto, Bytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  ClientGroupedStats status;
  status.HTTPStatusCode = 200;
  ClientStatsBucket shift;
  shift.AgentTimeShift = -1;
  ClientStatsPayload tag;
  tag.Tags = {""};
  ClientStatsBucket emptyGroup;
  emptyGroup.Stats.emplace_back();
  // A key is the field number times 8 plus the wire type: 0x20 is field 4 as a varint, 0x62 field
  // 12 and 0x1a field 3 with a length. 200 becomes c8 01 (0x48 + 1 * 128), and -1 is extended to
  // 64 bits and so takes ten bytes.
  const Case cases[] = {
      {"empty payload", StatsPayload().Marshal(), ""},
      {"status 200", status.Marshal(), "20 c8 01"},
      {"shift -1", shift.Marshal(), "20 ff ff ff ff ff ff ff ff ff 01"},
      {"empty tag", tag.Marshal(), "62 00"},
      {"empty element", emptyGroup.Marshal(), "1a 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(c.got), c.want) << c.name;
  ClientStatsBucket back;
  ASSERT_FALSE(back.Unmarshal(shift.Marshal()));
  EXPECT_EQ(back.AgentTimeShift, -1);
  ClientStatsBucket elements;
  // Two records of length zero must give two groups.
  ASSERT_FALSE(elements.Unmarshal(Hex("1a 00 1a 00")));
  EXPECT_EQ(elements.Stats.size(), 2u);
  StatsPayload p = Sample();
  StatsPayload round;
  ASSERT_FALSE(round.Unmarshal(p.Marshal()));
  EXPECT_EQ(round, p);
  // Unlike Msgsize, Size is exact.
  EXPECT_EQ(p.Size(), p.Marshal().size());
}

TEST(StatsProto, Decode) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the skipping case 70 01 is field 14 as a varint, 73 to 74 a group of the same number
  // holding another group (7b 7c), and 38 03 a Hits value after it. The length near the maximum is
  // 2^63 - 2, where adding it to the read position could overflow; it must end as a short input.
  const Case cases[] = {
      {"illegal tag", Hex("02 00"), "proto: ClientGroupedStats: illegal tag 0 (wire type 2)"},
      {"end group", Hex("0c"), "proto: ClientGroupedStats: wiretype end group for non-group"},
      {"wire type 7", Hex("77"), "proto: illegal wireType 7"},
      {"field 14 skipped, group skipped", Hex("70 01 73 08 01 7b 7c 74 38 03"), ""},
      {"length past end", Hex("0a 05 61"), "unexpected EOF"},
      {"length near max", Hex("0a fe ff ff ff ff ff ff ff 7f"), "unexpected EOF"},
      {"key cut short", Hex("80"), "unexpected EOF"},
      {"hits as bytes", Hex("3a 00"), "proto: wrong wireType = 2 for field Hits"},
  };
  for (const Case& c : cases) {
    ClientGroupedStats g;
    EXPECT_EQ(g.Unmarshal(c.in).message(), c.want) << c.name;
  }
  ClientGroupedStats g;
  // A bool of 2 is true, the second of two Hits values wins, and 80 80 80 80 10 is 0x10 shifted by
  // 28 bits, which is 2^32. Msgpack refuses that number for the same field; protobuf cuts it to 32
  // bits.
  ASSERT_FALSE(g.Unmarshal(Hex("60 02 20 80 80 80 80 10 38 01 38 02 52 00")));
  EXPECT_TRUE(g.Synthetics);
  EXPECT_EQ(g.HTTPStatusCode, 0u);  // low 32 bits of 2^32
  EXPECT_EQ(g.Hits, 2u);
  StatsPayload p;
  EXPECT_EQ(p.Unmarshal(Hex("2a 00")).message(), "proto: wrong wireType = 2 for field ClientComputed");
  // An error inside a nested record names the innermost record.
  StatsPayload deep;
  // The lengths 6, 4 and 2 nest payload, client payload, bucket and group; the bad tag is in the
  // group.
  EXPECT_EQ(deep.Unmarshal(Hex("1a 06 22 04 1a 02 02 00")).message(),
            "proto: ClientGroupedStats: illegal tag 0 (wire type 2)");
}

TEST(StatsProto, SkipStatsWalksDeepGroupsIteratively) {
  // Field 14 as a group nested 200000 deep.
  std::string in;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) in += "\x73";
  for (int i = 0; i < depth; ++i) in += "\x74";
  // The outermost group spans the whole input, so the length to skip is all of it. One call per
  // level would need a stack 200000 frames deep.
  auto n = SkipStats(in);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, in.size());
  ClientGroupedStats g;
  // Hits after the group shows that reading goes on at the right byte.
  EXPECT_FALSE(g.Unmarshal(in + Hex("38 01")));
  EXPECT_EQ(g.Hits, 1u);
  // Without the last byte the outermost group is never closed.
  EXPECT_EQ(g.Unmarshal(in.substr(0, in.size() - 1)).message(), "unexpected EOF");
}

TEST(RemoteRates, Msgpack) {
  APMSampling one;
  one.TargetTps.emplace_back();
  std::string out;
  one.MarshalMsg(out);
  EXPECT_EQ(out.size(), 42u);
  // The bound allows 5 bytes for the header of each string and list where 1 is enough here: three
  // such headers make 12 bytes above the 42 written.
  EXPECT_EQ(one.Msgsize(), 54u);
  APMSampling back;
  ASSERT_TRUE(back.UnmarshalMsg(out));
  EXPECT_EQ(back.TargetTps, one.TargetTps);

  // Wraps raw fields as the only element of the list; n must match the number of fields, as it
  // goes into the map header unchecked.
  auto target = [](std::string_view fields, uint8_t n) {
    return "\x81" + FixStr("TargetTps") + "\x91" + std::string(1, static_cast<char>(0x80 | n)) + std::string(fields);
  };
  struct Case {
    const char* name;
    std::string in;
    std::string err;
    size_t targets;
  };
  // Errors carry the path from the outermost record down, with the list index between names. A
  // float32 is accepted for Value but an integer is not.
  const Case cases[] = {
      {"target_tps skipped", "\x81" + FixStr("target_tps") + "\x91\x80", "", 0},
      {"targetTps skipped", "\x81" + FixStr("targetTps") + "\x91\x80", "", 0},
      {"Value int", target(FixStr("Value") + "\x05", 1), "msgpack: found int, expected float64 at TargetTps/0/Value",
       0},
      {"Value float32", target(FixStr("Value") + Hex("ca 40 20 00 00"), 1), "", 1},
      {"no Env", target(FixStr("Service") + FixStr("s"), 1), "", 1},
      {"empty list", "\x81" + FixStr("TargetTps") + "\x90", "", 0},
      {"element nil", "\x81" + FixStr("TargetTps") + "\x91\xc0", "msgpack: found nil, expected map at TargetTps/0", 0},
      {"Service int", target(FixStr("Service") + "\x01", 1), "msgpack: found int, expected str at TargetTps/0/Service",
       0},
      {"top nil", "\xc0", "msgpack: found nil, expected map", 0},
  };
  for (const Case& c : cases) {
    APMSampling s;
    auto rest = s.UnmarshalMsg(c.in);
    EXPECT_EQ(rest ? "" : rest.error().message(), c.err) << c.name;
    // The count is compared only on success, as a failed read may leave a partly filled list.
    if (rest) {
      EXPECT_EQ(s.TargetTps.size(), c.targets) << c.name;
    }
  }
  APMSampling f32;
  ASSERT_TRUE(f32.UnmarshalMsg(target(FixStr("Value") + Hex("ca 40 20 00 00"), 1)));
  EXPECT_EQ(f32.TargetTps[0].Value, 2.5);
  TargetTPS lone;
  // Read by itself, the record's error path has no list name or index before the field.
  auto rest = lone.UnmarshalMsg("\x81" + FixStr("Env") + "\x01");
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "msgpack: found int, expected str at Env");
}

TEST(RemoteRates, Proto) {
  TargetTPS zero;
  EXPECT_EQ(zero.Marshal(), "");
  TargetTPS nan;
  nan.Value = std::nan("");
  // NaN does not equal zero and so is written: one key byte and eight for the double.
  EXPECT_EQ(nan.Marshal().size(), 9u);
  TargetTPS negZero;
  negZero.Value = -0.0;
  // -0.0 compares equal to zero, so it is left out and its sign is lost.
  EXPECT_EQ(negZero.Marshal(), "");
  APMSampling s;
  s.TargetTps.push_back({"a", "b", 3.5});
  s.TargetTps.emplace_back();
  APMSampling back;
  ASSERT_FALSE(back.Unmarshal(s.Marshal()));
  EXPECT_EQ(back.TargetTps, s.TargetTps);
  EXPECT_EQ(TargetTPS().Unmarshal(Hex("18 00")).message(), "proto: wrong wireType = 0 for field Value");
  EXPECT_EQ(APMSampling().Unmarshal(Hex("08 00")).message(), "proto: wrong wireType = 0 for field TargetTps");
}

TEST(AgentPayloadProto, Doubles) {
  struct Case {
    double v;
    bool written;
  };
  for (const Case& c : {Case{0.0, false}, Case{-0.0, false}, Case{std::nan(""), true}, Case{1.5, true}}) {
    AgentPayload p;
    p.TargetTPS = c.v;
    EXPECT_EQ(p.Marshal().size(), c.written ? 9u : 0u) << c.v;
  }
  AgentPayload p;
  p.HostName = "h";
  p.ErrorTPS = 2;
  p.TracerPayloads.push_back(std::make_unique<TracerPayload>());
  p.TracerPayloads[0]->Env = "e";
  p.Tags.emplace();
  p.Tags->Set("k", "v");
  AgentPayload back;
  // Two unknown fields are appended after the known ones: 18 01 is field 3 as a varint and 22 00
  // is field 4 with length zero.
  ASSERT_FALSE(back.Unmarshal(p.Marshal() + Hex("18 01 22 00")));  // fields 3 and 4 skipped
  EXPECT_EQ(back.HostName, "h");
  EXPECT_EQ(back.ErrorTPS, 2);
  EXPECT_EQ(back.TracerPayloads[0]->Env, "e");
  EXPECT_EQ(*back.Tags->Find("k"), "v");
  EXPECT_EQ(AgentPayload().Unmarshal(Hex("40 00")).message(), "proto: wrong wireType = 0 for field TargetTPS");
  EXPECT_EQ(AgentPayload().Unmarshal(Hex("04")).message(), "proto: AgentPayload: wiretype end group for non-group");
}

}  // namespace
}  // namespace kelvane::trace::pb
