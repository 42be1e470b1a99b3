#include "pkg/logs/restart/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "pkg/util/chan.h"

namespace kelvane::logs::restart {
namespace {

struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

class Recorder final : public Restartable {
 public:
  Recorder(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  void Start() override { j_.Add("start " + name_); }
  void Stop() override { j_.Add("stop " + name_); }

 private:
  std::string name_;
  Journal& j_;
};

// Stops only once every member of its group has entered Stop: a serial
// stopper would deadlock on it, a parallel one lets all of them through.
class Barrier final : public Stoppable {
 public:
  Barrier(std::atomic<int>& entered, int n) : entered_(entered), n_(n) {}
  void Stop() override {
    entered_.fetch_add(1);
    while (entered_.load() < n_) std::this_thread::yield();
  }

 private:
  std::atomic<int>& entered_;
  int n_;
};

TEST(RestartTest, StarterAndSerialStopperKeepListOrder) {
  Journal j;
  auto a = std::make_shared<Recorder>("a", j);
  auto b = std::make_shared<Recorder>("b", j);
  auto c = std::make_shared<Recorder>("c", j);
  auto starter = NewStarter({a, b});
  starter->Add({c});
  starter->Start();
  auto stopper = NewSerialStopper({c});
  stopper->Add({b, a});
  stopper->Stop();
  EXPECT_EQ(j.events, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
}

TEST(RestartTest, ParallelStopperStopsMembersAtTheSameTime) {
  std::atomic<int> entered{0};
  std::vector<std::shared_ptr<Stoppable>> members;
  for (int i = 0; i < 3; i++) members.push_back(std::make_shared<Barrier>(entered, 3));
  auto group = NewParallelStopper(members);
  group->Stop();  // would never return if members were stopped one by one
  EXPECT_EQ(entered.load(), 3);
  NewParallelStopper()->Stop();  // an empty group returns at once
}

TEST(RestartTest, GroupsNest) {
  Journal j;
  auto inputs = NewParallelStopper({std::make_shared<Recorder>("in", j)});
  auto all = NewSerialStopper({inputs, std::make_shared<Recorder>("pipelines", j)});
  all->Stop();
  EXPECT_EQ(j.events, (std::vector<std::string>{"stop in", "stop pipelines"}));
}

}  // namespace
}  // namespace kelvane::logs::restart
