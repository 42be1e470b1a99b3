// The "uptime" check's implementation, for the package and its tests.
//
//   uptime::Check c;  c.SetTickCountForTest([] { return uint64_t{1234567}; });
#pragma once

#include <cstdint>
#include <functional>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/uptime/uptime.h"

namespace kelvane::collector::corechecks::system::uptime {

class Check final : public CheckBase {
 public:
  Check();
  // The check base's Configure: init_config "service", instance options.
  util::Error Run() override;

  // Milliseconds since the system started.
  void SetTickCountForTest(std::function<uint64_t()> f) { tickCount_ = std::move(f); }

 private:
  std::function<uint64_t()> tickCount_;
};

}  // namespace kelvane::collector::corechecks::system::uptime
