#include "pkg/diagnose/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kelvane::diagnose {

namespace detail {
bool ColorDefault(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal) return false;
  if (no_color != nullptr) return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return true;
}
}  // namespace detail

namespace {

std::atomic<bool>& ColorFlag() {
  static std::atomic<bool> flag{
      detail::ColorDefault(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"))};
  return flag;
}

std::string Wrap(const char* code, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 10);
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return out;
}

}  // namespace

std::ostream& ConsoleOutput() { return std::cout; }

bool ColorEnabled() { return ColorFlag().load(std::memory_order_relaxed); }
void SetColorEnabled(bool enabled) { ColorFlag().store(enabled, std::memory_order_relaxed); }

std::string Blue(std::string_view text) { return Wrap("34", text); }
std::string Green(std::string_view text) { return Wrap("32", text); }
std::string Red(std::string_view text) { return Wrap("31", text); }
std::string Yellow(std::string_view text) { return Wrap("33", text); }
std::string Cyan(std::string_view text) { return Wrap("36", text); }

}  // namespace kelvane::diagnose
