/*
 * Drives senders through a scripted post function instead of a network, and reads the outcome from
 * recorded events, the in-flight count and the back-off level. FakeServer answers on the sender's
 * threads and can hold them there, which lets a test fix what is being posted and what is still
 * queued. The fixture replaces the global back-off by no delay at all. The gzip tests decompress
 * with zlib, a different library from the compressing one, and compare the result with the joined
 * input.
 */
#include "pkg/trace/writer/sender.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <mutex>
#include <random>

#include "pkg/util/eventually.h"

namespace kelvane::trace::writer {
namespace {

// Records every event with its payload size.
class Recorder : public eventRecorder {
 public:
  void recordEvent(eventType t, const eventData& d) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(t, d.bytes);
  }
  std::vector<std::pair<eventType, int64_t>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int count(eventType t) {
    int n = 0;
    // Walks the copy that events() makes under the lock. Taking mu_ here as well would deadlock,
    // as std::mutex is not recursive.
    for (auto& [e, b] : events()) n += e == t;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<eventType, int64_t>> events_;
};

// A post that answers the statuses of a script in turn (the last repeats),
// and can be held until released.
class FakeServer {
 public:
  explicit FakeServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  PostFunc Func() {
    return [this](const std::string&, const payload& p, const std::string& key) {
      std::unique_lock lock(mu_);
      // entered_ rises before the hold and calls_ after it, so a test can tell a post that is held
      // from one that was answered. The wait gives up the mutex, which lets Hold and the getters
      // in meanwhile.
      entered_++;
      cv_.wait(lock, [&] { return !held_; });
      bodies_.push_back(p.body);
      keys_.push_back(key);
      // With {408, 200} the first call gets 408 and later ones 200, while calls_ goes on counting
      // past the end. The script needs at least one status.
      const int s = statuses_[std::min(calls_++, statuses_.size() - 1)];
      PostResult r;
      // A 0 in the script stands for a transport error, with no status at all.
      if (s == 0) {
        r.transportErr = util::Error("connection refused");
      } else {
        r.status = s;
        r.statusText = std::to_string(s) + (s == 404 ? " Not Found" : s == 503 ? " Service Unavailable" : "");
      }
      return r;
    };
  }
  void Hold(bool h) {
    {
      std::lock_guard lock(mu_);
      held_ = h;
    }
    cv_.notify_all();
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<int> statuses_;
  size_t calls_ = 0;
  size_t entered_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::string> keys_;
};

std::unique_ptr<payload> Body(std::string b) {
  auto p = newPayload({});
  p->body = std::move(b);
  return p;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The back-off is a global that BackoffTest reads too, so the original must be put back after
    // each test.
    saved_ = backoffDelay;
    backoffDelay = [](int32_t) { return std::chrono::nanoseconds(0); };
  }
  void TearDown() override { backoffDelay = saved_; }
  std::unique_ptr<sender> Make(FakeServer& srv, Recorder& rec, int queue) {
    senderConfig c;
    // Nothing connects to this address because the post is replaced, but it must not be empty, or
    // sendPayload would abandon the payload without an event.
    c.url = "http://127.0.0.1:1/api/v0.2/traces";
    c.host = "127.0.0.1";
    c.apiKey = "key";
    // One connection means one post thread, so holding a single post stops the whole sender.
    c.maxConns = 1;
    c.maxQueued = queue;
    c.recorder = &rec;
    c.post = srv.Func();
    return std::make_unique<sender>(std::move(c));
  }
  std::function<std::chrono::nanoseconds(int32_t)> saved_;
};

TEST_F(SenderTest, FullQueueDropsTheOldest) {
  FakeServer srv({200});
  Recorder rec;
  srv.Hold(true);
  auto s = Make(srv, rec, 1);
  s->Push(Body("first"));  // taken by the post thread, held there
  // Without this wait "first" might still be in the queue when "AA" arrives, and would be the one
  // dropped.
  ASSERT_TRUE(util::Eventually([&] { return srv.entered() == 1; }));
  s->Push(Body("AA"));   // queued
  s->Push(Body("BBB"));  // drops AA
  srv.Hold(false);
  ASSERT_TRUE(util::Eventually([&] { return s->inflight() == 0; }));
  auto ev = rec.events();
  ASSERT_EQ(rec.count(eventType::eventTypeDropped), 1);
  for (auto& [t, b] : ev) {
    if (t == eventType::eventTypeDropped) {
      // The size tells which payload was dropped: 2 is "AA", while "BBB" would show 3 and "first"
      // 5.
      EXPECT_EQ(b, 2);
    }
  }
  EXPECT_EQ(rec.count(eventType::eventTypeSent), 2);
  s->Stop();
}

TEST_F(SenderTest, OutcomesByStatus) {
  struct Case {
    std::vector<int> statuses;
    int sent, rejected, retries;
  } cases[] = {
      {{200}, 1, 0, 0},
      {{404}, 0, 1, 0},
      {{408, 200}, 1, 0, 1},
      {{503, 0, 500, 200}, 1, 0, 3},
  };
  // The last script fails in three ways, with 503, a transport error and 500, before its 200: four
  // posts of one payload, three retry events and one sent.
  for (const auto& c : cases) {
    FakeServer srv(c.statuses);
    Recorder rec;
    auto s = Make(srv, rec, 4);
    s->Push(Body("x"));
    // Events are recorded before the count falls, so at 0 the numbers checked below are final.
    ASSERT_TRUE(util::Eventually([&] { return s->inflight() == 0; }));
    EXPECT_EQ(rec.count(eventType::eventTypeSent), c.sent);
    EXPECT_EQ(rec.count(eventType::eventTypeRejected), c.rejected);
    EXPECT_EQ(rec.count(eventType::eventTypeRetry), c.retries);
    s->Stop();
  }
}

TEST_F(SenderTest, AttemptGrowsOnRetriesAndHalvesOnSuccess) {
  FakeServer srv({503, 503, 503, 200});
  Recorder rec;
  auto s = Make(srv, rec, 4);
  s->Push(Body("x"));
  ASSERT_TRUE(util::Eventually([&] { return s->inflight() == 0; }));
  EXPECT_EQ(s->attempt(), 1);  // 3 after three failures, halved by the success
  s->Stop();
}

TEST_F(SenderTest, RetryAfterStopIsReleased) {
  FakeServer srv({503});
  Recorder rec;
  auto s = Make(srv, rec, 4);
  s->Push(Body("x"));
  // The script never succeeds, so the payload goes round until Stop; a second call shows that it
  // is already being retried.
  ASSERT_TRUE(util::Eventually([&] { return srv.calls() >= 2; }));
  const auto start = std::chrono::steady_clock::now();
  s->Stop();  // waits for in-flight payloads at most 5 s, then gives the retry up
  EXPECT_EQ(s->inflight(), 0);
  // The limit leaves 3 s beyond the longest wait of Stop for the joins and a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(BackoffTest, Bounds) {
  EXPECT_EQ(backoffDelay(0).count(), 0);
  for (int32_t a : {1, 3, 7, 20}) {
    // The bound is 200 ms for attempt 1, 800 ms for 3, and 10 s for both 7 and 20, where the cap
    // of 100 applies. The wait is random, hence many draws for each.
    const int64_t max = int64_t{100'000'000} * std::min<int64_t>(int64_t{1} << std::min(a, 20), 100);
    for (int i = 0; i < 200; i++) {
      const auto d = backoffDelay(a).count();
      EXPECT_GE(d, 0);
      EXPECT_LT(d, max);
    }
  }
}

TEST(NewSendersTest, ConnectionsShareAndValidation) {
  config::AgentConfig cfg;
  cfg.Endpoints = {{"k1", "http://a:1", false}, {"k2", "http://b:2", false}, {"k3", "http://c:3", false}};
  Recorder rec;
  auto post = [](const std::string&, const payload&, const std::string&) { return PostResult{200, "200 OK", {}}; };
  // A limit of 1 over three endpoints divides to 0, yet each endpoint still gets a working sender.
  auto s = newSenders(cfg, &rec, "/api/v0.2/traces", 1, 5, post);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 3u);
  stopSenders(*s);
  cfg.Endpoints[0].APIKey.clear();
  EXPECT_EQ(newSenders(cfg, &rec, "/x", 1, 5, post).error().message(), "config was not properly validated");
}

// What zlib's gzip reader makes of a body.
std::string GunzipWhole(const std::string& body) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer, whose
  // checksum it then verifies.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // A body cut short does not hang the loop: once inflate can make no progress it returns an
  // error, and the check below fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

TEST(GzipTest, PartsInflateToTheirConcatenation) {
  // The fixed seed gives the same noise in each run. It does not compress, so in the last case
  // about 266 KB of first room must grow to hold over 1 MB.
  std::mt19937_64 rng(11);
  std::string noise(1 << 20, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", ""},
      {"one part"},
      {"head", "", "trace one", "trace two"},
      {std::string(3'200'000, 'x'), "tail"},
      {noise, noise.substr(0, 1000)},
  };
  for (const auto& parts : cases) {
    std::string want;
    for (const auto& p : parts) want += p;
    auto g = GzipParts(parts);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(GunzipWhole(*g), want) << parts.size() << " parts, " << want.size() << " bytes";
  }
  // The same parts written to a stream compressor, with a size hint far
  // below and above what comes.
  for (const auto& parts : cases) {
    std::string want;
    for (const auto& p : parts) want += p;
    // A hint of 0 starts with 4096 bytes of room, which the noise must outgrow; 64 MiB starts with
    // over 16 MiB, more than any case here needs.
    for (size_t hint : {size_t{0}, size_t{64} << 20}) {
      GzipWriter gz(hint);
      for (const auto& p : parts) ASSERT_FALSE(gz.Write(p));
      auto g = gz.Finish();
      ASSERT_TRUE(g) << g.error().message();
      // 0x1f and 0x8b are the two bytes that open a gzip stream.
      EXPECT_EQ(static_cast<unsigned char>((*g)[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>((*g)[1]), 0x8b);
      EXPECT_EQ(GunzipWhole(*g), want) << parts.size() << " parts, " << want.size() << " bytes";
    }
  }
  // With kept buffers, from large bodies to small ones and back: each body
  // is its own bytes only.
  GzipScratch scratch;
  for (int round = 0; round < 2; round++) {
    for (const auto& parts : cases) {
      std::string want;
      for (const auto& p : parts) want += p;
      auto g = GzipParts(parts, &scratch);
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(GunzipWhole(*g), want) << parts.size() << " parts, " << want.size() << " bytes";
      EXPECT_EQ(*g, *GzipParts(parts)) << "the same bytes as without kept buffers";
    }
    // The second round thus starts from an empty scratch, which has to build its state again.
    scratch.Release();
  }
}

}  // namespace
}  // namespace kelvane::trace::writer
