#include "pkg/util/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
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

// Batches keep order across many producers' batches and consumers' drains,
// lose and duplicate nothing, whatever the capacity (0: every value is a
// hand-over to a waiting receiver).
TEST(ChanTest, BatchesOfManyProducersAndConsumersDeliverEverythingInOrder) {
  for (size_t cap : {0u, 1u, 7u, 100u}) {
    SCOPED_TRACE(cap);
    Chan<std::unique_ptr<int>> ch(cap);
    constexpr int kProducers = 3, kConsumers = 2, kPer = 3000;
    std::mutex mu;
    std::vector<std::vector<int>> got(kProducers);
    std::vector<std::thread> producers, consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        std::vector<std::unique_ptr<int>> batch;
        // One consumer drains in large batches, the other a value at a time.
        const size_t max = c == 0 ? 64 : 1;
        while (ch.RecvMany(batch, max) > 0) {
          ASSERT_LE(batch.size(), max);
          std::lock_guard<std::mutex> lk(mu);
          for (auto& v : batch) got[*v / kPer].push_back(*v % kPer);
          batch.clear();
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        std::vector<std::unique_ptr<int>> batch;
        for (int i = 0; i < kPer; ++i) {
          batch.push_back(std::make_unique<int>(p * kPer + i));
          // Batches of 1, 2, ... 37 values.
          if (batch.size() > static_cast<size_t>(i % 37)) {
            ASSERT_TRUE(ch.SendMany(batch));
            ASSERT_TRUE(batch.empty());
          }
        }
        ASSERT_TRUE(ch.SendMany(batch));
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    // Across two consumers the order is not defined: each value once.
    for (int p = 0; p < kProducers; ++p) {
      ASSERT_EQ(got[p].size(), static_cast<size_t>(kPer)) << p;
      std::vector<int> sorted = got[p];
      std::sort(sorted.begin(), sorted.end());
      for (int i = 0; i < kPer; ++i) ASSERT_EQ(sorted[i], i) << p;
    }
  }
}

// With one consumer, values arrive exactly in the order of the batches.
TEST(ChanTest, BatchesKeepOrderForOneConsumer) {
  Chan<int> ch(5);
  constexpr int kValues = 5000;
  std::thread producer([&] {
    std::vector<int> batch;
    for (int i = 0; i < kValues; ++i) {
      batch.push_back(i);
      if (batch.size() == 13) {
        ASSERT_TRUE(ch.SendMany(batch));
      }
    }
    ASSERT_TRUE(ch.SendMany(batch));
    ch.Close();
  });
  std::vector<int> got, batch;
  while (ch.RecvMany(batch, 8) > 0) {
    got.insert(got.end(), batch.begin(), batch.end());
    batch.clear();
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

// A draining receiver frees the slot of a blocked sender: the sender's
// value moves in and it wakes.
TEST(ChanTest, TryRecvManyTakesBufferThenWaitingSenderAndWakesIt) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(3)); });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; }));
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvMany(got, 10), 3u);
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ch.TryRecvMany(got, 10), 0u);
}

// A closed channel: SendMany fails and drops the batch; RecvMany drains
// what was buffered, then returns 0. A receiver blocked in RecvMany wakes
// on close, and a sender blocked in SendMany fails.
TEST(ChanTest, BatchesOnClose) {
  {
    Chan<int> ch(4);
    std::vector<int> batch{1, 2, 3};
    ASSERT_TRUE(ch.SendMany(batch));
    ch.Close();
    batch = {4};
    EXPECT_FALSE(ch.SendMany(batch));
    EXPECT_TRUE(batch.empty());
    std::vector<int> got;
    EXPECT_EQ(ch.RecvMany(got, 10), 3u);
    EXPECT_EQ(ch.RecvMany(got, 10), 0u);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }
  {
    Chan<int> ch(2);
    std::vector<int> batch{1, 2, 3, 4};
    std::thread sender([&] { EXPECT_FALSE(ch.SendMany(batch)); });
    ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; }));
    ch.Close();
    sender.join();
  }
  {
    Chan<int> ch(2);
    std::vector<int> got;
    std::thread receiver([&] { EXPECT_EQ(ch.RecvMany(got, 10), 0u); });
    ASSERT_TRUE(Eventually([&] { return ch.WaitingReceivers() == 1; }));
    ch.Close();
    receiver.join();
  }
}

// A batch sender blocked on a full buffer waits until half of it is free,
// then fills it at one wake-up; nothing is reordered.
TEST(ChanTest, BlockedSendManyWaitsForHalfTheBufferThenFillsIt) {
  Chan<int> ch(4);
  std::vector<int> first{1, 2, 3, 4};
  ASSERT_TRUE(ch.SendMany(first));
  std::thread sender([&] {
    std::vector<int> more{5, 6, 7, 8, 9};
    EXPECT_TRUE(ch.SendMany(more));
  });
  ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; }));
  EXPECT_EQ(ch.TryRecv(), 1);
  // One free slot: the sender still waits.
  EXPECT_EQ(ch.WaitingSenders(), 1u);
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.TryRecv(), 2);
  // Two free: its value moved in, and it filled the rest when it woke.
  ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1 && ch.Len() == 4; }));
  std::vector<int> got;
  while (got.size() < 7) {
    ASSERT_GT(ch.RecvMany(got, 10), 0u);
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace kelvane::util

namespace kelvane::util {
namespace {

// The buffer grows as values wait: the order holds across a growth that
// finds the ring wrapped, and the capacity is still the bound.
TEST(ChanBuffer, GrowsKeepingOrderUpToTheCapacity) {
  for (size_t cap : {1, 16, 17, 100, 1000}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    int next = 0, want = 0;
    // Wrap the ring first: a few in, most of them out.
    for (int i = 0; i < 5 && static_cast<size_t>(i) < cap; i++) ASSERT_TRUE(ch.TrySend(next++));
    for (int i = 0; i < 3 && want < next; i++) EXPECT_EQ(ch.TryRecv(), want++);
    while (ch.TrySend(next)) next++;
    EXPECT_EQ(static_cast<size_t>(next - want), cap);
    while (auto v = ch.TryRecv()) EXPECT_EQ(*v, want++);
    EXPECT_EQ(want, next);
  }
}

}  // namespace
}  // namespace kelvane::util
