/*
 * Turns fetched SNMP values into submissions on the Sender, along two paths. For metrics,
 * ReportMetrics picks scalar or column handling per definition; both end in sendMetric, which
 * settles the submission type, converts to a number and submits. Octet columns also pass through
 * sendBandwidthUsageMetric, which feeds a derived value back into sendMetric. For metadata,
 * ReportNetworkDeviceMetadata builds one device record and its interface records, batchPayloads
 * splits them, and ToJSON serialises each payload for an event. A metric value that is missing or
 * can't be converted is dropped without stopping the others.
 */
#include "pkg/collector/corechecks/snmp/report.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "pkg/aggregator/sender.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/sort_uniq.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

// Column OIDs without a row index; lookups pair one of them with an index such as "10".
// ifHighSpeed is in units of 1,000,000 bits per second, which the usage formula relies on.
constexpr const char* kIfHighSpeedOID = "1.3.6.1.2.1.31.1.1.1.15";
constexpr const char* kIfName = "1.3.6.1.2.1.31.1.1.1.1";
constexpr const char* kIfAlias = "1.3.6.1.2.1.31.1.1.1.18";
constexpr const char* kIfDescr = "1.3.6.1.2.1.2.2.1.2";
constexpr const char* kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";
constexpr const char* kIfAdminStatus = "1.3.6.1.2.1.2.2.1.7";
constexpr const char* kIfOperStatus = "1.3.6.1.2.1.2.2.1.8";
constexpr size_t kMetadataBatchSize = 100;

// Matches the configured symbol name, not the OID, so a definition that names the octet column
// differently yields no usage metric. Null means the symbol is no octet counter.
const char* BandwidthUsageName(const std::string& symbol) {
  if (symbol == "ifHCInOctets") return "ifBandwidthInUsage";
  if (symbol == "ifHCOutOctets") return "ifBandwidthOutUsage";
  return nullptr;
}

void WriteList(util::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

void MetricSender::Gauge(const std::string& metric, double value, const std::vector<std::string>& tags) {
  sender_->Gauge(metric, value, hostname_, tags);
}
void MetricSender::Rate(const std::string& metric, double value, const std::vector<std::string>& tags) {
  sender_->Rate(metric, value, hostname_, tags);
}
void MetricSender::MonotonicCount(const std::string& metric, double value, const std::vector<std::string>& tags) {
  sender_->MonotonicCount(metric, value, hostname_, tags);
}
void MetricSender::ServiceCheck(const std::string& name, metrics::ServiceCheckStatus status,
                                const std::vector<std::string>& tags, const std::string& message) {
  sender_->ServiceCheck(name, status, hostname_, tags, message);
}

// A definition with both a named scalar symbol and Symbols is treated as a scalar only. One whose
// Symbol has an OID but no name, and which has no Symbols, sends nothing and isn't logged.
void MetricSender::ReportMetrics(const std::vector<MetricsConfig>& metrics, const valuestore::ResultValueStore& store,
                                 const std::vector<std::string>& tags) {
  for (const auto& m : metrics) {
    if (!m.Symbol.OID.empty() && !m.Symbol.Name.empty()) {
      reportScalarMetrics(m, store, tags);
    } else if (!m.Symbols.empty()) {
      reportColumnMetrics(m, store, tags);
    }
  }
}

void MetricSender::reportScalarMetrics(const MetricsConfig& metric, const valuestore::ResultValueStore& store,
                                       const std::vector<std::string>& tags) {
  auto it = store.ScalarValues.find(metric.Symbol.OID);
  if (it == store.ScalarValues.end()) {
    log::Debugf("report scalar: error getting scalar value: %v",
                util::Errorf("value for Scalar OID `%s` not found in results", metric.Symbol.OID));
    return;
  }
  std::vector<std::string> scalarTags = tags;
  for (const auto& t : metric.MetricTags) scalarTags.push_back(t.symbolTag);
  sendMetric(metric.Symbol.Name, it->second, scalarTags, metric.ForcedType, metric.Options,
             metric.Symbol.ExtractValuePattern);
}

void MetricSender::reportColumnMetrics(const MetricsConfig& metric, const valuestore::ResultValueStore& store,
                                       const std::vector<std::string>& tags) {
  // Tags depend on the definition and the row index, not on the symbol, so they are built once per
  // index: three symbols over ten rows need 10 GetTags calls, not 30. The cache must stay local to
  // this call, since another definition may tag the same index differently.
  std::unordered_map<std::string, std::vector<std::string>> rowTagsCache;
  for (const auto& symbol : metric.Symbols) {
    const auto* rows = store.FindColumn(symbol.OID);
    if (!rows) continue;
    for (const auto& [index, value] : *rows) {
      auto it = rowTagsCache.find(index);
      if (it == rowTagsCache.end()) {
        std::vector<std::string> rowTags = tags;
        auto extra = metric.GetTags(index, store);
        rowTags.insert(rowTags.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
        it = rowTagsCache.emplace(index, std::move(rowTags)).first;
      }
      sendMetric(symbol.Name, value, it->second, metric.ForcedType, metric.Options, symbol.ExtractValuePattern);
      // sendMetric has already handled the octet value at this point, so a failure here, such as a
      // missing interface speed, loses the derived usage metric and nothing else.
      if (BandwidthUsageName(symbol.Name)) {
        if (auto err = sendBandwidthUsageMetric(symbol, index, store, it->second)) {
          log::Debugf("failed to send bandwidth usage metric: %s", err);
        }
      }
    }
  }
}

// placement counts characters from 1: in "0010", placement 3 reads index 2 and gives 1, placement
// 2 gives 0. A placement of 0 or past the end is an error whose message shows the zero-based
// index. Characters other than '1' count as 0.
std::expected<int64_t, util::Error> getFlagStreamValue(uint64_t placement, const std::string& value) {
  const int64_t index = static_cast<int64_t>(placement) - 1;
  if (placement == 0 || placement > value.size()) {
    return std::unexpected(util::Errorf("flag stream index `%d` not found in `%s`", index, value));
  }
  return value[static_cast<size_t>(index)] == '1' ? 1 : 0;
}

void MetricSender::sendMetric(const std::string& name, const valuestore::ResultValue& inValue,
                              const std::vector<std::string>& tags, const std::string& forcedType,
                              const MetricsConfigOption& options, const Regexp& extractPattern) {
  // value is redirected to extracted or flag further down, so both are declared at function scope
  // to outlive the blocks that fill them.
  const valuestore::ResultValue* value = &inValue;
  valuestore::ResultValue extracted;
  if (extractPattern) {
    auto r = inValue.ExtractStringValue(*extractPattern);
    if (!r) {
      log::Debugf("error extracting value from `%v` with pattern `%v`: %v", inValue.String(), extractPattern->pattern(),
                  r.error());
      return;
    }
    extracted = std::move(*r);
    value = &extracted;
  }
  std::string fullName = "snmp." + name;
  // forcedType wins over the type the value carries, and gauge is the fallback. After an
  // extraction the carried type is that of the extracted value.
  std::string type = !forcedType.empty()              ? forcedType
                     : !value->SubmissionType.empty() ? value->SubmissionType
                                                      : "gauge";
  valuestore::ResultValue flag;
  // Must come before the numeric conversion, which would take the text as one number instead of
  // picking a single character from it.
  if (type == "flag_stream") {
    auto text = value->ToString();
    if (!text) {
      log::Debugf("error converting value (%s) to string : %v", value->GoString(), text.error());
      return;
    }
    auto f = getFlagStreamValue(options.Placement, *text);
    if (!f) {
      log::Debugf("metric `%s`: failed to get flag stream value: %s", fullName, f.error());
      return;
    }
    fullName += "." + options.MetricSuffix;
    flag = valuestore::ResultValue("", static_cast<double>(*f));
    value = &flag;
    type = "gauge";
  }
  auto number = value->ToFloat64();
  if (!number) {
    log::Debugf("metric `%s`: failed to convert to float64: %s", fullName, number.error());
    return;
  }
  const double v = *number;
  if (type == "gauge") {
    Gauge(fullName, v, tags);
    submittedMetrics_++;
  } else if (type == "counter") {
    Rate(fullName, v, tags);
    submittedMetrics_++;
  } else if (type == "percent") {
    Rate(fullName, v * 100, tags);
    submittedMetrics_++;
  } else if (type == "monotonic_count") {
    MonotonicCount(fullName, v, tags);
    submittedMetrics_++;
  } else if (type == "monotonic_count_and_rate") {
    // One value gives two submissions, so the count goes up by 2; the .rate suffix keeps the two
    // under different names.
    MonotonicCount(fullName, v, tags);
    Rate(fullName + ".rate", v, tags);
    submittedMetrics_ += 2;
  } else {
    log::Debugf("metric `%s`: unsupported forcedType: %s", fullName, type);
  }
}

// Derives link usage for one row of an octet column, pairing octets and speed by the same
// fullIndex. A symbol that is no octet counter also returns an empty error, so that result doesn't
// prove a metric was sent.
util::Error MetricSender::sendBandwidthUsageMetric(const SymbolConfig& symbol, const std::string& fullIndex,
                                                   const valuestore::ResultValueStore& store,
                                                   const std::vector<std::string>& tags) {
  const char* usageName = BandwidthUsageName(symbol.Name);
  if (!usageName) return {};
  const auto* speeds = store.FindColumn(kIfHighSpeedOID);
  if (!speeds) {
    return util::Errorf("bandwidth usage: missing `ifHighSpeed` metric, skipping metric. fullIndex=%s", fullIndex);
  }
  const auto* octets = store.FindColumn(symbol.OID);
  if (!octets) {
    return util::Errorf("bandwidth usage: missing `%s` metric, skipping this row. fullIndex=%s", symbol.Name,
                        fullIndex);
  }
  auto octetIt = octets->find(fullIndex);
  if (octetIt == octets->end()) {
    return util::Errorf("bandwidth usage: missing value for `%s` metric, skipping this row. fullIndex=%s", symbol.Name,
                        fullIndex);
  }
  auto speedIt = speeds->find(fullIndex);
  if (speedIt == speeds->end()) {
    return util::Errorf("bandwidth usage: missing value for `ifHighSpeed`, skipping this row. fullIndex=%s", fullIndex);
  }
  auto speed = speedIt->second.ToFloat64();
  if (!speed) return util::Errorf("failed to convert ifHighSpeedValue to float64: %s", speed.error());
  // As the divisor below, a speed of 0 would make the result infinite or NaN.
  if (*speed == 0) {
    return util::Errorf(
        "bandwidth usage: zero or invalid value for ifHighSpeed, skipping this row. fullIndex=%s, ifHighSpeedValue=%s",
        fullIndex, speedIt->second.GoString());
  }
  auto octetValue = octetIt->second.ToFloat64();
  if (!octetValue) return util::Errorf("failed to convert octetsValue to float64: %s", octetValue.error());
  // Octets times 8 are bits, and speed times 1,000,000 is bits per second: 125,000,000 octets at
  // speed 1000 give 100 * 1e9 / 1e9 = 100. The octets are a running total, so this is a usage
  // percentage only once its change over time is taken, which is why it goes out as a counter,
  // through Rate.
  const double usage = 100.0 * ((8.0 * *octetValue) / (1000000.0 * *speed));
  sendMetric(std::string(usageName) + ".rate", valuestore::ResultValue("counter", usage), tags, "counter", {}, nullptr);
  return {};
}

// Builds tags from scalars in the order of metricTags. A scalar not in the store is skipped
// silently and one that can't become text is logged, so the result may be empty.
std::vector<std::string> MetricSender::GetCheckInstanceMetricTags(const std::vector<MetricTagConfig>& metricTags,
                                                                  const valuestore::ResultValueStore& store) {
  std::vector<std::string> out;
  for (const auto& t : metricTags) {
    auto it = store.ScalarValues.find(t.OID);
    if (it == store.ScalarValues.end()) continue;
    auto text = it->second.ToString();
    if (!text) {
      log::Debugf("error converting value (%s) to string : %v", it->second.GoString(), text.error());
      continue;
    }
    auto tags = t.GetTags(*text);
    out.insert(out.end(), tags.begin(), tags.end());
  }
  return out;
}

// Empty device and interface lists are left out altogether instead of written as [], whereas empty
// strings are kept as "". An empty return value signals a writer error and has to be checked
// before the text is sent.
std::string NetworkDevicesMetadata::ToJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("subnet", Subnet);
  w.Field("namespace", Namespace);
  if (!Devices.empty()) {
    w.Key("devices").BeginArray();
    for (const auto& d : Devices) {
      w.BeginObject();
      w.Field("id", d.ID);
      w.Key("id_tags");
      WriteList(w, d.IDTags);
      w.Field("name", d.Name);
      w.Field("description", d.Description);
      w.Field("ip_address", d.IPAddress);
      w.Field("sys_object_id", d.SysObjectID);
      w.Field("profile", d.Profile);
      w.Field("vendor", d.Vendor);
      w.Field("subnet", d.Subnet);
      w.Key("tags");
      WriteList(w, d.Tags);
      w.Key("status").Int(d.Status);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!Interfaces.empty()) {
    w.Key("interfaces").BeginArray();
    for (const auto& i : Interfaces) {
      w.BeginObject();
      w.Field("device_id", i.DeviceID);
      w.Key("id_tags");
      WriteList(w, i.IDTags);
      w.Key("index").Int(i.Index);
      w.Field("name", i.Name);
      w.Field("alias", i.Alias);
      w.Field("description", i.Description);
      w.Field("mac_address", i.MacAddress);
      w.Key("admin_status").Int(i.AdminStatus);
      w.Key("oper_status").Int(i.OperStatus);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("collect_timestamp").Int(CollectTimestamp);
  w.EndObject();
  if (auto err = w.Finish()) return {};
  return out;
}

// The device takes the first slot of the first payload, which is why count starts at 1: 250
// interfaces with batchSize 100 give 99, 100 and 51. Later payloads carry no device. With no
// interfaces the device still goes out, in a single payload.
std::vector<NetworkDevicesMetadata> batchPayloads(const std::string& ns, const std::string& subnet, int64_t collectTime,
                                                  size_t batchSize, const DeviceMetadata& device,
                                                  const std::vector<InterfaceMetadata>& interfaces) {
  std::vector<NetworkDevicesMetadata> out;
  // Aggregate initialisation follows the member order, Subnet before Namespace, while the
  // parameters come the other way round; both are strings, so a swap would compile unnoticed.
  NetworkDevicesMetadata current{subnet, ns, {device}, {}, collectTime};
  size_t count = 1;
  for (const auto& i : interfaces) {
    if (count >= batchSize) {
      out.push_back(std::move(current));
      current = NetworkDevicesMetadata{subnet, ns, {}, {}, collectTime};
      count = 0;
    }
    current.Interfaces.push_back(i);
    count++;
  }
  out.push_back(std::move(current));
  return out;
}

// With a null store the device record has just the configured fields, the tags and the status, and
// no interfaces are added.
void MetricSender::ReportNetworkDeviceMetadata(const CheckConfig& config, const valuestore::ResultValueStore* store,
                                               const std::vector<std::string>& tags,
                                               std::chrono::system_clock::time_point collectTime, DeviceStatus status) {
  // Sorted on a copy because the caller's list is const: b, a, b ends as a, b.
  std::vector<std::string> sorted = tags;
  auto kept = util::SortUniqInPlace(std::span(sorted));
  sorted.resize(kept.size());

  DeviceMetadata device;
  device.ID = config.DeviceID;
  device.IDTags = config.DeviceIDTags;
  if (store) {
    device.Name = store->GetScalarValueAsString("1.3.6.1.2.1.1.5.0");
    device.Description = store->GetScalarValueAsString("1.3.6.1.2.1.1.1.0");
    device.SysObjectID = store->GetScalarValueAsString("1.3.6.1.2.1.1.2.0");
  }
  device.IPAddress = config.IPAddress;
  device.Profile = config.Profile;
  if (config.ProfileDef) device.Vendor = config.ProfileDef->Device.Vendor;
  device.Subnet = config.ResolvedSubnetName;
  device.Tags = std::move(sorted);
  device.Status = static_cast<int32_t>(status);

  std::vector<InterfaceMetadata> interfaces;
  if (store) {
    // The ifName column decides which rows become interface records. If its indexes can't be had,
    // that is logged and the device is still reported.
    auto indexes = store->GetColumnIndexes(kIfName);
    if (!indexes) {
      log::Debugf("Unable to build interfaces metadata: %s",
                  util::Errorf("no interface indexes found: %s", indexes.error()));
    } else {
      for (const auto& index : *indexes) {
        int32_t n = 0;
        auto r = std::from_chars(index.data(), index.data() + index.size(), n);
        // The entire index has to be a 32-bit integer. from_chars stops at the dot in "1.2"
        // without an error, so the end pointer is compared too; a number that is too large shows
        // up in ec. Just the bad row is skipped.
        if (r.ec != std::errc() || r.ptr != index.data() + index.size()) {
          log::Warnf("interface metadata: invalid index: %s", index);
          continue;
        }
        InterfaceMetadata i;
        i.DeviceID = config.DeviceID;
        i.Index = n;
        i.Name = store->GetColumnValueAsString(kIfName, index);
        i.IDTags = {"interface:" + i.Name};
        i.Alias = store->GetColumnValueAsString(kIfAlias, index);
        i.Description = store->GetColumnValueAsString(kIfDescr, index);
        i.MacAddress = store->GetColumnValueAsString(kIfPhysAddress, index);
        i.AdminStatus = static_cast<int32_t>(store->GetColumnValueAsFloat(kIfAdminStatus, index));
        i.OperStatus = static_cast<int32_t>(store->GetColumnValueAsFloat(kIfOperStatus, index));
        interfaces.push_back(std::move(i));
      }
    }
  }
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(collectTime.time_since_epoch()).count();
  for (const auto& payload :
       batchPayloads(config.Namespace, config.ResolvedSubnetName, ts, kMetadataBatchSize, device, interfaces)) {
    std::string json = payload.ToJSON();
    if (json.empty()) {
      log::Errorf("Error marshalling device metadata: %s", util::Error("json: unsupported value"));
      // Stops at the first payload that fails: those before it are already sent, those after it
      // aren't.
      return;
    }
    sender_->EventPlatformEvent(std::move(json), "network-devices-metadata");
  }
}

}  // namespace kelvane::collector::corechecks::snmp
