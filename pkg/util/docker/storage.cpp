#include "pkg/util/docker/storage.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/util/ascii.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::docker {

namespace {
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNumChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

std::expected<uint64_t, util::Error> parseDiskQuantity(std::string_view text) {
  // The first match of ([0-9.]+)\s?([a-zA-Z]+).
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsNumChar(text[i])) continue;
    size_t j = i;
    while (j < text.size() && IsNumChar(text[j])) ++j;
    // Leftmost match: the longest number run from i, then one optional space.
    size_t k = j;
    if (k < text.size() && IsSpace(text[k]) && k + 1 < text.size() && IsLetter(text[k + 1])) ++k;
    if (k >= text.size() || !IsLetter(text[k])) continue;
    size_t e = k;
    while (e < text.size() && IsLetter(text[e])) ++e;
    const std::string_view number = text.substr(i, j - i);
    const std::string unit(text.substr(k, e - k));
    const std::string lower = util::AsciiLower(unit);
    double mult = 0;
    if (lower == "b") mult = 1;
    else if (lower == "kb") mult = 1e3;
    else if (lower == "mb") mult = 1e6;
    else if (lower == "gb") mult = 1e9;
    else if (lower == "tb") mult = 1e12;
    else return std::unexpected(util::Errorf("parsing error: unknown unit %s", unit));
    double v = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || p != number.data() + number.size()) {
      return std::unexpected(util::Errorf("parsing error: %s",
                                          util::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", number)));
    }
    const double bytes = v * mult;
    if (!(bytes < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bytes);
  }
  return std::unexpected(util::Error("parsing error: invalid format"));
}

std::expected<std::vector<StorageStats>, util::Error> parseStorageStatsFromInfo(const SystemInfo& info) {
  if (info.DriverStatus.empty()) return std::unexpected(util::Error("docker storage stats not available"));
  std::vector<StorageStats> out;
  for (const auto& [key, value] : info.DriverStatus) {
    auto words = Fields(key);
    if (words.size() != 3 || util::AsciiLower(words[1]) != "space") {
      log::Debugf("ignoring invalid storage stat: %s", key);
      continue;
    }
    auto q = parseDiskQuantity(value);
    if (!q) {
      log::Debugf("ignoring invalid value %s for stat %s: %s", value, key, q.error());
      continue;
    }
    const std::string name = util::AsciiLower(words[0]);
    StorageStats* rec = nullptr;
    for (auto& r : out) {
      if (r.Name == name) rec = &r;
    }
    if (rec == nullptr) {
      out.push_back(StorageStats{name, {}, {}, {}});
      rec = &out.back();
    }
    const std::string kind = util::AsciiLower(words[2]);
    if (kind == "total") rec->Total = *q;
    if (kind == "available") rec->Free = *q;
    if (kind == "used") rec->Used = *q;
  }
  return out;
}

double StorageStats::GetPercentUsed() const {
  std::optional<uint64_t> total = Total;
  if (Total && Free && Used && *Total < *Free + *Used) {
    log::Debugf("total lower than free+used, re-computing total");
    total = *Free + *Used;
  }
  if (Used && total) return 100.0 * static_cast<double>(*Used) / static_cast<double>(*total);
  if (Free && total) return 100.0 - 100.0 * static_cast<double>(*Free) / static_cast<double>(*total);
  if (Used && Free) return 100.0 * static_cast<double>(*Used) / static_cast<double>(*Used + *Free);
  return std::nan("");
}

std::expected<std::vector<StorageStats>, util::Error> DockerUtil::GetStorageStats(const util::Context& parent) {
  auto [ctx, cancel] = util::WithTimeout(parent, queryTimeout_);
  auto r = engine()->Get(ctx, "/info", queryTimeout_);
  cancel();
  if (!r) return std::unexpected(util::Errorf("unable to get Docker info: %s", r.error()));
  if (r->status != 200) return std::unexpected(util::Errorf("unable to get Docker info: %s", ErrorMessage(r->body)));
  auto info = DecodeSystemInfo(r->body);
  if (!info) return std::unexpected(util::Errorf("unable to get Docker info: %s", info.error()));
  return parseStorageStatsFromInfo(*info);
}

}  // namespace kelvane::docker
