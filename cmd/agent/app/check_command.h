// The `check` command: runs the instances of one check in this process and
// prints what they collected and their run statistics.
//
//   CheckOptions o;
//   o.json = true;
//   return RunCheckCommand(o, {"uptime"}, helpText);
//
// The command sends nothing: the aggregator never flushes and event-platform
// events stay in memory until printed. With `flare` the printed text is
// also written, scrubbed and owner-only, to "checks" under the log folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/util/error.h"

namespace YAML {
class Node;
}

namespace kelvane::agent::app {

struct CheckOptions {
  bool checkRate = false;
  int64_t checkTimes = 1;
  int64_t pause = 0;  // milliseconds
  std::string logLevel;
  int64_t delay = 100;  // milliseconds
  bool json = false;
  bool table = false;
  std::string breakpoint;
  bool profileMemory = false;
  bool fullSketches = false;
  bool flare = false;
  uint64_t discoveryTimeout = 5;        // seconds
  uint64_t discoveryRetryInterval = 1;  // seconds
  uint64_t discoveryMinInstances = 1;
  // The memory profiler's hidden flags, in order: dir, frames, gc, combine,
  // sort, limit, diff, filters, unit, verbose.
  std::string mDir, mFrames, mGC, mCombine, mSort, mLimit, mDiff, mFilters, mUnit, mVerbose;
};

[[nodiscard]] util::Error RunCheckCommand(const CheckOptions& o, const std::vector<std::string>& args,
                                          const std::string& help);

// Adds the memory profiler's keys from the hidden flags to init_config;
// the first invalid flag is the error.
[[nodiscard]] util::Error populateMemoryProfileConfig(const CheckOptions& o, YAML::Node& init);

// The note printed after commands that run in the user's own context.
void PrintWindowsUserWarning(const std::string& command);

// Whether the configuration is selected by one of `names` (case folded).
bool configIncluded(const integration::Config& c, const std::vector<std::string>& names);

// The configurations with their JMX instances removed; `allJMX` tells
// whether the selected check had JMX instances only.
struct JMXSplit {
  std::vector<integration::Config> configs;
  bool hadJMX = false;
  bool allJMX = false;
};
JMXSplit SplitJMXInstances(const std::vector<integration::Config>& configs, const std::string& checkName);

// The console table: upper-case header, cells padded to their column and
// separated by a tab, no border.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// The local time in a written file's name: RFC 3339 with ':' as '-'
// ("2006-01-02T15-04-05" and "Z" or "+01-00").
std::string FileTimestamp(int64_t unixSeconds);
// "check_<name>_<FileTimestamp>.log".
std::string CheckFileName(const std::string& checkName, int64_t unixSeconds);

// Writes `text` to `folder`/CheckFileName through the scrubber, mode 0600;
// the message printed ("check written to: <path>" or the error).
std::string WriteCheckToFile(const std::string& folder, const std::string& checkName, const std::string& text);

}  // namespace kelvane::agent::app
