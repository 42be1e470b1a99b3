#include "pkg/util/asio/conn_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kelvane::asioutil {
namespace {

// A table of named connections whose closers record who was closed.
struct Table {
  explicit Table(size_t max, std::chrono::milliseconds grace = {}) : limiter(max, grace) {}
  ConnLimiter::Id Add(const std::string& name) {
    const ConnLimiter::Id id = limiter.Admit([this, name] { closed.push_back(name); });
    if (id != 0) ids[name] = id;
    return id;
  }
  ConnLimiter limiter;
  std::map<std::string, ConnLimiter::Id> ids;
  std::vector<std::string> closed;
};

// Which connection makes room for a new one, for the phases of those open.
TEST(ConnLimiter, TheLongestWaitingMakesRoom) {
  struct Case {
    std::string name;
    std::vector<std::string> busy;     // a, b, c were admitted in this order
    std::vector<std::string> waiting;  // then went back to waiting, in this order
    std::vector<std::string> closed;   // when d comes
    bool refused;
  } cases[] = {
      {"all waiting: the first admitted", {}, {}, {"a"}, false},
      {"the oldest is being served: the next", {"a"}, {}, {"b"}, false},
      {"an answered keep-alive waits from its answer on", {"a"}, {"a"}, {"b"}, false},
      {"every one but the newest served", {"a", "b"}, {}, {"c"}, false},
      {"every one served: the new one is refused", {"a", "b", "c"}, {}, {}, true},
  };
  for (const Case& c : cases) {
    Table t(3);
    for (const char* n : {"a", "b", "c"}) ASSERT_NE(t.Add(n), 0u) << c.name;
    for (const auto& n : c.busy) t.limiter.Busy(t.ids[n]);
    for (const auto& n : c.waiting) t.limiter.Waiting(t.ids[n]);
    const ConnLimiter::Id d = t.Add("d");
    EXPECT_EQ(d == 0, c.refused) << c.name;
    EXPECT_EQ(t.closed, c.closed) << c.name;
    EXPECT_EQ(t.limiter.Open(), 3u) << c.name;
    const auto st = t.limiter.GetStats();
    EXPECT_EQ(st.evicted, c.closed.size()) << c.name;
    EXPECT_EQ(st.refused, c.refused ? 1u : 0u) << c.name;
  }
}

// A connection closed for room leaves the table at once: its own end later
// changes nothing, and each closer runs once.
TEST(ConnLimiter, ClosedForRoomIsGoneAndClosersRunOnce) {
  Table t(2);
  t.Add("a");
  t.Add("b");
  t.Add("c");  // closes a
  t.limiter.Remove(t.ids["a"]);
  t.limiter.Busy(t.ids["a"]);
  EXPECT_EQ(t.limiter.Open(), 2u);
  t.limiter.Remove(t.ids["b"]);
  EXPECT_EQ(t.limiter.Open(), 1u);
  EXPECT_NE(t.Add("d"), 0u) << "a free place needs no room made";
  t.limiter.CloseAll();
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(t.limiter.Open(), 0u);
  t.limiter.CloseAll();
  EXPECT_EQ(t.closed.size(), 3u);
}

// A flood of new connections never closes one being served, and the newest
// waiting ones are the last to go.
TEST(ConnLimiter, AFloodKeepsTheServedOnes) {
  Table t(4);
  t.Add("served");
  t.limiter.Busy(t.ids["served"]);
  for (int i = 0; i < 100; i++) ASSERT_NE(t.Add("flood" + std::to_string(i)), 0u);
  EXPECT_EQ(t.closed.size(), 97u);
  EXPECT_EQ(t.closed.front(), "flood0");
  EXPECT_EQ(t.closed.back(), "flood96");
  EXPECT_EQ(t.limiter.GetStats().admitted, 101u);
}

// Queued connections (a whole request waiting for its turn) make room
// too: after the ones that waited past their grace for a request, before the
// new ones still in it; a busy one never.
TEST(ConnLimiter, QueuedOnesMakeRoomAfterTheWaitingPastTheirGrace) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    std::vector<std::string> queued;  // of a, b, c, in this order; the others busy
    std::vector<std::string> waiting;
    std::vector<std::string> closed;  // when d comes
  } cases[] = {
      {"no grace: the waiting one first", std::chrono::milliseconds(0), {"a"}, {"b"}, {"b"}},
      {"the waiting one in its grace: the queued one", std::chrono::hours(1), {"b", "a"}, {"c"}, {"b"}},
      {"nothing queued: the waiting one in its grace", std::chrono::hours(1), {}, {"c"}, {"c"}},
      {"all busy but the queued", std::chrono::hours(1), {"c"}, {}, {"c"}},
  };
  for (const Case& c : cases) {
    Table t(3, c.grace);
    for (const char* n : {"a", "b", "c"}) {
      ASSERT_NE(t.Add(n), 0u) << c.name;
      t.limiter.Busy(t.ids[n]);
    }
    for (const auto& n : c.queued) t.limiter.Queued(t.ids[n]);
    for (const auto& n : c.waiting) t.limiter.Waiting(t.ids[n]);
    ASSERT_NE(t.Add("d"), 0u) << c.name;
    EXPECT_EQ(t.closed, c.closed) << c.name;
    const bool queuedOne = !c.closed.empty() && std::find(c.queued.begin(), c.queued.end(), c.closed[0]) != c.queued.end();
    EXPECT_EQ(t.limiter.GetStats().shed, queuedOne ? 1u : 0u) << c.name;
  }
  Table t(1, std::chrono::hours(1));
  t.Add("a");
  t.limiter.Busy(t.ids["a"]);
  EXPECT_EQ(t.Add("b"), 0u) << "a busy one is never closed";
}

}  // namespace
}  // namespace kelvane::asioutil
