// A fake check state storage for tests of its callers (the check handlers):
// an in-memory map with switchable failures.
//
//   auto fake = std::make_shared<state::FakeCheckStateAPI>();
//   state::SetCheckStateManagerForTest(fake);
//   ... the code under test calls SetState / GetState ...
//   EXPECT_EQ(fake->Stored("mycheck", "k"), "v1");
//   fake->FailSetStateWith(util::Error("disk full"));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pkg/collector/check/state/state.h"
#include "pkg/collector/check/state/state_impl.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::check::state {

class FakeCheckStateAPI : public CheckStateAPI {
 public:
  void Clear() override {
    util::MutexLock lock(mu_);
    clears_++;
  }

  std::expected<std::string, util::Error> GetState(std::string_view checkName, std::string_view key) override {
    util::MutexLock lock(mu_);
    if (getError_) return std::unexpected(getError_);
    auto it = states_.find({std::string(checkName), std::string(key)});
    return it == states_.end() ? std::string(kEmptyState) : it->second;
  }

  util::Error SetState(std::string_view checkName, std::string_view key, std::string_view state) override {
    util::MutexLock lock(mu_);
    if (setError_) return setError_;
    states_[{std::string(checkName), std::string(key)}] = std::string(state);
    return {};
  }

  // What SetState stored, or nothing.
  std::optional<std::string> Stored(const std::string& checkName, const std::string& key) const {
    util::MutexLock lock(mu_);
    auto it = states_.find({checkName, key});
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  // Later calls fail with `err` (none: they work again).
  void FailSetStateWith(util::Error err) {
    util::MutexLock lock(mu_);
    setError_ = std::move(err);
  }
  void FailGetStateWith(util::Error err) {
    util::MutexLock lock(mu_);
    getError_ = std::move(err);
  }
  int Clears() const {
    util::MutexLock lock(mu_);
    return clears_;
  }

 private:
  mutable util::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> states_ GUARDED_BY(mu_);
  util::Error setError_ GUARDED_BY(mu_);
  util::Error getError_ GUARDED_BY(mu_);
  int clears_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane::collector::check::state
