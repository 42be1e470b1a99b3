// Files and folders of a file tree read as if the tree were the root
// folder: the host's tree mounted in the agent's container ("/host") is
// read the way the host itself reads it. A link is resolved inside the
// tree (".." stops at its top, an absolute target starts again from its
// top), so it never leads into the agent's own files, whatever it names.
// The one reader of every file of a host's etc.
//
//   auto text = sysinfo::ReadInTree("/host", "etc/os-release", 64 * 1024);
//   // /host/etc/os-release -> ../usr/lib/os-release: /host/usr/lib/os-release
//   auto names = sysinfo::ListInTree("/host", "/etc/chrony/conf.d", 4096);
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::sysinfo {

// Links followed in one resolution at most (the kernel's own bound).
inline constexpr int kMaxTreeLinks = 40;
// Folders below the tree's top at most.
inline constexpr size_t kMaxTreeDepth = 64;

// The regular file `path` names inside `tree`, read whole. An error when it
// cannot be reached inside the tree (naming the path that is missing), is
// not a regular file, takes more than kMaxTreeLinks links or folders deeper
// than kMaxTreeDepth, or holds more than `maxBytes`.
[[nodiscard]] std::expected<std::string, util::Error> ReadInTree(const std::string& tree, std::string_view path,
                                                                 size_t maxBytes);

// The names in the folder `path` names inside `tree`, sorted ("." and ".."
// left out). An error when the folder cannot be reached inside the tree
// (as ReadInTree) or holds more than `maxEntries` entries.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> ListInTree(const std::string& tree,
                                                                              std::string_view path, size_t maxEntries);

// The largest os-release text read.
inline constexpr size_t kMaxOsReleaseBytes = 64 << 10;

// The operating system's identification: `etc/os-release`, else the
// vendor's copy `usr/lib/os-release`, both read inside `tree`. The error
// names why each could not be read (once when both say the same).
[[nodiscard]] std::expected<std::string, util::Error> ReadOsReleaseText(const std::string& tree);

}  // namespace kelvane::platform::sysinfo
