// The "io" check's implementation, for the package and its tests.
//
//   disk::IOCheck c;
//   c.SetDriveTypeForTest([](std::string_view name) { return platform::hostfacts::DriveType::Fixed; });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/system/disk/disk.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"
#include "platform/hostfacts/hostfacts.h"

namespace re2 {
class RE2;
}

namespace kelvane::collector::corechecks::system::disk {

// The drive type of a drive root ("C:\") or of a block device name.
using DriveTypeFunc = std::function<platform::hostfacts::DriveType(std::string_view)>;

// Whether an instance of "LogicalDisk" is reported: a volume without a
// letter ("HarddiskVolume3") is; "_Total" never is; a drive letter is
// when its root is a fixed drive; any other name (a block device here)
// when the device is fixed.
bool IsDrive(std::string_view instance, const DriveTypeFunc& driveType);

class IOCheck final : public CheckBase {
 public:
  IOCheck();
  ~IOCheck() override;

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  void SetDriveTypeForTest(DriveTypeFunc f) { driveType_ = std::move(f); }

 private:
  util::Error CommonConfigureIO(const integration::Data& instance, const integration::Data& initConfig,
                                const std::string& source);
  // An instance's tags; none when the exclusion pattern matches it.
  using TagCache = std::unordered_map<std::string, std::optional<std::vector<std::string>>>;
  const std::optional<std::vector<std::string>>& TagsOf(const std::string& instance, TagCache& cache) const;
  void Report(aggregator::Sender& s, const std::string& counter, const std::map<std::string, double>& values,
              TagCache& cache);

  DriveTypeFunc driveType_;  // none: the host's, from the configured roots
  std::unique_ptr<re2::RE2> blacklist_;
  bool lowercaseDeviceTag_ = false;
  std::map<std::string, pdhutil::PdhMultiInstanceCounterSet> counters_;
  std::map<std::string, std::string> counternames_;
};

}  // namespace kelvane::collector::corechecks::system::disk
