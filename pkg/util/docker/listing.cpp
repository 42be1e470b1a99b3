/*
 * Turns one engine listing into container records and adds the provider's figures to the running
 * ones. ListContainers first snapshots the provider, then builds the records and the interface
 * mappings under a time-out, and only then reads limits, metrics and addresses under the caller's
 * context. The mappings live in DockerUtil and are reused by later calls, including
 * UpdateContainerMetrics, which refreshes records in place without a new listing. A failed listing
 * or snapshot ends the call, while trouble with a single container is logged and costs that
 * container some data or its place in the list.
 */
#include "pkg/util/docker/listing.h"

#include <arpa/inet.h>

#include <set>

#include "pkg/config/keys.h"
#include "pkg/util/docker/network.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::docker {

namespace {

// Accepts either address family. The 16 bytes hold an IPv6 address, the larger of the two, and the
// parsed bytes are dropped because only validity matters.
bool ParseIP(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string Short(const std::string& id) { return id.substr(0, 12); }

// The start time and the limits. A start time that cannot be read ends
// this step only: metrics, PIDs, network counters and addresses follow.
void getContainerDetails(containers::ContainerImplementation& provider, containers::Container& c) {
  auto start = provider.GetContainerStartTime(c.ID);
  c.StartedAt = start.value_or(0);
  if (!start) {
    log::Debugf("ContainerImplementation cannot get StartTime for container %s, err: %s", Short(c.ID), start.error());
    return;
  }
  if (auto l = provider.GetContainerLimits(c.ID)) {
    // A success can still carry null, which leaves the limits as they were.
    if (*l) c.SetLimits(l->get());
  } else {
    log::Debugf("ContainerImplementation cannot get limits for container %s, err: %s", Short(c.ID), l.error());
  }
}

// Used for new records and for refreshes alike. A failed read of the metrics or the PIDs returns
// at once, so whatever would have followed keeps its earlier value; null metrics are no failure
// and the PIDs are still read.
void getContainerMetrics(DockerUtil& du, containers::ContainerImplementation& p, containers::Container& c) {
  auto m = p.GetContainerMetrics(c.ID);
  if (!m) {
    log::Debugf("ContainerImplementation cannot get metrics for container %s, err: %s", Short(c.ID), m.error());
    return;
  }
  if (*m) c.SetMetrics(m->get());
  auto pids = p.GetPIDs(c.ID);
  if (!pids) {
    log::Debugf("ContainerImplementation cannot get PIDs for container %s, err: %s", Short(c.ID), pids.error());
    return;
  }
  c.Pids = std::move(*pids);
  // Interface name to Docker network name, copied out of the shared mappings so that the provider
  // is called after the callback has ended. It stays empty for a container without a mapping.
  std::map<std::string, std::string> names;
  du.WithNetworkMappings([&](NetworkMappings& m, util::Time&) {
    if (auto it = m.find(c.ID); it != m.end()) {
      for (const auto& n : it->second) names[n.iface] = n.dockerName;
    }
  });
  auto net = p.GetNetworkMetrics(c.ID, names);
  if (net) {
    c.Network = std::move(*net);
  } else {
    log::Debugf("Cannot get network stats for container %s: %s", c.ID, net.error());
  }
}

// Handles two cases: wildcard addresses are replaced by the host's own, and an empty list is
// filled for awsvpc and host networking. A list of real addresses returns before any inspect.
void repairAddresses(DockerUtil& du, const util::Context& ctx, containers::Container& c) {
  bool missing = false;
  for (const auto& a : c.AddressList) missing = missing || isMissingIP(a.IP);
  if (missing) {
    c.AddressList = correctMissingIPs(c.AddressList, GetDockerHostIPs());
    return;
  }
  if (!c.AddressList.empty()) return;
  auto co = du.Inspect(ctx, c.ID, false);
  if (!co) {
    log::Debugf("Error inspecting container %s: %s", c.ID, co.error());
    return;
  }
  auto mode = GetContainerNetworkMode(du, ctx, c.ID);
  if (!mode) {
    log::Debugf("Failed to get network mode for container %s. Network info will be missing. Error: %s", c.ID,
                mode.error());
    return;
  }
  log::Tracef("container %s network mode: %s", c.Name, *mode);
  // GetContainerNetworkMode makes up this value for containers attached to an ECS pause container.
  // Their addresses come from the metadata endpoint named in their environment, as the engine
  // listing had none.
  if (*mode == "awsvpc") {
    auto url = getECSMetadataURL(co->Config.Env);
    if (!url) {
      log::Debugf("Failed to get the ECS container metadata URI for container %s. Network info will be missing. Error: %s",
                  c.ID, url.error());
      return;
    }
    auto addrs = GetContainerNetworkAddresses(*url);
    if (!addrs) {
      (void)log::Errorf("Failed to get network addresses for container: %s. Network info will be missing. Error: %s",
                        c.ID, addrs.error());
      return;
    }
    c.AddressList = crossIPsWithPorts(*addrs, co->Config.ExposedPorts);
    return;
  }
  // The other modes that get this far, such as bridge or none, keep an empty list.
  if (*mode != "host") return;
  auto ips = GetDockerHostIPs();
  if (ips.empty()) {
    (void)log::Errorf("No host IP known: container %s in host network mode will miss its network information",
                      c.Name);
    return;
  }
  std::vector<containers::NetworkAddress> hosts;
  for (const auto& ip : ips) hosts.push_back(containers::NetworkAddress{ip, 0, ""});
  c.AddressList = crossIPsWithPorts(hosts, co->Config.ExposedPorts);
}

}  // namespace

std::string parseContainerHealth(std::string_view status) {
  if (status.find("unhealthy") != std::string_view::npos) return "unhealthy";
  for (size_t at = status.find("(health: "); at != std::string_view::npos; at = status.find("(health: ", at + 1)) {
    // Nine is the length of "(health: ". In "Up 2 seconds (health: starting)" the match is at 13,
    // so i is 22 and j stops at 30, on the closing parenthesis.
    size_t i = at + 9, j = i;
    auto word = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (j < status.size() && word(status[j])) ++j;
    // An empty word or a missing parenthesis does not count, and the search resumes one character
    // after the failed match.
    if (j > i && j < status.size() && status[j] == ')') return std::string(status.substr(i, j - i));
  }
  return {};
}

// When the container name label is present it decides alone. Without it, a pod name label is
// enough to mark the container.
bool IsPauseContainer(const StringMap& labels) {
  auto name = labels.find("io.kubernetes.container.name");
  if (name != labels.end()) return name->second == "POD";
  return labels.contains("io.kubernetes.pod.name");
}

std::expected<std::vector<std::shared_ptr<containers::Container>>, util::Error> ListContainers(
    DockerUtil& du, const util::Context& parent, const ContainerListConfig& cfg) {
  auto& provider = containers::ContainerImpl();
  auto [ctx, cancel] = util::WithTimeout(parent, du.QueryTimeout());
  auto raw = du.RawContainerList(ctx, ContainerListOptions{.All = cfg.IncludeExited});
  if (!raw) {
    cancel();
    return std::unexpected(util::Errorf("could not get docker containers: %s",
                                        util::Errorf("error listing containers: %s", raw.error())));
  }
  // The provider's snapshot from this listing: one engine listing per call.
  std::vector<std::string> live;
  for (const ContainerSummary& e : *raw) {
    // Paused and restarting containers join the snapshot too, although the last loop reads figures
    // only for those in state "running".
    if (e.State == "running" || e.State == "paused" || e.State == "restarting") live.push_back(e.ID);
  }
  if (util::Error err = provider.PrefetchListed(live)) {
    cancel();
    return std::unexpected(util::Errorf("could not fetch container metrics: %s", err));
  }
  auto filter = containers::GetSharedMetricFilter();
  const bool excludePause = config::Global().GetBool("exclude_pause_container");
  std::vector<std::shared_ptr<containers::Container>> out;
  for (const ContainerSummary& e : *raw) {
    if (e.State == "running") {
      // The mapping is made once per container id and then reused, so a container already known
      // costs no inspect. If the inspect fails, the container is left out of this listing and
      // tried again on the next one.
      const bool inspected = du.WithNetworkMappings([&](NetworkMappings& m, util::Time&) {
        if (m.contains(e.ID)) return true;
        auto co = du.Inspect(ctx, e.ID, false);
        if (!co) {
          log::Debugf("Error inspecting container %s: %s", e.ID, co.error());
          return false;
        }
        // The PID lets the provider read the routes of the container's own network namespace.
        m[e.ID] = findDockerNetworks(e.ID, static_cast<int>(co->State.Pid), e);
        return true;
      });
      if (!inspected) continue;
    }
    std::string image = e.Image;
    // An image that cannot be resolved keeps the text the engine gave, and the filter below then
    // sees that text.
    if (auto r = du.ResolveImageName(ctx, e.Image)) {
      image = *r;
    } else {
      log::Warnf("Can't resolve image name %s: %s", e.Image, r.error());
    }
    const std::string name = e.Names.empty() ? std::string() : e.Names.front();
    bool excluded = false;
    // The pause check comes first and settles the matter, so the filter is not asked about such
    // containers.
    if (excludePause && IsPauseContainer(e.Labels)) {
      excluded = true;
    } else if (filter) {
      auto ns = e.Labels.find("io.kubernetes.pod.namespace");
      excluded = (*filter)->IsExcluded(name, image, ns == e.Labels.end() ? std::string_view() : ns->second);
    }
    // With FlagExcluded the record stays in the list with Excluded set, but the last loop reads no
    // figures for it.
    if (excluded && !cfg.FlagExcluded) continue;
    auto c = std::make_shared<containers::Container>();
    c->Type = "Docker";
    c->ID = e.ID;
    c->EntityID = e.ID.empty() ? std::string() : "container_id://" + e.ID;
    c->Name = name;
    c->Image = image;
    c->ImageID = e.ImageID;
    c->Created = e.Created;
    c->State = e.State;
    c->Health = parseContainerHealth(e.Status);
    c->Excluded = excluded;
    c->Mounts = e.Mounts;
    if (!e.HasNetworkSettings || e.NetworkIPs.empty()) {
      log::Debugf("No network settings available from docker");
    } else {
      std::vector<containers::NetworkAddress> internal;
      for (const PortSummary& p : e.Ports) {
        if (p.PublicPort != 0 && !p.IP.empty()) {
          if (!ParseIP(p.IP)) {
            log::Warnf("Unable to parse IP: %v for container: %s", p.IP, name);
            continue;
          }
          c->AddressList.push_back(containers::NetworkAddress{p.IP, p.PublicPort, p.Type});
        }
        internal.push_back(containers::NetworkAddress{"", p.PrivatePort, p.Type});
      }
      for (const auto& [net, ip] : e.NetworkIPs) {
        if (ip.empty()) {
          log::Debugf("No IP found for container %s in network %s", name, net);
          continue;
        }
        if (!ParseIP(ip)) {
          log::Warnf("Unable to parse IP: %v for container: %s", ip, name);
          continue;
        }
        for (const auto& p : internal) c->AddressList.push_back(containers::NetworkAddress{ip, p.Port, p.Protocol});
      }
    }
    out.push_back(std::move(c));
  }
  // The timed context ends here, so anything later that talks to the engine has to use parent.
  cancel();
  // Taken from the raw listing and not from out, so that containers filtered out or skipped above
  // still count as present and keep their cached entries.
  std::set<std::string> listedIDs, listedImages;
  for (const ContainerSummary& e : *raw) {
    listedIDs.insert(e.ID);
    listedImages.insert(e.Image);
  }
  const bool cleanImages = du.WithNetworkMappings([&](NetworkMappings& m, util::Time& lastInvalidate) {
    // Has to follow the loop above: a container may share the network of one that is listed after
    // it, whose mapping would not exist yet. It runs on each call, before the check that limits
    // pruning.
    resolveDockerNetworks(m);
    // Pruning happens at most once in 300 seconds, and the result tells the code below whether to
    // prune the image names too.
    if (util::Now() - lastInvalidate < std::chrono::seconds(300)) return false;
    for (auto it = m.begin(); it != m.end();) it = listedIDs.contains(it->first) ? std::next(it) : m.erase(it);
    lastInvalidate = util::Now();
    return true;
  });
  if (cleanImages) du.CleanupImageNames(listedImages);
  for (auto& c : out) {
    // Figures are read only now because getContainerMetrics needs the resolved mappings to name
    // the interfaces.
    if (c->State != "running" || c->Excluded || !provider.ContainerExists(c->ID)) continue;
    getContainerDetails(provider, *c);
    getContainerMetrics(du, provider, *c);
    repairAddresses(du, parent, *c);
  }
  return out;
}

std::expected<std::vector<containers::spec::Container>, util::Error> DockerUtil::GetContainers(
    const util::Context& ctx) {
  // Exited and excluded containers are both included, and the spec records do not carry the
  // exclusion flag.
  auto list = ListContainers(*this, ctx, {.IncludeExited = true, .FlagExcluded = true});
  if (!list) return std::unexpected(list.error());
  std::vector<containers::spec::Container> out;
  out.reserve(list->size());
  for (const auto& c : *list) {
    containers::spec::Container rec{.Name = c->Name, .Runtime = "docker", .ID = c->ID, .Image = c->Image};
    for (const auto& m : c->Mounts) rec.Mounts.push_back({.Destination = m.Destination, .Type = m.Type, .Source = m.Source});
    rec.State = c->State;
    out.push_back(std::move(rec));
  }
  return out;
}

// Without a listing there are no ids to pass, so the provider takes a full snapshot. Metrics, PIDs
// and network counters are refreshed through the shared pointers; start time, limits and addresses
// stay as ListContainers left them.
util::Error UpdateContainerMetrics(const std::vector<std::shared_ptr<containers::Container>>& list) {
  auto du = GetDockerUtil();
  if (!du) return du.error();
  auto& provider = containers::ContainerImpl();
  if (util::Error err = provider.Prefetch()) return util::Errorf("could not fetch container metrics: %s", err);
  for (const auto& c : list) {
    if (!c || c->State != "running" || c->Excluded || !provider.ContainerExists(c->ID)) continue;
    getContainerMetrics(**du, provider, *c);
  }
  return {};
}

util::Error ContainerLogs(DockerUtil& du, const util::Context& ctx, const std::string& id,
                          const ContainerLogsOptions& o, const std::function<bool(std::string_view)>& onData) {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  std::string path = util::Sprintf("/containers/%s/logs?stdout=%s&stderr=%s&timestamps=%s&follow=%s&details=%s", id,
                                   flag(o.ShowStdout), flag(o.ShowStderr), flag(o.Timestamps), flag(o.Follow),
                                   flag(o.Details));
  // An empty bound is left out of the query instead of being sent as a blank value.
  if (!o.Since.empty()) path += "&since=" + o.Since;
  if (!o.Until.empty()) path += "&until=" + o.Until;
  if (!o.Tail.empty()) path += "&tail=" + o.Tail;
  return du.engine()->Stream(ctx, path, onData);
}

}  // namespace kelvane::docker
