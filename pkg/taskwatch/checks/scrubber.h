// The process blacklist and the command-line scrubber.
//
//   auto bl = checks::CompileBlacklist(cfg.Blacklist.Patterns);   // empty: nothing is hidden
//   bool hidden = checks::IsBlacklisted(args, bl);
//   checks::DataScrubber s(cfg.Scrubber);
//   args = s.ScrubProcessCommand(proc);      // "--password=********"
//   s.IncrementCacheAge();                   // once per process-check run
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/sysinfo/process/process.h"
#include "pkg/taskwatch/config/config.h"

namespace re2 {
class RE2;
}

namespace kelvane::taskwatch::checks {

using Pattern = std::shared_ptr<const re2::RE2>;

// The built-in process blacklist texts, in order.
const std::vector<std::string>& DefaultBlacklist();
// Compiles the texts in order (none: an empty blacklist); a text that does
// not compile is warned "Invalid blacklist pattern: %s" and left out.
std::vector<Pattern> CompileBlacklist(const std::vector<std::string>& patterns);
// The command line joined by blanks matches one of the patterns anywhere.
bool IsBlacklisted(const std::vector<std::string>& cmdline, const std::vector<Pattern>& patterns);

// The built-in sensitive words, in order.
const std::vector<std::string>& DefaultSensitiveWords();

class DataScrubber {
 public:
  DataScrubber();  // the defaults
  explicit DataScrubber(const config::ScrubberSettings& settings);
  ~DataScrubber();

  // Appends the patterns of `words`; refused words are warned and left out.
  void AddCustomSensitiveWords(const std::vector<std::string>& words);
  // The command line to report for `p`.
  std::vector<std::string> ScrubProcessCommand(const sysinfo::process::FilledProcess& p);
  void IncrementCacheAge();
  // The scrubbed line and whether anything changed.
  std::pair<std::vector<std::string>, bool> ScrubCommand(const std::vector<std::string>& cmdline) const;
  static std::vector<std::string> StripArguments(const std::vector<std::string>& cmdline);
  size_t patternCount() const { return patterns_.size(); }

 private:
  struct Seen {
    std::vector<std::string> raw;       // the line last scrubbed
    std::vector<std::string> scrubbed;  // empty: nothing to hide
    bool changed = false;
  };
  bool enabled_ = true;
  bool stripAll_ = false;
  std::vector<Pattern> patterns_;
  std::unordered_map<std::string, Seen> seen_;
  uint32_t cacheCycles_ = 0;
  uint32_t cacheMaxCycles_ = 25;
};

}  // namespace kelvane::taskwatch::checks
