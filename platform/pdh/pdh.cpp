/*
 * Builds and splits the text form of counter paths. MakePath joins the parts without checking
 * them; ParsePath does the checking, and writes its output only once the whole path is accepted.
 */
#include "platform/pdh/pdh.h"

namespace kelvane::platform::pdh {

std::string MakePath(const CounterPathElements& e) {
  std::string out;
  if (!e.machine.empty()) out += "\\\\" + e.machine;
  out += "\\" + e.object;
  if (!e.instance.empty()) out += "(" + e.instance + ")";
  out += "\\" + e.counter;
  return out;
}

bool ParsePath(std::string_view path, CounterPathElements* out) {
  if (path.find('\0') != std::string_view::npos) return false;
  CounterPathElements e;
  if (path.starts_with("\\\\")) {
    path.remove_prefix(2);
    const size_t slash = path.find('\\');
    if (slash == std::string_view::npos || slash == 0) return false;
    e.machine = std::string(path.substr(0, slash));
    // Keeps the backslash after the machine, which the next check requires.
    path.remove_prefix(slash);
  }
  if (!path.starts_with('\\')) return false;
  path.remove_prefix(1);
  // Splitting at the last backslash lets an instance contain backslashes, but never a counter.
  const size_t last = path.rfind('\\');
  if (last == std::string_view::npos || last == 0 || last + 1 == path.size()) return false;
  e.counter = std::string(path.substr(last + 1));
  std::string_view object = path.substr(0, last);
  if (object.ends_with(')')) {
    // The first "(" pairs with the final ")", so "Process(svc (x86))" gives the instance "svc
    // (x86)".
    const size_t open = object.find('(');
    if (open == std::string_view::npos || open == 0) return false;
    e.instance = std::string(object.substr(open + 1, object.size() - open - 2));
    if (e.instance.empty()) return false;
    object = object.substr(0, open);
  }
  if (object.empty() || object.find_first_of("()\\") != std::string_view::npos) return false;
  e.object = std::string(object);
  *out = std::move(e);
  return true;
}

}  // namespace kelvane::platform::pdh
