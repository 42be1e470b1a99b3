/*
 * Decides where in a log file a new tailer begins reading. TailingModeAfterChange first compares
 * the requested mode with the one stored in the registry, Position then turns the resulting mode
 * and the stored offset into an offset and a whence, and FallbackPosition serves the caller when
 * the stored offset cannot be parsed.
 */
#include <charconv>

#include "pkg/logs/input/file/file.h"
#include "pkg/util/log/log.h"

namespace kelvane::logs::input::file {

// Without an identifier, sources that share a path share a key, so the scanner runs one tailer for
// them. Path /var/log/a.log with identifier c1 gives /var/log/a.log/c1.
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
  // ForceEnd makes Position skip the stored offset, while a change to Beginning still resumes from
  // it.
  return requested == TailingMode::Beginning ? TailingMode::Beginning : TailingMode::ForceEnd;
}

std::expected<StartPosition, util::Error> Position(const auditor::Registry& registry, std::string_view identifier,
                                                   config::TailingMode mode) {
  using config::TailingMode;
  if (mode == TailingMode::ForceBeginning) return StartPosition{0, kSeekStart};
  if (mode == TailingMode::ForceEnd) return StartPosition{0, kSeekEnd};
  std::string stored = registry.GetOffset(identifier);
  if (!stored.empty()) {
    int64_t off = 0;
    auto [p, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), off);
    // The whole string must parse: 12ab stops at the a and is an error, not offset 12.
    if (ec == std::errc() && p == stored.data() + stored.size()) return StartPosition{off, kSeekStart};
    return std::unexpected(util::Errorf("invalid stored offset %q: %s", stored,
                                        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  if (mode == TailingMode::Beginning) return StartPosition{0, kSeekStart};
  return StartPosition{0, kSeekEnd};
}

StartPosition FallbackPosition(config::TailingMode mode) {
  return mode == config::TailingMode::End ? StartPosition{0, kSeekEnd} : StartPosition{0, kSeekStart};
}

}  // namespace kelvane::logs::input::file
