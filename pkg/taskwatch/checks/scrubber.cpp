#include "pkg/taskwatch/checks/scrubber.h"

#include <re2/re2.h>

#include "pkg/taskwatch/checks/text.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::checks {
namespace {

std::string ProcessKey(const sysinfo::process::FilledProcess& p) {
  return "p:" + std::to_string(p.Pid) + "|c:" + std::to_string(p.CreateTime);
}

}  // namespace

const std::vector<std::string>& DefaultBlacklist() { return config::DefaultBlacklistPatterns(); }

std::vector<Pattern> CompileBlacklist(const std::vector<std::string>& patterns) {
  const auto& texts = patterns;
  std::vector<Pattern> out;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& t : texts) {
    auto re = std::make_shared<const re2::RE2>(t, opts);
    if (!re->ok()) {
      (void)log::Warnf("Invalid blacklist pattern: %s", t);
      continue;
    }
    out.push_back(std::move(re));
  }
  return out;
}

bool IsBlacklisted(const std::vector<std::string>& cmdline, const std::vector<Pattern>& patterns) {
  if (patterns.empty()) return false;
  const std::string joined = JoinBlanks(cmdline);
  for (const auto& re : patterns) {
    if (re2::RE2::PartialMatch(joined, *re)) {
      log::Debugf("Filter process: %s based on blacklist: %s", joined, re->pattern());
      return true;
    }
  }
  return false;
}

const std::vector<std::string>& DefaultSensitiveWords() {
  static const std::vector<std::string> words = {"password",   "passwd", "mysql_pwd", "access_token",
                                                 "auth_token", "api_key", "apikey",    "secret",
                                                 "credentials", "stripetoken"};
  return words;
}

DataScrubber::DataScrubber() { AddCustomSensitiveWords(DefaultSensitiveWords()); }

DataScrubber::DataScrubber(const config::ScrubberSettings& s) : enabled_(s.Enabled), stripAll_(s.StripAllArguments) {
  AddCustomSensitiveWords(DefaultSensitiveWords());
  AddCustomSensitiveWords(s.CustomSensitiveWords);
}

DataScrubber::~DataScrubber() = default;

void DataScrubber::AddCustomSensitiveWords(const std::vector<std::string>& words) {
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& w : words) {
    bool valid = true;
    for (char c : w) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '*')) valid = false;
    }
    if (!valid) {
      (void)log::Warnf(
          "data scrubber: %s skipped. The sensitive word must contain only alphanumeric characters, underscores or "
          "wildcards ('*')",
          w);
      continue;
    }
    if (w == "*") {
      (void)log::Warnf("data scrubber: ignoring wildcard-only ('*') sensitive word as it is not supported");
      continue;
    }
    std::string part;
    bool skip = false;
    for (size_t i = 0; i < w.size(); i++) {
      if (w[i] != '*') {
        part += w[i];
      } else if (i + 1 == w.size()) {
        part += "[^ =:]*";
      } else if (w[i + 1] == '*') {
        skip = true;
        break;
      } else {
        part += "[^\\s=:$/]*";
      }
    }
    if (skip) {
      (void)log::Warnf("data scrubber: %s skipped. The sensitive word must not contain two consecutives '*'", w);
      continue;
    }
    auto re = std::make_shared<const re2::RE2>(
        "(?P<key>( +| -{1,2})(?i)" + part + ")(?P<delimiter> +|=|:)(?P<value>[^\\s]*)", opts);
    if (!re->ok()) {
      (void)log::Warnf("data scrubber: %s skipped. It couldn't be compiled into a regex expression", w);
      continue;
    }
    patterns_.push_back(std::move(re));
  }
}

std::pair<std::vector<std::string>, bool> DataScrubber::ScrubCommand(const std::vector<std::string>& cmdline) const {
  std::string text = JoinBlanks(cmdline);
  bool changed = false;
  for (const auto& re : patterns_) {
    if (re2::RE2::GlobalReplace(&text, *re, "\\1\\3********") > 0) changed = true;
  }
  if (!changed) return {cmdline, false};
  return {SplitBlanks(text), true};
}

std::vector<std::string> DataScrubber::StripArguments(const std::vector<std::string>& cmdline) {
  if (cmdline.empty()) return cmdline;
  return {SplitBlanks(cmdline[0])[0]};
}

std::vector<std::string> DataScrubber::ScrubProcessCommand(const sysinfo::process::FilledProcess& p) {
  if (stripAll_) return StripArguments(p.Cmdline);
  if (!enabled_) return p.Cmdline;
  const std::string key = ProcessKey(p);
  auto it = seen_.find(key);
  // A process that rewrote its arguments since its last scrub is scrubbed
  // again: a clean first line says nothing about the next one.
  if (it == seen_.end() || it->second.raw != p.Cmdline) {
    auto [line, changed] = ScrubCommand(p.Cmdline);
    Seen s{p.Cmdline, changed ? std::move(line) : std::vector<std::string>{}, changed};
    it = seen_.insert_or_assign(key, std::move(s)).first;
  }
  return it->second.changed ? it->second.scrubbed : p.Cmdline;
}

void DataScrubber::IncrementCacheAge() {
  if (++cacheCycles_ == cacheMaxCycles_) {
    seen_.clear();
    cacheCycles_ = 0;
  }
}

}  // namespace kelvane::taskwatch::checks
