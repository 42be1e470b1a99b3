// The "file_handle" check's implementation, for the package and its tests.
//
//   filehandles::fhCheck c;  c.Configure(instance, initConfig, source);  c.Run();
#pragma once

#include <optional>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/filehandles/filehandles.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"

namespace kelvane::collector::corechecks::system::filehandles {

class fhCheck final : public CheckBase {
 public:
  fhCheck() : CheckBase(kCheckName) {}

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

 private:
  std::optional<pdhutil::PdhMultiInstanceCounterSet> counter_;
};

}  // namespace kelvane::collector::corechecks::system::filehandles
