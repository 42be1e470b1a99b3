#include "pkg/util/kubernetes/kubelet/podwatcher.h"

#include <cstdio>
#include <set>

#include "pkg/util/fnv.h"
#include "pkg/util/log/log.h"

namespace kelvane::kubelet {

namespace {

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string PodKey(const Pod& pod) {
  return pod.Metadata.UID.empty() ? std::string() : std::string(KubePodPrefix) + pod.Metadata.UID;
}

}  // namespace

std::string digestMapValues(const StringMap& m) {
  if (m.empty()) return {};
  // std::map iterates in ascending byte order of the keys.
  util::Fnv1Hash64 h;
  for (const auto& [k, v] : m) h.Write(v);
  return Hex(h.Sum64());
}

std::string digestPodMeta(const PodMetadata& meta) {
  util::Fnv1Hash64 h;
  h.Write(digestMapValues(meta.Labels));
  h.Write(digestMapValues(meta.Annotations));
  return Hex(h.Sum64());
}

std::expected<std::unique_ptr<PodWatcher>, util::Error> NewPodWatcher(util::Duration expiryDuration) {
  auto ku = GetKubeUtil();
  if (!ku) return std::unexpected(ku.error());
  return std::make_unique<PodWatcher>(*ku, expiryDuration);
}

std::expected<std::vector<PodPtr>, util::Error> PodWatcher::PullChanges(const util::Context& ctx) {
  auto pods = kubeUtil_->GetLocalPodList(ctx);
  if (!pods) return std::unexpected(pods.error());
  return computeChanges(*pods);
}

std::vector<PodPtr> PodWatcher::computeChanges(const std::vector<PodPtr>& pods) {
  util::MutexLock lock(mu_);
  const util::Time now = clock_.Now();
  std::vector<PodPtr> changed;
  for (const auto& pod : pods) {
    const std::string key = PodKey(*pod);
    const bool isNew = !lastSeen_.contains(key);
    if (isNew) {
      tagsDigest_[key] = digestPodMeta(pod->Metadata);
      oldPhase_[key] = pod->Status.Phase;
    }
    lastSeen_[key] = now;
    const bool ready = IsPodReady(*pod);
    bool containersChanged = false;
    for (const auto& c : pod->Status.AllContainers) {
      if (c.ID.empty()) continue;
      auto seen = lastSeen_.find(c.ID);
      const bool wasSeen = seen != lastSeen_.end();
      if (wasSeen) {
        seen->second = now;
      } else {
        lastSeen_.emplace(c.ID, now);
      }
      auto old = oldReadiness_.find(c.ID);
      if (old == oldReadiness_.end() || old->second != ready || !wasSeen) containersChanged = true;
      oldReadiness_[c.ID] = ready;
      if (ready) lastSeenReady_[c.ID] = now;
    }
    bool metaChanged = false, phaseChanged = false;
    if (!isNew) {
      std::string digest = digestPodMeta(pod->Metadata);
      if (auto& d = tagsDigest_[key]; d != digest) {
        d = std::move(digest);
        metaChanged = true;
      }
      if (auto& ph = oldPhase_[key]; ph != pod->Status.Phase) {
        ph = pod->Status.Phase;
        phaseChanged = true;
      }
    }
    if (isNew || containersChanged || metaChanged || phaseChanged) changed.push_back(pod);
  }
  log::Debugf("Found %d changed pods out of %d", changed.size(), pods.size());
  return changed;
}

std::expected<std::vector<std::string>, util::Error> PodWatcher::Expire() {
  util::MutexLock lock(mu_);
  const util::Time now = clock_.Now();
  std::set<std::string> expired;
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    if (now - it->second > expiryDuration_) {
      expired.insert(it->first);
      lastSeenReady_.erase(it->first);
      tagsDigest_.erase(it->first);
      oldPhase_.erase(it->first);
      oldReadiness_.erase(it->first);
      it = lastSeen_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = lastSeenReady_.begin(); it != lastSeenReady_.end();) {
    if (now - it->second > std::chrono::seconds(30)) {
      expired.insert(it->first);
      it = lastSeenReady_.erase(it);
    } else {
      ++it;
    }
  }
  return std::vector<std::string>(expired.begin(), expired.end());
}

}  // namespace kelvane::kubelet
