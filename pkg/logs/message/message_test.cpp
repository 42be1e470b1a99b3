/*
 * Checks what a message reports about its origin, status, host name and age, and how spent
 * messages are recycled. Most cases build a source with the helper below, wrap it in an origin and
 * compare the resulting texts exactly. The tag text caches are per thread, while the host name and
 * the spent store belong to the whole process, so tests touching the store must allow for what
 * others left there. The last test covers the drain pacer.
 */
#include "pkg/logs/message/message.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/logs/message/pacer.h"

namespace kelvane::logs::message {
namespace {

// Each call makes a new source, even with equal arguments. The tag text cache compares sources by
// address, so a test that wants a cache hit must keep one pointer and pass it again.
std::shared_ptr<config::LogSource> Source(std::string service = "", std::string source = "", std::string category = "",
                                          std::vector<std::string> tags = {}) {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "file";
  c->Service = std::move(service);
  c->Source = std::move(source);
  c->SourceCategory = std::move(category);
  c->Tags = std::move(tags);
  return config::NewLogSource("src", std::move(c));
}

// GetStatus writes the default into the message when the status is empty; a status set later
// replaces it.
TEST(MessageTest, StatusDefaultsToInfoAndStays) {
  auto m = NewMessageWithSource("x", "", Source(), 0);
  EXPECT_EQ(m->GetStatus(), "info");
  m->SetStatus("error");
  EXPECT_EQ(m->GetStatus(), "error");
}

TEST(MessageTest, ServiceAndSourcePreferConfigured) {
  struct Case {
    std::string configured, input, want;
  };
  // The rows are configured value, input value and expected result: configured wins, input fills
  // in, and both empty stay empty.
  const Case cases[] = {{"web", "db", "web"}, {"", "db", "db"}, {"", "", ""}};
  for (const auto& c : cases) {
    Origin o(Source(c.configured, c.configured));
    o.SetService(c.input);
    o.SetSource(c.input);
    EXPECT_EQ(o.Service(), c.want);
    EXPECT_EQ(o.Source(), c.want);
  }
}

TEST(MessageTest, TagTextsFollowTheirTagListAndSource) {
  // The texts are kept per thread between messages: each origin still
  // gets its own, whichever came before.
  auto shared = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a:1"});
  auto other = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"b:2"});
  auto web = Source("", "web", "", {"env:prod"});
  auto db = Source("", "db");
  struct Case {
    std::shared_ptr<config::LogSource> src;
    std::shared_ptr<const std::vector<std::string>> tags;
    std::string ownSource, payload, text;
  };
  // Each row changes part of the cache key. The second repeats the first and is served from the
  // cache, the third changes the source, the fourth the tag list. The last two share a list but
  // differ in the input's own source, which must show in the payload. The payload puts configured
  // tags first, the plain text puts input tags first.
  const Case cases[] = {
      {web, shared, "", "[zr zrsource=\"web\"][zr zrtags=\"env:prod,a:1\"]", "a:1,env:prod"},
      {web, shared, "", "[zr zrsource=\"web\"][zr zrtags=\"env:prod,a:1\"]", "a:1,env:prod"},
      {db, shared, "", "[zr zrsource=\"db\"][zr zrtags=\"a:1\"]", "a:1"},
      {db, other, "", "[zr zrsource=\"db\"][zr zrtags=\"b:2\"]", "b:2"},
      {Source(), other, "own", "[zr zrsource=\"own\"][zr zrtags=\"b:2\"]", "b:2"},
      {Source(), other, "", "[zr zrtags=\"b:2\"]", "b:2"},
  };
  for (const auto& c : cases) {
    Origin o(c.src);
    o.SetSharedTags(c.tags);
    o.SetSource(c.ownSource);
    // Starting from "<" shows that the appenders add to the caller's text and that this prefix
    // never gets into the cached text.
    std::string payload = "<", text = "<";
    o.AppendTagsPayload(payload);
    o.AppendTagsString(text);
    EXPECT_EQ(payload, "<" + c.payload);
    EXPECT_EQ(text, "<" + c.text);
  }
}

// The two formats order tags differently on purpose of this check: the list and joined text run
// input, category, configured, while the payload gives the category its own element and puts
// "b:2,c:3" before "a:1".
TEST(MessageTest, TagOrders) {
  Origin o(Source("", "", "cat", {"b:2", "c:3"}));
  o.SetTags({"a:1"});
  EXPECT_EQ(o.Tags(), (std::vector<std::string>{"a:1", "sourcecategory:cat", "b:2", "c:3"}));
  EXPECT_EQ(o.TagsToString(), "a:1,sourcecategory:cat,b:2,c:3");
  EXPECT_EQ(o.TagsPayload(), "[zr zrsourcecategory=\"cat\"][zr zrtags=\"b:2,c:3,a:1\"]");

  // Without a tag list the appenders skip the cache and build the text directly.
  Origin withSource(Source("", "nginx"));
  EXPECT_EQ(withSource.TagsPayload(), "[zr zrsource=\"nginx\"]");

  // Nothing configured must give no element at all, not one with an empty value.
  Origin empty(Source());
  EXPECT_EQ(empty.TagsPayload(), "");
  EXPECT_EQ(empty.TagsToString(), "");
  EXPECT_TRUE(empty.Tags().empty());
}

TEST(MessageTest, TagsPayloadEscapesStructuredData) {
  struct Case {
    std::string tag, want;
  };
  // Only the quote, the backslash and the closing bracket get a backslash in front. In the second
  // row both quotes and the "]" are escaped while "[" and "=" pass unchanged, so the value stays
  // inside its element.
  const Case cases[] = {
      {"plain:tag", "[zr zrtags=\"plain:tag\"]"},
      {"a\"][zr evil=\"1", "[zr zrtags=\"a\\\"\\][zr evil=\\\"1\"]"},
      {"back\\slash", "[zr zrtags=\"back\\\\slash\"]"},
      {"ok=[x", "[zr zrtags=\"ok=[x\"]"},
  };
  for (const auto& c : cases) {
    Origin o(Source());
    o.SetTags({c.tag});
    EXPECT_EQ(o.TagsPayload(), c.want) << c.tag;
  }
  // The source value goes through the same escaping as the tags.
  Origin src(Source("", "we\"b"));
  EXPECT_EQ(src.TagsPayload(), "[zr zrsource=\"we\\\"b\"]");
}

TEST(MessageTest, Severities) {
  struct Case {
    std::string status, want;
  };
  // The lookup is exact and case-sensitive, so "warning", the empty status and "ERROR" all get the
  // fallback "<46>", the same as "info".
  const Case cases[] = {{"emergency", "<40>"}, {"alert", "<41>"},  {"critical", "<42>"}, {"error", "<43>"},
                        {"warn", "<44>"},      {"notice", "<45>"}, {"info", "<46>"},     {"debug", "<47>"},
                        {"warning", "<46>"},   {"", "<46>"},       {"ERROR", "<46>"}};
  for (const auto& c : cases) EXPECT_EQ(StatusToSeverity(c.status), c.want) << c.status;
}

TEST(MessageTest, HostnameOfServerlessMessageIsItsARN) {
  // Setting the name first avoids resolving the real one. It stays set for the rest of the
  // process.
  SetAgentHostnameForTest("h1");
  auto plain = NewMessageWithSource("x", "info", Source(), 0);
  EXPECT_EQ(plain->GetHostname(), "h1");
  auto lambda =
      NewMessageFromLambda("x", std::make_shared<Origin>(Source()), "info", util::Time{}, "arn:aws:fn", "req-1", 0);
  EXPECT_EQ(lambda->GetHostname(), "arn:aws:fn");
  EXPECT_EQ(lambda->Lambda->RequestID, "req-1");
}

TEST(MessageTest, Latency) {
  int64_t now = util::Now().time_since_epoch().count();
  auto m = NewMessageWithSource("x", "info", Source(), now - 5'000'000'000);
  // Only a lower bound holds, since GetLatency reads the clock again later.
  EXPECT_GE(m->GetLatency(), 5'000'000'000);
}

TEST(MessageTest, ReusedOriginIsLikeANewOne) {
  auto first = Source("", "", "", {"a:b"});
  auto second = Source("svc");
  auto tags = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"container_name:web"});
  Origin o(first);
  o.Identifier = "file:/a";
  o.Offset = "42";
  o.SetService("input-service");
  o.SetSource("input-source");
  // The new source configures a service but no source, so the empty Source() below proves that the
  // input's value was cleared. The configured tag "a:b" disappears with the first source.
  o.Reuse(second, "docker:abc", tags);
  EXPECT_EQ(o.LogSource, second);
  EXPECT_EQ(o.Identifier, "docker:abc");
  EXPECT_EQ(o.Offset, "");
  EXPECT_EQ(o.Service(), "svc");
  EXPECT_EQ(o.Source(), "");
  EXPECT_EQ(o.SharedTags(), tags);
  EXPECT_EQ(o.TagsToString(), "container_name:web");
}

// The store is shared by the process: each case runs on a thread of its
// own, whose own cache starts empty, and gives back what it takes.
TEST(MessageTest, SpentMessagesComeBackWithTheirMemory) {
  std::thread([] {
    auto src = Source();
    std::vector<std::unique_ptr<Message>> spent;
    // The timestamps 1, 2 and 3 serve as marks, because giving a message back leaves its timestamp
    // alone. The 500-byte buffer is under the 2048-byte limit for keeping, the 100000-byte one
    // over it.
    auto alone = NewMessage(std::string(500, 'x'), std::make_shared<Origin>(src), "error", 1);
    const Origin* aloneOrigin = alone->Origin.get();
    const size_t aloneCap = alone->Content.capacity();
    auto shared = std::make_shared<Origin>(src);
    auto held = NewMessage("y", shared, "info", 2);  // its origin has another holder
    auto large = NewMessage(std::string(100000, 'z'), std::make_shared<Origin>(src), "info", 3);
    spent.push_back(std::move(alone));
    spent.push_back(std::move(held));
    spent.push_back(std::move(large));
    GiveSpentMessages(spent);
    EXPECT_TRUE(spent.empty());
    EXPECT_EQ(shared.use_count(), 1);  // let go by the store

    // Taken back, the last given first (the store may hold others' too).
    std::vector<std::unique_ptr<Message>> taken;
    bool sawAlone = false, sawHeld = false, sawLarge = false;
    // The bound ends the loop should a mark be missing: the store holds at most 2048 messages, so
    // 4096 takes are enough to drain it and go on to new ones.
    for (int i = 0; i < 4096 && !(sawAlone && sawHeld && sawLarge); i++) {
      auto m = TakeSpentMessage();
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(m->Content.empty());
      if (m->IngestionTimestamp == 1 && m->GetStatus() == "error") {
        sawAlone = true;
        EXPECT_EQ(m->Origin.get(), aloneOrigin);  // nobody else held it: kept
        EXPECT_EQ(m->Content.capacity(), aloneCap);
      } else if (m->IngestionTimestamp == 2) {
        sawHeld = true;
        EXPECT_EQ(m->Origin, nullptr);
      } else if (m->IngestionTimestamp == 3) {
        sawLarge = true;
        EXPECT_LT(m->Content.capacity(), 100000u);  // a large buffer is not kept
      }
      // Taken messages are held until the end; given back at once, the same ones would return and
      // hide those beneath.
      taken.push_back(std::move(m));
    }
    EXPECT_TRUE(sawAlone && sawHeld && sawLarge);
    GiveSpentMessages(taken);
  }).join();
}

TEST(MessageTest, SpentStoreIsBounded) {
  std::thread([] {
    std::vector<std::unique_ptr<Message>> spent;
    for (int i = 0; i < 20000; i++) {
      spent.push_back(std::make_unique<Message>());
      // New messages carry timestamp 0, so 7 tells a recycled one from a fresh one.
      spent.back()->IngestionTimestamp = 7;
    }
    GiveSpentMessages(spent);
    // Taking as many back gives new messages once the store is drained:
    // it kept a few thousand of them, no more.
    std::vector<std::unique_ptr<Message>> taken;
    size_t kept = 0;
    for (int i = 0; i < 20000; i++) {
      taken.push_back(TakeSpentMessage());
      if (taken.back()->IngestionTimestamp == 7) kept++;
    }
    // The exact count depends on how much room earlier users left in the store.
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 2048u);
    // The store outlives this test, so the marks are wiped before the messages go back.
    for (auto& m : taken) m->IngestionTimestamp = 0;
    GiveSpentMessages(taken);
  }).join();
}

TEST(DrainPacerTest, PausesOnlyAfterSmallDrainsWhileBusy) {
  using namespace std::chrono_literals;
  // An hour's gap makes successive drains count as busy however slowly the test runs; below, a gap
  // of zero does the opposite.
  DrainPacer p(/*smallBelow=*/10, /*pause=*/100us, /*busyGap=*/1h);
  p.Drained(3);  // the first drain: nothing came before
  EXPECT_FALSE(p.Due());
  p.Drained(3);  // small, right after the one before
  EXPECT_TRUE(p.Due());
  // Pausing uses up the due pause, so another needs a new small drain.
  p.Pause();
  EXPECT_FALSE(p.Due());
  p.Drained(50);  // large: the queue was filling
  EXPECT_FALSE(p.Due());
  DrainPacer idle(10, 100us, /*busyGap=*/0us);
  idle.Drained(1);
  idle.Drained(1);
  EXPECT_FALSE(idle.Due());  // the stage is idle between drains
}

}  // namespace
}  // namespace kelvane::logs::message
