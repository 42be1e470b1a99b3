#include "pkg/util/select.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/eventually.h"

namespace kelvane::util {
namespace {

TEST(SelectTest, TakesTheReadyCaseOnly) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(b.Send(2));
  int got = 0;
  int idx = Select().Recv(a, [&](std::optional<int> v) { got = 100 + *v; }).Recv(b, [&](std::optional<int> v) {
    got = *v;
  }).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(a.Len(), 0u);
}

TEST(SelectTest, DefaultRunsWhenNothingIsReady) {
  Chan<int> a(1);
  Chan<int>* off = nullptr;  // a switched-off case
  bool dflt = false;
  int idx = Select().Recv(a, [] {}).Recv(off, [] {}).Default([&] { dflt = true; }).Wait();
  EXPECT_EQ(idx, Select::kDefault);
  EXPECT_TRUE(dflt);
}

TEST(SelectTest, ClosedChannelIsReadyWithNullopt) {
  Chan<std::string> a(0);
  a.Close();
  bool closed = false;
  Select().Recv(a, [&](std::optional<std::string> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);

  bool sent = true;
  Select().Send(a, std::string("x"), [&](bool ok) { sent = ok; }).Wait();
  EXPECT_FALSE(sent);
}

TEST(SelectTest, SendFromKeepsTheValueWhenAnotherCaseWins) {
  Chan<std::unique_ptr<int>> full(1), signal(1);
  ASSERT_TRUE(full.Send(std::make_unique<int>(1)));
  ASSERT_TRUE(signal.Send(nullptr));
  auto v = std::make_unique<int>(7);
  int idx = Select().SendFrom(full, &v, [] {}).Recv(signal, [] {}).Wait();
  EXPECT_EQ(idx, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);

  (void)full.TryRecv();
  idx = Select().SendFrom(full, &v, [] {}).Wait();
  EXPECT_EQ(idx, 0);
  EXPECT_FALSE(v);
  EXPECT_EQ(**full.TryRecv(), 7);
}

TEST(SelectTest, ChoosesFairlyBetweenReadyCases) {
  Chan<int> a(1), b(1);
  int counts[2] = {0, 0};
  constexpr int kRounds = 4000;
  for (int i = 0; i < kRounds; ++i) {
    if (a.Len() == 0) {
      ASSERT_TRUE(a.Send(0));
    }
    if (b.Len() == 0) {
      ASSERT_TRUE(b.Send(1));
    }
    int idx = Select().Recv(a).Recv(b).Wait();
    ASSERT_GE(idx, 0);
    ++counts[idx];
  }
  // A fixed first choice would give 4000/0; a fair one about 2000 each.
  EXPECT_GT(counts[0], kRounds / 4);
  EXPECT_GT(counts[1], kRounds / 4);
}

TEST(SelectTest, BlocksUntilAnotherThreadSends) {
  Chan<int> a(0), b(0);
  std::optional<int> got;
  std::thread t([&] { Select().RecvInto(a, &got).RecvInto(b, &got).Wait(); });
  ASSERT_TRUE(Eventually([&] { return a.WaitingReceivers() == 1 && b.WaitingReceivers() == 1; }));
  ASSERT_TRUE(b.Send(5));
  t.join();
  EXPECT_EQ(got, 5);
  // The losing case left its queue: a later sender is not taken by it.
  EXPECT_EQ(a.WaitingReceivers(), 0u);
  EXPECT_FALSE(a.TrySend(1));
}

TEST(SelectTest, SelectSendMeetsSelectRecvOnUnbufferedChannel) {
  Chan<int> ch(0);
  Chan<int> never(0);
  constexpr int kN = 200;
  std::thread sender([&] {
    for (int i = 0; i < kN; ++i) {
      int idx = Select().Send(ch, i).Recv(never).Wait();
      ASSERT_EQ(idx, 0);
    }
  });
  for (int i = 0; i < kN; ++i) {
    std::optional<int> v;
    int idx = Select().RecvInto(ch, &v).Recv(never).Wait();
    ASSERT_EQ(idx, 0);
    ASSERT_EQ(v, i);
  }
  sender.join();
}

TEST(SelectTest, TimeoutWhenNothingArrives) {
  Chan<int> a(0);
  bool timed_out = false;
  int idx = Select().Recv(a).Timeout(std::chrono::milliseconds(2), [&] { timed_out = true; }).Wait();
  EXPECT_EQ(idx, Select::kTimeout);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(a.WaitingReceivers(), 0u);
}

TEST(SelectTest, WaitsOnTickerAndContextTogether) {
  FakeClock clock;
  Ticker ticker = clock.NewTicker(std::chrono::seconds(1));
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::string> seen;
  std::thread loop([&, ctx = ctx] {
    for (bool run = true; run;) {
      Select()
          .Recv(ticker.C(), [&](std::optional<Time> t) { seen.push_back(FormatDuration(t->time_since_epoch() % std::chrono::minutes(1))); })
          .Recv(ctx.Done(), [&] { run = false; })
          .Wait();
    }
  });
  clock.Add(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return ticker.C().Len() == 0; }));
  clock.Add(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return ticker.C().Len() == 0; }));
  cancel();
  loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s"}));
}

TEST(SelectTest, ManyCasesBeyondInlineStorage) {
  std::vector<std::unique_ptr<Chan<int>>> chans;
  for (int i = 0; i < 12; ++i) chans.push_back(std::make_unique<Chan<int>>(1));
  ASSERT_TRUE(chans[10]->Send(10));
  Select sel;
  int got = -1;
  for (auto& c : chans) sel.Recv(*c, [&](std::optional<int> v) { got = *v; });
  EXPECT_EQ(sel.Wait(), 10);
  EXPECT_EQ(got, 10);
}

TEST(SelectTest, LargeHandlerStateIsKept) {
  Chan<int> a(1);
  ASSERT_TRUE(a.Send(1));
  std::array<char, 1000> big{};
  big[999] = 'z';
  char seen = 0;
  Select().Recv(a, [big, &seen] { seen = big[999]; }).Wait();
  EXPECT_EQ(seen, 'z');
}

}  // namespace
}  // namespace kelvane::util
