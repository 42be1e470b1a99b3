#include "cmd/agent/api/request_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvane::agent::api {
namespace {

using Refusal = RequestQueue::Refusal;

// A queue whose requests record when they start and why they were refused,
// by name ("a1": connection a's first), and all that happens to them in
// order in `log` (their connection marked "+a1", unmarked "-a1").
struct Fixture {
  explicit Fixture(RequestQueue::Options o) : q(std::move(o)) {}
  RequestQueue::Ticket Add(uint64_t conn, const std::string& name, const std::string& route,
                           RequestQueue::Clock::time_point deadline = RequestQueue::Clock::time_point::max()) {
    const auto t = q.NewTicket();
    q.Add(
        t, conn, route, deadline,
        [this, name] {
          // A start that fails may not call the queue under its lock.
          (void)q.GetStats();
          log.push_back("start " + name);
          if (failing.contains(name)) return false;
          started.push_back(name);
          return true;
        },
        [this, name](Refusal why) {
          log.push_back("refuse " + name);
          refused.emplace_back(name, why);
        },
        [this, name](bool served) { log.push_back((served ? "+" : "-") + name); });
    return t;
  }
  RequestQueue q;
  std::set<std::string> failing;  // whose start fails (no handler thread)
  std::vector<std::string> started;
  std::vector<std::pair<std::string, Refusal>> refused;
  std::vector<std::string> log;
};

// Turns go to the connections in turn, each connection's in order; a route
// at its bound holds back only its own requests.
TEST(RequestQueue, TurnsGoToTheConnectionsInTurnAndARouteHoldsOnlyItsOwn) {
  Fixture f({.slots = 2, .perRoute = 2});
  f.Add(1, "a1", "slow");
  f.Add(1, "a2", "slow");
  EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2"}));
  // Connection 1 has many waiting; 2 and 3 one each.
  for (const char* n : {"a3", "a4", "a5"}) f.Add(1, n, "cheap");
  f.Add(2, "b1", "cheap");
  f.Add(3, "c1", "cheap");
  f.q.Done("slow");
  f.q.Done("slow");
  f.q.Done("cheap");
  f.q.Done("cheap");
  f.q.Done("cheap");
  EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "a4", "a5"}));

  Fixture g({.slots = 3, .perRoute = 2});
  g.Add(1, "s1", "slow");
  g.Add(2, "s2", "slow");
  g.Add(3, "s3", "slow");  // waits: its route has two running
  g.Add(4, "v1", "version");
  EXPECT_EQ(g.started, (std::vector<std::string>{"s1", "s2", "v1"}));
  const auto st = g.q.GetStats();
  EXPECT_EQ(st.routeWaits, 1u);
  EXPECT_EQ(st.queued, 1u);
  EXPECT_EQ(st.running, 3u);
  g.q.Done("version");
  EXPECT_EQ(g.started.size(), 3u) << "a free slot is no room for a route at its bound";
  g.q.Done("slow");
  EXPECT_EQ(g.started.back(), "s3");
}

// A waiting request leaves unrun when cancelled or when its deadline passed
// by its turn; a started one cannot be cancelled; the stop drops the rest
// with neither function called.
TEST(RequestQueue, CancelExpiryAndStop) {
  Fixture f({.slots = 1, .perRoute = 1});
  const auto running = f.Add(1, "a", "r");
  const auto b = f.Add(2, "b", "r");
  f.Add(3, "c", "r", RequestQueue::Clock::now() - std::chrono::seconds(1));
  f.Add(4, "d", "r");
  f.Add(5, "e", "r");
  EXPECT_FALSE(f.q.Cancel(running, Refusal::Cancelled)) << "it started";
  EXPECT_TRUE(f.q.Cancel(b, Refusal::Shed));
  EXPECT_FALSE(f.q.Cancel(b, Refusal::Cancelled)) << "refused once";
  f.q.Done("r");
  EXPECT_EQ(f.started, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(f.refused, (std::vector<std::pair<std::string, Refusal>>{{"b", Refusal::Shed}, {"c", Refusal::Expired}}));
  f.q.Stop();
  f.q.Done("r");
  f.Add(6, "f", "r");
  EXPECT_EQ(f.started.size(), 2u);
  EXPECT_EQ(f.refused.size(), 2u);
  const auto st = f.q.GetStats();
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.shed, 1u);
  EXPECT_EQ(st.expired, 1u);
  EXPECT_EQ(st.cancelled, 0u);
}

// A request whose start fails (no handler thread) frees its slot and is
// refused, and the next ones start in its place: the queue never wedges.
TEST(RequestQueue, AFailedStartFreesItsSlot) {
  Fixture f({.slots = 1, .perRoute = 1});
  f.failing = {"a", "b"};
  f.Add(1, "a", "r");
  f.Add(2, "b", "r");
  f.Add(3, "c", "r");
  EXPECT_EQ(f.started, (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.refused,
            (std::vector<std::pair<std::string, Refusal>>{{"a", Refusal::Unstarted}, {"b", Refusal::Unstarted}}));
  f.q.Done("r");
  f.failing = {"d"};
  f.Add(4, "d", "r");
  f.Add(5, "e", "r");
  EXPECT_EQ(f.started, (std::vector<std::string>{"c", "e"}));
  const auto st = f.q.GetStats();
  EXPECT_EQ(st.unstarted, 3u);
  EXPECT_EQ(st.running, 1u);
  EXPECT_EQ(st.queued, 0u);
}

// A request's connection is marked in the step that takes it off the queue,
// before its start (a Cancel that finds it gone finds it marked), and
// unmarked before its refusal when its start fails; one refused while it
// waits is never marked.
TEST(RequestQueue, TheConnectionIsMarkedInTheStepThatTakesItsRequest) {
  Fixture f({.slots = 1, .perRoute = 1});
  f.failing = {"b"};
  f.Add(1, "a", "r");
  f.Add(2, "b", "r");
  const auto c = f.Add(3, "c", "r");
  f.Add(4, "d", "r");
  EXPECT_TRUE(f.q.Cancel(c, Refusal::Cancelled));
  f.q.Done("r");
  EXPECT_EQ(f.log, (std::vector<std::string>{"+a", "start a", "refuse c", "+b", "start b", "-b", "+d", "refuse b",
                                             "start d"}));
}

}  // namespace
}  // namespace kelvane::agent::api
