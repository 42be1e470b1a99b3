#include "pkg/util/msgp/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace kelvane::msgp {
namespace {

using namespace std::string_literals;

// A stream source over a byte string, handing out at most `step` bytes a call.
StreamReader::Source Chunks(std::string data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, step](char* buf, size_t n) -> std::expected<size_t, util::Error> {
    const size_t take = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// The readers of a test's bytes: a source handing out a byte a call, and
// the bytes read where they lie in memory (the reader moved once, as a
// factory hands it out).
std::vector<StreamReader> Readers(const std::string& in) {
  std::vector<StreamReader> out;
  out.emplace_back(Chunks(in, 1));
  out.push_back(StreamReader::Over(in));
  return out;
}

using Read = std::function<util::Error(StreamReader&)>;

// One read of each call, its result thrown away.
template <class T, util::Error (StreamReader::*Call)(T&)>
util::Error ReadOne(StreamReader& r) {
  T v{};
  return (r.*Call)(v);
}
const Read kReadMap = ReadOne<uint32_t, &StreamReader::ReadMapHeader>;
const Read kReadArray = ReadOne<uint32_t, &StreamReader::ReadArrayHeader>;
const Read kReadStr = ReadOne<std::string, &StreamReader::ReadStrInto>;
const Read kReadBin = ReadOne<std::string, &StreamReader::ReadBinInto>;
const Read kReadBool = ReadOne<bool, &StreamReader::ReadBool>;
const Read kReadFloat = ReadOne<double, &StreamReader::ReadFloat>;
const Read kReadInt64 = ReadOne<int64_t, &StreamReader::ReadInt64>;
const Read kReadInt32 = ReadOne<int32_t, &StreamReader::ReadInt32>;
const Read kReadUint64 = ReadOne<uint64_t, &StreamReader::ReadUint64>;
const Read kReadUint32 = ReadOne<uint32_t, &StreamReader::ReadUint32>;

// A value of the wrong kind names the kind the read wanted (a scalar of
// another kind is read whole first).
TEST(StreamReader, WrongKindNamesWhatWasWanted) {
  struct Case {
    std::string in;
    Read read;
    std::string want;
  } cases[] = {
      {"\xa1"
       "a",
       kReadInt64, "msgpack: found str, expected int"},
      {"\x80", kReadUint32, "msgpack: found map, expected int"},
      {"\x90", kReadUint64, "msgpack: found array, expected int"},
      {"\xa1"
       "a",
       kReadFloat, "msgpack: found str, expected float64"},
      {"\x80", kReadBool, "msgpack: found map, expected bool"},
      {"\x90", kReadMap, "msgpack: found array, expected map"},
      {"\x80", kReadArray, "msgpack: found map, expected array"},
      {"\xc4\x00"s, kReadStr, "msgpack: found bin, expected str"},
      {"\xa0", kReadBin, "msgpack: found str, expected bin"},
      {"\xc3", kReadInt32, "msgpack: found bool, expected int"},
      {"\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00"s, kReadUint64, "msgpack: found float64, expected int"},
  };
  for (auto& c : cases) {
    for (auto& r : Readers(c.in)) EXPECT_EQ(c.read(r).message(), c.want) << c.in;
  }
}

// The end of the source before anything is EOF; inside a value it is the
// "unexpected EOF" every decoder shares, whatever the call.
TEST(StreamReader, EndOfSource) {
  struct Case {
    std::string in;
    Read read;
    bool between;
  } cases[] = {
      {"", kReadMap, true},
      {"", kReadFloat, true},
      {"", kReadStr, true},
      {"\xde\x00"s, kReadMap, false},
      {"\xdd\x00\x00\x00"s, kReadArray, false},
      {"\xa3"
       "ab",
       kReadStr, false},
      {"\xc5\x00\x04xyz"s, kReadBin, false},
      {"\xd9\x05"
       "abc"s,
       kReadStr, false},
      {"\xa2"
       "a",
       [](StreamReader& r) {
         std::string scratch;
         std::string_view key;
         return r.ReadKey(scratch, key);
       },
       false},
      {"\xcf\x00\x00\x00\x00"s, kReadUint64, false},
      {"\xce\x00\x00"s, kReadUint32, false},
      {"\xcd\x01", kReadUint32, false},
      {"\xd3\x00\x00\x00"s, kReadInt64, false},
      {"\xcb\x00\x00"s, kReadFloat, false},
      {"\x92\xc0", [](StreamReader& r) { return r.Skip(); }, false},
  };
  for (auto& c : cases) {
    for (auto& r : Readers(c.in)) {
      const util::Error err = c.read(r);
      EXPECT_TRUE(err == (c.between ? ErrEOF() : util::ErrUnexpectedEOF())) << c.in << ": " << err.message();
    }
  }
}

// Once a byte of a message was read, its end between two of its values is
// a cut too: only a message not begun ends with EOF. A reader read over
// for several messages marks where each begins.
TEST(StreamReader, AMessageCutBetweenItsValuesIsUnexpected) {
  const std::string key = "\xa1k";
  struct Case {
    const char* name;
    std::string in;
    std::vector<Read> reads;  // the last one meets the end
    bool eof;
  } cases[] = {
      {"nothing read", "", {kReadMap}, true},
      {"after a map's header", "\x82"s, {kReadMap, kReadStr}, false},
      {"after a key", "\x81"s + key, {kReadMap, kReadStr, kReadUint64}, false},
      {"between two entries", "\x82"s + key + "\x01", {kReadMap, kReadStr, kReadUint64, kReadStr}, false},
      {"between a list's elements", "\x92\x80"s, {kReadArray, kReadMap, kReadMap}, false},
      {"a nil looked for",
       "\x81"s + key,
       {kReadMap, kReadStr,
        [](StreamReader& r) {
          EXPECT_FALSE(r.TryNil());
          return r.Skip();
        }},
       false},
      {"a skip after a value", "\x91"s, {kReadArray, [](StreamReader& r) { return r.Skip(); }}, false},
      {"a message begun after a whole one",
       "\x80"s,
       {kReadMap,
        [](StreamReader& r) {
          r.StartMessage();
          return kReadMap(r);
        }},
       true},
  };
  for (const Case& c : cases) {
    std::vector<StreamReader> readers = Readers(c.in);
    readers.emplace_back(Chunks(c.in, 4096));
    for (auto& r : readers) {
      for (size_t i = 0; i + 1 < c.reads.size(); ++i) ASSERT_FALSE(c.reads[i](r)) << c.name;
      const util::Error err = c.reads.back()(r);
      EXPECT_TRUE(err == (c.eof ? ErrEOF() : util::ErrUnexpectedEOF())) << c.name << ": " << err.message();
    }
  }
}

// Every call over values split across the source's reads, a byte at a
// time and in larger pieces.
TEST(StreamReader, ReadsEachCallAcrossChunks) {
  std::string in;
  AppendMapHeader(in, 1);
  AppendString(in, "key");
  AppendArrayHeader(in, 9);
  AppendString(in, std::string(5000, 's'));
  AppendBin(in, "\x00\x01"s);
  AppendBool(in, true);
  AppendFloat64(in, 2.5);
  in += "\xca\x3f\xc0\x00\x00"s;  // float 32, 1.5
  AppendInt(in, -70000);
  AppendInt(in, -5);
  AppendUint(in, uint64_t{1} << 40);
  AppendUint(in, 4000000000);
  AppendNil(in);
  AppendMapHeader(in, 1);  // skipped whole
  AppendString(in, "deep");
  AppendArrayHeader(in, 2);
  in += "\xd6\x01\x00\x00\x00\x00"s;  // fixext 4
  AppendString(in, "x");
  AppendUint(in, 200);

  // Step 0: the bytes in memory.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
    StreamReader r = step == 0 ? StreamReader::Over(in) : StreamReader(Chunks(in, step));
    uint32_t n = 0, u32 = 0;
    std::string scratch, s, b;
    std::string_view key;
    bool flag = false, isUint = false;
    double d1 = 0, d2 = 0;
    int64_t i64 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0, bits = 0;
    ASSERT_FALSE(r.ReadMapHeader(n)) << step;
    EXPECT_EQ(n, 1u);
    ASSERT_FALSE(r.ReadKey(scratch, key));
    EXPECT_EQ(key, "key");
    ASSERT_FALSE(r.ReadArrayHeader(n));
    EXPECT_EQ(n, 9u);
    ASSERT_FALSE(r.ReadStrInto(s));
    EXPECT_EQ(s, std::string(5000, 's'));
    ASSERT_FALSE(r.ReadBinInto(b));
    EXPECT_EQ(b, "\x00\x01"s);
    ASSERT_FALSE(r.ReadBool(flag));
    EXPECT_TRUE(flag);
    ASSERT_FALSE(r.ReadFloat(d1));
    ASSERT_FALSE(r.ReadFloat(d2));
    EXPECT_EQ(d1, 2.5);
    EXPECT_EQ(d2, 1.5);
    ASSERT_FALSE(r.ReadInt64(i64));
    EXPECT_EQ(i64, -70000);
    ASSERT_FALSE(r.ReadInt32(i32));
    EXPECT_EQ(i32, -5);
    ASSERT_FALSE(r.ReadUint64(u64));
    EXPECT_EQ(u64, uint64_t{1} << 40);
    ASSERT_FALSE(r.ReadUint32(u32));
    EXPECT_EQ(u32, 4000000000u);
    EXPECT_TRUE(r.TryNil());
    EXPECT_FALSE(r.TryNil());
    ASSERT_FALSE(r.Skip());
    ASSERT_FALSE(r.ReadAnyInt(bits, isUint));
    EXPECT_EQ(bits, 200u);
    EXPECT_TRUE(isUint);
    // The end: a cut of the message begun at the start, the end of one
    // begun here.
    EXPECT_TRUE(r.Skip() == util::ErrUnexpectedEOF());
    r.StartMessage();
    EXPECT_TRUE(r.Skip() == ErrEOF());
  }
}

}  // namespace
}  // namespace kelvane::msgp

namespace kelvane::msgp {
namespace {

// A field's name added to an error keeps the error it was: a body cut
// inside a record is still the shared "unexpected EOF" the decoders
// compare with.
TEST(WithContextTest, KeepsWhatTheErrorIs) {
  const util::Error cut = WithContext(util::ErrUnexpectedEOF(), "Spans");
  EXPECT_EQ(cut.message(), util::ErrUnexpectedEOF().message() + " at Spans");
  EXPECT_TRUE(util::Is(cut, util::ErrUnexpectedEOF()));
  EXPECT_TRUE(util::Is(WithContext(cut, "Traces"), util::ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace kelvane::msgp
