// Trace filters: the Blacklister rejects traces whose root resource (and
// client statistics groups whose resource) matches an ignore pattern
// (apm_config.ignore_resources); the Replacer rewrites meta values,
// resources and status codes by rules (apm_config.replace_tags). Patterns
// are RE2; in a replacement $1, ${1}, $name, ${name} name submatches and
// $$ is a dollar sign.
//
//   Blacklister bl({"^GET /health$"});
//   if (!bl.Allows(*root)) drop();
//   auto rule = NewReplaceRule("http.url", "token=[^&]*", "token=?");
//   Replacer r({*rule});
//   r.Replace(chunk.Spans);
//
// Both are built once and then only read: every worker uses them at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace kelvane::trace::filters {

class Blacklister {
 public:
  // A pattern that does not compile is logged ("Invalid resource filter: %q")
  // and left out.
  explicit Blacklister(const std::vector<std::string>& patterns);
  ~Blacklister();
  bool Allows(const pb::Span& span) const;
  bool AllowsStat(const pb::ClientGroupedStats& g) const;
  size_t Size() const { return list_.size(); }

 private:
  bool AllowsResource(std::string_view resource) const;
  std::vector<std::unique_ptr<re2::RE2>> list_;
};

struct ReplaceRule {
  std::string Name;  // a meta key, "resource.name", or "*"
  std::string Pattern;
  std::shared_ptr<const re2::RE2> Re;
  std::string Repl;
};

// A rule with its pattern compiled; an error for a pattern that does not
// compile.
[[nodiscard]] std::expected<ReplaceRule, util::Error> NewReplaceRule(std::string name, std::string pattern,
                                                                     std::string repl);

// Every non-overlapping match of re in s, left to right, replaced by repl
// with its submatch references filled in.
std::string ReplaceAll(const re2::RE2& re, std::string_view s, std::string_view repl);

class Replacer {
 public:
  explicit Replacer(std::vector<ReplaceRule> rules) : rules_(std::move(rules)) {}
  void Replace(const pb::Trace& trace) const;
  void ReplaceStatsGroup(pb::ClientGroupedStats& g) const;
  bool Empty() const { return rules_.empty(); }

 private:
  std::vector<ReplaceRule> rules_;
};

}  // namespace kelvane::trace::filters
