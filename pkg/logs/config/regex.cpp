/*
 * Wraps RE2 for matching and for replacing matches through a template. ReplaceTemplate::Parse
 * turns the text into literal and group segments once, taking group numbers from a Regex, and
 * ReplaceAll then walks the matches and has Expand write the segments. A template therefore
 * belongs to the Regex it was parsed with.
 */
#include "pkg/logs/config/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "pkg/util/utf8.h"

namespace kelvane::logs::config {

struct Regex::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& opts)
      : re(re2::StringPiece(pattern.data(), pattern.size()), opts) {}
  RE2 re;
};

namespace {

RE2::Options Options() {
  RE2::Options o;
  o.set_log_errors(false);
  // The budget makes an oversized expression fail to compile.
  o.set_max_mem(Regex::kMaxMemory);
  return o;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A reference after "$": the name (or number) and the rest of the text;
// false when the text starts no valid reference.
bool ExtractReference(std::string_view s, std::string_view& name, int& num, std::string_view& rest) {
  if (s.empty()) return false;
  bool brace = false;
  if (s[0] == '{') {
    brace = true;
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && IsNameByte(s[i])) i++;
  if (i == 0) return false;
  // The name runs as far as it can: "$1x" asks for a group named "1x", while "${1}x" is group 1
  // followed by x.
  name = s.substr(0, i);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return false;
    i++;
  }
  num = 0;
  for (char c : name) {
    // Stopping at 100000000 before the multiplication keeps num at 999999999 or less, which fits
    // an int. A result of -1 means the reference is looked up as a name.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (name[0] == '0' && name.size() > 1) num = -1;  // no leading zeros
  rest = s.substr(i);
  return true;
}

}  // namespace

// With one group in the expression, "$1-XXXX" becomes a segment for group 1 and the literal
// "-XXXX".
ReplaceTemplate ReplaceTemplate::Parse(std::string_view text, const Regex& re) {
  ReplaceTemplate t;
  std::string lit;
  auto addGroup = [&](int g) {
    if (g < 0 || g > re.NumGroups()) return;  // stands for nothing
    if (!lit.empty()) t.segments_.push_back({std::move(lit), -1});
    lit.clear();
    t.segments_.push_back({{}, g});
    t.maxGroup_ = std::max(t.maxGroup_, g);
  };
  while (!text.empty()) {
    size_t d = text.find('$');
    if (d == std::string_view::npos) break;
    lit.append(text.substr(0, d));
    text.remove_prefix(d + 1);
    if (!text.empty() && text[0] == '$') {
      lit.push_back('$');
      text.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    int num = -1;
    if (!ExtractReference(text, name, num, rest)) {
      // The "$" is already consumed and text is unchanged, so what follows is read as literal
      // text: "$-" stays "$-".
      lit.push_back('$');
      continue;
    }
    text = rest;
    addGroup(num >= 0 ? num : re.GroupIndex(name));
  }
  lit.append(text);
  if (!lit.empty()) t.segments_.push_back({std::move(lit), -1});
  return t;
}

// Appends to out; groups must have at least MaxGroup() + 1 entries. A group that took no part in
// the match has a null view and adds nothing.
void ReplaceTemplate::Expand(const std::string_view* groups, std::string& out) const {
  for (const auto& s : segments_) {
    if (s.group < 0) {
      out.append(s.literal);
    } else if (groups[s.group].data() != nullptr) {
      out.append(groups[s.group]);
    }
  }
}

Regex::Regex(std::string pattern, std::unique_ptr<Impl> impl) : pattern_(std::move(pattern)), impl_(std::move(impl)) {}
Regex::~Regex() = default;

std::expected<std::shared_ptr<const Regex>, util::Error> Regex::Compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>(pattern, Options());
  if (!impl->re.ok()) return std::unexpected(util::Error(impl->re.error()));
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(impl)));
}

bool Regex::Match(std::string_view text) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

int Regex::NumGroups() const { return impl_->re.NumberOfCapturingGroups(); }

int Regex::GroupIndex(std::string_view name) const {
  const auto& names = impl_->re.NamedCapturingGroups();
  auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

bool Regex::ReplaceAll(std::string_view text, const ReplaceTemplate& tmpl, std::string& out) const {
  constexpr int kInline = 10;
  // Group 0 is needed even for a template without references, since the match position comes from
  // it. References up to $9 fit the inline arrays.
  int nsub = std::max(1, tmpl.MaxGroup() + 1);
  re2::StringPiece inlinePieces[kInline];
  std::string_view inlineGroups[kInline];
  std::vector<re2::StringPiece> heapPieces;
  std::vector<std::string_view> heapGroups;
  re2::StringPiece* pieces = inlinePieces;
  std::string_view* groups = inlineGroups;
  if (nsub > kInline) {
    heapPieces.resize(nsub);
    heapGroups.resize(nsub);
    pieces = heapPieces.data();
    groups = heapGroups.data();
  }
  const RE2& re = impl_->re;
  size_t searchPos = 0;
  size_t lastMatchEnd = 0;
  bool any = false;
  while (searchPos <= text.size()) {
    // The full text is passed with a start offset, so "^" and "\b" still see what precedes the
    // offset.
    if (!re.Match(re2::StringPiece(text.data(), text.size()), searchPos, text.size(), RE2::UNANCHORED, pieces, nsub)) {
      break;
    }
    for (int g = 0; g < nsub; g++) groups[g] = std::string_view(pieces[g].data(), pieces[g].size());
    size_t mStart = static_cast<size_t>(groups[0].data() - text.data());
    size_t mEnd = mStart + groups[0].size();
    if (!any) {
      out.clear();
      any = true;
    }
    // Replacing "a*" by "X" in "baaac" gives "XbXcX": the empty match at 4 ends where "aaa" ended
    // and is skipped, while those at 0 and 5 are replaced.
    out.append(text.substr(lastMatchEnd, mStart - lastMatchEnd));
    // No replacement for an empty match right after another match.
    if (mEnd > lastMatchEnd || mStart == 0) tmpl.Expand(groups, out);
    lastMatchEnd = mEnd;
    size_t width = 0;
    if (searchPos < text.size()) {
      uint32_t r = 0;
      // An empty match moves on by a whole character, so no multi-byte sequence is split.
      width = util::DecodeRune(text, searchPos, &r);
      if (width == 0) width = 1;
    }
    if (searchPos + width > mEnd) {
      searchPos += width;
    } else if (searchPos + 1 > mEnd) {
      // Reached at the end of the text, where width is 0; stepping past it ends the loop.
      searchPos++;
    } else {
      searchPos = mEnd;
    }
  }
  // Without a match, out keeps its former content.
  if (!any) return false;
  out.append(text.substr(lastMatchEnd));
  return true;
}

}  // namespace kelvane::logs::config
