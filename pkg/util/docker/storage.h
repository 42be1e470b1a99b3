// The storage driver's space figures from the engine's system information.
//
//   auto stats = docker::parseStorageStatsFromInfo(info);   // "data", "metadata", ...
//   double pct = stats->at(0).GetPercentUsed();
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/docker/types.h"
#include "pkg/util/error.h"

namespace kelvane::docker {

struct StorageStats {
  std::string Name;
  std::optional<uint64_t> Free, Used, Total;
  // Percent used; NaN without figures to compute it.
  double GetPercentUsed() const;
};

// "1.5 GB" -> 1500000000 (decimal units b, kb, mb, gb, tb).
std::expected<uint64_t, util::Error> parseDiskQuantity(std::string_view text);
std::expected<std::vector<StorageStats>, util::Error> parseStorageStatsFromInfo(const SystemInfo& info);

}  // namespace kelvane::docker
