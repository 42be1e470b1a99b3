// File-system helpers of the retry storage: owner-only folders and files,
// retry file names and listing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::forwarder::retry {

inline constexpr std::string_view kRetryFileExtension = ".retry";

// Creates `path` and its missing parents, each new folder with mode 0700.
util::Error mkdirAllOwnerOnly(const std::string& path);

// "2024_01_31__23_59_07_<digits>.retry" for the UTC time `t`; `digits`
// makes the name unique in the folder.
std::string retryFileName(util::Time t, uint64_t digits);

// True for a name whose extension (from its last ".") is exactly ".retry".
bool hasRetryExtension(std::string_view name);

struct RetryFileInfo {
  std::string path;
  int64_t size = 0;
  util::Time modTime{};
};

// The regular files of `folder` with the ".retry" extension, in name order
// (symbolic links and folders are skipped). An unreadable folder is an
// error.
[[nodiscard]] std::expected<std::vector<RetryFileInfo>, util::Error> listRetryFiles(const std::string& folder);

// Size and modification time of one file.
[[nodiscard]] std::expected<RetryFileInfo, util::Error> statFile(const std::string& path);

// The whole content of a file, refusing one larger than `max_bytes`.
[[nodiscard]] std::expected<std::string, util::Error> readFileLimited(const std::string& path, int64_t max_bytes);

}  // namespace kelvane::forwarder::retry
