/*
 * Checks the container tailer on two levels: line-end matching, time forms and start positions
 * through plain calls, and the stream reader end to end against a fake engine. In the stream tests
 * a handler writes multiplexed frames, the decoded messages arrive on the fixture's channel, and
 * the fake's recorded requests show from which time a stream was asked for. Each stream test
 * starts the reader before it opens a tailer. The reader is a local of the test, so it is
 * destroyed before the fixture's channel, to which the tailers hold a plain pointer.
 */
#include "pkg/logs/input/docker/tailer.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/config/config.h"
#include "pkg/util/docker/engine.h"
#include "pkg/util/docker/fake_engine_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::logs::input::docker {
namespace {

using namespace std::chrono_literals;

class MapRegistry final : public auditor::Registry {
 public:
  std::map<std::string, std::string, std::less<>> offsets;
  // An identifier without an entry gives an empty string, not an error; "docker:none" below uses
  // this for a container that has no offset.
  std::string GetOffset(std::string_view id) const override {
    auto it = offsets.find(id);
    return it == offsets.end() ? std::string() : it->second;
  }
  std::string GetTailingMode(std::string_view) const override { return {}; }
};

TEST(HeaderMatcher, LineFeedsInLengthFields) {
  struct Case {
    const char* name;
    // The two strings are consecutive bytes of one stream. With two bytes buffered, the line feed
    // at chunk[2] is byte 4 of the frame, the first byte of its length.
    std::string buffered, chunk;
    bool want;
  };
  const Case cases[] = {
      {"frame length 10", "", std::string("\x01\x00\x00\x00\x00\x00\x00\n", 8), false},
      {"length byte 5", "", std::string("\x02\x00\x00\x00\x00\n", 6), false},
      {"length byte 4 across the buffer", std::string("\x01\x00", 2), std::string("\x00\x00\n", 3), false},
      {"after text", "", "hello\n", true},
      {"within the first four bytes", "", "ab\n", true},
      {"ordinary frame end", "",
       std::string("\x01\x00\x00\x00\x00\x00\x00\x05"
                   "2026 x\n",
                   15),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderMatcher::Match(c.buffered, c.chunk, 0, c.chunk.size() - 1), c.want) << c.name;
  }
  // Find skips the line feed of a header and stops at the frame's own.
  const std::string chunk = std::string("\x01\x00\x00\x00\x00\x00\x00\n", 8) + "ts a\n";
  // Byte 7 is the line feed inside the length field, so the search must go on to byte 12, the last
  // of the 13.
  EXPECT_EQ(HeaderMatcher().Find("", chunk, 0, 0, chunk.size()), chunk.size() - 1);
}

TEST(Since, FormsAndOffsets) {
  const auto t = *util::ParseRFC3339("2026-12-19T10:00:00.000000005Z");
  EXPECT_EQ(FormatSince(Since::At(t)), "2026-12-19T10:00:00.000000005Z");
  EXPECT_EQ(FormatSince(Since{}), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(EngineSince(Since::At(t)), "1797674400.000000005");
  EXPECT_EQ(EngineSince(Since{}), "0");
  // The year 1 text has to come back as the zero form: equality also compares the zero flag, so a
  // plain point in time at year 1 would differ.
  EXPECT_EQ(*ParseSince(FormatSince(Since{})), Since{});

  MapRegistry reg;
  reg.offsets["docker:a"] = "2026-12-19T10:00:00.000000005Z";
  reg.offsets["docker:b"] = "\x03garbage";
  reg.offsets["docker:c"] = "not a time";
  // Creation time 0 would mean "now" without an offset, so this result and the next can only come
  // from the stored text.
  EXPECT_EQ(SinceFor(reg, "docker:a", 0).value(), Since::At(t));
  EXPECT_EQ(SinceFor(reg, "docker:b", 0).value(), Since{});
  auto bad = SinceFor(reg, "docker:c", 1);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
  EXPECT_FALSE(SinceFor(reg, "docker:none", 0).value().zero);  // there before: from now
  EXPECT_TRUE(SinceFor(reg, "docker:none", 1).value().zero);   // came later: from the beginning
}

// Builds one frame: the stream byte, three zero bytes, the payload length and the payload. The
// 37-byte "first" line below gets the header 01 00 00 00 00 00 00 25 (hex).
std::string Frame(char stream, const std::string& payload) {
  std::string f{stream, 0, 0, 0};
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // The length is big-endian; each cast keeps the low eight bits of the shifted value.
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  return f + payload;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = ::kelvane::config::NewConfig("kelvane", "KEL", std::nullopt);
    cfg->SetDefault("logs_config.expected_tags_duration", util::Duration{});
    cfg->SetDefault("logs_config.tagger_warmup_duration", 0);
    engine = std::make_shared<::kelvane::docker::Engine>(::kelvane::docker::EngineOptions{.host = fake.Host()});
    source = config::NewLogSource("s", std::make_shared<config::LogsConfig>());
  }
  std::shared_ptr<Tailer> NewTailer(const std::string& id) {
    return std::make_shared<Tailer>(id, source, &out, *cfg, tag::NewLocalProvider(*cfg, {"t:1"}));
  }
  // Returns, in the order of the requests, the text from "since=" to the end of each request for
  // this container. Comparing it with a bare value such as "0" relies on since being the last
  // parameter.
  std::vector<std::string> SinceParams(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      if (r.find("/containers/" + id + "/logs") == std::string::npos) continue;
      out.push_back(r.substr(r.find("since=") + 6));
    }
    return out;
  }
  ::kelvane::docker::FakeEngine fake;
  std::shared_ptr<::kelvane::config::Config> cfg;
  std::shared_ptr<::kelvane::docker::Engine> engine;
  std::shared_ptr<config::LogSource> source;
  message::MessageChan out{100};
  std::vector<std::string> errors;
};

TEST_F(StreamTest, LinesThenIdleReopenFromTheLastLine) {
  int calls = 0;
  fake.HandleStream("/containers/c1/logs", [&](const std::string&, const auto& write) {
    // The counter lives across requests, so the reopened stream does not get the two lines a
    // second time.
    if (calls++ == 0) {
      return write(Frame(1, "2026-12-19T10:00:00.000000001Z first\n") +
                   Frame(2, "2026-12-19T10:00:00.000000002Z second\n"));
    }
    std::this_thread::sleep_for(20ms);  // the engine has nothing more to say
    return true;
  });
  StreamReader reader(engine, 300ms, [&](const std::string& id) { errors.push_back(id); });
  reader.Start();
  auto t = NewTailer("c1");
  ASSERT_FALSE(reader.Open(t, Since{}));
  // The declarators are evaluated left to right, so m1 is the earlier line.
  auto m1 = out.Recv(), m2 = out.Recv();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ((*m1)->Content, "first");
  EXPECT_EQ((*m1)->Origin->Offset, "2026-12-19T10:00:00.000000001Z");
  EXPECT_EQ((*m1)->Origin->Identifier, "docker:c1");
  // The second frame has stream byte 2, and that alone gives its message the error status.
  EXPECT_EQ((*m2)->GetStatus(), "error");
  EXPECT_EQ((*m1)->Origin->InputTags(), (std::vector<std::string>{"t:1"}));
  // Idle for the read time-out: opened again one second later, 1 ns after the last line.
  ASSERT_TRUE(util::Eventually([&] { return SinceParams("c1").size() >= 2; }));
  EXPECT_EQ(SinceParams("c1")[0], "0");
  EXPECT_EQ(SinceParams("c1")[1], "1797674400.000000003");
  reader.Close(t);
  EXPECT_EQ(reader.Streams(), 0u);
  EXPECT_TRUE(errors.empty());
  reader.Stop();
}

TEST_F(StreamTest, RefusedOpenIsTheCallersError) {
  StreamReader reader(engine, 1s, [&](const std::string& id) { errors.push_back(id); });
  reader.Start();
  auto t = NewTailer("missing");
  util::Error err = reader.Open(t, Since{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Error response from daemon"), std::string::npos) << err.message();
  EXPECT_EQ(reader.Streams(), 0u);
  auto bad = NewTailer("../../etc");
  EXPECT_TRUE(reader.Open(bad, Since{}));
  reader.Stop();
}

TEST_F(StreamTest, StopWhileWaitingToReopenOpensNothing) {
  fake.HandleStream("/containers/c2/logs", [&](const std::string&, const auto& write) {
    (void)write(Frame(1, "2026-12-19T10:00:00.000000001Z only\n"));
    return false;  // the container stopped: the stream ends
  });
  // The time-out is far longer than the test needs, so the stream ends through the handler's false
  // and not through idleness.
  StreamReader reader(engine, 5s, [&](const std::string& id) { errors.push_back(id); });
  reader.Start();
  auto t = NewTailer("c2");
  ASSERT_FALSE(reader.Open(t, Since{}));
  ASSERT_TRUE(out.Recv());
  ASSERT_TRUE(util::Eventually([&] { return source->Status.IsError(); }));  // the end of the stream
  // Counted during the one-second wait before the next open; a request sent by or after Stop would
  // raise the number.
  const size_t seen = SinceParams("c2").size();
  reader.Stop();  // closes the stream it would open again
  EXPECT_EQ(SinceParams("c2").size(), seen);
  reader.Close(t);  // after the stop: returns at once
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace kelvane::logs::input::docker
