// The inside of the "kubernetes_apiserver" check: its configuration,
// control-plane and quota reports, event collection and bundling.
//
//   KubeASCheck c;  c.Configure(instance, init, source);  c.Run();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/util/clock.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/quantity.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::corechecks::cluster::kubernetesapiserver {

using apiserver::Object;

inline constexpr std::string_view kCheckName = "kubernetes_apiserver";

// A text field of a JSON object ("" when absent), and a field (null when absent).
inline std::string Str(const Object& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
inline const Object& Field(const Object& o, const char* key) {
  static const Object kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

struct KubeASConfig {
  bool CollectEvent = false;
  bool CollectOShiftQuotas = true;
  std::vector<std::string> FilteredEventTypes;
  int64_t EventCollectionTimeoutMs = 0;
  int64_t MaxEventCollection = 0;
  bool LeaderSkip = false;
  int64_t ResyncPeriodEvents = 300;
  bool UseComponentStatus = true;
};
util::Error DecodeKubeASConfig(const std::string& yaml, KubeASConfig& cfg);

struct EventC {
  std::string LastResVer;
  util::Time LastTime{};
};

// Node name to provider ID; safe for concurrent use, never expires.
class ProviderIDCache {
 public:
  std::optional<std::string> Get(const std::string& node) const;
  void Set(const std::string& node, std::string id);

 private:
  mutable util::Mutex mu_;
  std::map<std::string, std::string> ids_ GUARDED_BY(mu_);
};

std::string convertFilter(const std::vector<std::string>& filters);

// The remaining capacity: every limit minus its usage (exact).
std::map<std::string, kubernetes::Quantity> computeQuotaRemaining(const Object& hard, const Object& used);

// ---- event bundling ----
class kubernetesEventBundle {
 public:
  std::string objUID;
  std::string namespace_;
  std::string readableKey;
  std::string component;
  std::vector<std::shared_ptr<Object>> events;
  std::string name;
  std::string kind;
  double timeStamp = 0;
  double lastTimestamp = 0;
  std::map<std::string, int64_t> countByAction;
  std::string nodename;
  std::string alertType;

  util::Error addEvent(const std::shared_ptr<Object>& event);
  // With `getProviderID` to ask the API server for a node not yet cached.
  std::expected<metrics::Event, util::Error> formatEvents(
      const std::string& clusterName, ProviderIDCache& cache,
      const std::function<std::string(const std::string&)>& getProviderID) const;
};
kubernetesEventBundle newKubernetesEventBundler(const Object& event);
std::string formatStringIntMap(const std::map<std::string, int64_t>& m);
// The time in the agent host's zone: "2006-01-02 15:04:05 -0700 MST".
std::string LocalTimeText(double seconds);
// The part after the last "/" of a node's provider ID ("" when unknown).
std::string getHostProviderID(const std::string& nodeName);
// The same through `client`.
std::string hostProviderIDOf(apiserver::APIClient& client, const std::string& nodeName);

class KubeASCheck final : public CheckBase {
 public:
  KubeASCheck();

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  util::Error componentStatusCheck(aggregator::Sender& sender);
  util::Error parseComponentStatus(aggregator::Sender& sender, const Object& list);
  void controlPlaneHealthCheck(aggregator::Sender& sender);
  std::expected<Object, util::Error> retrieveOShiftClusterQuotas();
  void reportClusterQuotas(const Object& list, aggregator::Sender& sender);
  std::expected<std::vector<std::shared_ptr<Object>>, util::Error> eventCollectionCheck();
  void processEvents(aggregator::Sender& sender, const std::vector<std::shared_ptr<Object>>& events);

  KubeASConfig instance;
  EventC eventCollection;
  std::string ignoredEvents;
  std::shared_ptr<apiserver::APIClient> ac;
  std::string oshiftAPILevel;
  ProviderIDCache providerIDCache;
  // How a node's provider ID is read (the API server by default; tests).
  std::function<std::string(const std::string&)> providerIDLookup = getHostProviderID;
};

}  // namespace kelvane::collector::corechecks::cluster::kubernetesapiserver
