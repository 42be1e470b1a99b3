// The containers of the node's pods as listed-container records, with the
// container provider's figures.
#include <arpa/inet.h>

#include "pkg/util/containers/filter.h"
#include "pkg/util/kubernetes/kubelet/kubeutil_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubelet {

namespace {

std::string Short(const std::string& id) { return id.substr(0, 12); }

bool ParseIP(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

int64_t UnixSeconds(util::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const ContainerSpec* FindSpec(const Pod& pod, const std::string& name) {
  for (const auto& s : pod.Spec.Containers) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

util::Error NoProvider() { return util::Errorf("could not fetch container metrics: %s", "no container provider"); }

}  // namespace

std::string ParseContainerReadiness(const ContainerStatus& status, const Pod& pod, util::Time now) {
  if (status.Ready) return "healthy";
  const ContainerSpec* spec = FindSpec(pod, status.Name);
  if (!spec || !spec->ReadinessProbe || !status.State.Running) return "unknown";
  const util::Time ready =
      status.State.Running->StartedAt + std::chrono::seconds(spec->ReadinessProbe->InitialDelaySeconds);
  return now < ready ? "starting" : "unhealthy";
}

std::vector<containers::NetworkAddress> ParseContainerNetworkAddresses(const ContainerStatus& status, const Pod& pod) {
  std::vector<containers::NetworkAddress> out;
  if (!ParseIP(pod.Status.PodIP)) {
    log::Warnf("Unable to parse pod IP: %v for pod: %s", pod.Status.PodIP, pod.Metadata.Name);
    return out;
  }
  if (!ParseIP(pod.Status.HostIP)) {
    log::Warnf("Unable to parse host IP: %v for pod: %s", pod.Status.HostIP, pod.Metadata.Name);
    return out;
  }
  const ContainerSpec* spec = FindSpec(pod, status.Name);
  if (!spec) return out;
  for (const auto& p : spec->Ports) {
    if (p.HostPort > 0) out.push_back({pod.Status.HostIP, static_cast<int>(p.HostPort), p.Protocol});
    if (p.ContainerPort > 0 && !pod.Spec.HostNetwork) {
      out.push_back({pod.Status.PodIP, static_cast<int>(p.ContainerPort), p.Protocol});
    }
  }
  return out;
}

std::expected<std::shared_ptr<containers::Container>, util::Error> ParseContainerInPod(const ContainerStatus& status,
                                                                                       const Pod& pod, util::Time now) {
  auto entity = KubeContainerIDToTaggerEntityID(status.ID);
  if (!entity) {
    return std::unexpected(
        util::Errorf("Skipping container %s from pod %s: %s", status.Name, pod.Metadata.Name, entity.error()));
  }
  auto c = std::make_shared<containers::Container>();
  c->EntityID = std::move(*entity);
  c->ID = std::string(ContainerIDPart(status.ID));
  c->Type = "kubelet";
  c->Name = util::Sprintf("%s-%s", pod.Metadata.Name, status.Name);
  c->Image = status.Image;
  if (status.State.Waiting) {
    log::Tracef("Skipping waiting container %s", c->ID);
    return std::shared_ptr<containers::Container>();
  }
  if (status.State.Running) {
    c->State = "running";
    c->Created = UnixSeconds(status.State.Running->StartedAt);
    c->Health = ParseContainerReadiness(status, pod, now);
    c->AddressList = ParseContainerNetworkAddresses(status, pod);
  } else if (status.State.Terminated) {
    c->State = status.State.Terminated->ExitCode != 0 ? "dead" : "exited";
    c->Created = UnixSeconds(status.State.Terminated->StartedAt);
  } else {
    return std::unexpected(util::Errorf("container %s is in an unknown state, skipping", c->ID));
  }
  return c;
}

void GetPodContainerDetails(containers::ContainerImplementation& p, containers::Container& c) {
  auto start = p.GetContainerStartTime(c.ID);
  if (!start) {
    log::Debugf("ContainerImplementation cannot get StartTime for container %s, err: %s", Short(c.ID), start.error());
    return;
  }
  c.StartedAt = *start;
  auto limits = p.GetContainerLimits(c.ID);
  if (!limits) {
    log::Debugf("ContainerImplementation cannot get limits for container %s, err: %s", Short(c.ID), limits.error());
    return;
  }
  if (*limits) c.SetLimits(limits->get());
}

void GetPodContainerMetrics(containers::ContainerImplementation& p, containers::Container& c) {
  auto m = p.GetContainerMetrics(c.ID);
  // A failure here leaves the resource figures unset and goes on.
  if (!m) {
    log::Debugf("MetricsProvider cannot get metrics for container %s, err: %s", Short(c.ID), m.error());
  } else if (*m) {
    c.SetMetrics(m->get());
  }
  auto pids = p.GetPIDs(c.ID);
  if (!pids) {
    log::Debugf("ContainerImplementation cannot get PIDs for container %s, err: %s", Short(c.ID), pids.error());
    return;
  }
  c.Pids = std::move(*pids);
  auto net = p.GetNetworkMetrics(c.ID, {});
  if (!net) {
    log::Debugf("Cannot get network stats for container %s: %s", c.ID, net.error());
    return;
  }
  c.Network = std::move(*net);
}

ContainerList ListPodContainers(const std::vector<PodPtr>& pods, const containers::Filter* filter,
                                containers::ContainerImplementation& provider, util::Time now) {
  ContainerList out;
  for (const auto& pod : pods) {
    for (const auto& status : pod->Status.AllContainers) {
      if (filter && filter->IsExcluded(status.Name, status.Image, pod->Metadata.Namespace)) continue;
      auto c = ParseContainerInPod(status, *pod, now);
      if (!c) {
        log::Debugf("Cannot parse container %s in pod %s: %s", status.ID, pod->Metadata.Name, c.error());
        continue;
      }
      if (!*c) continue;
      if (!provider.ContainerExists((*c)->ID)) {
        log::Debugf("No ContainerImplementation found for container %s in pod %s, skipping", (*c)->ID,
                    pod->Metadata.Name);
        continue;
      }
      GetPodContainerDetails(provider, **c);
      GetPodContainerMetrics(provider, **c);
      out.push_back(std::move(*c));
    }
  }
  return out;
}

std::expected<ContainerList, util::Error> KubeUtil::ListContainers(const util::Context& ctx) {
  auto pods = GetLocalPodList(ctx);
  if (!pods) return std::unexpected(util::Errorf("could not get pod list: %s", pods.error()));
  if (!containers::HasContainerImpl()) return std::unexpected(NoProvider());
  auto& provider = containers::ContainerImpl();
  if (util::Error err = provider.Prefetch()) {
    return std::unexpected(util::Errorf("could not fetch container metrics: %s", err));
  }
  return ListPodContainers(*pods, filter_.get(), provider, util::Now());
}

util::Error KubeUtil::UpdateContainerMetrics(const ContainerList& list) {
  if (!containers::HasContainerImpl()) return NoProvider();
  auto& provider = containers::ContainerImpl();
  if (util::Error err = provider.Prefetch()) return util::Errorf("could not fetch container metrics: %s", err);
  for (const auto& c : list) {
    if (c) GetPodContainerMetrics(provider, *c);
  }
  return {};
}

}  // namespace kelvane::kubelet
