// Where the running program lives, and where a command would be found.
//
//   auto folder = executable::Folder();          // e.g. "/opt/kelvane/bin"
//   auto python = executable::ResolvePath("python3");
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::executable {

// The folder of the running program, symbolic links resolved.
[[nodiscard]] std::expected<std::string, util::Error> Folder();
// As Folder, but when the links cannot be resolved the folder of the
// unresolved path is given instead of an error.
[[nodiscard]] std::expected<std::string, util::Error> FolderAllowSymlinkFailure();
// The absolute path of the command `name` as the shell would find it:
// names holding a "/" are taken as they are, others are looked up on PATH.
// Errors: `exec: %q: executable file not found in $PATH`, or the reason a
// path given with a "/" is not an executable file.
[[nodiscard]] std::expected<std::string, util::Error> ResolvePath(std::string_view name);

// Replaces the program path read at process start (tests); an empty text
// restores it.
void SetProgramPathForTest(std::string path);

}  // namespace kelvane::executable
