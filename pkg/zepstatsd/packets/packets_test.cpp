#include "pkg/zepstatsd/packets/packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/telemetry/telemetry.h"

namespace kelvane::zepstatsd::packets {
namespace {

using namespace std::chrono_literals;

// Only a failing test waits this long: every wait ends as soon as its condition holds.
constexpr auto kWait = 20s;

// The value of one unlabelled series in the telemetry registry, 0 when absent.
double TelemetryValue(const std::string& name) {
  const std::string text = telemetry::DefaultRegistry().Gather();
  const std::string key = "\n" + name + " ";
  auto pos = text.find(key);
  if (pos == std::string::npos) return 0;
  return std::stod(text.substr(pos + key.size()));
}

Packet* Filled(Pool& pool, std::string_view s) {
  Packet* p = pool.Get();
  std::copy(s.begin(), s.end(), p->Buffer.begin());
  p->Contents = std::string_view(p->Buffer.data(), s.size());
  return p;
}

std::vector<std::string> Texts(const Packets& list) {
  std::vector<std::string> out;
  for (const Packet* p : list) out.emplace_back(p->Contents);
  return out;
}

// A worker's whole list goes back at once: cleared, kept for reuse up to
// kMaxIdle and freed beyond; nullptr entries are skipped.
TEST(PoolTest, PutAllKeepsUpToMaxIdleAndFreesTheRest) {
  struct Case {
    size_t idleBefore;  // packets already idle
    size_t put;         // packets in the list
  };
  const Case cases[] = {{0, 3}, {Pool::kMaxIdle - 2, 5}, {Pool::kMaxIdle, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idleBefore << " idle, " << c.put << " put");
    Pool pool(16, false);
    std::vector<Packet*> idle, list;
    for (size_t i = 0; i < c.idleBefore; ++i) idle.push_back(pool.Get());
    for (size_t i = 0; i < c.put; ++i) list.push_back(pool.Get());
    for (Packet* p : idle) pool.Put(p);
    for (Packet* p : list) {
      p->Origin = "origin";
      p->Contents = std::string_view(p->Buffer.data(), 4);
      p->Source = SourceType::UDS;
    }
    list.insert(list.begin() + 1, nullptr);
    const size_t made = pool.Made();
    pool.PutAll(list);
    const size_t kept = std::min(Pool::kMaxIdle, c.idleBefore + c.put);
    EXPECT_EQ(pool.Idle(), kept);
    EXPECT_EQ(pool.Made(), made - (c.idleBefore + c.put - kept));
    Packet* again = pool.Get();
    EXPECT_TRUE(again->Origin.empty());
    EXPECT_TRUE(again->Contents.empty());
    EXPECT_EQ(again->Source, SourceType::UDP);
    pool.Put(again);
  }
}

// A burst's packets are freed by the trims after it, the packets a steady
// stream keeps using are not.
TEST(PoolTest, TrimIdleFreesWhatNoGetNeededSinceTheLastTrim) {
  Pool pool(16, false);
  std::vector<Packet*> burst;
  for (int i = 0; i < 500; ++i) burst.push_back(pool.Get());
  pool.PutAll(burst);
  // The burst itself made them: nothing was idle throughout.
  EXPECT_EQ(pool.TrimIdle(), 0u);
  EXPECT_EQ(pool.Idle(), 500u);
  // A steady stream of 10 packets at a time.
  for (int round = 0; round < 3; ++round) {
    std::vector<Packet*> some;
    for (int i = 0; i < 10; ++i) some.push_back(pool.Get());
    pool.PutAll(some);
  }
  EXPECT_EQ(pool.TrimIdle(), 500u - 10 - Pool::kKeepIdle);
  EXPECT_EQ(pool.Made(), 10 + Pool::kKeepIdle);
  // Nothing used since: down to what is always kept.
  EXPECT_EQ(pool.TrimIdle(), 10u);
  EXPECT_EQ(pool.Idle(), Pool::kKeepIdle);
  EXPECT_EQ(pool.TrimIdle(), 0u);
  Packet* p = pool.Get();
  EXPECT_EQ(p->Buffer.size(), 16u);
  pool.Put(p);
}

// With pass-through off, a packet of the list goes back at its second
// release only, as with Put.
TEST(PoolManagerTest, PutAllCountsReleasesWithoutPassthru) {
  Pool pool(16, false);
  PoolManager mgr(&pool, false);
  std::vector<Packet*> list = {mgr.Get(), mgr.Get()};
  mgr.PutAll(list);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(mgr.Count(), 2u);
  mgr.PutAll(list);
  EXPECT_EQ(pool.Idle(), 2u);
  EXPECT_EQ(mgr.Count(), 0u);
}

TEST(BufferTest, FullListGoesAtOnceAndTheRestAtTheNextTick) {
  util::FakeClock clock;
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(10);
  Buffer buf(32, 100ms, &queue, &mgr, clock);
  ASSERT_TRUE(clock.BlockUntil(1));
  const double full_before = TelemetryValue("zepstatsd__packets_buffer_flush_full");

  for (int i = 0; i < 33; ++i) buf.Append(Filled(pool, std::to_string(i)));
  // The 32nd append sent the list without waiting for the timer.
  auto first = queue.TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ((*first)[0]->Contents, "0");
  EXPECT_EQ((*first)[31]->Contents, "31");
  EXPECT_EQ(TelemetryValue("zepstatsd__packets_buffer_flush_full"), full_before + 1);
  EXPECT_FALSE(queue.TryRecv().has_value());

  clock.Add(100ms);
  auto second = queue.RecvFor(kWait);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Texts(*second), std::vector<std::string>{"32"});
  for (auto* p : *first) mgr.Put(p);
  for (auto* p : *second) mgr.Put(p);
}

TEST(BufferTest, EmptyTickSendsNothingButCounts) {
  util::FakeClock clock;
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(10);
  Buffer buf(32, 100ms, &queue, &mgr, clock);
  ASSERT_TRUE(clock.BlockUntil(1));
  const double before = TelemetryValue("zepstatsd__packets_buffer_flush_timer");
  clock.Add(100ms);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (TelemetryValue("zepstatsd__packets_buffer_flush_timer") < before + 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(TelemetryValue("zepstatsd__packets_buffer_flush_timer"), before + 1);
  EXPECT_EQ(queue.Len(), 0u);
}

TEST(BufferTest, FullQueueMakesAppendWaitAndLosesNothing) {
  util::FakeClock clock;
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(1);
  Buffer buf(1, 100ms, &queue, &mgr, clock);
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) buf.Append(Filled(pool, "m" + std::to_string(i)));
  });
  // The queue holds one list; the sender waits for the reader.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (queue.WaitingSenders() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(queue.WaitingSenders(), 1u);
  std::vector<std::string> got;
  while (got.size() < 5) {
    auto list = queue.RecvFor(kWait);
    ASSERT_TRUE(list.has_value());
    for (auto* p : *list) {
      got.emplace_back(p->Contents);
      mgr.Put(p);
    }
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST(BufferTest, CloseSendsWhatIsGathered) {
  util::FakeClock clock;
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(10);
  Buffer buf(32, 100ms, &queue, &mgr, clock);
  buf.Append(Filled(pool, "a:1|c"));
  buf.Append(Filled(pool, "b:2|c"));
  buf.Close();
  auto list = queue.TryRecv();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Texts(*list), (std::vector<std::string>{"a:1|c", "b:2|c"}));
  // A late append after Close is handed on at once, not kept.
  buf.Append(Filled(pool, "c:3|c"));
  auto late = queue.TryRecv();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(Texts(*late), std::vector<std::string>{"c:3|c"});
}

TEST(BufferTest, ClosedQueueGivesPacketsBackToThePool) {
  util::FakeClock clock;
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(10);
  Buffer buf(32, 100ms, &queue, &mgr, clock);
  buf.Append(Filled(pool, "a:1|c"));
  queue.Close();
  buf.Close();
  EXPECT_EQ(pool.Idle(), pool.Made());
}

struct AssemblerFixture : ::testing::Test {
  util::FakeClock clock;
  Pool pool{64, false};
  PoolManager mgr{&pool};
  PacketsChannel queue{10};
  Buffer buf{32, 100ms, &queue, &mgr, clock};
  Assembler assembler{100ms, &buf, &mgr, SourceType::UDP, clock};

  // Ticks until the buffer has sent `n` packets (the assembler's tick may
  // come after the buffer's) and returns them.
  std::vector<std::string> Tick(size_t n = 1) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      clock.Add(100ms);
      auto list = queue.RecvFor(20ms);
      if (!list) continue;
      for (auto* p : *list) {
        EXPECT_EQ(p->Source, SourceType::UDP);
        out.emplace_back(p->Contents);
        mgr.Put(p);
      }
    }
    return out;
  }
};

TEST_F(AssemblerFixture, SmallMessagesAreJoinedWithOneLineFeed) {
  ASSERT_TRUE(clock.BlockUntil(2));
  assembler.AddMessage("0123456789");
  assembler.AddMessage("abcdefghijkl");
  auto got = Tick();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 23u);
  EXPECT_EQ(got[0], "0123456789\nabcdefghijkl");
}

TEST_F(AssemblerFixture, MessageThatDoesNotFitSendsTheCurrentPacketFirst) {
  ASSERT_TRUE(clock.BlockUntil(2));
  const std::string a(40, 'a');
  const std::string b(30, 'b');  // 40 + 1 + 30 > 64
  assembler.AddMessage(a);
  assembler.AddMessage(b);
  auto got = Tick(2);
  EXPECT_EQ(got, (std::vector<std::string>{a, b}));
  // Exactly full: 31 + 1 + 32 = 64 fits in one packet. Added under one
  // lock: a tick of the loop above may still be on its way to the
  // assembler, and would send the first alone.
  const std::string x(31, 'x'), y(32, 'y');
  const std::string_view both[] = {x, y};
  assembler.AddMessages(both);
  got = Tick();
  EXPECT_EQ(got, std::vector<std::string>{std::string(31, 'x').append("\n").append(32, 'y')});
}

// A read's messages handed over at once are packed as one by one: joined,
// a packet sent when the next does not fit, an oversized one cut.
TEST_F(AssemblerFixture, MessagesAtOnceArePackedAsOneByOne) {
  ASSERT_TRUE(clock.BlockUntil(2));
  const std::string a(40, 'a');
  const std::string b(30, 'b');
  const std::string big(100, 'z');
  const std::string_view batch[] = {"0123456789", "abc", a, b, big, "x:1|c"};
  assembler.AddMessages(batch);
  assembler.AddMessages({});
  EXPECT_EQ(Tick(4), (std::vector<std::string>{"0123456789\nabc\n" + a, b, std::string(64, 'z'), "x:1|c"}));
}

TEST_F(AssemblerFixture, OversizedMessageIsCutToTheBufferSize) {
  ASSERT_TRUE(clock.BlockUntil(2));
  assembler.AddMessage(std::string(100, 'z'));
  EXPECT_EQ(Tick(), std::vector<std::string>{std::string(64, 'z')});
}

TEST_F(AssemblerFixture, CloseHandsOnWhatIsHeld) {
  assembler.AddMessage("a:1|c");
  assembler.AddMessage("b:2|c");
  assembler.Close();
  buf.Close();
  auto list = queue.TryRecv();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Texts(*list), std::vector<std::string>{"a:1|c\nb:2|c"});
  for (auto* p : *list) mgr.Put(p);
  // Every packet is back: nothing stays held by the closed assembler.
  EXPECT_EQ(pool.Idle(), pool.Made());
}

// Driven by their owner, the buffer and the assembler hand on what they
// hold once the flush timeout has passed since it came, only when asked,
// and make no ticker of their own.
TEST(OwnerDrivenFlushTest, HeldUntilTheTimeoutHasPassedSinceTheFirstArrival) {
  util::FakeClock clock;
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(10);
  Buffer buf(32, 100ms, &queue, &mgr, clock, FlushDriver::Owner);
  Assembler assembler(100ms, &buf, &mgr, SourceType::UDP, clock, FlushDriver::Owner);
  EXPECT_EQ(clock.Waiters(), 0u) << "no ticker";
  EXPECT_FALSE(assembler.FlushIfDue(clock.Now())) << "nothing held";
  EXPECT_FALSE(buf.FlushIfDue(clock.Now()));

  const util::Time t0 = clock.Now();
  assembler.AddMessage("a:1|c");
  clock.Add(60ms);
  assembler.AddMessage("b:2|c");  // joins the packet: its time is the first message's
  EXPECT_TRUE(assembler.FlushIfDue(t0 + 99ms));
  EXPECT_FALSE(assembler.FlushIfDue(t0 + 100ms)) << "handed on to the buffer";

  // The buffer counts from when the packet reached it.
  const util::Time t1 = clock.Now();
  EXPECT_TRUE(buf.FlushIfDue(t1 + 99ms));
  EXPECT_FALSE(queue.TryRecv().has_value());
  const double timerBefore = TelemetryValue("zepstatsd__packets_buffer_flush_timer");
  EXPECT_FALSE(buf.FlushIfDue(t1 + 100ms));
  auto list = queue.TryRecv();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Texts(*list), std::vector<std::string>{"a:1|c\nb:2|c"});
  EXPECT_EQ(TelemetryValue("zepstatsd__packets_buffer_flush_timer"), timerBefore + 1);
  for (auto* p : *list) mgr.Put(p);

  // Close still hands on what is held.
  assembler.AddMessage("c:3|c");
  assembler.Close();
  buf.Close();
  list = queue.TryRecv();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Texts(*list), std::vector<std::string>{"c:3|c"});
  for (auto* p : *list) mgr.Put(p);
  EXPECT_EQ(pool.Idle(), pool.Made());
}

TEST(PoolTest, ReturnedPacketComesBackClean) {
  Pool pool(128, false);
  Packet* p = pool.Get();
  EXPECT_EQ(p->Buffer.size(), 128u);
  EXPECT_TRUE(p->Contents.empty());
  p->Origin = "container_id://abc";
  p->Contents = std::string_view(p->Buffer.data(), 3);
  p->Source = SourceType::UDS;
  pool.Put(p);
  pool.Put(nullptr);
  Packet* q = pool.Get();
  EXPECT_EQ(q, p);
  EXPECT_TRUE(q->Origin.empty());
  EXPECT_TRUE(q->Contents.empty());
  EXPECT_EQ(q->Source, SourceType::UDP);
  pool.Put(q);
}

TEST(PoolTest, TelemetryGetAndPutLeaveUsageUnchanged) {
  Pool pool(16, true);
  const double gets = TelemetryValue("zepstatsd__packet_pool_get");
  const double usage = TelemetryValue("zepstatsd__packet_pool");
  Packet* p = pool.Get();
  EXPECT_EQ(TelemetryValue("zepstatsd__packet_pool"), usage + 1);
  pool.Put(p);
  EXPECT_EQ(TelemetryValue("zepstatsd__packet_pool_get"), gets + 1);
  EXPECT_EQ(TelemetryValue("zepstatsd__packet_pool"), usage);
}

TEST(PoolManagerTest, PassthruAndTwoHolders) {
  Pool pool(16, false);
  PoolManager mgr(&pool);
  EXPECT_TRUE(mgr.IsPassthru());
  Packet* p = mgr.Get();
  mgr.Put(p);
  EXPECT_EQ(pool.Idle(), 1u);

  mgr.SetPassthru(false);
  Packet* a = mgr.Get();
  Packet* b = mgr.Get();
  mgr.Put(a);
  EXPECT_EQ(mgr.Count(), 1u);
  EXPECT_EQ(pool.Idle(), 0u);
  mgr.Put(a);  // second holder
  EXPECT_EQ(mgr.Count(), 0u);
  EXPECT_EQ(pool.Idle(), 1u);
  mgr.Put(b);  // only one holder: kept until pass-through returns
  EXPECT_EQ(mgr.Count(), 1u);
  mgr.SetPassthru(true);
  EXPECT_EQ(mgr.Count(), 0u);
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(PacketManagerTest, ClosesAssemblerThenBuffer) {
  Pool pool(64, false);
  PoolManager mgr(&pool);
  PacketsChannel queue(10);
  PacketManager pm(64, 32, 1h, &queue, &mgr);
  EXPECT_EQ(pm.CreateBuffer().size(), 64u);
  pm.PacketAssembler.AddMessage("a:1|c\n");
  pm.Close();
  auto list = queue.TryRecv();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Source, SourceType::NamedPipe);
  EXPECT_EQ((*list)[0]->Contents, "a:1|c\n");
  mgr.Put((*list)[0]);
}

}  // namespace
}  // namespace kelvane::zepstatsd::packets

namespace kelvane::zepstatsd::packets {
namespace {

// A packet held for a second holder (a capture's writer) returns at its
// last release in either mode: the end of a capture (pass-through back on,
// Flush) while a worker still parses it does not return it early, nor
// return it twice.
TEST(PoolManagerTest, HeldPacketReturnsAtItsLastRelease) {
  for (bool lastInPassthru : {false, true}) {
    Pool pool(16, false);
    PoolManager mgr(&pool);
    mgr.SetPassthru(false);
    Packet* p = mgr.Get();
    mgr.Hold(p);
    mgr.Put(p);  // the writer
    EXPECT_EQ(pool.Idle(), 0u);
    if (lastInPassthru) mgr.SetPassthru(true);
    EXPECT_EQ(pool.Idle(), 0u);  // the worker still holds it
    std::vector<Packet*> list = {p};
    mgr.PutAll(list);  // the worker
    EXPECT_EQ(pool.Idle(), 1u);
    EXPECT_EQ(mgr.Count(), 0u);
    mgr.SetPassthru(true);
    EXPECT_EQ(pool.Idle(), 1u);
    // Back in the pool it is a packet of one holder again.
    Packet* q = mgr.Get();
    EXPECT_EQ(q, p);
    mgr.Put(q);
    EXPECT_EQ(pool.Idle(), 1u);
  }
}

}  // namespace
}  // namespace kelvane::zepstatsd::packets
