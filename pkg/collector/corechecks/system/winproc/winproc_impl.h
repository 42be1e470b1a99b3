// The "winproc" check's implementation, for the package and its tests.
//
//   winproc::processChk c;  c.Configure(instance, initConfig, source);  c.Run();
#pragma once

#include <optional>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/winproc/winproc.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"

namespace kelvane::collector::corechecks::system::winproc {

class processChk final : public CheckBase {
 public:
  processChk() : CheckBase(kCheckName) {}

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

 private:
  std::optional<pdhutil::PdhSingleInstanceCounterSet> numprocs_;
  std::optional<pdhutil::PdhSingleInstanceCounterSet> pql_;
};

}  // namespace kelvane::collector::corechecks::system::winproc
