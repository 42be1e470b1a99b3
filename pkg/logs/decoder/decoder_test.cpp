/*
 * Feeds raw chunks to decoders and compares both the text and the raw byte count of each message
 * with expected values. Most tests wrap a decoder in a harness that records its output; the
 * automatic multi-line tests mostly drive the handler directly with lines already cut. Time is
 * passed in as a value, so timeouts are tested without waiting. Raw counts include separators,
 * trimmed bytes and byte order marks, but not the truncation marks that the decoder adds.
 */
#include "pkg/logs/decoder/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/logs/decoder/line_handler.h"

namespace kelvane::logs::decoder {
namespace {

using namespace std::chrono_literals;

struct Out {
  std::string content;
  int64_t raw;
  bool operator==(const Out&) const = default;
};

// Failure messages show at most 60 bytes of content, since some lines here exceed 256000 bytes;
// the full size is still printed.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{" << (o.content.size() > 60 ? o.content.substr(0, 60) + "..." : o.content) << " (" << o.content.size()
            << " bytes), raw " << o.raw << "}";
}

// Patterns become multi_line rules in the order given, which the last-rule test relies on. A
// configuration that Validate rejects fails the test.
std::shared_ptr<config::LogSource> Source(std::vector<std::string> multiLinePatterns = {}, bool autoML = false) {
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "file";
  cfg->Path = "/tmp/x.log";
  for (auto& p : multiLinePatterns) {
    config::ProcessingRule r;
    r.Type = "multi_line";
    r.Name = "ml";
    r.Pattern = p;
    cfg->ProcessingRules.push_back(r);
  }
  cfg->AutoMultiLine = autoML;
  EXPECT_FALSE(cfg->Validate());
  return config::NewLogSource("s", cfg);
}

// The output callback captures the harness by address, so a Harness must stay where it was built.
// The decoder is declared after the vector and is destroyed first, while the vector still exists.
struct Harness {
  std::vector<Out> out;
  std::unique_ptr<Decoder> d;
  Harness(std::shared_ptr<config::LogSource> src, std::shared_ptr<const parser::Parser> p,
          std::unique_ptr<EndLineMatcher> m, Settings s = {}) {
    d = std::make_unique<Decoder>(std::move(src), std::move(p), std::move(m), s, [this](Message&& msg) {
      out.push_back({std::move(msg.Content), msg.RawDataLen});
    });
  }
};

std::string Mark(std::string_view s) { return std::string(kTruncatedFlag) + std::string(s); }

TEST(Decoder, SingleLineTable) {
  const std::string big(kContentLenLimit, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Out> want;
  };
  // The 600000-byte line leaves as 256000 + 256000 + 88000 bytes: the middle piece is marked at
  // both ends, and the last counts 88001 raw bytes with its line feed. After a line of exactly
  // 256000 bytes, the line feed belongs to the remainder: "\nnext\n" is 1 + 4 + 1 = 6 raw bytes,
  // and trimming removes the leading feed.
  std::vector<Case> cases = {
      {"two lines one chunk", {"a\nbb\n"}, {{"a", 2}, {"bb", 3}}},
      {"split over chunks", {"hel", "lo\nx"}, {{"hello", 6}}},
      {"empty line", {"\n"}, {{"", 1}}},
      {"crlf trimmed", {"a\r\n"}, {{"a", 3}}},
      {"unicode spaces trimmed", {"\xC2\xA0 a\xE3\x80\x80\n"}, {{"a", 8}}},
      {"unfinished line held", {"abc"}, {}},
      {"600000 bytes",
       {std::string(600000, 'y') + "\n"},
       {{std::string(256000, 'y') + std::string(kTruncatedFlag), 256000},
        {Mark(std::string(256000, 'y')) + std::string(kTruncatedFlag), 256000},
        {Mark(std::string(88000, 'y')), 88001}}},
      {"exactly the limit then lf",
       {big + "\nnext\n"},
       {{big + std::string(kTruncatedFlag), 256000}, {Mark("next"), 6}}},
      {"limit reached across chunks",
       {std::string(200000, 'z'), std::string(100000, 'z') + "\n"},
       {{std::string(256000, 'z') + std::string(kTruncatedFlag), 256000}, {Mark(std::string(44000, 'z')), 44001}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Source(), parser::Noop(), NewLineMatcher());
    for (auto& ch : c.chunks) h.d->HandleInput(ch);
    EXPECT_EQ(h.out, c.want);
  }
}

TEST(Decoder, LinesAreCutIntoGivenBuffers) {
  std::vector<const char*> data;
  Decoder d(Source(), parser::Noop(), NewLineMatcher(), {}, [&](Message&& m) {
    data.push_back(m.Content.data());
    EXPECT_EQ(m.Content, "line");
  });
  std::string given;
  // Room for 1000 bytes puts the text on the heap, so the address survives moves and identifies
  // the buffer later.
  given.reserve(1000);
  given = "old content";
  const char* at = given.data();
  d.GiveBuffer(std::move(given));
  d.GiveBuffer(std::string());  // no memory: not kept
  d.HandleInput("line\nline\n");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], at);  // the given buffer, cleared
  EXPECT_NE(data[1], at);  // none left: a new one
}

TEST(Decoder, ExactLimitLineRemainderMarked) {
  // A chunk that ends exactly at the limit: the line feed that starts the
  // next chunk is not an end of line but the remainder's first byte.
  Harness h(Source(), parser::Noop(), NewLineMatcher());
  // Reaching the limit does not send the line yet; the cut shows only with the next chunk.
  h.d->HandleInput(std::string(kContentLenLimit, 'q'));
  EXPECT_TRUE(h.out.empty());
  h.d->HandleInput("\nafter\n");
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_EQ(h.out[0].content.size(), kContentLenLimit + kTruncatedFlag.size());
  EXPECT_EQ(h.out[1], (Out{Mark("after"), 7}));
}

std::string U16LE(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(Decoder, UTF16MatchesAtCodeUnitsOnly) {
  // U+0A15 U+0100 is 15 0A 00 01 in UTF-16LE: a 0A 00 pair sits at an odd
  // offset and must not end the line.
  Harness h(Source(), parser::NewEncodedText(parser::ByteOrder::LittleEndian),
            NewBytesSequenceMatcher(std::string("\x0A\x00", 2), 2));
  std::string data = "\xFF\xFE" + U16LE(u"\u0A15\u0100 ok\n") + U16LE(u"second\r\n");
  // Feed byte by byte so the separator also straddles chunks.
  for (char c : data) h.d->HandleInput(std::string_view(&c, 1));
  // The first raw count is 2 bytes of byte order mark plus 6 code units of 2 bytes. The second has
  // 8 units, carriage return and line feed included.
  std::vector<Out> want = {{"\xE0\xA8\x95\xC4\x80 ok", 2 + 6 * 2}, {"second", 8 * 2}};
  EXPECT_EQ(h.out, want);
}

TEST(Decoder, UTF16BigEndianSeparator) {
  Harness h(Source(), parser::NewEncodedText(parser::ByteOrder::BigEndian),
            NewBytesSequenceMatcher(std::string("\x00\x0A", 2), 2));
  // The explicit length is needed because the data holds zero bytes, where a plain literal would
  // end. The second line is 0A 00 00 0A, with its separator at offset 2.
  std::string data("\x00h\x00i\x00\x0A\x0A\x00\x00\x0A", 10);  // "hi\n", U+0A00 "\n"
  h.d->HandleInput(data);
  std::vector<Out> want = {{"hi", 6}, {"\xE0\xA8\x80", 4}};
  EXPECT_EQ(h.out, want);
}

TEST(Decoder, MultiLineRuleJoinsRecord) {
  Harness h(Source({"\\d{4}-"}), parser::Noop(), NewLineMatcher());
  h.d->HandleInput("2020-01 start\n  at a()\r\n  at b()\n2020-02 next\n");
  // Only the ends of the joined record are trimmed, so the carriage return after "a()" stays in
  // front of the escaped line feed. The raw length is the sum of the three lines, 33.
  std::vector<Out> want = {{"2020-01 start\\n  at a()\r\\n  at b()", 14 + 10 + 9}};
  EXPECT_EQ(h.out, want);
  // The last record waits for the flush timeout.
  auto due = h.d->NextFlush();
  ASSERT_TRUE(due.has_value());
  // The deadline is inclusive: a millisecond earlier sends nothing, the exact time does.
  h.d->CheckFlush(*due - 1ms);
  EXPECT_EQ(h.out.size(), 1u);
  h.d->CheckFlush(*due);
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_EQ(h.out[1], (Out{"2020-02 next", 13}));
  // After the flush a continuation line is a record of its own.
  h.d->HandleInput("  orphan\n");
  h.d->Stop();
  ASSERT_EQ(h.out.size(), 3u);
  EXPECT_EQ(h.out[2], (Out{"orphan", 9}));
}

TEST(Decoder, MultiLineLastRuleWinsAndCountsMatches) {
  // If the first rule were used, no line would match and all three would form one record. The
  // count is 2 because A1 and A2 match.
  auto src = Source({"never", "A"});
  Harness h(src, parser::Noop(), NewLineMatcher());
  h.d->HandleInput("A1\nb\nA2\n");
  h.d->Stop();
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_EQ(h.out[0].content, "A1\\nb");
  auto info = src->GetInfo("MultiLine matches");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Info(), std::vector<std::string>{"2"});
}

TEST(Decoder, MultiLineRecordCappedAtLimit) {
  Harness h(Source({"S"}), parser::Noop(), NewLineMatcher());
  // The second line is one byte below the limit, so the cap takes effect during joining: 1 + 2 +
  // 255999 = 256002 bytes. "more" does not match the rule, so it continues the cut record and gets
  // the mark in front.
  h.d->HandleInput("S\n" + std::string(255999, 'c') + "\nmore\n");
  h.d->Stop();
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_EQ(h.out[0].content.size(), 1 + 2 + 255999 + kTruncatedFlag.size());
  EXPECT_EQ(h.out[1].content, Mark("more"));
}

TEST(Decoder, StopDropsUnfinishedLineFlushAllSendsIt) {
  Harness a(Source(), parser::Noop(), NewLineMatcher());
  a.d->HandleInput("done\npartial");
  a.d->Stop();
  EXPECT_EQ(a.out, (std::vector<Out>{{"done", 5}}));

  Harness b(Source(), parser::Noop(), NewLineMatcher());
  // FlushAll sends "partial" with 7 raw bytes, as no separator was read, and the decoder then
  // accepts a fresh line.
  b.d->HandleInput("done\npartial");
  b.d->FlushAll();
  b.d->HandleInput("new\n");
  EXPECT_EQ(b.out, (std::vector<Out>{{"done", 5}, {"partial", 7}, {"new", 4}}));
}

TEST(Decoder, PartialLinesJoined) {
  Harness h(Source(), parser::DockerFileFormat(), NewLineMatcher());
  std::vector<Message> got;
  h.d = std::make_unique<Decoder>(Source(), parser::DockerFileFormat(), NewLineMatcher(), Settings{},
                                  [&](Message&& m) { got.push_back(std::move(m)); });
  // A log value without a trailing line feed is a partial part. The third part completes the line,
  // and the joined message takes its status and time.
  std::string l1 = R"({"log":"a","stream":"stdout","time":"1"})"
                   "\n";
  std::string l2 = R"({"log":"b","stream":"stdout","time":"2"})"
                   "\n";
  std::string l3 = R"({"log":"c\n","stream":"stderr","time":"3"})"
                   "\n";
  h.d->HandleInput(l1 + l2 + l3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "abc");
  EXPECT_EQ(got[0].Status, "error");
  EXPECT_EQ(got[0].Timestamp, "3");
  EXPECT_EQ(got[0].RawDataLen, static_cast<int64_t>(l1.size() + l2.size() + l3.size()));
  // A lone partial part goes out at the flush timeout.
  h.d->HandleInput(R"({"log":"p","stream":"stdout","time":"4"})"
                   "\n");
  EXPECT_EQ(got.size(), 1u);
  auto due = h.d->NextFlush();
  ASSERT_TRUE(due);
  h.d->CheckFlush(*due);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Content, "p");
}

// Feeds `total` sample lines, the first `matching` of them with a timestamp, then a three-line
// record. The clock stays at the handler's build time, so the sample size decides and not the time
// window.
std::vector<Out> RunAuto(int matching, int total, Settings s, AutoMultilineHandler** handlerOut = nullptr) {
  std::vector<Out> out;
  OutputFunc f = [&](Message&& m) { out.push_back({std::move(m.Content), m.RawDataLen}); };
  auto src = Source();
  AutoMultilineHandler h(f, kContentLenLimit, *src, s, MonoTime{});
  MonoTime now{};
  for (int i = 0; i < total; ++i) {
    Message m;
    m.Content = i < matching ? "2021-01-01T00:00:00Z line" : "plain line";
    m.RawDataLen = 1;
    h.Handle(std::move(m), now);
  }
  if (handlerOut) *handlerOut = nullptr;
  // Three more lines: a record start and two continuations.
  for (std::string c : {"2021-01-02T00:00:00Z start", "  at x", "  at y"}) {
    Message m;
    m.Content = c;
    m.RawDataLen = 1;
    h.Handle(std::move(m), now);
  }
  h.Flush();
  return out;
}

TEST(AutoMultiline, DecidesOnThreshold) {
  struct Case {
    int matching, total;
    bool multi;
  };
  // 240 of 500 is exactly 0.48.
  for (auto c : {Case{240, 500, true}, Case{239, 500, false}}) {
    SCOPED_TRACE(c.matching);
    auto out = RunAuto(c.matching, c.total, Settings{});
    // Sample lines go out singly in both cases: 500 plus one joined record makes 501 messages, 500
    // plus three separate lines makes 503.
    if (c.multi) {
      ASSERT_EQ(out.size(), 501u);
      EXPECT_EQ(out.back().content, "2021-01-02T00:00:00Z start\\n  at x\\n  at y");
    } else {
      ASSERT_EQ(out.size(), 503u);
      EXPECT_EQ(out.back().content, "at y");
    }
  }
}

TEST(AutoMultiline, TimeWindowDecidesOnNextLine) {
  Settings s;
  s.autoMultiLineMatchTimeout = 30s;
  std::vector<Out> out;
  OutputFunc f = [&](Message&& m) { out.push_back({std::move(m.Content), m.RawDataLen}); };
  // The eleventh line counts too, so the ratios are 6 / 11 = 0.545 and 5 / 11 = 0.455, on either
  // side of 0.48.
  for (auto [matching, multi] : {std::pair{6, true}, std::pair{5, false}}) {
    SCOPED_TRACE(matching);
    auto src = Source();
    AutoMultilineHandler h(f, kContentLenLimit, *src, s, MonoTime{});
    for (int i = 0; i < 10; ++i) {
      Message m;
      m.Content = i < matching ? "2021-01-01 10:00:00,123 x" : "y";
      h.Handle(std::move(m), MonoTime{} + 1s);
    }
    EXPECT_TRUE(h.Deciding());
    Message last;
    last.Content = "z";
    // Second 31 is past the 30-second window, and this line's arrival triggers the decision.
    h.Handle(std::move(last), MonoTime{} + 31s);
    EXPECT_FALSE(h.Deciding());
    EXPECT_EQ(h.ChosenPattern() != nullptr, multi);
  }
}

TEST(AutoMultiline, ExtraPatternsFirstInvalidSkipped) {
  Settings s;
  // An invalid pattern must not keep the valid one after it from being used. "BEGIN" matches 2 of
  // 4 lines, a ratio of 0.5, and is reported with the anchor that the handler adds.
  s.autoMultiLineExtraPatterns = {"(unclosed", "BEGIN"};
  s.autoMultiLineSampleSize = 4;
  OutputFunc f = [](Message&&) {};
  auto src = Source();
  AutoMultilineHandler h(f, kContentLenLimit, *src, s, MonoTime{});
  for (std::string c : {"BEGIN a", "x", "BEGIN b", "y"}) {
    Message m;
    m.Content = c;
    h.Handle(std::move(m), MonoTime{});
  }
  ASSERT_NE(h.ChosenPattern(), nullptr);
  EXPECT_EQ(h.ChosenPattern()->Pattern(), "^BEGIN");
}

TEST(AutoMultiline, DecoderChoosesItFromSourceOrSettings) {
  // The source's own switch or the global one; a multi_line rule wins.
  Settings s;
  // With a sample of one, the first line decides with a ratio of 1 / 1 and goes out singly;
  // joining starts with the second. The global switch stays off, so the source's own switch is
  // what counts here.
  s.autoMultiLineSampleSize = 1;
  std::vector<Out> out;
  Decoder d(Source({}, true), parser::Noop(), NewLineMatcher(), s, [&](Message&& m) {
    out.push_back({std::move(m.Content), m.RawDataLen});
  });
  d.HandleInput("2021-01-01T00:00:00Z a\n2021-01-01T00:00:01Z b\n  c\n2021-01-01T00:00:02Z d\n");
  d.Stop();
  std::vector<Out> want = {
      {"2021-01-01T00:00:00Z a", 23}, {"2021-01-01T00:00:01Z b\\n  c", 23 + 4}, {"2021-01-01T00:00:02Z d", 23}};
  EXPECT_EQ(out, want);
}

TEST(TrimSpace, Table) {
  // The euro sign shares its first byte with the two Unicode spaces in the case above it, so whole
  // sequences must be decoded. An invalid byte stops the trimming, which keeps the plain spaces
  // next to it.
  std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                            {"  ", ""},
                                                            {"\r\n\t a b \v\f", "a b"},
                                                            {"\xE2\x80\x83x\xE2\x80\xA8", "x"},
                                                            {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                                                            {"\xFF a \xFF", "\xFF a \xFF"}};
  for (auto& [in, want] : cases) {
    std::string s = in;
    TrimSpace(s);
    EXPECT_EQ(s, want) << in;
  }
}

}  // namespace
}  // namespace kelvane::logs::decoder
