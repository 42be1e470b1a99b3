// How many bytes a domain's retry files may take: at most the storage
// maximum, and never so much that less than (1 - maxDiskRatio) of the
// volume stays free.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/filesystem/filesystem.h"

namespace kelvane::forwarder::retry {

// The volume-usage query (filesystem::Disk in production, a fake in tests).
class diskUsageRetriever {
 public:
  virtual ~diskUsageRetriever() = default;
  [[nodiscard]] virtual std::expected<filesystem::DiskUsage, util::Error> GetUsage(std::string_view path) const = 0;
};

// Over filesystem::Disk.
class VolumeUsageRetriever final : public diskUsageRetriever {
 public:
  [[nodiscard]] std::expected<filesystem::DiskUsage, util::Error> GetUsage(std::string_view path) const override {
    return disk_.GetUsage(path);
  }

 private:
  filesystem::Disk disk_;
};

struct diskUsageLimit {
  std::string diskPath;
  int64_t maxSizeInBytes = 0;
  std::shared_ptr<const diskUsageRetriever> disk;
  double maxDiskRatio = 0.8;

  // The bytes the retry files may take in all, given that they take `used`
  // now: min(maxSizeInBytes, used + Available - ceil(Total * (1 - ratio))).
  // Negative when the volume is already fuller than the ratio allows.
  [[nodiscard]] std::expected<int64_t, util::Error> computeAvailableSpace(int64_t used) const;
};

}  // namespace kelvane::forwarder::retry
