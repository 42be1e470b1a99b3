/*
 * Keeps external metric values in one ConfigMap and holds a copy of it in cm_, guarded by mu_.
 * NewConfigMapStore runs init, which fetches or creates the object; later writes edit the held
 * copy, send it whole and keep the server's answer. A failed fetch or update empties cm_, after
 * which non-empty writes and GetMetrics return ErrNotInitialized until ListAllExternalMetricValues
 * fetches again. doGetMetrics decodes entries for both readers and for the gauge counts.
 */
#include "pkg/fleetward/custommetrics/store.h"

#include <ctime>

#include "pkg/config/keys.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::custommetrics {

namespace {

std::shared_ptr<telemetry::Gauge>& storeGauge() {
  static std::shared_ptr<telemetry::Gauge> g = [] {
    auto made = telemetry::NewGaugeWithOpts("", "external_metrics", {"valid", "join_leader"},
                                            "Number of external metrics tagged.", telemetry::Options{});
    // If the gauge cannot be made, a no-op one takes its place, so callers can use Set without a
    // check.
    return made ? *made : telemetry::NoOpGauge();
  }();
  return g;
}

// The offset from UTC that holds at the moment t, daylight saving included: 19800 seconds east
// gives 330 minutes, or +05:30.
std::chrono::minutes LocalOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::chrono::minutes(tm.tm_gmtoff / 60);
}

}  // namespace

void Register() {
  (void)storeGauge();
  (void)ErrNotInitialized();
}

const util::Error& ErrNotInitialized() {
  static const util::Error err = util::MakeError("configmap not initialized");
  return err;
}

void setLastUpdatedAnnotation(apiserver::Object& cm) {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(util::RealClock().Now());
  std::string text = util::FormatRFC3339(now, LocalOffset(std::chrono::system_clock::to_time_t(now)));
  auto& meta = cm["metadata"];
  // operator[] has just inserted null for a missing key, so this test covers absent and wrongly
  // typed members alike.
  if (!meta.is_object()) meta = apiserver::Object::object();
  auto& ann = meta["annotations"];
  if (!ann.is_object()) ann = apiserver::Object::object();
  ann[kLastUpdatedAnnotation] = text;
}

MetricsBundle doGetMetrics(const apiserver::Object& cm) {
  MetricsBundle b;
  auto data = cm.find("data");
  if (data == cm.end() || !data->is_object()) return b;
  for (const auto& [key, content] : data->items()) {
    if (!key.starts_with(kExternalMetricPrefix)) continue;
    std::string text = content.is_string() ? content.get<std::string>() : content.dump();
    auto v = ExternalMetricValueFromJSON(text);
    if (!v) {
      log::Debugf("Could not unmarshal the external metric for key %s: %v", key, v.error());
      continue;
    }
    // Text in the older layout also decodes here without error, but it has no "reference" and so
    // leaves Type empty. That is what sends it on to the second decoder.
    if (!v->Ref.Type.empty()) {
      b.External.push_back(std::move(*v));
      continue;
    }
    auto d = DeprecatedExternalMetricValueFromJSON(text);
    if (!d) {
      log::Debugf("Could not unmarshal the external metric for key %s: %v", key, d.error());
      continue;
    }
    // Overrides the stored flag: an entry in the older layout never counts as valid.
    d->Valid = false;
    b.Deprecated.push_back(std::move(*d));
  }
  return b;
}

util::Error configMapStore::getConfigMap() {
  auto got = client_->Get(apiserver::kConfigMaps, namespace_, name_);
  if (!got) {
    // Without the reset, later writes would build on a copy that may no longer match the server.
    cm_.reset();
    log::Infof("Could not get the configmap %s: %v", name_, got.error());
    return got.error();
  }
  cm_ = std::move(*got);
  return {};
}

util::Error configMapStore::init() {
  util::WriterLock lock(mu_);
  util::Error err = getConfigMap();
  if (!err) {
    log::Infof("Retrieved the configmap %s", name_);
    return {};
  }
  // Only a missing object leads to a create; other failures go back to the caller and no store is
  // returned.
  if (apiserver::ReasonForError(err) == "NotFound") {
    log::Infof("The configmap %s does not exist, trying to create it", name_);
    apiserver::Object cm = {
        {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name_}, {"namespace", namespace_}}}};
    setLastUpdatedAnnotation(cm);
    auto made = client_->Create(apiserver::kConfigMaps, namespace_, cm);
    if (!made) return made.error();
    cm_ = std::move(*made);
    return {};
  }
  log::Infof("Error while attempting to fetch the configmap %s: %v", name_, err);
  return err;
}

std::expected<std::shared_ptr<Store>, util::Error> NewConfigMapStore(std::shared_ptr<apiserver::Client> client,
                                                                     const std::string& ns, const std::string& name) {
  auto s = std::make_shared<configMapStore>(std::move(client), ns, name);
  if (auto err = s->init()) return std::unexpected(err);
  return s;
}

util::Error configMapStore::SetExternalMetricValues(const std::map<std::string, ExternalMetricValue>& values) {
  // Having nothing to write is a success without a request, even when no ConfigMap is held.
  if (values.empty()) return {};
  util::WriterLock lock(mu_);
  if (!cm_) return ErrNotInitialized();
  auto& data = (*cm_)["data"];
  if (!data.is_object()) data = apiserver::Object::object();
  for (const auto& [key, v] : values) {
    std::string text = ToJSON(v);
    if (text.empty()) {
      log::Debugf("Could not marshal the external metric %v: %v", key,
                  util::MakeError("json: unsupported value: NaN or infinity"));
      // The value is skipped but the rest are still written, and a text already stored under this
      // key stays as it was.
      continue;
    }
    data[key] = text;
  }
  return updateConfigMap();
}

util::Error configMapStore::DeleteExternalMetricValues(const MetricsBundle& bundle) {
  if (bundle.External.empty() && bundle.Deprecated.empty()) return {};
  util::WriterLock lock(mu_);
  if (!cm_) return ErrNotInitialized();
  auto& data = (*cm_)["data"];
  if (!data.is_object()) data = apiserver::Object::object();
  for (const auto& v : bundle.External) {
    data.erase(ExternalMetricValueKeyFunc(v));
    log::Debugf("Deleted metric %s for Autoscaler %s/%s from the configmap %s", v.MetricName, v.Ref.Namespace,
                v.Ref.Name, name_);
  }
  for (const auto& v : bundle.Deprecated) {
    std::string key = DeprecatedExternalMetricValueKeyFunc(v);
    data.erase(key);
    log::Debugf("Deleted key %s deprecated metric %s for HPA %s/%s from the configmap %s", key, v.MetricName,
                v.HPA.Namespace, v.HPA.Name, name_);
  }
  return updateConfigMap();
}

std::expected<MetricsBundle, util::Error> configMapStore::ListAllExternalMetricValues() {
  // The lock is exclusive because getConfigMap replaces cm_; GetMetrics only reads it and shares
  // the lock.
  util::WriterLock lock(mu_);
  if (auto err = getConfigMap()) return std::unexpected(err);
  return doGetMetrics(*cm_);
}

std::expected<MetricsBundle, util::Error> configMapStore::GetMetrics() {
  util::ReaderLock lock(mu_);
  if (!cm_) return std::unexpected(ErrNotInitialized());
  return doGetMetrics(*cm_);
}

// Callers must have checked cm_ under the same lock. The copy carries the resource version it was
// read with, so the server refuses it with a conflict if someone else has written since.
util::Error configMapStore::updateConfigMap() {
  setLastUpdatedAnnotation(*cm_);
  auto updated = client_->Update(apiserver::kConfigMaps, namespace_, *cm_);
  if (!updated) {
    // The copy already holds edits the server did not accept; dropping it keeps GetMetrics from
    // showing them.
    cm_.reset();
    log::Infof("Could not update the configmap %s: %v", name_, updated.error());
    return updated.error();
  }
  cm_ = std::move(*updated);
  setStoreStats();
  return {};
}

void configMapStore::setStoreStats() {
  // The gauge is shared by the whole process, so only the store with the configured name may set
  // it.
  if (name_ != config::Global().GetString("hpa_configmap_name")) return;
  MetricsBundle b = doGetMetrics(*cm_);
  int valid = 0, invalid = 0;
  // Entries in the older layout are left out of both counts.
  for (const auto& v : b.External) (v.Valid ? valid : invalid)++;
  storeGauge()->Set(valid, {"true", "true"});
  storeGauge()->Set(invalid, {"false", "true"});
}

}  // namespace kelvane::custommetrics
