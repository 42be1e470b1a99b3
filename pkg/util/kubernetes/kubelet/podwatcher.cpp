/*
 * Compares each pod list with the state remembered per pod and per container, to tell which pods
 * differ and which entities are no longer seen. A pull fetches the list first, then computeChanges
 * takes the mutex, refreshes the last-seen times and updates the stored digest, phase and
 * readiness. Expire reads those times under the same mutex and erases stale entries, so an entity
 * that turns up again afterwards counts as new. Both read the same clock, which keeps their times
 * comparable.
 */
#include "pkg/util/kubernetes/kubelet/podwatcher.h"

#include <set>

#include "pkg/util/fnv.h"
#include "pkg/util/log/log.h"

namespace kelvane::kubelet {

namespace {

// Fills the buffer from its end, lowest digit first and without leading zeros: 0x1f stores 'f',
// then '1', and returns "1f". The body runs before the test, so 0 gives "0" rather than an empty
// string.
std::string Hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[16];
  int n = 0;
  do {
    buf[15 - n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  return std::string(buf + 16 - n, static_cast<size_t>(n));
}

std::string PodKey(const Pod& pod) {
  return pod.Metadata.UID.empty() ? std::string() : std::string(KubePodPrefix) + pod.Metadata.UID;
}

}  // namespace

// Keys affect only the order in which values are hashed, so renaming a key goes unnoticed as long
// as that order stays the same.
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
  // A failed fetch returns before any state is touched, so the last-seen times go on ageing until
  // a pull succeeds.
  if (!pods) return std::unexpected(pods.error());
  return computeChanges(*pods);
}

std::vector<PodPtr> PodWatcher::computeChanges(const std::vector<PodPtr>& pods) {
  util::MutexLock lock(mu_);
  const util::Time now = clock_.Now();
  std::vector<PodPtr> changed;
  for (const auto& pod : pods) {
    auto [it, isNew] = pods_.try_emplace(PodKey(*pod));
    PodState& ps = it->second;
    if (isNew) {
      ps.tagsDigest = digestPodMeta(pod->Metadata);
      ps.phase = pod->Status.Phase;
      ps.digested = pod;
    }
    ps.lastSeen = now;
    // This is the readiness of the pod, stored below for each container that has an ID.
    const bool ready = IsPodReady(*pod);
    bool containersChanged = false;
    for (const auto& c : pod->Status.AllContainers) {
      if (c.ID.empty()) continue;
      auto [cit, unseen] = containers_.try_emplace(c.ID);
      ContainerState& cs = cit->second;
      cs.lastSeen = now;
      if (!cs.oldReadiness || *cs.oldReadiness != ready || unseen) containersChanged = true;
      cs.oldReadiness = ready;
      // Stays unset while the pod has not been seen ready, which keeps such a container out of the
      // 30-second check in Expire.
      if (ready) cs.lastSeenReady = now;
    }
    bool metaChanged = false, phaseChanged = false;
    if (!isNew) {
      // Equal maps have equal digests: only a pod whose labels or
      // annotations differ from the ones digested last is hashed again.
      const bool sameMeta =
          ps.digested == pod || (ps.digested && ps.digested->Metadata.Labels == pod->Metadata.Labels &&
                                 ps.digested->Metadata.Annotations == pod->Metadata.Annotations);
      if (!sameMeta) {
        std::string digest = digestPodMeta(pod->Metadata);
        if (digest != ps.tagsDigest) {
          ps.tagsDigest = std::move(digest);
          metaChanged = true;
        }
      }
      // Moves on to the newest object even if the digest is unchanged, so the next pull can match
      // by pointer alone.
      ps.digested = pod;
      if (ps.phase != pod->Status.Phase) {
        ps.phase = pod->Status.Phase;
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
  for (auto it = pods_.begin(); it != pods_.end();) {
    if (now - it->second.lastSeen > expiryDuration_) {
      expired.insert(it->first);
      it = pods_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = containers_.begin(); it != containers_.end();) {
    ContainerState& cs = it->second;
    if (now - cs.lastSeen > expiryDuration_) {
      expired.insert(it->first);
      it = containers_.erase(it);
      // The erase destroyed the state cs refers to, so the check below must not run.
      continue;
    }
    // A container whose pod stayed unready too long: reported once.
    if (cs.lastSeenReady && now - *cs.lastSeenReady > std::chrono::seconds(30)) {
      expired.insert(it->first);
      // Stays empty until computeChanges sees the pod ready again, which starts a new 30-second
      // span.
      cs.lastSeenReady.reset();
    }
    ++it;
  }
  return std::vector<std::string>(expired.begin(), expired.end());
}

}  // namespace kelvane::kubelet
