// The "cpu" check's implementation, for the package and its tests.
//
//   cpu::Check c;
//   c.SetCpuInfoForTest([] { return std::map<std::string, std::string>{{"cpu_logical_processors", "4"}}; });
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/cpu/cpu.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"

namespace kelvane::collector::corechecks::system::cpu {

using CpuInfoFunc = std::function<std::expected<std::map<std::string, std::string>, util::Error>()>;

class Check final : public CheckBase {
 public:
  Check();

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  void SetCpuInfoForTest(CpuInfoFunc f) { cpuInfo_ = std::move(f); }

 private:
  CpuInfoFunc cpuInfo_;
  double nbCPU_ = 0;
  pdhutil::PdhSingleInstanceCounterSet interruptsCounter_;
  pdhutil::PdhSingleInstanceCounterSet idleCounter_;
  pdhutil::PdhSingleInstanceCounterSet userCounter_;
  pdhutil::PdhSingleInstanceCounterSet privilegedCounter_;
  // Where the platform counts I/O wait, steal and guest time (Linux does);
  // without them those metrics are 0.
  std::optional<pdhutil::PdhSingleInstanceCounterSet> iowaitCounter_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> stolenCounter_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> guestCounter_;
};

}  // namespace kelvane::collector::corechecks::system::cpu
