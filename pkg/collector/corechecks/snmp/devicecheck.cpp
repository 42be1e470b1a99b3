/*
 * Polls one device and reports what it finds. Run collects tags and values through
 * getValuesAndTags, then sends the service check, the metrics, the metadata and the telemetry, in
 * that order. Profile detection happens in the middle of collecting and rewrites config_, which
 * the later steps and later runs read. A failed connection ends collecting at once, while later
 * failures are gathered so that a partial result is still reported.
 */
#include "pkg/collector/corechecks/snmp/devicecheck.h"

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/snmp/fetch.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp {

std::expected<std::unique_ptr<DeviceCheck>, util::Error> NewDeviceCheck(const CheckConfig& config,
                                                                        const std::string& ipAddress) {
  // The device works on its own copy, so a profile detected later does not alter the caller's
  // config. The session is made from the copy before that is moved away.
  CheckConfig device = config.CopyWithNewIP(ipAddress);
  auto session = NewSession(device);
  if (!session) return std::unexpected(util::Errorf("failed to configure session: %s", session.error()));
  return std::make_unique<DeviceCheck>(std::move(device), std::move(*session));
}

std::string DeviceCheck::GetHostname() const {
  return config_.UseDeviceIDAsHostname ? "device:" + config_.DeviceID : std::string();
}

// Needs SetSender to have been called. The returned error is the one already sent with the service
// check.
util::Error DeviceCheck::Run(std::chrono::system_clock::time_point collectionTime) {
  const auto start = std::chrono::system_clock::now();
  std::vector<std::string> staticTags = config_.GetStaticTags();
  for (auto& t : config_.GetNetworkTags()) staticTags.push_back(std::move(t));
  auto r = getValuesAndTags(staticTags);
  if (r.error) {
    sender_->ServiceCheck("snmp.can_check", metrics::ServiceCheckStatus::Critical, r.tags, r.error.message());
  } else {
    sender_->ServiceCheck("snmp.can_check", metrics::ServiceCheckStatus::OK, r.tags, "");
  }
  // Values and an error can occur together, for example when detection failed but the fetch
  // worked. The metrics then go out beside a critical service check.
  if (r.values) sender_->ReportMetrics(config_.Metrics, *r.values, r.tags);
  if (config_.CollectDeviceMetadata) {
    // A copy, so the instance tags added for metadata stay out of the telemetry below.
    std::vector<std::string> tags = r.tags;
    tags.insert(tags.end(), config_.InstanceTags.begin(), config_.InstanceTags.end());
    sender_->ReportNetworkDeviceMetadata(config_, r.values ? &*r.values : nullptr, tags, collectionTime,
                                         r.reachable ? DeviceStatus::Reachable : DeviceStatus::Unreachable);
  }
  submitTelemetryMetrics(start, r.tags);
  return std::move(r.error);
}

DeviceCheck::ValuesAndTags DeviceCheck::getValuesAndTags(const std::vector<std::string>& staticTags) {
  ValuesAndTags out;
  out.tags = staticTags;
  if (auto err = session_->Connect()) {
    out.error = util::Errorf("snmp connection error: %s", err);
    return out;
  }
  std::vector<std::string> errors;
  // Get-next from "1.3" asks for the first object after that root, so the device need not have a
  // particular OID.
  auto probe = session_->GetNext({"1.3"});
  if (!probe) {
    errors.push_back(util::Sprintf("check device reachable: failed: %s", probe.error()));
  } else {
    out.reachable = true;
    if (log::ShouldLog(log::LogLevel::Debug)) {
      log::Debugf("check device reachable: success: %v", snmplib::PacketAsString(&*probe));
    }
  }
  // Has to come before the profile tags and the fetch, since it may change both the tags and the
  // OIDs to fetch.
  if (auto err = doAutodetectProfile(*session_))
    errors.push_back(util::Sprintf("failed to autodetect profile: %s", err));
  out.tags.insert(out.tags.end(), config_.ProfileTags.begin(), config_.ProfileTags.end());
  auto values = Fetch(*session_, config_);
  if (log::ShouldLog(log::LogLevel::Debug)) {
    log::Debugf("fetched values: %v", valuestore::ResultValueStoreAsString(values ? &*values : nullptr));
  }
  if (!values) {
    errors.push_back(util::Sprintf("failed to fetch values: %s", values.error()));
  } else {
    auto tags = sender_->GetCheckInstanceMetricTags(config_.MetricTags, *values);
    out.tags.insert(out.tags.end(), tags.begin(), tags.end());
    // Moved only after the metric tags have been read from it.
    out.values = std::move(*values);
  }
  // The data is already in hand, so a failed close is logged and does not fail the check.
  if (auto err = session_->Close()) log::Warnf("failed to close session: %v", err);
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
    out.error = util::Error(joined);
  }
  return out;
}

util::Error DeviceCheck::doAutodetectProfile(Session& session) {
  if (!config_.AutodetectProfile) return {};
  auto sysObjectID = FetchSysObjectID(session);
  if (!sysObjectID) return util::Errorf("failed to fetch sysobjectid: %s", sysObjectID.error());
  // Cleared after the fetch but before matching: a device that did not answer is tried again on
  // the next run, while one without a fitting profile is not.
  config_.AutodetectProfile = false;
  auto profile = GetProfileForSysObjectID(config_.Profiles ? *config_.Profiles : profileDefinitionMap{}, *sysObjectID);
  if (!profile) {
    return util::Errorf("failed to get profile sys object id for `%s`: %s", *sysObjectID, profile.error());
  }
  if (auto err = config_.RefreshWithProfile(*profile)) {
    return util::Errorf("failed to refresh with profile `%s` detected using sysObjectID `%s`: %s", *profile,
                        *sysObjectID, err);
  }
  return {};
}

void DeviceCheck::submitTelemetryMetrics(std::chrono::system_clock::time_point start,
                                         const std::vector<std::string>& tags) {
  std::vector<std::string> t = tags;
  t.push_back("loader:core");
  auto* s = sender_->sender();
  const std::string& host = sender_->Hostname();
  s->Gauge("snmp.devices_monitored", 1, host, t);
  const double startSeconds =
      std::chrono::duration<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()))
          .count();
  // The start time serves as a growing total, so its increase between two runs is the interval:
  // 1000 then 1015 means 15 seconds.
  s->MonotonicCount("zephrel.snmp.check_interval", startSeconds, host, t);
  s->Gauge("zephrel.snmp.check_duration",
           std::chrono::duration<double>(std::chrono::system_clock::now() - start).count(), host, t);
  s->Gauge("zephrel.snmp.submitted_metrics", static_cast<double>(sender_->GetSubmittedMetrics()), host, t);
}

}  // namespace kelvane::collector::corechecks::snmp
