#include <charconv>

#include "pkg/logs/input/file/file.h"
#include "pkg/util/log/log.h"

namespace kelvane::logs::input::file {

std::string File::GetScanKey() const {
  if (Source && Source->Config && !Source->Config->Identifier.empty()) {
    return Path + "/" + Source->Config->Identifier;
  }
  return Path;
}

config::TailingMode TailingModeAfterChange(const auditor::Registry& registry, std::string_view identifier,
                                           config::TailingMode requested) {
  using config::TailingMode;
  if (requested != TailingMode::Beginning && requested != TailingMode::End) return requested;
  auto [stored, found] = config::TailingModeFromString(registry.GetTailingMode(identifier));
  (void)found;
  if (stored == requested) return requested;
  log::Infof("Tailing mode changed for %v. Was: %v: Now: %v", std::string(identifier),
             std::string(config::String(stored)), std::string(config::String(requested)));
  return requested == TailingMode::Beginning ? TailingMode::Beginning : TailingMode::ForceEnd;
}

std::pair<StartPosition, util::Error> Position(const auditor::Registry& registry, std::string_view identifier,
                                               config::TailingMode mode) {
  using config::TailingMode;
  if (mode == TailingMode::ForceBeginning) return {{0, kSeekStart}, {}};
  if (mode == TailingMode::ForceEnd) return {{0, kSeekEnd}, {}};
  std::string stored = registry.GetOffset(identifier);
  if (!stored.empty()) {
    int64_t off = 0;
    auto [p, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), off);
    if (ec == std::errc() && p == stored.data() + stored.size()) return {{off, kSeekStart}, {}};
    util::Error err = util::Errorf("invalid stored offset %q: %s", stored,
                                   ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    if (mode == TailingMode::End) return {{0, kSeekEnd}, err};
    return {{0, kSeekStart}, err};
  }
  if (mode == TailingMode::Beginning) return {{0, kSeekStart}, {}};
  return {{0, kSeekEnd}, {}};
}

}  // namespace kelvane::logs::input::file
