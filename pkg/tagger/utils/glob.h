// Name patterns where "*" matches any run of characters (none included, "/"
// and "." too); every other character matches itself. Matching is linear in
// the name and the pattern: the literal pieces between stars are found left
// to right with a prefix-function search, never by backtracking, so a
// hostile label name cannot make it slow.
//
//   utils::Glob g = utils::Glob::Compile("app.*/name");
//   g.Match("app.kelvane/name");   // true
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::tagger::utils {

class Glob {
 public:
  static Glob Compile(std::string_view pattern);
  bool Match(std::string_view name) const;

 private:
  // The literal pieces; the first is anchored at the start unless the
  // pattern starts with "*", the last at the end unless it ends with "*".
  std::vector<std::string> pieces_;
  bool leadingStar_ = false;
  bool trailingStar_ = false;
  bool hasStar_ = false;
};

}  // namespace kelvane::tagger::utils
