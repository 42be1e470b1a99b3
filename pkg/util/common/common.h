// Small helpers over texts shared by many packages.
//
//   auto set = common::NewStringSet("a", "b");
//   set.Add("a");                        // already there: listed once
//   std::vector<std::string> all = set.GetAll();   // in no particular order
//
//   auto upper = common::StringSliceTransform(names, [](const std::string& s) { return ToUpper(s); });
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvane::common {

// A set of texts.
class StringSet {
 public:
  StringSet() = default;
  StringSet(std::initializer_list<std::string_view> items);
  explicit StringSet(std::span<const std::string> items);

  void Add(std::string_view item);
  bool Contains(std::string_view item) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The members, in no particular order.
  std::vector<std::string> GetAll() const;

 private:
  std::unordered_set<std::string> items_;
};

// A set holding the given texts.
template <class... S>
  requires(std::is_convertible_v<const S&, std::string_view> && ...)
StringSet NewStringSet(const S&... items) {
  StringSet set;
  (set.Add(std::string_view(items)), ...);
  return set;
}
inline StringSet NewStringSet(std::span<const std::string> items) { return StringSet(items); }

// A new list of the same length with `fn` applied to each element, in order.
template <class F>
  requires std::is_convertible_v<std::invoke_result_t<F&, const std::string&>, std::string>
std::vector<std::string> StringSliceTransform(std::span<const std::string> in, F&& fn) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(fn(s));
  return out;
}

}  // namespace kelvane::common
