// Containers as topology components: the collector that turns one listing
// of a runtime (the records of pkg/util/containers/topology.h) into
// components of the stream
// "container_topology" (instance {"container", "agents"}) of the batcher.
// Components only: no relations, snapshots or deletions.
//
//   topology::ContainerTopologyCollector tc = topology::MakeContainerTopologyCollector("docker");
//   if (util::Error err = tc.BuildContainerTopology(lister)) ...;   // once per check run
#pragma once

#include <string>
#include <vector>

#include "pkg/topology/topology.h"
#include "pkg/util/containers/topology.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::collector::corechecks::containers::topology {

namespace topo = ::kelvane::topology;

// The runtime clients' records and their side of the contract.
using Mount = ::kelvane::containers::spec::Mount;
using Container = ::kelvane::containers::spec::Container;
using ContainerUtil = ::kelvane::containers::spec::ContainerUtil;

struct CheckTopologyCollector {
  std::string CheckID;
  topo::Instance TopologyInstance;
};

struct ContainerTopologyCollector {
  CheckTopologyCollector Base;
  std::string Hostname;
  std::string Runtime;

  // Lists the containers and submits one component each, then the
  // completion. "no batcher instance available, skipping
  // BuildContainerTopology" without a batcher; the lister's error as is.
  util::Error BuildContainerTopology(ContainerUtil& lister) const;
  std::vector<topo::Component> MapContainersToComponents(const std::vector<Container>& list) const;
  topo::Component MapContainerToComponent(const Container& c) const;
  topo::Data MapContainerDataToTopologyData(const Container& c) const;
};

// Learns the host name once (a warning when it cannot be had).
ContainerTopologyCollector MakeContainerTopologyCollector(std::string runtime);
// For tests: the host name given.
ContainerTopologyCollector MakeContainerTopologyCollectorWithHostname(std::string runtime, std::string hostname);

// A container ID cut to its first 12 characters, as log lines name it.
std::string ShortID(const std::string& id);

}  // namespace kelvane::collector::corechecks::containers::topology
