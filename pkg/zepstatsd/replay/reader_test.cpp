#include "pkg/zepstatsd/replay/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/select.h"
#include "pkg/util/thread.h"
#include "pkg/zepstatsd/replay/format.h"
#include "pkg/zepstatsd/replay/replay_testutil.h"
#include "zephrel/model/v1/model.kv.h"

namespace kelvane::zepstatsd::replay {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

std::string FileHeader(uint8_t b4 = 0xF3) {
  std::string h(reinterpret_cast<const char*>(kHeader), sizeof(kHeader));
  h[4] = static_cast<char>(b4);
  return h;
}

std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// A capture of `records` (payload, time) with `state` at its end.
std::string CaptureBytes(const std::vector<std::pair<std::string, int64_t>>& records, const std::string& state = "",
                 uint8_t b4 = 0xF3) {
  std::string f = FileHeader(b4);
  for (const auto& [p, ts] : records) AppendRecord(f, {.Timestamp = ts, .Payload = p});
  return f + Le32(0) + state + Le32(static_cast<uint32_t>(state.size()));
}

std::expected<std::unique_ptr<TrafficCaptureReader>, util::Error> OpenBytes(const TempDir& d, const std::string& bytes,
                                                                     bool mmap = true) {
  const std::string path = d.str() + "/cap";
  testutil::WriteAll(path, bytes);
  return NewTrafficCaptureReader(path, 10, mmap);
}

std::vector<std::string> AllPayloads(TrafficCaptureReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto rec = r.ReadNext();
    if (!rec) {
      EXPECT_TRUE(util::Is(rec.error(), EndOfInput())) << rec.error().message();
      return out;
    }
    out.push_back(rec->Payload);
  }
}

TEST(ReaderTest, OpeningRefusals) {
  const std::string plain = CaptureBytes({{"a:1|c", 1}});
  std::string e3 = plain;
  e3[4] = static_cast<char>(0xE3);
  std::string badMagic = plain;
  badMagic[0] = 'X';
  std::string truncated = testutil::Zstd(plain + std::string(4096, 'p'));
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "unknown capture file provided: unknown"},
      {"three bytes", std::string("\xD4\x74\xD0", 3), "unknown capture file provided: unknown"},
      {"text", "just some text\n", "unknown capture file provided: unknown"},
      {"version 4", CaptureBytes({}, "", 0xF4), "Unsupported file version"},
      {"E3 uncompressed", e3, "unknown capture file provided: unknown"},
      {"E3 compressed", testutil::Zstd(e3), "Cannot verify file version bad buffer or invalid file"},
      {"bad magic compressed", testutil::Zstd(badMagic), "Cannot verify file version bad buffer or invalid file"},
      {"gzip", std::string("\x1f\x8b\x08\x00zzzzzzzz", 12), "Cannot verify file version bad buffer or invalid file"},
      {"truncated zstd", truncated, "*"},
  };
  for (const auto& c : cases) {
    for (bool mmap : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (mmap ? " mmap" : " read"));
      TempDir d;
      auto r = OpenBytes(d, c.bytes, mmap);
      ASSERT_FALSE(r.has_value());
      if (c.want != "*") {
        EXPECT_EQ(r.error().message(), c.want);
      }
    }
  }
}

TEST(ReaderTest, RecordsInOrderThenTheEnd) {
  pbgo::TaggerState st;
  st.PidMap[42] = "c1";
  auto& e = st.State["c1"].mut();
  e.Id.mut().Prefix = "container_id";
  e.Id.mut().Uid = "c1";
  const std::string stateBytes = st.Marshal();
  const std::string plain = CaptureBytes({{"a:1|c", 10}, {"b:2|g\nc:3|c", 20}}, stateBytes);
  struct Case {
    const char* name;
    std::string bytes;
    bool mmap;
  } cases[] = {
      {"plain mmap", plain, true},
      {"plain read", plain, false},
      {"zstd mmap", testutil::Zstd(plain), true},
      {"zstd read", testutil::Zstd(plain), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto r = OpenBytes(d, c.bytes, c.mmap);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->Version(), 3);
    EXPECT_EQ(AllPayloads(**r), (std::vector<std::string>{"a:1|c", "b:2|g\nc:3|c"}));
    auto s = (*r)->ReadState();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(s->present);
    EXPECT_EQ(s->pidMap, (std::map<int32_t, std::string>{{42, "c1"}}));
    EXPECT_EQ(s->containers, std::vector<std::string>{"c1"});
    EXPECT_EQ(s->raw, stateBytes);
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(ReaderTest, EdgesOfTheRecords) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"header only", FileHeader(), {}},
      {"empty capture", CaptureBytes({}), {}},
      {"record past the end", FileHeader() + Le32(100) + "short", {}},
      {"second record past the end", CaptureBytes({{"a:1|c", 1}}).substr(0, 8 + 4 + 13) + Le32(50) + "xy", {"a:1|c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto r = OpenBytes(d, c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(AllPayloads(**r), c.want);
  }
}

TEST(ReaderTest, StateOfOlderVersionsAndBadLengths) {
  TempDir d;
  auto v1 = OpenBytes(d, CaptureBytes({{"a:1|c", 1}}, "", 0xF1));
  ASSERT_TRUE(v1.has_value());
  auto s1 = (*v1)->ReadState();
  ASSERT_FALSE(s1.has_value());
  EXPECT_EQ(s1.error().message(), "The replay file is version: 1 and does not contain a tagger state");

  auto empty = OpenBytes(d, CaptureBytes({}));
  ASSERT_TRUE(empty.has_value());
  auto se = (*empty)->ReadState();
  ASSERT_TRUE(se.has_value());
  EXPECT_FALSE(se->present);

  auto header = OpenBytes(d, FileHeader());
  ASSERT_TRUE(header.has_value());
  auto sh = (*header)->ReadState();
  ASSERT_FALSE(sh.has_value());
  EXPECT_EQ(sh.error().message(), "state length 65523 exceeds the 4 bytes before it");

  std::string huge = CaptureBytes({}) ;
  huge.replace(huge.size() - 4, 4, Le32(0xFFFFFFF0u));
  auto big = OpenBytes(d, huge);
  ASSERT_TRUE(big.has_value());
  auto sb = (*big)->ReadState();
  ASSERT_FALSE(sb.has_value());
  EXPECT_EQ(sb.error().message(), "state length 4294967280 exceeds the 12 bytes before it");

  // A state that does not decode is an error; the reader stays usable.
  auto bad = OpenBytes(d, CaptureBytes({{"a:1|c", 1}}, "\xff\xff\xff"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE((*bad)->ReadState().has_value());
  EXPECT_EQ(AllPayloads(**bad), std::vector<std::string>{"a:1|c"});
}

// One pass onto Traffic: the gaps between records are kept, earlier or
// equal times follow at once; the unit is seconds before version 3.
TEST(ReaderTest, ReadPacesAsRecorded) {
  struct Case {
    const char* name;
    uint8_t b4;
    std::vector<std::pair<std::string, int64_t>> records;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"nanoseconds", 0xF3, {{"a", 0}, {"b", 300'000'000}, {"c", 100}, {"d", 100}}, 280ms, 2000ms},
      {"seconds", 0xF2, {{"a", 5}, {"b", 6}, {"c", 6}}, 950ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto r = OpenBytes(d, CaptureBytes(c.records, "", c.b4));
    ASSERT_TRUE(r.has_value());
    util::Chan<util::Signal> ready(1);
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] { (*r)->Read(&ready); });
    ready.Recv();
    std::vector<std::string> got;
    for (;;) {
      std::optional<ReplayRecord> rec;
      bool done = false;
      util::Select().RecvInto((*r)->Traffic, &rec).Recv((*r)->Done(), [&] { done = true; }).Wait();
      if (rec) got.push_back(rec->Payload);
      if (done) break;
    }
    while (auto rec = (*r)->Traffic.TryRecv()) got.push_back(rec->Payload);
    t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.size(), c.records.size());
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

// A far-future gap does not hold the pass: Shutdown ends its wait.
TEST(ReaderTest, ShutdownEndsAPacingWait) {
  TempDir d;
  auto r = OpenBytes(d, CaptureBytes({{"a", 0}, {"b", int64_t{1} << 62}}));
  ASSERT_TRUE(r.has_value());
  util::Chan<util::Signal> ready(1);
  std::thread t([&] { (*r)->Read(&ready); });
  ready.Recv();
  ASSERT_TRUE((*r)->Traffic.RecvFor(5s).has_value());
  const auto start = std::chrono::steady_clock::now();
  (*r)->Shutdown();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE((*r)->Done().Closed());
}

}  // namespace
}  // namespace kelvane::zepstatsd::replay
