// Sources of listed containers behind one interface, a catalog of their
// factories with a priority each, and the detector that picks the best
// working one (higher priority wins, then the name that sorts first).
//
//   collectors::Detector d("");                  // every source of the catalog
//   auto [c, name, err] = d.GetPreferred();      // "No collector detected" while candidates wait
//   if (c) auto list = c->List();
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/error.h"

namespace kelvane::containers::collectors {

using ContainerList = std::vector<std::shared_ptr<Container>>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual util::Error Detect() = 0;
  virtual std::expected<ContainerList, util::Error> List() = 0;
  virtual util::Error UpdateMetrics(const ContainerList& list) = 0;
};

using CollectorFactory = std::function<std::unique_ptr<Collector>()>;

// Filled during process start, read afterwards.
std::map<std::string, CollectorFactory>& Catalog();
std::map<std::string, int>& CollectorPriority();
void RegisterCollector(const std::string& name, CollectorFactory f, int priority);

const util::Error& ErrNothingYet();  // will-retry "No collector detected"
const util::Error& ErrPermaFail();   // permanent "No collector available"

class Detector {
 public:
  // Every factory of the catalog, or only `name`'s.
  explicit Detector(const std::string& name);
  struct Preferred {
    Collector* collector = nullptr;
    std::string name;
    util::Error err;
  };
  Preferred GetPreferred();

 private:
  std::map<std::string, std::unique_ptr<Collector>> candidates_, detected_;
  std::unique_ptr<Collector> preferred_;
  std::string preferredName_;
  bool done_ = false;
};

// The Docker source ("docker", priority 0).
void RegisterDockerCollector();
// The kubelet source ("kubelet", priority 1): the node's pods' containers.
void RegisterKubeletCollector();
// The agent's own ECS Fargate task ("ecs_fargate", priority 1).
void RegisterECSFargateCollector();
// The Garden containers of a Cloud Foundry cell ("cloudfoundry", priority 0).
void RegisterCFCollector();

}  // namespace kelvane::containers::collectors
