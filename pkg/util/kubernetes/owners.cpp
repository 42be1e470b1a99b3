#include "pkg/util/kubernetes/owners.h"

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

std::string WithoutSuffix(std::string_view name, std::string_view set, size_t minLen) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  std::string_view suffix = name.substr(dash + 1);
  if (suffix.size() < minLen || !AllIn(suffix, set)) return {};
  return std::string(name.substr(0, dash));
}

}  // namespace

std::string ParseDeploymentForReplicaSet(std::string_view name) { return WithoutSuffix(name, kSafeEncode, 4); }

std::string ParseCronJobForJob(std::string_view name) { return WithoutSuffix(name, "0123456789", 1); }

}  // namespace kelvane::kubernetes
