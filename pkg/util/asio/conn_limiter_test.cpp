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
// too, after the ones that waited past their grace for a request, the one
// queued longest first. One still in its grace, waiting or queued, and a
// busy one never: the new one is not admitted then.
TEST(ConnLimiter, QueuedOnesMakeRoomAfterTheWaitingPastTheirGrace) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    std::vector<std::string> queued;  // of a, b, c, in this order; the others busy
    std::vector<std::string> waiting;
    std::vector<std::string> closed;  // when d comes (none: d not admitted)
  } cases[] = {
      {"past the grace: the waiting one first", std::chrono::milliseconds(0), {"a"}, {"b"}, {"b"}},
      {"past the grace: the one queued longest", std::chrono::milliseconds(0), {"b", "a"}, {}, {"b"}},
      {"a queued one in its grace is kept", std::chrono::hours(1), {"b", "a"}, {}, {}},
      {"queued and waiting ones in their grace are kept", std::chrono::hours(1), {"a"}, {"c"}, {}},
      {"nothing queued: the waiting one in its grace is kept", std::chrono::hours(1), {}, {"c"}, {}},
  };
  for (const Case& c : cases) {
    Table t(3, c.grace);
    for (const char* n : {"a", "b", "c"}) {
      ASSERT_NE(t.Add(n), 0u) << c.name;
      t.limiter.Busy(t.ids[n]);
    }
    for (const auto& n : c.queued) t.limiter.Queued(t.ids[n]);
    for (const auto& n : c.waiting) t.limiter.Waiting(t.ids[n]);
    const auto room = t.limiter.RoomIn(std::chrono::steady_clock::now());
    EXPECT_EQ(room.kind, c.closed.empty() ? ConnLimiter::Room::Later : ConnLimiter::Room::Now) << c.name;
    EXPECT_EQ(t.Add("d") == 0, c.closed.empty()) << c.name;
    EXPECT_EQ(t.closed, c.closed) << c.name;
    const bool queuedOne = !c.closed.empty() && std::find(c.queued.begin(), c.queued.end(), c.closed[0]) != c.queued.end();
    EXPECT_EQ(t.limiter.GetStats().shed, queuedOne ? 1u : 0u) << c.name;
  }
  Table t(1, std::chrono::hours(1));
  t.Add("a");
  t.limiter.Busy(t.ids["a"]);
  EXPECT_EQ(t.Add("b"), 0u) << "a busy one is never closed";
}

// A connection just answered may be given a grace of its own from its
// answer: it is not closed for room before that is over, even past the
// grace of its admission; without one, it makes room at once.
TEST(ConnLimiter, AnAnsweredOneKeepsTheGraceOfItsAnswer) {
  for (const bool answerGrace : {false, true}) {
    SCOPED_TRACE(answerGrace ? "with a grace from its answer" : "without");
    Table t(1);
    ASSERT_NE(t.Add("a"), 0u);
    t.limiter.Busy(t.ids["a"]);
    t.limiter.Waiting(t.ids["a"], answerGrace ? std::chrono::hours(1) : std::chrono::milliseconds(0));
    const auto now = std::chrono::steady_clock::now();
    const auto room = t.limiter.RoomIn(now);
    EXPECT_EQ(room.kind, answerGrace ? ConnLimiter::Room::Later : ConnLimiter::Room::Now);
    EXPECT_EQ(t.Add("b") == 0, answerGrace);
    EXPECT_EQ(t.closed.empty(), answerGrace);
    if (answerGrace) {
      EXPECT_GT(room.wait, std::chrono::minutes(59));
      EXPECT_EQ(t.limiter.RoomIn(now + std::chrono::hours(2)).kind, ConnLimiter::Room::Now);
    }
  }
}

// A newcomer in its grace is not cut by the next one: a flood of new
// connections is refused while the first ones have their grace.
TEST(ConnLimiter, ANewOneIsNotCutByTheNext) {
  Table t(2, std::chrono::hours(1));
  ASSERT_NE(t.Add("a"), 0u);
  ASSERT_NE(t.Add("b"), 0u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(t.Add("flood" + std::to_string(i)), 0u);
  EXPECT_TRUE(t.closed.empty());
  EXPECT_EQ(t.limiter.GetStats().refused, 10u);
}

// RoomIn tells an acceptor to hold new clients back while the ones that
// might make room (waiting or queued) are in their grace, and until the
// first grace ends; that there is room when a place is free or one may go;
// and that a new one would be refused when every one is served.
TEST(ConnLimiter, RoomInHoldsNewClientsBackForTheGrace) {
  using Room = ConnLimiter::Room;
  const auto now = std::chrono::steady_clock::now();
  const auto later = now + std::chrono::hours(2);
  Table t(2, std::chrono::hours(1));
  ASSERT_NE(t.Add("a"), 0u);
  EXPECT_EQ(t.limiter.RoomIn(now).kind, Room::Now) << "a free place";
  ASSERT_NE(t.Add("b"), 0u);
  auto room = t.limiter.RoomIn(now);
  ASSERT_EQ(room.kind, Room::Later);
  EXPECT_GT(room.wait, std::chrono::minutes(59));
  EXPECT_LE(room.wait, std::chrono::hours(1) + std::chrono::minutes(1));
  EXPECT_EQ(t.limiter.RoomIn(later).kind, Room::Now) << "past the grace: a makes room";
  t.limiter.Queued(t.ids["a"]);
  t.limiter.Busy(t.ids["b"]);
  room = t.limiter.RoomIn(now);
  EXPECT_EQ(room.kind, Room::Later) << "a queued one in its grace";
  EXPECT_GT(room.wait, std::chrono::minutes(59));
  EXPECT_EQ(t.limiter.RoomIn(later).kind, Room::Now) << "a queued one past its grace makes room";
  t.limiter.Busy(t.ids["a"]);
  EXPECT_EQ(t.limiter.RoomIn(now).kind, Room::Full);
  EXPECT_EQ(t.limiter.RoomIn(later).kind, Room::Full);
  t.limiter.Waiting(t.ids["b"]);
  EXPECT_EQ(t.limiter.RoomIn(now).kind, Room::Later);
}

TEST(ConnLimiter, GraceIsATenthOfTheReadTimeWithinBounds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(GraceOf(milliseconds(500)), milliseconds(100));
  EXPECT_EQ(GraceOf(std::chrono::seconds(5)), milliseconds(500));
  EXPECT_EQ(GraceOf(std::chrono::seconds(30)), milliseconds(1000));
}

}  // namespace
}  // namespace kelvane::asioutil
