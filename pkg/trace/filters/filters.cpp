/*
 * Rejects resources that match an ignore pattern and rewrites span and statistics fields by rules.
 * Patterns from both sides go through Compile, and replacements go through ReplaceAll, which finds
 * the matches and lets Expand write the text for each. Rules run in list order over the same data,
 * so a later rule sees what an earlier one wrote. The compiled patterns are only read after
 * construction, while the spans and groups are changed in place.
 */
#include "pkg/trace/filters/filters.h"

#include <re2/re2.h>

#include <charconv>
#include <map>
#include <string>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::filters {

namespace {

// Gives null for a bad pattern. RE2's own logging is off, so reporting is left to the callers:
// Blacklister logs and skips, NewReplaceRule returns an error.
std::unique_ptr<re2::RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends repl with its references to the submatches of one match.
void Expand(std::string& out, std::string_view repl, const re2::RE2& re, const re2::StringPiece* groups, int n) {
  while (!repl.empty()) {
    const size_t d = repl.find('$');
    if (d == std::string_view::npos) {
      out.append(repl);
      return;
    }
    out.append(repl.substr(0, d));
    repl.remove_prefix(d);
    if (repl.size() > 1 && repl[1] == '$') {
      out.push_back('$');
      repl.remove_prefix(2);
      continue;
    }
    // Parse $name or ${name}; a malformed reference keeps the "$" as text.
    const bool brace = repl.size() > 1 && repl[1] == '{';
    size_t i = brace ? 2 : 1;
    const size_t start = i;
    while (i < repl.size() && IsNameChar(repl[i])) ++i;
    // Only the "$" is consumed here; what follows is read again as plain text, so "${" comes out
    // as "${".
    if (i == start || (brace && (i >= repl.size() || repl[i] != '}'))) {
      out.push_back('$');
      repl.remove_prefix(1);
      continue;
    }
    const std::string_view name = repl.substr(start, i - start);
    repl.remove_prefix(brace ? i + 1 : i);
    int num = -1;
    // A name made only of digits is a group number, read as far as the digits go: "$12" is group
    // 12, not group 1 followed by "2".
    if (name.find_first_not_of("0123456789") == std::string_view::npos) {
      num = 0;
      for (char c : name) {
        num = num * 10 + (c - '0');
        // Stopping here keeps the next multiplication within an int: the largest value reached is
        // 999999999. The reference then expands to nothing.
        if (num >= 100000000) {
          num = -1;
          break;
        }
      }
    } else {
      const auto& names = re.NamedCapturingGroups();
      if (auto it = names.find(std::string(name)); it != names.end()) num = it->second;
    }
    // Unknown names, numbers past the last group and groups that took no part in the match add
    // nothing. Group 0 is the whole match.
    if (num >= 0 && num < n && groups[num].data() != nullptr) out.append(groups[num].data(), groups[num].size());
  }
}

// Gives the byte length of the UTF-8 character at pos. Past the end, or on a cut or malformed
// sequence, it gives 1, so the search in ReplaceAll still moves forward.
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 1;
  const auto b = static_cast<unsigned char>(s[pos]);
  size_t w = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (pos + w > s.size()) return 1;
  for (size_t k = 1; k < w; ++k) {
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return w;
}

}  // namespace

Blacklister::Blacklister(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    auto re = Compile(p);
    if (!re) {
      log::Errorf("Invalid resource filter: %q", p);
      continue;
    }
    list_.push_back(std::move(re));
  }
}

// Defined here because the header only declares RE2, and destroying the list needs the full type.
Blacklister::~Blacklister() = default;

// The match is not anchored: "health" also rejects "GET /healthz". With no patterns everything is
// allowed.
bool Blacklister::AllowsResource(std::string_view resource) const {
  for (const auto& re : list_) {
    if (re2::RE2::PartialMatch(resource, *re)) return false;
  }
  return true;
}

bool Blacklister::Allows(const pb::Span& span) const { return AllowsResource(span.Resource); }
bool Blacklister::AllowsStat(const pb::ClientGroupedStats& g) const { return AllowsResource(g.Resource); }

std::expected<ReplaceRule, util::Error> NewReplaceRule(std::string name, std::string pattern, std::string repl) {
  auto re = Compile(pattern);
  if (!re) return std::unexpected(util::Errorf("error parsing regexp: %q", pattern));
  return ReplaceRule{std::move(name), std::move(pattern), std::shared_ptr<const re2::RE2>(std::move(re)),
                     std::move(repl)};
}

// For "a*" on "baaac" with "-", the empty match at 0 gives "-", then "b" is copied and "aaa"
// becomes "-". The empty match at 4 touches the previous one and is skipped, "c" is copied, and
// the empty match at the end gives the last "-": "-b-c-".
std::string ReplaceAll(const re2::RE2& re, std::string_view s, std::string_view repl) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t lastEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= s.size()) {
    // The whole text is passed with a start offset, not a shortened view, so "^" still matches
    // only at the real start.
    if (!re.Match(s, searchPos, s.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    const size_t a0 = static_cast<size_t>(groups[0].data() - s.data());
    const size_t a1 = a0 + groups[0].size();
    out.append(s.substr(lastEnd, a0 - lastEnd));
    // No replacement for an empty match right after another match.
    if (a1 > lastEnd || a0 == 0) Expand(out, repl, re, groups.data(), n);
    lastEnd = a1;
    const size_t w = RuneWidth(s, searchPos);
    // Continues at the end of the match, or one whole character on if the match was empty. Without
    // that step an empty match would repeat for ever.
    searchPos = searchPos + w > a1 ? searchPos + w : a1;
  }
  out.append(s.substr(lastEnd));
  return out;
}

void Replacer::Replace(const pb::Trace& trace) const {
  for (const auto& rule : rules_) {
    for (const auto& s : trace) {
      if (!s) continue;
      if (rule.Name == "*") {
        if (s->Meta) {
          for (auto& e : *s->Meta) e.value = ReplaceAll(*rule.Re, e.value, rule.Repl);
        }
        s->Resource = ReplaceAll(*rule.Re, s->Resource, rule.Repl);
      } else if (rule.Name == "resource.name") {
        s->Resource = ReplaceAll(*rule.Re, s->Resource, rule.Repl);
      } else if (s->Meta) {
        // Edits the stored value through the pointer, so a key the span lacks is not added.
        if (std::string* v = s->Meta->Find(rule.Name)) *v = ReplaceAll(*rule.Re, *v, rule.Repl);
      }
    }
  }
}

namespace {
void ReplaceStatusCode(const ReplaceRule& rule, pb::ClientGroupedStats& g) {
  const std::string text = ReplaceAll(*rule.Re, std::to_string(g.HTTPStatusCode), rule.Repl);
  uint32_t code = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, code);
  // The code changes only if the whole result is a number that fits 32 bits. "504" is taken; "5xx"
  // stops parsing after the 5 and leaves the old code.
  if (!text.empty() && ec == std::errc() && p == end && text[0] != '-' && text[0] != '+') g.HTTPStatusCode = code;
}
}  // namespace

// A group is matched by resource and status code only, so a rule for any other key has no effect
// here.
void Replacer::ReplaceStatsGroup(pb::ClientGroupedStats& g) const {
  for (const auto& rule : rules_) {
    if (rule.Name == "*") {
      g.Resource = ReplaceAll(*rule.Re, g.Resource, rule.Repl);
      ReplaceStatusCode(rule, g);
    } else if (rule.Name == "resource.name") {
      g.Resource = ReplaceAll(*rule.Re, g.Resource, rule.Repl);
    } else if (rule.Name == "http.status_code") {
      ReplaceStatusCode(rule, g);
    }
  }
}

}  // namespace kelvane::trace::filters
