/*
 * Turns a five-field cron spec into one bitset per field, then walks forward through UTC time to
 * the next minute the bits allow. ParseCronSchedule expands the @ names, splits on spaces and lets
 * Field fill each set; Next only reads the sets. A spec that does not parse gives an error and no
 * schedule.
 */
#include "pkg/kubestatemetrics/cron.h"

#include <ctime>
#include <string>
#include <vector>

namespace kelvane::kubestatemetrics {

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

bool Int(std::string_view s, int& v) {
  if (s.empty() || s.size() > 4) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// Sets the bits of one field ("*", "*/n", "a", "a-b", "a-b/n", lists).
template <size_t N>
bool Field(std::string_view f, int lo, int hi, std::bitset<N>& bits, bool* star) {
  // The parts of a list add up in the same bits: "1-5/2,10" sets 1, 3, 5 and 10. An empty part
  // fails in Int.
  for (std::string_view part : Split(f, ',')) {
    int step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      if (!Int(part.substr(slash + 1), step) || step == 0) return false;
      part = part.substr(0, slash);
    }
    int a = lo, b = hi;
    if (part == "*" || part == "?") {
      if (star && step == 1) *star = true;
    } else if (size_t dash = part.find('-'); dash != std::string_view::npos) {
      if (!Int(part.substr(0, dash), a) || !Int(part.substr(dash + 1), b)) return false;
    } else {
      if (!Int(part, a)) return false;
      // With a step, a lone number is a start: "10/20" for minutes gives 10, 30 and 50.
      b = step > 1 ? hi : a;
    }
    if (a < lo || b > hi || a > b) return false;
    for (int i = a; i <= b; i += step) bits.set(static_cast<size_t>(i));
  }
  return true;
}

}  // namespace

std::expected<CronSchedule, util::Error> ParseCronSchedule(std::string_view spec) {
  std::string s(spec);
  if (s == "@yearly" || s == "@annually")
    s = "0 0 1 1 *";
  else if (s == "@monthly")
    s = "0 0 1 * *";
  else if (s == "@weekly")
    s = "0 0 * * 0";
  else if (s == "@daily" || s == "@midnight")
    s = "0 0 * * *";
  else if (s == "@hourly")
    s = "0 * * * *";
  // These views point into s, which must not change from here on.
  std::vector<std::string_view> f;
  for (auto p : Split(s, ' ')) {
    if (!p.empty()) f.push_back(p);
  }
  CronSchedule c;
  if (f.size() != 5) return std::unexpected(util::Errorf("expected exactly 5 fields, found %d: %s", f.size(), s));
  bool dow7 = false;
  std::bitset<8> dow;
  if (!Field(f[0], 0, 59, c.minute, nullptr) || !Field(f[1], 0, 23, c.hour, nullptr) ||
      !Field(f[2], 1, 31, c.dom, &c.domStar) || !Field(f[3], 1, 12, c.month, nullptr) ||
      !Field(f[4], 0, 7, dow, &c.dowStar)) {
    return std::unexpected(util::Errorf("unparsable cron schedule: %s", s));
  }
  dow7 = dow.test(7);
  for (size_t i = 0; i < 7; i++) c.dow[i] = dow[i];
  // 0 and 7 both mean Sunday, so "5-7" becomes Friday, Saturday and Sunday.
  if (dow7) c.dow.set(0);
  return c;
}

std::optional<int64_t> CronSchedule::Next(int64_t after) const {
  // Rounds down, then adds a minute: 120 and 179 both give 180.
  int64_t t = (after / 60 + 1) * 60;
  const int64_t limit = after + int64_t{5} * 366 * 86400;
  while (t <= limit) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    if (!month.test(static_cast<size_t>(tm.tm_mon + 1))) {
      // The first minute of the next month.
      tm.tm_mday = 1;
      tm.tm_hour = 0;
      tm.tm_min = 0;
      tm.tm_sec = 0;
      // December becomes 12 here, which timegm carries into January of the next year.
      tm.tm_mon += 1;
      t = static_cast<int64_t>(timegm(&tm));
      continue;
    }
    const bool domOK = dom.test(static_cast<size_t>(tm.tm_mday));
    const bool dowOK = dow.test(static_cast<size_t>(tm.tm_wday));
    // With both day fields restricted either may match: "0 0 13 * 5" names every 13th and every
    // Friday.
    const bool dayOK = (domStar || dowStar) ? (domOK && dowOK) : (domOK || dowOK);
    if (!dayOK) {
      t = t - tm.tm_hour * 3600 - tm.tm_min * 60 + 86400;
      continue;
    }
    if (!hour.test(static_cast<size_t>(tm.tm_hour))) {
      t = t - tm.tm_min * 60 + 3600;
      continue;
    }
    if (!minute.test(static_cast<size_t>(tm.tm_min))) {
      t += 60;
      continue;
    }
    return t;
  }
  return std::nullopt;
}

}  // namespace kelvane::kubestatemetrics
