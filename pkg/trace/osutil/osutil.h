// The fatal exit of spanhub. With the info or version flag the message
// goes to standard output (a person is reading the console), otherwise to
// the log at critical level, flushed; then the process ends with status 1
// without running any clean-up.
//
//   osutil::SetConsoleOutput(flags.info || flags.version);
//   osutil::Exitf("Cannot create logger: %v", err);
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/strfmt.h"

namespace kelvane::trace::osutil {

void SetConsoleOutput(bool on);
[[noreturn]] void Exit(const std::string& message);

template <class... A>
[[noreturn]] void Exitf(std::string_view format, const A&... a) {
  Exit(util::Sprintf(format, a...));
}

}  // namespace kelvane::trace::osutil
