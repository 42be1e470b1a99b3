// Check state storage: small texts that checks keep from one run to the
// next, stored in files under `check_state_root_path` and cached in memory
// for `check_state_expiration_duration`.
//
//   state::InitCheckStateManager();                       // at agent start
//   auto states = state::GetCheckStateManager();
//   if (util::Error err = states->SetState("mysql", "replication:last", "{\"pos\":12}")) { ... }
//   std::string s = states->GetState("mysql", "replication:last").value_or(std::string(state::kEmptyState));
//   states->Clear();                                      // at agent stop: the cache only
//
// Each check's states live in a folder of their own under the root, named
// by the check's name without the characters outside [a-zA-Z0-9_-]. Below
// it a key is a name, or a folder part and a name part separated by the
// first colon, both cleaned the same way:
//   ("mysql", "last")            -> <root>/mysql/last
//   ("mysql", "my check:st/1")   -> <root>/mysql/mycheck/st1
// Folders are created (mode 0700) by reads and writes alike. A state file
// holds the text byte for byte (mode 0600); it is replaced as a whole
// (written aside, then renamed over), so a reader never sees a mix of two
// writes. "{}" stands for "no state".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::collector::check::state {

// The state of a key that has none.
inline constexpr std::string_view kEmptyState = "{}";

struct Config {
  std::string StateRootPath;                 // check_state_root_path
  util::Duration CacheExpirationDuration{};  // check_state_expiration_duration; <= 0: entries never expire
  util::Duration CachePurgeDuration{};       // check_state_purge_duration; <= 0: no background purge
};

// The three settings from `cfg` (config::Global() without one).
Config GetStateConfig(const config::Config& cfg);
Config GetStateConfig();

// What check handlers use. Safe for concurrent use.
class CheckStateAPI {
 public:
  virtual ~CheckStateAPI() = default;

  // Empties the in-memory cache; the files stay.
  virtual void Clear() = 0;
  // The state of `key` for the check named `checkName`: from the cache
  // while fresh, else from its file (without one trailing line feed), then
  // cached. A missing file is "{}" (cached too). On failure (logged) the
  // error; the state to use then is kEmptyState.
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetState(std::string_view checkName,
                                                                         std::string_view key) = 0;
  // Replaces the file of `key` with `state` and caches it. On failure
  // (logged) the file and the cache are left as they were.
  virtual util::Error SetState(std::string_view checkName, std::string_view key, std::string_view state) = 0;
};

// A manager over `config`, with its cache purge running until it is
// destroyed.
std::unique_ptr<CheckStateAPI> NewCheckStateManager(const Config& config);
// The same with GetStateConfig().
std::unique_ptr<CheckStateAPI> NewCheckStateManager();

// Creates the process-wide manager from the global configuration; later
// calls do nothing. Returns the process-wide manager.
std::shared_ptr<CheckStateAPI> InitCheckStateManager();
// The process-wide manager, or null before InitCheckStateManager.
std::shared_ptr<CheckStateAPI> GetCheckStateManager();

}  // namespace kelvane::collector::check::state
