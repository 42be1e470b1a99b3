// The orchestrator check's implementation, for its tests and benchmark.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/cluster/orchestrator/list.h"
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator.h"
#include "pkg/orchestrator/config/config.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/util/context.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {

struct OrchestratorInstance {
  bool LeaderSkip = false;              // skip_leader_election
  std::vector<std::string> Collectors;  // collectors
};

// The check's instance: its YAML text read.
std::expected<OrchestratorInstance, util::Error> ParseInstance(const std::string& text);

// A kind the check may collect: its collector name, its informer and
// whether it is collected by default.
struct CollectorKind {
  const char* name;
  const char* informerKey;  // String of its kind
  apiserver::Resource resource;
  bool fromUnassignedPods;
  bool byDefault;
};
const std::vector<CollectorKind>& CollectorKinds();

// The listers of the collected kinds, by collector name ("deployments", ...).
using ListerMap = std::map<std::string, apiserver::Lister>;

class OrchestratorCheck final : public CheckBase {
 public:
  OrchestratorCheck();
  ~OrchestratorCheck() override;

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;
  util::Duration Interval() const override { return std::chrono::seconds(10); }
  void Cancel() override;

  // Runs every collected kind on `sender` (the part of Run after the
  // election).
  void RunKinds(aggregator::Sender& sender);

  // ---- for the tests and the benchmark ----
  void SetForTest(ListerMap listers, ClusterSource cluster, ::kelvane::orchestrator::PodTagger tagger,
                  std::string clusterID, bool clcRunner, OrchestratorInstance instance);
  ::kelvane::orchestrator::config::OrchestratorConfig& ConfigForTest() { return *orchestratorConfig_; }
  int32_t GroupIDForTest() const { return groupID_.load(); }
  void SetGroupIDForTest(int32_t id) { groupID_.store(id); }

 private:
  const apiserver::Lister* lister(const char* name) const;
  // The group ID of the next batch: one above the last, wrapping.
  int32_t nextGroupID();
  template <class F>
  void processKind(aggregator::Sender& sender, const char* name, const char* warning, F&& list,
                   ::kelvane::orchestrator::NodeType kind);
  void processNodes(aggregator::Sender& sender);
  void processPods(aggregator::Sender& sender);

  std::unique_ptr<::kelvane::orchestrator::config::OrchestratorConfig> orchestratorConfig_;
  OrchestratorInstance instance_;
  util::Context stopCtx_;
  util::CancelFunc stop_;
  std::atomic<bool> stopped_{false};
  std::string clusterID_;
  std::atomic<int32_t> groupID_;
  bool isCLCRunner_ = false;
  std::shared_ptr<apiserver::APIClient> apiClient_;
  ListerMap listers_;
  ClusterSource cluster_;
  ::kelvane::orchestrator::PodTagger podTagger_;
};

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
