// Cron schedules of cron jobs ("*/5 * * * *", "0 3 * * 1-5", "@daily"),
// read in UTC, and the first scheduled time after a given one.
//
//   auto s = kubestatemetrics::ParseCronSchedule("30 2 * * *");
//   std::optional<int64_t> next = s->Next(lastScheduleSeconds);
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubestatemetrics {

class CronSchedule {
 public:
  // The first whole minute strictly after `after` (seconds since 1970)
  // that the schedule names; nullopt when none within five years.
  std::optional<int64_t> Next(int64_t after) const;

  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> dom;
  std::bitset<13> month;
  std::bitset<7> dow;
  bool domStar = false, dowStar = false;
};

std::expected<CronSchedule, util::Error> ParseCronSchedule(std::string_view spec);

}  // namespace kelvane::kubestatemetrics
