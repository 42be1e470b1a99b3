#include "pkg/util/kubernetes/owners.h"

#include <optional>

namespace kelvane::kubernetes {

namespace {

// The characters of generated name suffixes (no vowels, no look-alikes).
constexpr std::string_view kSafeEncode = "bcdfghjklmnpqrstvwxz2456789";

bool AllIn(std::string_view s, std::string_view set) {
  for (char c : s) {
    if (set.find(c) == std::string_view::npos) return false;
  }
  return true;
}

constexpr std::string_view kDigits = "1234567890";
// Generated suffixes are at least this long (in bytes).
constexpr size_t kMinSuffixBytes = 3;

// The suffix after the last "-" when it is long enough; nullopt otherwise.
std::optional<std::string_view> GeneratedSuffix(std::string_view name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view suffix = name.substr(dash + 1);
  if (suffix.size() < kMinSuffixBytes) return std::nullopt;
  return suffix;
}

}  // namespace

std::string ParseDeploymentForReplicaSet(std::string_view name) {
  auto suffix = GeneratedSuffix(name);
  if (!suffix || !(AllIn(*suffix, kDigits) || AllIn(*suffix, kSafeEncode))) return {};
  return std::string(name.substr(0, name.size() - suffix->size() - 1));
}

std::string ParseCronJobForJob(std::string_view name) {
  auto suffix = GeneratedSuffix(name);
  if (!suffix || !AllIn(*suffix, kDigits)) return {};
  return std::string(name.substr(0, name.size() - suffix->size() - 1));
}

const std::map<std::string, std::string, std::less<>>& KindTagNames() {
  static const std::map<std::string, std::string, std::less<>> kTable{
      {"Pod", "pod_name"},
      {"Deployment", "kube_deployment"},
      {"ReplicaSet", "kube_replica_set"},
      {"ReplicationController", "kube_replication_controller"},
      {"StatefulSet", "kube_stateful_set"},
      {"DaemonSet", "kube_daemon_set"},
      {"Job", "kube_job"},
      {"CronJob", "kube_cronjob"},
      {"Service", "kube_service"},
      {"Namespace", "kube_namespace"},
  };
  return kTable;
}

}  // namespace kelvane::kubernetes
