/*
 * Keeps a process-wide set of container sources, each with its own detector and cached listing,
 * and merges them into one list. SetContainerSources replaces the set; GetContainers creates a
 * single source itself if that was never called, then relists or refreshes each source in turn.
 * One mutex is held throughout both, so callers wait for each other's collector calls.
 */
#include "pkg/process/util/containers.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "pkg/util/log/log.h"

namespace kelvane::process::util {
namespace {

namespace col = containers::collectors;
constexpr auto kCacheFor = std::chrono::seconds(10);

struct Source {
  std::string name;
  std::unique_ptr<col::Detector> detector;
  col::ContainerList cached;
  std::chrono::steady_clock::time_point listedAt{};
  bool listed = false;
};

struct Sources {
  std::mutex mu;
  std::vector<Source> list;
  bool several = false;
  bool set = false;
};

Sources& S() {
  static Sources s;
  return s;
}

}  // namespace

void SetContainerSources(const std::vector<std::string>& names) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.list.clear();
  for (const auto& n : names) s.list.push_back(Source{n, std::make_unique<col::Detector>(n)});
  s.several = names.size() > 1;
  s.set = true;
}

std::expected<col::ContainerList, kelvane::util::Error> GetContainers() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  // The flag, not an empty list, tells whether sources were set: after SetContainerSources with no
  // names the result is an empty list.
  if (!s.set) {
    s.list.push_back(Source{"", std::make_unique<col::Detector>("")});
    s.set = true;
  }
  col::ContainerList out;
  const auto now = std::chrono::steady_clock::now();
  for (auto& src : s.list) {
    auto preferred = src.detector->GetPreferred();
    // This error ends the whole call and drops what earlier sources gave, while a failed listing
    // or metrics update below only skips its own source.
    if (preferred.err) return std::unexpected(preferred.err);
    // A listing aged 10 seconds is replaced; at 9 seconds only its metrics are updated. A failed
    // listing leaves listedAt as it was, so the next call tries again.
    if (!src.listed || now - src.listedAt >= kCacheFor) {
      auto list = preferred.collector->List();
      if (!list) {
        (void)log::Errorf("Cannot list containers via %s: %s", preferred.name, list.error());
        continue;
      }
      src.cached = std::move(*list);
      src.listedAt = now;
      src.listed = true;
    } else if (auto err = preferred.collector->UpdateMetrics(src.cached)) {
      log::Debugf("Cannot update container metrics via %s: %s", preferred.name, err);
      continue;
    }
    out.insert(out.end(), src.cached.begin(), src.cached.end());
  }
  if (s.several) out = dedupeContainers(out);
  return out;
}

col::ContainerList dedupeContainers(const col::ContainerList& list) {
  std::map<std::string, std::shared_ptr<containers::Container>> byID;
  // Assignment overwrites, so the last container with an ID wins, and the map's order leaves the
  // result sorted by ID.
  for (const auto& c : list) byID[c->ID] = c;
  col::ContainerList out;
  out.reserve(byID.size());
  for (auto& [_, c] : byID) out.push_back(std::move(c));
  return out;
}

std::map<std::string, ContainerRateMetrics> ExtractContainerRateMetric(const col::ContainerList& list) {
  std::map<std::string, ContainerRateMetrics> out;
  for (const auto& c : list) {
    ContainerRateMetrics m;
    m.CPU = c->CPU;
    m.IO = c->IO;
    m.NetworkSum = c->Network.SumInterfaces();
    out[c->ID] = std::move(m);
  }
  return out;
}

}  // namespace kelvane::process::util
