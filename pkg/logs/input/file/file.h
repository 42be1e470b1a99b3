// Files to tail and where to start reading them.
//
//   file::File f{"/var/log/app.log", false, source};
//   auto mode = file::TailingModeAfterChange(registry, f.Identifier(), config::TailingMode::Beginning);
//   auto [pos, err] = file::Position(registry, f.Identifier(), mode);   // err: a bad stored offset
//   tailer->Start(pos.offset, pos.whence);
//
// The offsets registry keys a file by "file:" followed by its path as
// configured or found (not made absolute).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <expected>
#include <utility>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/config/sources.h"
#include "pkg/util/error.h"

namespace kelvane::logs::input::file {

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekEnd = 2;

struct File {
  std::string Path;
  bool IsWildcardPath = false;
  std::shared_ptr<config::LogSource> Source;

  // The path, plus "/" and the container identifier for container sources.
  std::string GetScanKey() const;
  // "file:" followed by the path.
  std::string Identifier() const { return "file:" + Path; }
};

struct StartPosition {
  int64_t offset = 0;
  int whence = kSeekStart;
  bool operator==(const StartPosition&) const = default;
};

// The mode to use when a source asks for `requested`: a change between
// beginning and end since the registry's record gives beginning (to
// beginning) or forceEnd (to end); force modes are used as they are.
config::TailingMode TailingModeAfterChange(const auditor::Registry& registry, std::string_view identifier,
                                           config::TailingMode requested);

// Where to start: the stored offset when there is one (an unreadable one
// is the error; start at FallbackPosition then), else the mode's end.
std::expected<StartPosition, util::Error> Position(const auditor::Registry& registry, std::string_view identifier,
                                                   config::TailingMode mode);
// Where to start when the stored offset cannot be read: the end for the
// mode End, else the beginning.
StartPosition FallbackPosition(config::TailingMode mode);

}  // namespace kelvane::logs::input::file
