// The single-dash command line of the programs that take flags rather than
// commands (spanhub, taskwatch, the tray): "-name", "--name", "-name=value",
// "-name value" for a string flag, "-name=false" for a boolean one. Parsing
// stops at the first argument that is not a flag, at "-" and after "--".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::util::flagset {

struct Flag {
  std::string_view name;
  bool boolean = false;
  // Help text; a name between backquotes is the argument's name in the
  // usage text ("Write memory profile to `file`").
  std::string_view help;
};

// The error of "-h" or "-help" where no such flag is defined: the caller
// prints its usage text.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

// Calls `set` once for every flag given, in order, with the flag's
// definition and its value ("true"/"false" for a boolean one). An undefined
// flag, a flag without its argument, a boolean that does not parse or a
// malformed name ends the parse with the error the usage text goes with.
[[nodiscard]] util::Error Parse(std::span<const Flag> flags, std::span<const std::string> args,
                                const std::function<void(const Flag&, std::string_view value)>& set);

// "Usage of <program>:" and each flag with its help text.
[[nodiscard]] std::string Usage(std::string_view program, std::span<const Flag> flags);

}  // namespace kelvane::util::flagset
