/*
 * Decides whether a Kubernetes resource can be skipped because its version is the one last seen,
 * and counts the outcome by kind. SkipKubernetesResource asks a cache keyed by uid and reports to
 * incCacheHit or incCacheMiss, which each raise a published integer and a telemetry counter. A
 * kind doubles as the index into the name and counter arrays, so it is range-checked before it is
 * used as one. The shared cache and the counters are built once and live until the process exits.
 */
#include "pkg/orchestrator/orchestrator.h"

#include <memory>

#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"

namespace kelvane::orchestrator {
namespace {

// The order must follow the numeric values of NodeType, because the value is the index: 1 reads
// "Pod". A name left out at the end would still compile and leave an empty text.
constexpr std::array<std::string_view, kNodeTypeCount> kNames = {"Deployment",
                                                                 "Pod",
                                                                 "ReplicaSet",
                                                                 "Service",
                                                                 "Node",
                                                                 "Cluster",
                                                                 "Job",
                                                                 "CronJob",
                                                                 "DaemonSet",
                                                                 "StatefulSet",
                                                                 "PersistentVolume",
                                                                 "PersistentVolumeClaim",
                                                                 "Role",
                                                                 "RoleBinding",
                                                                 "ClusterRole",
                                                                 "ClusterRoleBinding",
                                                                 "ServiceAccount"};

constexpr util::Duration kCacheLifetime = std::chrono::minutes(3);
constexpr util::Duration kCacheSweep = std::chrono::seconds(30);

bool Known(NodeType t) { return t >= 0 && t < kNodeTypeCount; }

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One published map of 17 integers, all present from the start.
struct KindCounters {
  // The map and the array share the same integers, so an Add through the array shows in the
  // published map without a lookup by name. The map is filled before it is published, so readers
  // do not meet it half built.
  explicit KindCounters(std::string_view name) : map(std::make_shared<expvar::Map>()) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      ints[i] = std::make_shared<expvar::Int>();
      map->Set(kNames[i], ints[i]);
    }
    (void)expvar::Publish(name, map);  // a second publication keeps the first map: tests only
  }
  std::shared_ptr<expvar::Map> map;
  std::array<std::shared_ptr<expvar::Int>, kNodeTypeCount> ints;
};

struct Counters {
  KindCounters hits{"orchestrator-cache"};
  KindCounters misses{"orchestrator-sends"};
  // If a counter cannot be created, a no-op one takes its place, so the counting code needs no
  // null check.
  std::shared_ptr<telemetry::Counter> tlmHits =
      telemetry::NewCounter("orchestrator", "cache_hits", {"orchestrator", "resource"}, "Number of cache hits")
          .value_or(telemetry::NoOpCounter());
  std::shared_ptr<telemetry::Counter> tlmMisses =
      telemetry::NewCounter("orchestrator", "cache_misses", {"orchestrator", "resource"}, "Number of cache misses")
          .value_or(telemetry::NoOpCounter());
};

// Built on the first call, so code that runs during static initialization can already count.
Counters& C() {
  static Counters* c = new Counters();  // lives to process exit
  return *c;
}

// Published when the package loads, as the status pages expect.
[[maybe_unused]] const bool kPublished = (C(), true);

}  // namespace

// The range check has to come first, as indexing the array checks nothing itself.
std::string String(NodeType t) {
  if (!Known(t)) {
    log::Errorf("Trying to convert unknown NodeType iota: %d", static_cast<int>(t));
    return "Unknown";
  }
  return std::string(kNames[t]);
}

std::string Orchestrator(NodeType t) {
  if (!Known(t)) {
    log::Errorf("Unknown NodeType %v", static_cast<int>(t));
    return "";
  }
  return "k8s";
}

// The pair follows the order of the counters' labels, orchestrator and then resource: CronJob
// gives "k8s" and "cronjob".
std::array<std::string, 2> TelemetryTags(NodeType t) {
  if (!Known(t)) {
    log::Errorf("Unknown NodeType %v", static_cast<int>(t));
    return {"unknown", "unknown"};
  }
  return {Orchestrator(t), Lower(kNames[t])};
}

cache::Cache& ResourceVersionCache() {
  static cache::Cache* c = new cache::Cache(kCacheLifetime, kCacheSweep);  // lives to process exit
  return *c;
}

// An unknown kind is logged and counted in neither place.
void incCacheHit(NodeType kind) {
  if (!Known(kind)) {
    log::Errorf("Unknown NodeType %v will not update cache hits", static_cast<int>(kind));
    return;
  }
  C().hits.ints[kind]->Add(1);
  auto tags = TelemetryTags(kind);
  C().tlmHits->Add(1, {tags[0], tags[1]});
}

void incCacheMiss(NodeType kind) {
  if (!Known(kind)) {
    log::Errorf("Unknown NodeType %v will not update cache misses", static_cast<int>(kind));
    return;
  }
  C().misses.ints[kind]->Add(1);
  auto tags = TelemetryTags(kind);
  C().tlmMisses->Add(1, {tags[0], tags[1]});
}

// For one uid, version "5" gives false at first sight and true the next time while the entry
// lasts; "6" then gives false and replaces "5". The kind only picks the counter and is no part of
// the cache key.
bool SkipKubernetesResource(cache::Cache& c, std::string_view uid, std::string_view resourceVersion, NodeType kind) {
  if (auto v = c.Get(uid)) {
    // The pointer form of any_cast gives null for an entry of another type instead of throwing, so
    // such an entry counts as a miss and is overwritten.
    if (const auto* s = std::any_cast<std::string>(&*v); s != nullptr && *s == resourceVersion) {
      incCacheHit(kind);
      return true;
    }
  }
  incCacheMiss(kind);
  // Stored as a std::string because the view may not outlive the call, and because the cast above
  // asks for exactly that type.
  c.Set(uid, std::string(resourceVersion), cache::Cache::kDefaultExpiration);
  return false;
}

bool SkipKubernetesResource(std::string_view uid, std::string_view resourceVersion, NodeType kind) {
  return SkipKubernetesResource(ResourceVersionCache(), uid, resourceVersion, kind);
}

// These totals cover the whole process, whichever cache was used, so a test should compare values
// before and after. An unknown kind reads as 0.
int64_t CacheHitsForTest(NodeType kind) { return Known(kind) ? C().hits.ints[kind]->Value() : 0; }
int64_t CacheMissesForTest(NodeType kind) { return Known(kind) ? C().misses.ints[kind]->Value() : 0; }

}  // namespace kelvane::orchestrator
