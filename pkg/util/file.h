// File helpers: a copy that never leaves a partial destination, file
// size and age, and creation of parent folders.
//
//   if (auto err = util::CopyFileAll("/etc/kelvane/kelvane.yaml", "/tmp/flare/etc/kelvane.yaml")) ...
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::util {

// Copies source to destination through a temporary file in the
// destination's folder, renamed over the destination at the end: the
// destination keeps its former content or holds the whole copy. The copy
// takes the source's permission bits.
Error CopyFile(const std::string& source, const std::string& destination);
// Writes `data` to a new temporary file in the folder of `path` (created
// with O_EXCL and `mode`, so it never has wider bits, whatever file was
// there), then renames it over `path`: readers see the old file or the
// whole new one, and a link at `path` is replaced, not followed.
Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned mode);
// EnsureParentDirsExist(destination), then CopyFile.
Error CopyFileAll(const std::string& source, const std::string& destination);
[[nodiscard]] std::expected<int64_t, Error> GetFileSize(const std::string& path);
[[nodiscard]] std::expected<Time, Error> GetFileModTime(const std::string& path);
// Creates the folder that holds `path` and every missing folder above it
// (mode 0777 less the umask); existing folders are fine.
Error EnsureParentDirsExist(const std::string& path);

}  // namespace kelvane::util
