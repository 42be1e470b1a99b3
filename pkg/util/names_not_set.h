// The names of a table of sources that are not set, in the table's order:
// what each component's MissingSources gives, which the agent checks once
// it has started.
//
//   return util::NamesNotSet({{"hostname", bool(s.hostname)}, {"uuid", bool(s.uuid)}});   // {"uuid"} when unset
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::util {

inline std::vector<std::string> NamesNotSet(std::initializer_list<std::pair<std::string_view, bool>> sources) {
  std::vector<std::string> out;
  for (const auto& [name, set] : sources) {
    if (!set) out.emplace_back(name);
  }
  return out;
}

}  // namespace kelvane::util
