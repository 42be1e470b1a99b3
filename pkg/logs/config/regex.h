// Compiled regular expressions of the logs processing rules, on a
// linear-time engine (no backtracking: a 1 MB line is matched in time
// proportional to its length whatever the pattern). Each expression has a
// bounded memory budget; a pattern the engine refuses (back-references,
// look-around, too large) does not compile.
//
//   auto re = config::Regex::Compile("(\\d{4})-\\d{4}");
//   if (!re) return re.error();
//   bool hit = (*re)->Match("card 1234-5678");
//   auto tmpl = config::ReplaceTemplate::Parse("$1-XXXX", **re);
//   std::string out;
//   (*re)->ReplaceAll("card 1234-5678", tmpl, out);   // "card 1234-XXXX"
//
// A compiled expression is immutable and safe for concurrent matching.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::logs::config {

class Regex;

// A replacement text with its "$" references resolved against one
// expression: "$1", "${1}", "$name", "${name}" stand for capture groups
// (an unknown or unmatched group for nothing), "$$" for a single "$"; a
// name without braces takes every following letter, digit and "_". A "$"
// that starts no valid reference is kept as it is.
class ReplaceTemplate {
 public:
  ReplaceTemplate() = default;
  static ReplaceTemplate Parse(std::string_view text, const Regex& re);

  // The highest group index used, -1 when the template uses no group.
  int MaxGroup() const { return maxGroup_; }
  // Appends the expansion for one match; groups[i] is group i (nullptr
  // data for a group that did not take part).
  void Expand(const std::string_view* groups, std::string& out) const;

 private:
  struct Segment {
    std::string literal;  // used when group < 0
    int group = -1;
  };
  std::vector<Segment> segments_;
  int maxGroup_ = -1;
};

class Regex {
 public:
  // Memory budget of one compiled expression (program and matching caches).
  static constexpr int64_t kMaxMemory = 8 << 20;

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The engine's error text when the pattern does not compile.
  [[nodiscard]] static std::expected<std::shared_ptr<const Regex>, util::Error> Compile(std::string_view pattern);

  const std::string& Pattern() const { return pattern_; }
  // True when the expression matches anywhere in `text`.
  bool Match(std::string_view text) const;
  // Number of capture groups (group 0, the whole match, not counted).
  int NumGroups() const;
  // Index of the named group, -1 when there is none.
  int GroupIndex(std::string_view name) const;
  // Replaces every non-overlapping match, leftmost first, by the template's
  // expansion, writing the result to `out` (cleared first). An empty match
  // right after a previous match is not replaced. Returns false, leaving
  // `out` untouched, when nothing matched.
  bool ReplaceAll(std::string_view text, const ReplaceTemplate& tmpl, std::string& out) const;

 private:
  struct Impl;
  explicit Regex(std::string pattern, std::unique_ptr<Impl> impl);
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::logs::config
