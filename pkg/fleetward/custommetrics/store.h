// The store of external metric values: one ConfigMap whose data holds each
// value as JSON under its value key, with the time of the last write in an
// annotation. Entries whose key does not begin with "external_metric" are
// never read and survive every write.
//
//   auto store = custommetrics::NewConfigMapStore(client, "kelvane", "zephrel-custom-metrics");
//   if (!store) return store.error();        // fetched, or created when missing
//   (*store)->SetExternalMetricValues({{ExternalMetricValueKeyFunc(v), v}});
//   auto all = (*store)->ListAllExternalMetricValues();   // fetched again from the server
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/fleetward/custommetrics/types.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::custommetrics {

class Store {
 public:
  virtual ~Store() = default;
  virtual util::Error DeleteExternalMetricValues(const MetricsBundle& bundle) = 0;
  virtual std::expected<MetricsBundle, util::Error> GetMetrics() = 0;
  virtual std::expected<MetricsBundle, util::Error> ListAllExternalMetricValues() = 0;
  virtual util::Error SetExternalMetricValues(const std::map<std::string, ExternalMetricValue>& values) = 0;
};

// "configmap not initialized": a write while the store holds no ConfigMap.
const util::Error& ErrNotInitialized();

// The annotation with the RFC 3339 time of the last create or update.
inline constexpr const char* kLastUpdatedAnnotation = "custom-metrics.kelvane.com/last-updated";

class configMapStore final : public Store {
 public:
  configMapStore(std::shared_ptr<apiserver::Client> client, std::string ns, std::string name)
      : namespace_(std::move(ns)), name_(std::move(name)), client_(std::move(client)) {}

  util::Error DeleteExternalMetricValues(const MetricsBundle& bundle) override;
  std::expected<MetricsBundle, util::Error> GetMetrics() override;
  std::expected<MetricsBundle, util::Error> ListAllExternalMetricValues() override;
  util::Error SetExternalMetricValues(const std::map<std::string, ExternalMetricValue>& values) override;

  // The first fetch, creating the ConfigMap when it is missing.
  util::Error init();

 private:
  util::Error getConfigMap() REQUIRES(mu_);
  util::Error updateConfigMap() REQUIRES(mu_);
  void setStoreStats() REQUIRES(mu_);

  const std::string namespace_, name_;
  std::shared_ptr<apiserver::Client> client_;
  util::SharedMutex mu_;
  std::optional<apiserver::Object> cm_ GUARDED_BY(mu_);
};

std::expected<std::shared_ptr<Store>, util::Error> NewConfigMapStore(std::shared_ptr<apiserver::Client> client,
                                                                     const std::string& ns, const std::string& name);

// All values of a ConfigMap object (entries that do not decode are skipped).
MetricsBundle doGetMetrics(const apiserver::Object& cm);
// `annotations[kLastUpdatedAnnotation]` = now, the map made when missing.
void setLastUpdatedAnnotation(apiserver::Object& cm);

// The package's start-up step: the gauge "external_metrics" and the error value.
void Register();

}  // namespace kelvane::custommetrics
