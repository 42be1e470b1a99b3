#include "pkg/util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/eventually.h"

namespace kelvane::util {
namespace {

TEST(ChanTest, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.TrySend(5));  // wraps around the ring
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), 5);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, TrySendAllTakesWhatFitsInOrder) {
  Chan<std::unique_ptr<int>> ch(3);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(0)));
  std::vector<std::unique_ptr<int>> values;
  for (int i = 1; i <= 4; ++i) values.push_back(std::make_unique<int>(i));
  EXPECT_EQ(ch.TrySendAll(values), 2u) << "room for two behind the one buffered";
  EXPECT_EQ(values[0], nullptr) << "a value taken is moved out";
  ASSERT_NE(values[2], nullptr) << "a value not taken stays with the caller";
  EXPECT_EQ(*values[2], 3);
  for (int want = 0; want <= 2; ++want) {
    auto got = ch.TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, want);
  }
  EXPECT_EQ(ch.TrySendAll(std::span(values).subspan(2)), 2u);
  EXPECT_EQ(**ch.TryRecv(), 3);
  ch.Close();
  std::vector<std::unique_ptr<int>> late;
  late.push_back(std::make_unique<int>(5));
  EXPECT_EQ(ch.TrySendAll(late), 0u) << "a closed channel takes nothing";
  EXPECT_NE(late[0], nullptr);
}

TEST(ChanTest, TrySendAllHandsTheFirstToAWaitingReceiverAndBuffersTheRest) {
  for (size_t cap : {size_t{0}, size_t{2}}) {
    Chan<int> ch(cap);
    std::optional<int> first;
    std::thread receiver([&] { first = ch.Recv(); });
    ASSERT_TRUE(Eventually([&] { return ch.WaitingReceivers() == 1; }));
    std::vector<int> values{1, 2, 3};
    EXPECT_EQ(ch.TrySendAll(values), 1 + cap) << "capacity " << cap;
    receiver.join();
    EXPECT_EQ(first, 1);
    for (int want = 2; want < 2 + static_cast<int>(cap); ++want) EXPECT_EQ(ch.TryRecv(), want);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<std::string>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<std::string>("x")));
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "x");
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits, so a try-send cannot hand over";
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; }));
  EXPECT_FALSE(sent.load()) << "send returned before anyone received";
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, UnbufferedTrySendHandsToWaitingReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingReceivers() == 1; }));
  EXPECT_TRUE(ch.TrySend(7));
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(ChanTest, FullBufferSenderMovesInWhenSlotFrees) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; }));
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(ChanTest, CloseWakesEveryWaitingSenderAndReceiver) {
  Chan<int> full(1);
  Chan<int> empty(0);
  ASSERT_TRUE(full.Send(0));
  constexpr int kEach = 4;
  std::atomic<int> send_failed{0};
  std::atomic<int> recv_closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      if (!full.Send(i + 1)) ++send_failed;
    });
    threads.emplace_back([&] {
      if (!empty.Recv()) ++recv_closed;
    });
  }
  ASSERT_TRUE(Eventually([&] { return full.WaitingSenders() == kEach && empty.WaitingReceivers() == kEach; }));
  EXPECT_TRUE(full.Close());
  EXPECT_TRUE(empty.Close());
  for (auto& t : threads) t.join();
  EXPECT_EQ(send_failed.load(), kEach);
  EXPECT_EQ(recv_closed.load(), kEach);
  // The value buffered before the close is still delivered, then nothing.
  EXPECT_EQ(full.Recv(), 0);
  EXPECT_EQ(full.Recv(), std::nullopt);
  EXPECT_FALSE(full.Close()) << "second close is a no-op";
}

TEST(ChanTest, ClosedChannelRefusesSendsAndDrains) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CancelDuringBlockedSend) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> result{-1};
  std::thread sender([&, ctx = ctx] { result = ch.Send(ctx, 2) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; }));
  cancel();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.WaitingSenders(), 0u) << "the cancelled send left the queue";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "the cancelled value must not arrive";
  // A context that has already ended sends nothing, even with room.
  EXPECT_FALSE(ch.Send(ctx, 3));
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, DeadlineDuringBlockedRecvWithFakeClock) {
  FakeClock clock;
  Chan<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), clock);
  std::optional<int> got = 99;
  std::thread receiver([&, ctx = ctx] { got = ch.Recv(ctx); });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingReceivers() == 1; }));
  clock.Add(std::chrono::seconds(4));
  clock.Add(std::chrono::seconds(1));
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.RecvFor(std::chrono::milliseconds(1)), std::nullopt);
  ASSERT_TRUE(ch.Send(3));
  EXPECT_EQ(ch.RecvFor(std::chrono::seconds(10)), 3);
}

// Many producers and consumers: nothing lost, nothing duplicated.
TEST(ChanTest, ProducersAndConsumersDeliverEverything) {
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 3, kPer = 2000;
    std::atomic<int64_t> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> producers, consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch.Send(p * kPer + i));
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    constexpr int64_t n = kProducers * kPer;
    EXPECT_EQ(count.load(), n);
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  }
}

// Every hand-over on an unbuffered channel goes through a waiting receiver.
// Receivers here wait a moment at most and their threads end as soon as
// they have a value: the sender may still be waking one that is gone.
TEST(ChanTest, ShortLivedReceiversWithDeadlinesLoseNothing) {
  Chan<int> ch(0);
  constexpr int kValues = 2000;
  std::atomic<int> received{0};
  std::atomic<int64_t> sum{0};
  std::thread sender([&] {
    for (int i = 1; i <= kValues; ++i) ASSERT_TRUE(ch.Send(i));
  });
  while (received.load() < kValues) {
    std::vector<std::thread> round;
    for (int r = 0; r < 4; ++r) {
      round.emplace_back([&, r] {
        if (auto v = ch.RecvFor(std::chrono::microseconds(20 + 30 * r))) {
          sum += *v;
          ++received;
        }
      });
    }
    for (auto& t : round) t.join();
  }
  sender.join();
  EXPECT_EQ(received.load(), kValues);
  EXPECT_EQ(sum.load(), int64_t{kValues} * (kValues + 1) / 2);
}

}  // namespace
}  // namespace kelvane::util
