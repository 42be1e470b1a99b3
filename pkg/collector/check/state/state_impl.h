// The check state manager behind state.h, for the package and its tests.
//
//   util::FakeClock clock;
//   state::CheckStateManager m(state::Config{.StateRootPath = dir, ...}, clock);
//   state::SetCheckStateManagerForTest(fake);   // what GetCheckStateManager returns
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/collector/check/state/state.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"

namespace kelvane::collector::check::state {

// Keeps only ASCII letters, digits, "_" and "-".
std::string CleanName(std::string_view part);

// Where the state of one key lives.
struct StateLocation {
  std::string folder;  // created before use
  std::string file;    // the state file
  std::string id;      // the file relative to the root: the cache key
};

// The location of (checkName, key) under `root`, computed without touching
// the disk. Fails when the check name or the key's name part is empty
// after cleaning (a state needs a file of its own).
[[nodiscard]] std::expected<StateLocation, util::Error> LocateState(std::string_view root, std::string_view checkName,
                                                                    std::string_view key);

class CheckStateManager final : public CheckStateAPI {
 public:
  explicit CheckStateManager(Config config, util::Clock& clock = util::RealClock());

  void Clear() override;
  [[nodiscard]] std::expected<std::string, util::Error> GetState(std::string_view checkName,
                                                                 std::string_view key) override;
  util::Error SetState(std::string_view checkName, std::string_view key, std::string_view state) override;

  const Config& config() const { return config_; }

 private:
  [[nodiscard]] std::expected<StateLocation, util::Error> prepare(std::string_view checkName,
                                                                  std::string_view key) const;
  [[nodiscard]] std::expected<std::string, util::Error> readFromDisk(std::string_view checkName, std::string_view key);
  util::Duration lifetime() const;

  const Config config_;
  cache::Cache cache_;
  // Orders each disk read with the cache fill that follows it against
  // each rename with its cache update, so that the cache never keeps a
  // state older than the file. (It guards the file system, not a member.)
  util::Mutex diskMu_;
};

// Makes GetCheckStateManager return `api` (null forgets the process-wide
// manager, so that InitCheckStateManager creates a new one).
void SetCheckStateManagerForTest(std::shared_ptr<CheckStateAPI> api);

}  // namespace kelvane::collector::check::state
