/*
 * Both constructors go through Add, whose emplace changes nothing for a text already held, so
 * duplicates in the input collapse.
 */
#include "pkg/util/common/common.h"

namespace kelvane::common {

StringSet::StringSet(std::initializer_list<std::string_view> items) {
  for (auto s : items) Add(s);
}

StringSet::StringSet(std::span<const std::string> items) {
  for (const auto& s : items) Add(s);
}

void StringSet::Add(std::string_view item) { items_.emplace(item); }

// The set's default hash takes only strings, hence the temporary.
bool StringSet::Contains(std::string_view item) const { return items_.contains(std::string(item)); }

std::vector<std::string> StringSet::GetAll() const { return {items_.begin(), items_.end()}; }

}  // namespace kelvane::common
