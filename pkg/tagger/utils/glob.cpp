/*
 * Compile cuts a pattern at its stars into literal pieces. Match pins the first and last piece to
 * the ends of the name unless a star stands there, then looks for the others in order between
 * them.
 */
#include "pkg/tagger/utils/glob.h"

#include <cstddef>

namespace kelvane::tagger::utils {

namespace {

// The first position at or after `from` where `needle` occurs in `hay`
// (Knuth-Morris-Pratt: linear in both), or npos.
size_t FindLinear(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty()) return from;
  // fail[i] is the length of the longest proper prefix that also ends at i; for "aab" it is 0, 1,
  // 0.
  std::vector<size_t> fail(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

}  // namespace

Glob Glob::Compile(std::string_view pattern) {
  Glob g;
  g.leadingStar_ = !pattern.empty() && pattern.front() == '*';
  g.trailingStar_ = !pattern.empty() && pattern.back() == '*';
  std::string cur;
  for (char c : pattern) {
    if (c == '*') {
      g.hasStar_ = true;
      if (!cur.empty()) g.pieces_.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Keeps pieces_ non-empty even for "" and "*", since Match calls front().
  if (!cur.empty() || g.pieces_.empty()) g.pieces_.push_back(std::move(cur));
  return g;
}

bool Glob::Match(std::string_view name) const {
  if (!hasStar_) return name == pieces_.front();
  size_t pos = 0;
  size_t first = 0;
  size_t last = pieces_.size();
  if (!leadingStar_) {
    const std::string& p = pieces_.front();
    if (!name.starts_with(p)) return false;
    pos = p.size();
    first = 1;
  }
  size_t end = name.size();
  if (!trailingStar_ && last > first) {
    const std::string& p = pieces_.back();
    // The size check keeps prefix and suffix from overlapping: "ab*ba" must not match "aba", as 2
    // + 2 > 3.
    if (name.size() < pos + p.size() || !name.ends_with(p)) return false;
    end = name.size() - p.size();
    --last;
  }
  // Leftmost placement of each middle piece is always safe for "*" only.
  const std::string_view middle = name.substr(0, end);
  for (size_t i = first; i < last; ++i) {
    size_t at = FindLinear(middle, pieces_[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + pieces_[i].size();
  }
  return pos <= end;
}

}  // namespace kelvane::tagger::utils
