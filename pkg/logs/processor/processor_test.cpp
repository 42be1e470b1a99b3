/*
 * Tests the rule walk on its own and then whole processors, fed through the input queue,
 * ProcessMany or Flush. The test encoder writes both the redacted and the original content into
 * its output and the test receiver logs the same pair, so one string shows what each stage was
 * given. The queues have room for everything a test sends, which lets a single thread fill them
 * first and read them afterwards.
 */
#include "pkg/logs/processor/processor.h"

#include <gtest/gtest.h>

#include "pkg/logs/metrics/metrics.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::processor {
namespace {

// Holds only the pattern's text. The rule walk skips a rule without a compiled Regex, so one that
// misses Compiled would silently do nothing.
config::ProcessingRule Rule(std::string type, std::string pattern, std::string placeholder = "") {
  config::ProcessingRule r;
  r.Type = std::move(type);
  r.Name = "rule";
  r.Pattern = std::move(pattern);
  r.ReplacePlaceholder = std::move(placeholder);
  return r;
}

// Works on its own copy, so the const case table can keep uncompiled rules and each case compiles
// them when it runs.
config::ProcessingRules Compiled(config::ProcessingRules rules) {
  EXPECT_FALSE(config::ValidateProcessingRules(rules));
  EXPECT_FALSE(config::CompileProcessingRules(rules));
  return rules;
}

// Compiles the rules itself, so callers pass them uncompiled.
std::shared_ptr<config::LogSource> SourceWith(config::ProcessingRules rules, std::string type = "file") {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = std::move(type);
  c->ProcessingRules = Compiled(std::move(rules));
  return config::NewLogSource("src", std::move(c));
}

TEST(ProcessorTest, RuleWalks) {
  struct Case {
    std::string name;
    config::ProcessingRules global, source;
    std::string content;
    bool pass;
    std::string redacted;
  };
  // Each rule sees the result of those before it. Masking 1234-5678 with "$1-XXXX" gives
  // 1234-XXXX, which the exclude pattern no longer matches; with the order reversed, the exclude
  // sees the digits and drops the line. In the case with two masks, the source's mask reads the
  // global one's output, "$$" writes a single "$", and both user= values are replaced.
  const Case cases[] = {
      {"global exclude drops before the source include",
       {Rule("exclude_at_match", "debug")},
       {Rule("include_at_match", "debug")},
       "a debug line",
       false,
       ""},
      {"global exclude lets others through",
       {Rule("exclude_at_match", "debug")},
       {},
       "an info line",
       true,
       "an info line"},
      {"mask then exclude on the masked pattern",
       {},
       {Rule("mask_sequences", "(\\d{4})-\\d{4}", "$1-XXXX"), Rule("exclude_at_match", "\\d{4}-\\d{4}")},
       "card 1234-5678",
       true,
       "card 1234-XXXX"},
      {"exclude before the mask drops",
       {},
       {Rule("exclude_at_match", "\\d{4}-\\d{4}"), Rule("mask_sequences", "(\\d{4})-\\d{4}", "$1-XXXX")},
       "card 1234-5678",
       false,
       ""},
      {"include tests the masked content",
       {Rule("mask_sequences", "\\d{16}", "[CARD]")},
       {Rule("include_at_match", "\\[CARD\\]")},
       "pay 4111111111111111 now",
       true,
       "pay [CARD] now"},
      {"include without a match drops", {}, {Rule("include_at_match", "^GET ")}, "POST /", false, ""},
      {"two masks in a row",
       {Rule("mask_sequences", "secret=\\S+", "secret=$$")},
       {Rule("mask_sequences", "user=(?P<u>\\w+)", "user=${u}!")},
       "user=bob secret=abc user=al",
       true,
       "user=bob! secret=$ user=al!"},
      {"multi_line has no effect here", {Rule("multi_line", "nomatch")}, {}, "line", true, "line"},
      {"no rules", {}, {}, "as read", true, "as read"},
  };
  for (const auto& c : cases) {
    auto global = Compiled(c.global);
    auto msg = message::NewMessageWithSource(c.content, "info", SourceWith(c.source), 0);
    std::string_view redacted;
    bool pass = ApplyRedactingRules(global, *msg, redacted);
    EXPECT_EQ(pass, c.pass) << c.name;
    // `redacted` is assigned only when the message passes, so after a drop there is nothing to
    // compare.
    if (pass) {
      EXPECT_EQ(redacted, c.redacted) << c.name;
    }
    EXPECT_EQ(msg->Content, c.content) << c.name;  // the message itself is unchanged
  }
  // Without rules the redacted content is the message's own bytes.
  auto msg = message::NewMessageWithSource("same", "info", SourceWith({}), 0);
  std::string_view redacted;
  ASSERT_TRUE(ApplyRedactingRules({}, *msg, redacted));
  EXPECT_EQ(redacted.data(), msg->Content.data());
}

// Records what it sees; fails on "bad".
class RecordingEncoder final : public Encoder {
 public:
  // For "a1" masked to "aN" the output is "enc(aN|a1)", which also proves that the content is
  // still the original while encoding runs. `out` is assigned, not appended to, because the
  // processor reuses one buffer per thread and it may hold an earlier message.
  util::Error Encode(message::Message& msg, std::string_view redacted, std::string& out) const override {
    if (redacted == "bad") return util::Error("cannot encode");
    out = "enc(" + std::string(redacted) + "|" + msg.Content + ")";
    return {};
  }
};

// Copies the redacted text, since the view may point into a buffer that the thread's next message
// overwrites. `seen` has no lock: tests read it only after the processing has ended.
class CapturingReceiver final : public diagnostic::MessageReceiver {
 public:
  void HandleMessage(const message::Message& msg, std::string_view redacted) override {
    seen.push_back(msg.Content + "->" + std::string(redacted));
  }
  std::vector<std::string> seen;
};

TEST(ProcessorTest, ProcessesCountsShowsAndStopsAfterDraining) {
  MessageChan in(100), out(100);
  auto rules = std::make_shared<const config::ProcessingRules>(
      Compiled({Rule("exclude_at_match", "drop"), Rule("mask_sequences", "\\d+", "N")}));
  auto receiver = std::make_shared<CapturingReceiver>();
  RecordingEncoder enc;
  Processor p(in, out, rules, enc, receiver);
  const auto& m = metrics::Get();
  // The counters outlive a single test, so the checks below compare differences from these values.
  int64_t decoded = m.LogsDecoded->Value(), processed = m.LogsProcessed->Value();
  auto src = SourceWith({});
  // Queued before the task starts: Stop hands all of them on.
  for (std::string line : {"a1", "drop me", "bad", "b22"}) {
    ASSERT_TRUE(in.Send(message::NewMessageWithSource(line, "info", src, 0)));
  }
  p.Start();
  // Closes the input and joins the task. Only after that join can `out` and `receiver->seen` be
  // read without racing the task.
  p.Stop();
  std::vector<std::string> got;
  while (auto msg = out.TryRecv()) got.push_back((*msg)->Content);
  // An encoding error drops only its own message.
  EXPECT_EQ(got, (std::vector<std::string>{"enc(aN|a1)", "enc(bN|b22)"}));
  // "bad" is shown although it is never sent, because the receiver runs before the encoder. "drop
  // me" is missing because the rules run before the receiver.
  EXPECT_EQ(receiver->seen, (std::vector<std::string>{"a1->aN", "bad->bad", "b22->bN"}));
  EXPECT_EQ(m.LogsDecoded->Value() - decoded, 4);
  // Three of the four pass the rules. "bad" counts as processed, since the count is raised before
  // encoding and an encoding error doesn't take it back.
  EXPECT_EQ(m.LogsProcessed->Value() - processed, 3);
}

// The processor is never started, so everything here runs on the test's thread and the results are
// complete when ProcessMany returns.
TEST(ProcessorTest, ProcessManyOnTheCallersThreadAsTheTaskWould) {
  MessageChan in(100), out(100);
  auto rules = std::make_shared<const config::ProcessingRules>(
      Compiled({Rule("exclude_at_match", "drop"), Rule("mask_sequences", "\\d+", "N")}));
  auto receiver = std::make_shared<CapturingReceiver>();
  RecordingEncoder enc;
  Processor p(in, out, rules, enc, receiver);
  const auto& m = metrics::Get();
  int64_t decoded = m.LogsDecoded->Value(), processed = m.LogsProcessed->Value();
  auto src = SourceWith({});
  std::vector<std::unique_ptr<message::Message>> batch;
  for (std::string line : {"a1", "drop me", "bad", "b22"}) {
    batch.push_back(message::NewMessageWithSource(line, "info", src, 0));
  }
  ASSERT_TRUE(p.ProcessMany(batch));
  // Four messages went in and two were kept and sent; the caller gets back an empty vector it can
  // fill again.
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> got;
  while (auto msg = out.TryRecv()) got.push_back((*msg)->Content);
  EXPECT_EQ(got, (std::vector<std::string>{"enc(aN|a1)", "enc(bN|b22)"}));
  EXPECT_EQ(receiver->seen, (std::vector<std::string>{"a1->aN", "bad->bad", "b22->bN"}));
  EXPECT_EQ(m.LogsDecoded->Value() - decoded, 4);
  EXPECT_EQ(m.LogsProcessed->Value() - processed, 3);
  // A closed output drops the batch and says so.
  out.Close();
  batch.push_back(message::NewMessageWithSource("c3", "info", src, 0));
  // The message is filtered, shown and encoded before the send fails, so false doesn't mean that
  // it went unprocessed.
  EXPECT_FALSE(p.ProcessMany(batch));
}

TEST(ProcessorTest, Flush) {
  MessageChan in(100), out(100);
  RecordingEncoder enc;
  // Null rules and a null receiver are replaced in the constructor by an empty list and a receiver
  // that does nothing. The task isn't started, as it would compete with Flush for the queued
  // messages.
  Processor p(in, out, nullptr, enc, nullptr);
  auto src = SourceWith({});
  ASSERT_TRUE(in.Send(message::NewMessageWithSource("x", "info", src, 0)));
  ASSERT_TRUE(in.Send(message::NewMessageWithSource("y", "info", src, 0)));
  auto [done, cancel] = util::WithCancel(util::Background());
  cancel();
  // The context is checked before a message is taken, so both stay queued for the next Flush.
  p.Flush(done);  // an expired context processes nothing
  EXPECT_FALSE(out.TryRecv());
  p.Flush(util::Background());
  auto a = out.TryRecv();
  auto b = out.TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Content, "enc(x|x)");
  EXPECT_EQ((*b)->Content, "enc(y|y)");
}

// A backtracking matcher could need exponential time for these nested repeats, so a regression
// would show as a hang and not as a failed check. The line has neither b nor c: the mask changes
// nothing, then the include finds no match and drops it.
TEST(ProcessorTest, OneMegabyteLineUnderPathologicalPattern) {
  auto global = Compiled({Rule("mask_sequences", "(a*)*b", "X"), Rule("include_at_match", "(a|aa)*c")});
  auto msg = message::NewMessageWithSource(std::string(1 << 20, 'a'), "info", SourceWith({}), 0);
  std::string_view redacted;
  EXPECT_FALSE(ApplyRedactingRules(global, *msg, redacted));
}

}  // namespace
}  // namespace kelvane::logs::processor
