/*
 * Turns one container listing into topology components and hands them to the batcher.
 * BuildContainerTopology fetches the list, the Map methods build a component with its ID and data
 * for each container, and a completion closes the submission. The host name is fixed when the
 * collector is made and shapes every ID, so a collector made without one keeps producing IDs
 * without a host.
 */
#include "pkg/collector/corechecks/containers/topology/topology.h"

#include "pkg/batcher/batcher.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::containers::topology {

namespace {

// Only the destination is always set; an empty type, source or option list leaves its key out
// instead of sending an empty value.
common::Value MountValue(const Mount& m) {
  common::ValueMap out;
  out["destination"] = m.Destination;
  if (!m.Type.empty()) out["type"] = m.Type;
  if (!m.Source.empty()) out["source"] = m.Source;
  if (!m.Options.empty()) {
    common::ValueList opts;
    for (const auto& o : m.Options) opts.emplace_back(o);
    out["options"] = std::move(opts);
  }
  return out;
}

}  // namespace

std::string ShortID(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }

ContainerTopologyCollector MakeContainerTopologyCollectorWithHostname(std::string runtime, std::string hostname) {
  ContainerTopologyCollector c;
  // Gives "container_topology" whatever the runtime, so collectors of different runtimes submit
  // under the same check ID and instance.
  c.Base.CheckID = util::Sprintf("%s_topology", "container");
  c.Base.TopologyInstance = topo::Instance{.Type = "container", .URL = "agents"};
  c.Hostname = std::move(hostname);
  c.Runtime = std::move(runtime);
  return c;
}

ContainerTopologyCollector MakeContainerTopologyCollector(std::string runtime) {
  std::string host;
  auto hn = hostname::GetHostnameData(util::Background());
  if (hn) {
    host = hn->Hostname;
  } else {
    // Not fatal: the collector is still built, with an empty host name that the mapping methods
    // test for.
    log::Warnf("Can't get hostname from container collector, containers ExternalIDs will not have it: %s", hn.error());
  }
  return MakeContainerTopologyCollectorWithHostname(std::move(runtime), std::move(host));
}

topo::Data ContainerTopologyCollector::MapContainerDataToTopologyData(const Container& c) const {
  common::ValueMap d;
  d["type"] = c.Runtime;
  d["containerId"] = c.ID;
  d["name"] = c.Name;
  d["image"] = c.Image;
  common::ValueList mounts;
  for (const auto& m : c.Mounts) mounts.push_back(MountValue(m));
  // Set even when there are no mounts, as an empty list.
  d["mounts"] = std::move(mounts);
  d["state"] = c.State;
  d["labels"] = common::ValueList{common::Value(util::Sprintf("runtime:%s", c.Runtime))};
  // Reached for each container, so a listing of 20 without a host name logs 20 warnings.
  if (Hostname.empty()) {
    log::Warnf("Could not build taskwatch identifier for container: %s",
               util::Error("no hostname found, it's not possible to build the taskwatch identifier"));
  } else {
    // Unlike the external ID this carries no runtime: container abc on host h1 becomes
    // "urn:container:/h1:abc".
    d["identifiers"] = common::ValueList{common::Value(util::Sprintf("urn:%s:/%s:%s", "container", Hostname, c.ID))};
  }
  return topo::Data(std::move(d));
}

topo::Component ContainerTopologyCollector::MapContainerToComponent(const Container& c) const {
  topo::Component out;
  // For docker container abc this is "urn:container:docker:/h1:abc" on host h1, and
  // "urn:container:docker:/abc" without a host name. A changed format would make the same
  // container appear as a different component.
  out.ExternalID = Hostname.empty() ? util::Sprintf("urn:%s:%s:/%s", "container", c.Runtime, c.ID)
                                    : util::Sprintf("urn:%s:%s:/%s:%s", "container", c.Runtime, Hostname, c.ID);
  out.Type = topo::Type{.Name = "container"};
  out.Data = MapContainerDataToTopologyData(c);
  return out;
}

std::vector<topo::Component> ContainerTopologyCollector::MapContainersToComponents(
    const std::vector<Container>& list) const {
  std::vector<topo::Component> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(MapContainerToComponent(c));
  return out;
}

util::Error ContainerTopologyCollector::BuildContainerTopology(ContainerUtil& lister) const {
  log::Infof("Running container topology collector for '%s' runtime", Runtime);
  // Checked before listing, so the runtime is not queried when there is nowhere to send the
  // result.
  auto b = batcher::GetBatcher();
  if (!b) return util::Error("no batcher instance available, skipping BuildContainerTopology");
  auto list = lister.GetContainers(util::Background());
  // Returns before anything is submitted, so a failed listing sends no completion that could pass
  // for an empty set of containers.
  if (!list) return list.error();
  for (auto& comp : MapContainersToComponents(*list)) {
    // The components are temporaries of this loop, so they can be moved out instead of copied.
    b->SubmitComponent(Base.CheckID, Base.TopologyInstance, std::move(comp));
  }
  // Must follow the last component; an empty but successful listing sends the completion alone.
  b->SubmitComplete(Base.CheckID);
  return {};
}

}  // namespace kelvane::collector::corechecks::containers::topology
