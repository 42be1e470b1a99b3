// ANSI colouring of console output for the diagnosis runner.
//
// Colouring is process-wide. It starts on only when the standard output is
// a terminal, the environment has no "NO_COLOR" variable and "TERM" is not
// "dumb". ConsoleOutput() is the writer that may show colours; once output
// goes anywhere else (a file, a buffer for the flare) the runner switches
// colouring off, and it stays off.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace kelvane::diagnose {

// The console writer of the colouring: the standard output.
std::ostream& ConsoleOutput();

bool ColorEnabled();
void SetColorEnabled(bool enabled);

// The text wrapped in ESC "[34m" / "[32m" / "[31m" / "[33m" / "[36m" and
// ESC "[0m", or the text unchanged while colouring is off.
std::string Blue(std::string_view text);
std::string Green(std::string_view text);
std::string Red(std::string_view text);
std::string Yellow(std::string_view text);
std::string Cyan(std::string_view text);

namespace detail {
// The start-up rule, on given inputs: `no_color` is null when NO_COLOR is
// unset, `term` null when TERM is unset.
bool ColorDefault(bool stdout_is_terminal, const char* no_color, const char* term);
}  // namespace detail

}  // namespace kelvane::diagnose
