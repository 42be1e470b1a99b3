/*
 * Works out how containers are networked: the host's addresses, a container's network or UTS mode,
 * which interface belongs to which Docker network, and where ECS metadata is served. Mappings are
 * made in two steps. findDockerNetworks describes one container and may leave a reference to the
 * container whose network it shares, and resolveDockerNetworks replaces such references once the
 * others are in the map. The address helpers then swap wildcard addresses for host ones and pair
 * addresses with exposed ports, and listing code combines the results.
 */
#include "pkg/util/docker/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/util/ecs/task.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::docker {

namespace {
bool ParsesAsIP(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}
}  // namespace

// The first source that answers without an error wins, even if its list is empty. Only an error
// moves on to the next source, and an empty result can also mean that all of them failed.
std::vector<std::string> tryProviders(const std::vector<HostIPProvider>& chain) {
  for (const auto& p : chain) {
    log::Debugf("attempting to get host ip from source: %s", p.name);
    auto ips = p.provider();
    if (ips) return *ips;
    log::Infof("could not deduce host IP from source %s: %s", p.name, ips.error());
  }
  return {};
}

std::vector<HostIPProvider> DefaultHostIPChain() {
  return {
      {"config",
       []() -> std::expected<std::vector<std::string>, util::Error> {
         auto ips = config::Global().GetStringSlice("taskwatch_config.host_ips");
         if (ips.empty()) return std::unexpected(util::Error("no hostIPs were configured"));
         for (const auto& ip : ips) {
           // One bad entry rejects the whole configured list, and tryProviders then goes on to the
           // next source.
           if (!ParsesAsIP(ip)) return std::unexpected(util::Errorf("could not parse IP: %s", ip));
         }
         return ips;
       }},
      // The instance's private address; off where AWS metadata is switched off.
      {"ec2 metadata endpoint", []() { return ec2::GetLocalIPv4(); }},
      {"container provider",
       []() -> std::expected<std::vector<std::string>, util::Error> {
         // Turns the lack of a provider into an ordinary error, which tryProviders can log and
         // pass over.
         if (!containers::HasContainerImpl()) return std::unexpected(util::Error("no container provider"));
         return containers::ContainerImpl().GetDefaultHostIPs();
       }},
  };
}

std::vector<std::string> GetDockerHostIPs() {
  auto& c = cache::SharedCache();
  const std::string key = cache::BuildAgentKey("hostIPs");
  if (auto hit = c.Get(key)) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a foreign
    // value under this key only causes a fresh lookup.
    if (const auto* v = std::any_cast<std::vector<std::string>>(&*hit)) return *v;
  }
  std::vector<std::string> ips = tryProviders(DefaultHostIPChain());
  if (ips.empty()) log::Warnf("could not get host IP");
  // An empty result is cached as well, so after a failed lookup the sources are not asked again
  // for 7200 seconds, or two hours.
  c.Set(key, ips, std::chrono::seconds(7200));
  return ips;
}

std::expected<std::string, util::Error> parseContainerNetworkMode(const HostConfig* h) {
  if (h == nullptr) return std::unexpected(util::Error("the HostConfig field is nil"));
  const std::string& m = h->NetworkMode;
  // The known modes come back unchanged, the "container:" form with its target still attached.
  // Other values, such as the name of a user-defined network, are errors.
  if (m == "host" || m == "none" || m == "bridge" || m == "default" || m.starts_with("container:")) return m;
  return std::unexpected(util::Errorf("unknown network mode: %s", m));
}

std::expected<std::string, util::Error> GetContainerNetworkMode(DockerUtil& du, const util::Context& ctx,
                                                                const std::string& id) {
  auto co = du.Inspect(ctx, id, false);
  if (!co) return std::unexpected(co.error());
  auto mode = parseContainerNetworkMode(&co->Host);
  if (!mode || !mode->starts_with("container:")) return mode;
  // Ten is the length of "container:", so "container:abc" inspects "abc".
  auto other = du.Inspect(ctx, mode->substr(10), false);
  if (!other) return std::unexpected(util::Errorf("cannot inspect attached container %s: %v", *mode, other.error()));
  // Sharing the network of an ECS pause container is how awsvpc mode shows up in the engine, and
  // the image name gives it away. Sharing with any other container is reported as an unknown mode.
  if (other->Config.Image.starts_with("amazon/amazon-ecs-pause")) return std::string("awsvpc");
  return std::unexpected(util::Errorf("unknown network mode: %s", *mode));
}

std::optional<std::string> FindRancherIPInLabels(const StringMap& labels) {
  auto it = labels.find("io.rancher.container.ip");
  if (it == labels.end()) return std::nullopt;
  const std::string& v = it->second;
  const size_t slash = v.find('/');
  if (slash != std::string::npos) {
    const std::string ip = v.substr(0, slash);
    int bits = -1;
    const std::string b = v.substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN] = {0};
    // The length must be a number to its last character, so "16x" is refused. A minus sign does
    // parse, which is why the range checks below also test for 0.
    if (ec == std::errc() && p == b.data() + b.size() && !b.empty()) {
      if (::inet_pton(AF_INET, ip.c_str(), buf) == 1 && bits >= 0 && bits <= 32) {
        // Printing the parsed bytes gives the address in its standard spelling, whatever form the
        // label used.
        return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
      }
      if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1 && bits >= 0 && bits <= 128) {
        return std::string(::inet_ntop(AF_INET6, buf, out, sizeof out));
      }
    }
  }
  log::Warnf("error while retrieving Rancher IP: %q is not valid", v);
  return std::nullopt;
}

// Pairs the interfaces of one container with its Docker networks by comparing routes with
// addresses. Host mode, mode "none" and missing network settings skip the comparison and get the
// single default pair of eth0 and bridge.
std::vector<DockerNetwork> findDockerNetworks(const std::string& id, int pid, const ContainerSummary& c) {
  const std::vector<DockerNetwork> defaults{{"eth0", "bridge", ""}};
  const std::string& mode = c.NetworkMode;
  if (mode == "host") {
    log::Debugf("Container %s is in network host mode, its network metrics are for the whole host", id);
    return defaults;
  }
  if (mode == "none") {
    log::Debugf("Container %s is in network mode 'none', we will collect metrics for the whole host", id);
    return defaults;
  }
  if (mode.starts_with("container:")) {
    log::Debugf("Container %s uses the network namespace of container:%s", id, mode.substr(10));
    // Only the id of the network's owner is known here. The blank names stand until
    // resolveDockerNetworks copies the owner's entries over them.
    return {{"", "", mode.substr(10)}};
  }
  if (!c.HasNetworkSettings || c.NetworkIPs.empty()) {
    log::Debugf("No network settings available from docker, defaulting to host network");
    return defaults;
  }
  std::map<std::string, uint32_t> addrs;
  for (const auto& [name, ipText] : c.NetworkIPs) {
    if (name == "host") {
      log::Debugf("Container %s is in network host mode, its network metrics are for the whole host", id);
      // A network called "host" settles the question, and addresses already collected are dropped.
      return defaults;
    }
    std::string ip = ipText.substr(0, ipText.find('/'));
    in_addr a{};
    // Only IPv4 can be compared with the 32-bit routes, so a network with an IPv6 or empty address
    // is skipped and gets no entry.
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) {
      log::Warnf("Malformed IP %s for container id %s: %s, skipping", ipText, id, std::string());
      continue;
    }
    addrs[name] = a.s_addr;  // first byte lowest, as the routes are given
  }
  if (!containers::HasContainerImpl()) return {};
  auto dests = containers::ContainerImpl().DetectNetworkDestinations(pid);
  if (!dests) {
    log::Warnf("Cannot list interfaces for container id %s: %s, skipping", id, dests.error());
    return {};
  }
  std::vector<DockerNetwork> out;
  for (const auto& d : *dests) {
    for (const auto& [name, ip] : addrs) {
      if (d.Subnet == (ip & d.Mask)) out.push_back(DockerNetwork{d.Interface, name, ""});
    }
  }
  // Ordering by network name makes the result independent of the order in which the provider lists
  // the routes.
  std::sort(out.begin(), out.end(), [](const DockerNetwork& a, const DockerNetwork& b) { return a.dockerName < b.dockerName; });
  return out;
}

void resolveDockerNetworks(std::map<std::string, std::vector<DockerNetwork>>& mappings) {
  for (auto& [id, nets] : mappings) {
    for (const auto& n : nets) {
      if (n.routingContainerID.empty()) continue;
      auto it = mappings.find(n.routingContainerID);
      if (it == mappings.end()) {
        log::Debugf("Unable to resolve network for c:%s that uses namespace of c:%s", id, n.routingContainerID);
        // The owner is not in the map, so the reference is dropped and the container is left
        // without named interfaces.
        nets = {};
      } else {
        nets = it->second;
      }
      // Both branches have just replaced the vector this loop walks, so n and the loop's iterators
      // are no longer valid and the loop must end.
      break;
    }
  }
}

bool isMissingIP(const std::string& ip) { return ip == "0.0.0.0" || ip == "::ffff:0.0.0.0"; }

std::vector<containers::NetworkAddress> correctMissingIPs(const std::vector<containers::NetworkAddress>& addrs,
                                                          const std::vector<std::string>& hostIPs) {
  if (hostIPs.empty()) return addrs;
  std::vector<containers::NetworkAddress> out;
  for (const auto& a : addrs) {
    if (!isMissingIP(a.IP)) {
      out.push_back(a);
      continue;
    }
    for (const auto& ip : hostIPs) out.push_back(containers::NetworkAddress{ip, a.Port, a.Protocol});
  }
  return out;
}

// Combines each address with each port key, so two addresses and three keys give six entries. The
// port and protocol the addresses came with are replaced, except when there are no keys and the
// input is returned as it is.
std::vector<containers::NetworkAddress> crossIPsWithPorts(const std::vector<containers::NetworkAddress>& addrs,
                                                          const std::vector<std::string>& portKeys) {
  if (portKeys.empty()) return addrs;
  std::vector<containers::NetworkAddress> out;
  for (const auto& a : addrs) {
    for (const auto& k : portKeys) {
      const size_t slash = k.find('/');
      const std::string num = k.substr(0, slash);
      // Stays 0 if the key does not start with a number, as from_chars leaves its target alone on
      // failure.
      int port = 0;
      (void)std::from_chars(num.data(), num.data() + num.size(), port);
      // "53/udp" gives port 53 and udp, while a bare "8080" counts as tcp.
      out.push_back(containers::NetworkAddress{a.IP, port, slash == std::string::npos ? "tcp" : k.substr(slash + 1)});
    }
  }
  return out;
}

}  // namespace kelvane::docker

namespace kelvane::docker {

std::expected<std::string, util::Error> parseContainerUTSMode(const HostConfig* h, const std::string& mode) {
  if (h == nullptr) return std::unexpected(util::Error("the HostConfig field is nil"));
  // An empty mode is valid and is returned empty, so callers must not take it for a failure.
  if (mode.empty() || mode == "host" || mode.starts_with("container:")) return mode;
  return std::unexpected(util::Errorf("unknown UTS mode: %s", mode));
}

std::expected<std::string, util::Error> GetContainerUTSMode(const util::Context& ctx, const std::string& id) {
  auto du = GetDockerUtil();
  if (!du) return std::unexpected(du.error());
  auto co = (*du)->Inspect(ctx, id, false);
  if (!co) return std::unexpected(co.error());
  // The null pointer carries the fact that the engine sent no host configuration. Otherwise the
  // blank UTSMode would pass for a valid empty mode.
  return parseContainerUTSMode(co->HasHostConfig ? &co->Host : nullptr, co->Host.UTSMode);
}

std::expected<std::string, util::Error> GetAgentContainerUTSMode(const util::Context& ctx) {
  std::string id;
  if (containers::HasContainerImpl()) id = containers::ContainerImpl().GetAgentCID().value_or("");
  return GetContainerUTSMode(ctx, id);
}

std::expected<std::vector<containers::NetworkAddress>, util::Error> GetContainerNetworkAddresses(
    const std::string& ecsURL) {
  auto c = ecs::v3::Client(ecsURL).GetContainer(util::Background());
  if (!c) return std::unexpected(util::Errorf("failed to get task from metadata v3 API: %s", c.error()));
  return ecs::parseContainerNetworkAddresses(c->Ports, c->Networks, c->DockerName);
}

// Lists candidate URLs for the ECS agent, the container's network addresses first and its hostname
// last. The list can be empty without an error, when the container has neither.
std::expected<std::vector<std::string>, util::Error> ECSAgentContainerURLs() {
  if (!config::IsFeaturePresent(config::kDocker)) return std::unexpected(util::Error("Docker feature not activated"));
  auto du = GetDockerUtil();
  if (!du) return std::unexpected(du.error());
  auto [ctx, cancel] = util::WithTimeout(util::Background(), (*du)->QueryTimeout());
  auto co = (*du)->Inspect(ctx, config::Global().GetString("ecs_agent_container_name"), false);
  cancel();
  if (!co) return std::unexpected(co.error());
  std::vector<std::string> urls;
  for (const auto& [name, ep] : co->Networks) {
    if (!ep.IPAddress.empty()) urls.push_back(util::Sprintf("http://%s:%d/", ep.IPAddress, 51678));
  }
  if (!co->Config.Hostname.empty()) urls.push_back(util::Sprintf("http://%s:%d/", co->Config.Hostname, 51678));
  return urls;
}

std::expected<std::string, util::Error> getECSMetadataURL(const std::vector<std::string>& env) {
  static constexpr std::string_view kPrefix = "ECS_CONTAINER_METADATA_URI=";
  for (const auto& e : env) {
    // The prefix ends in the equals sign, so a variable whose name merely begins the same way,
    // such as one ending in _V4, does not match.
    if (!e.starts_with(kPrefix)) continue;
    // The value ends at a further equals sign if there is one, so "a=b" after the prefix yields
    // "a".
    const size_t end = e.find('=', kPrefix.size());
    return e.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
  }
  return std::unexpected(util::Error("ecs container metadata uri not found"));
}

}  // namespace kelvane::docker
