// Small text values kept in files under the run folder, so that they
// survive restarts. One file per key holds the value's bytes and nothing
// else.
//
// A key "prefix:name" lives in <run folder>/prefix/name, a key without ":"
// directly in the run folder. Each part keeps only ASCII letters, digits,
// "_" and "-", so no key can name a path outside the run folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::persistentcache {

// Where the run folder is read from; the setting is asked again on every
// call. Until set, the default run folder "/var/lib/kelvane/run".
void SetRunPathSource(std::function<std::string()> source);

// The file of `key`, creating the prefix folder (mode 0700, with missing
// parents) for a key with a prefix.
[[nodiscard]] std::expected<std::filesystem::path, util::Error> GetFileForKey(std::string_view key);

// Replaces the file of `key` (mode 0600) by one holding `value`, atomically:
// written aside, synced and renamed over it.
util::Error Write(std::string_view key, std::string_view value);

// The value of `key`; empty and no error when it was never written.
[[nodiscard]] std::expected<std::string, util::Error> Read(std::string_view key);

}  // namespace kelvane::persistentcache
