#include "pkg/util/asio/conn_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kelvane::asioutil {
namespace {

// A table of named connections whose closers record who was closed.
struct Table {
  explicit Table(size_t max, std::chrono::milliseconds grace = {},
                 ConnLimiter::Proof proof = ConnLimiter::Proof::kNone)
      : limiter(max, grace, proof) {}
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
    EXPECT_EQ(st.refused, 0u) << c.name << ": not admitted now is not refused (its server decides)";
  }
}

// A server that asks for a token: at the limit the ones that have not
// shown it make room first, waiting, queued, then served (the one served
// longest); a token holder only once every place is one's, and never while
// served.
TEST(ConnLimiter, AServedConnectionWithoutTheTokenMakesRoom) {
  struct Case {
    std::string name;
    std::vector<std::string> busy;    // in this order (a, b, c admitted in theirs)
    std::vector<std::string> proven;  // showed the token
    std::vector<std::string> queued;
    std::vector<std::string> closed;  // when d comes
  } cases[] = {
      {"every one served, none proven: the one served longest", {"b", "a", "c"}, {}, {}, {"b"}},
      {"the proven are passed over", {"a", "b", "c"}, {"a"}, {}, {"b"}},
      {"every one served and proven: refused", {"a", "b", "c"}, {"a", "b", "c"}, {}, {}},
      {"a waiting one first", {"a", "b"}, {}, {}, {"c"}},
      {"a queued one before a served one", {"a", "b"}, {}, {"c"}, {"c"}},
      {"a token holder queued is kept for one served without it", {"a", "b"}, {"c"}, {"c"}, {"a"}},
      {"a token holder waiting is kept for one served without it", {"a", "b"}, {"c"}, {}, {"a"}},
      {"every place a token holder's: the waiting one", {"a", "b"}, {"a", "b", "c"}, {}, {"c"}},
      {"every place a token holder's: the queued one", {"a", "b"}, {"a", "b", "c"}, {"c"}, {"c"}},
  };
  for (const Case& c : cases) {
    Table t(3, {}, ConnLimiter::Proof::kToken);
    for (const char* n : {"a", "b", "c"}) ASSERT_NE(t.Add(n), 0u) << c.name;
    for (const auto& n : c.busy) t.limiter.Busy(t.ids[n]);
    for (const auto& n : c.proven) t.limiter.Proven(t.ids[n]);
    for (const auto& n : c.queued) t.limiter.Queued(t.ids[n]);
    EXPECT_EQ(t.limiter.RoomIn(std::chrono::steady_clock::now()).kind,
              c.closed.empty() ? ConnLimiter::Room::Full : ConnLimiter::Room::Now)
        << c.name;
    const ConnLimiter::Id d = t.Add("d");
    EXPECT_EQ(d == 0, c.closed.empty()) << c.name;
    EXPECT_EQ(t.closed, c.closed) << c.name;
  }
  // Without the rule a served connection never makes room.
  Table plain(1);
  plain.Add("a");
  plain.limiter.Busy(plain.ids["a"]);
  EXPECT_EQ(plain.Add("b"), 0u);
}

// A new connection without the token, in its grace, holds its place
// against the token holders: the server waits for its grace rather than
// close one of theirs; once served without the token it makes room.
TEST(ConnLimiter, TokenHoldersWaitForTheGraceOfOneWithoutIt) {
  Table t(3, std::chrono::seconds(30), ConnLimiter::Proof::kToken);
  for (const char* n : {"a", "b"}) {
    ASSERT_NE(t.Add(n), 0u);
    t.limiter.Proven(t.ids[n]);
    t.limiter.Busy(t.ids[n]);
    t.limiter.Waiting(t.ids[n]);  // answered: its grace is over
  }
  ASSERT_NE(t.Add("c"), 0u);
  EXPECT_EQ(t.limiter.RoomIn(std::chrono::steady_clock::now()).kind, ConnLimiter::Room::Later);
  EXPECT_EQ(t.Add("d"), 0u);
  EXPECT_TRUE(t.closed.empty());
  t.limiter.Busy(t.ids["c"]);
  ASSERT_NE(t.Add("d"), 0u);
  EXPECT_EQ(t.closed, std::vector<std::string>{"c"});
  // Now every place but d's is a token holder's, d in its grace.
  EXPECT_EQ(t.Add("e"), 0u);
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

// Who makes room, by what each of a, b, c (admitted in this order, their
// grace an hour) has done since: the grace protects only a new one that has
// sent no whole request yet. One answered and idle, or whose whole request
// waits its turn, has had it; the waiting ones go first, then the one queued
// longest; a busy one never.
TEST(ConnLimiter, OnlyANewOneKeepsItsGrace) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;  // (who, "queued" | "busy" | "answered"), in order
    std::vector<std::string> closed;                         // when d comes (none: d not admitted now)
    ConnLimiter::Room::Kind room;                            // what d meets
  } cases[] = {
      {"all new, in their grace", {}, {}, ConnLimiter::Room::Later},
      {"an answered one has had its grace", {{"b", "answered"}}, {"b"}, ConnLimiter::Room::Now},
      {"a queued one has had its grace", {{"c", "queued"}}, {"c"}, ConnLimiter::Room::Now},
      {"the one queued longest", {{"b", "queued"}, {"a", "queued"}}, {"b"}, ConnLimiter::Room::Now},
      {"an answered one before a queued one", {{"a", "queued"}, {"c", "answered"}}, {"c"}, ConnLimiter::Room::Now},
      {"answered, then asking again: queued", {{"a", "answered"}, {"a", "queued"}}, {"a"}, ConnLimiter::Room::Now},
      {"busy ones and a new one", {{"a", "busy"}, {"b", "busy"}}, {}, ConnLimiter::Room::Later},
      {"every one busy", {{"a", "busy"}, {"b", "busy"}, {"c", "busy"}}, {}, ConnLimiter::Room::Full},
  };
  for (const Case& c : cases) {
    Table t(3, std::chrono::hours(1));
    for (const char* n : {"a", "b", "c"}) ASSERT_NE(t.Add(n), 0u) << c.name;
    for (const auto& [who, what] : c.steps) {
      const ConnLimiter::Id id = t.ids[who];
      if (what == "queued") t.limiter.Queued(id);
      if (what == "busy" || what == "answered") t.limiter.Busy(id);
      if (what == "answered") t.limiter.Waiting(id);
    }
    EXPECT_EQ(t.limiter.RoomIn(std::chrono::steady_clock::now()).kind, c.room) << c.name;
    EXPECT_EQ(t.Add("d") == 0, c.closed.empty()) << c.name;
    EXPECT_EQ(t.closed, c.closed) << c.name;
    bool queuedOne = false;
    for (const auto& [who, what] : c.steps) {
      if (!c.closed.empty() && who == c.closed[0]) queuedOne = what == "queued";
    }
    EXPECT_EQ(t.limiter.GetStats().shed, queuedOne ? 1u : 0u) << c.name;
  }
}

// A pipelining client (its next request already sent, each answered at
// once) is answered and waits again between its requests: it makes room in
// any of those moments, however many answers it has had.
TEST(ConnLimiter, AClientAnsweredOverAndOverStillMakesRoom) {
  Table t(1, std::chrono::hours(1));
  ASSERT_NE(t.Add("pipeliner"), 0u);
  for (int i = 0; i < 1000; i++) {
    t.limiter.Busy(t.ids["pipeliner"]);
    t.limiter.Waiting(t.ids["pipeliner"]);
  }
  EXPECT_EQ(t.limiter.RoomIn(std::chrono::steady_clock::now()).kind, ConnLimiter::Room::Now);
  EXPECT_NE(t.Add("tracer"), 0u);
  EXPECT_EQ(t.closed, std::vector<std::string>{"pipeliner"});
}

// A newcomer in its grace is not cut by the next one: a flood of new
// connections is not admitted while the first ones have their grace. Those
// wait for room (their server holds them back): none is counted refused
// until its server refuses it.
TEST(ConnLimiter, ANewOneIsNotCutByTheNext) {
  Table t(2, std::chrono::hours(1));
  ASSERT_NE(t.Add("a"), 0u);
  ASSERT_NE(t.Add("b"), 0u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(t.Add("flood" + std::to_string(i)), 0u);
  EXPECT_TRUE(t.closed.empty());
  EXPECT_EQ(t.limiter.GetStats().refused, 0u);
  t.limiter.Refused();
  EXPECT_EQ(t.limiter.GetStats().refused, 1u);
}

// RoomIn tells an acceptor to hold new clients back while the only ones
// that might make room are new ones in their grace, and until the first
// grace ends; that there is room when a place is free or one may go; and
// that a new one would not be admitted when every one is served.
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
  t.limiter.Busy(t.ids["a"]);
  room = t.limiter.RoomIn(now);
  EXPECT_EQ(room.kind, Room::Later) << "b, new, in its grace";
  t.limiter.Queued(t.ids["b"]);
  EXPECT_EQ(t.limiter.RoomIn(std::chrono::steady_clock::now()).kind, Room::Now) << "a queued one makes room at once";
  t.limiter.Busy(t.ids["b"]);
  EXPECT_EQ(t.limiter.RoomIn(now).kind, Room::Full);
  EXPECT_EQ(t.limiter.RoomIn(later).kind, Room::Full);
  t.limiter.Waiting(t.ids["b"]);
  EXPECT_EQ(t.limiter.RoomIn(std::chrono::steady_clock::now()).kind, Room::Now) << "answered: its grace is over";
}

}  // namespace
}  // namespace kelvane::asioutil
