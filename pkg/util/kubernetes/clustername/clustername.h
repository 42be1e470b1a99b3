// The Kubernetes cluster name. The lookup (lookup.h,
// InstallClusterNameLookup) installs itself here at start-up; tests may set
// their own. Before that no cluster name is known.
//
//   auto name = clustername::GetClusterName(ctx, hostname);   // "" when none
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/context.h"

namespace kelvane::clustername {

using ClusterNameFunc = std::function<std::string(const util::Context&, std::string_view hostname)>;

inline ClusterNameFunc& clusterNameImpl() {
  static ClusterNameFunc f = [](const util::Context&, std::string_view) { return std::string(); };
  return f;
}
inline std::atomic<bool>& clusterNameInstalled() {
  static std::atomic<bool> installed = false;
  return installed;
}
inline ClusterNameFunc SetClusterNameImpl(ClusterNameFunc f) {
  clusterNameInstalled() = true;
  return std::exchange(clusterNameImpl(), std::move(f));
}
// Whether a lookup was installed (the agent checks it once it has started).
inline bool ClusterNameLookupInstalled() { return clusterNameInstalled(); }

// Lower-cased cluster name, empty when none is known. Never fails.
inline std::string GetClusterName(const util::Context& ctx, std::string_view hostname) {
  return clusterNameImpl()(ctx, hostname);
}

}  // namespace kelvane::clustername
