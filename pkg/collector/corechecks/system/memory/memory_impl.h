// The "memory" check's implementation, for the package and its tests.
//
//   memory::Check c;
//   c.SetStatsForTest({.virtualMemory = [] { return winutil::VirtualMemoryStat{...}; }, ...});
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/memory/memory.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"
#include "pkg/util/winutil/sysinfo.h"

namespace kelvane::collector::corechecks::system::memory {

// Where a run reads the memory statistics.
struct StatsSource {
  std::function<std::expected<winutil::VirtualMemoryStat, util::Error>()> virtualMemory;
  std::function<std::expected<winutil::SwapMemoryStat, util::Error>()> swapMemory;
  std::function<std::expected<winutil::PagefileStat, util::Error>()> pagefileMemory;
};

class Check final : public CheckBase {
 public:
  Check();

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  void SetStatsForTest(StatsSource s) { stats_ = std::move(s); }

 private:
  bool ReportVirtual(aggregator::Sender& s);
  bool ReportSwap(aggregator::Sender& s);
  void ReportPagefile(aggregator::Sender& s);

  StatsSource stats_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> cacheBytes_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> committedBytes_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> pagedBytes_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> nonpagedBytes_;
};

}  // namespace kelvane::collector::corechecks::system::memory
