#include "pkg/collector/corechecks/snmp/fetch.h"

#include <algorithm>
#include <set>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

bool DebugOn() { return log::ShouldLog(log::LogLevel::Debug); }

std::expected<snmplib::Packet, util::Error> doDoFetchScalarOids(Session& session,
                                                                const std::vector<std::string>& oids) {
  log::Debugf("fetch scalar: request oids: %v", oids);
  auto result = session.Get(oids);
  if (!result) {
    log::Debugf("fetch scalar: error getting oids `%v`: %v", oids, result.error());
    return std::unexpected(util::Errorf("fetch scalar: error getting oids `%v`: %v", oids, result.error()));
  }
  if (DebugOn()) log::Debugf("fetch scalar: results: %s", snmplib::PacketAsString(&*result));
  return result;
}

std::expected<snmplib::Packet, util::Error> doFetchScalarOids(Session& session, const std::vector<std::string>& oids) {
  if (session.GetVersion() != snmplib::Version::V1) return doDoFetchScalarOids(session, oids);
  std::vector<std::string> current = oids;
  while (true) {
    auto result = doDoFetchScalarOids(session, current);
    if (!result) return result;
    if (result->ErrorStatus != snmplib::kNoSuchName) return result;
    const int64_t pos = static_cast<int64_t>(result->ErrorIndex) - 1;
    if (result->ErrorIndex == 0 || pos >= static_cast<int64_t>(current.size())) {
      return std::unexpected(
          util::Errorf("invalid ErrorIndex `%d` when fetching oids `%v`", result->ErrorIndex, current));
    }
    current.erase(current.begin() + pos);
    if (current.empty()) return snmplib::Packet{};
  }
}

void retryFailedScalarOids(Session& session, const snmplib::Packet& results,
                           valuestore::ScalarResultValuesType& values) {
  std::map<std::string, std::string> retry;  // OID -> OID.0
  for (const auto& v : results.Variables) {
    if (v.Type != snmplib::kNoSuchObject && v.Type != snmplib::kNoSuchInstance) continue;
    std::string_view oid = v.Name;
    while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
    if (!oid.ends_with(".0")) retry[std::string(oid)] = std::string(oid) + ".0";
  }
  if (retry.empty()) return;
  std::vector<std::string> oids;
  for (const auto& [_, r] : retry) oids.push_back(r);
  std::sort(oids.begin(), oids.end());
  auto result = doFetchScalarOids(session, oids);
  if (!result) {
    log::Debugf("failed to oids `%v` on retry: %v", retry, result.error());
    return;
  }
  auto retried = snmplib::ResultToScalarValues(*result);
  for (const auto& [oid, r] : retry) {
    if (auto it = retried.find(r); it != retried.end()) values[oid] = it->second;
  }
}

std::expected<valuestore::ScalarResultValuesType, util::Error> fetchScalarOids(Session& session,
                                                                               const std::vector<std::string>& oids) {
  auto packet = doFetchScalarOids(session, oids);
  if (!packet) return std::unexpected(packet.error());
  auto values = snmplib::ResultToScalarValues(*packet);
  retryFailedScalarOids(session, *packet, values);
  return values;
}

std::expected<snmplib::Packet, util::Error> getResults(Session& session, const std::vector<std::string>& oids,
                                                       uint32_t maxRep, columnFetchStrategy strategy) {
  if (session.GetVersion() != snmplib::Version::V1 && strategy == columnFetchStrategy::useGetBulk) {
    auto r = session.GetBulk(oids, maxRep);
    if (!r) {
      log::Debugf("fetch column: failed getting oids `%v` using GetBulk: %s", oids, r.error());
      return std::unexpected(util::Errorf("fetch column: failed getting oids `%v` using GetBulk: %s", oids, r.error()));
    }
    if (DebugOn()) log::Debugf("fetch column: GetBulk results: %v", snmplib::PacketAsString(&*r));
    return r;
  }
  auto r = session.GetNext(oids);
  if (!r) {
    log::Debugf("fetch column: failed getting oids `%v` using GetNext: %s", oids, r.error());
    return std::unexpected(util::Errorf("fetch column: failed getting oids `%v` using GetNext: %s", oids, r.error()));
  }
  if (DebugOn()) log::Debugf("fetch column: GetNext results: %v", snmplib::PacketAsString(&*r));
  return r;
}

void updateColumnResultValues(valuestore::ColumnResultValuesType& into, valuestore::ColumnResultValuesType&& from) {
  for (auto& [column, rows] : from) {
    auto& target = into[column];
    if (target.empty()) {
      target = std::move(rows);
      continue;
    }
    for (auto& [index, value] : rows) target[index] = std::move(value);
  }
}

std::expected<valuestore::ColumnResultValuesType, util::Error> fetchColumnOids(
    Session& session, std::vector<std::pair<std::string, std::string>> walk, uint32_t maxRep,
    columnFetchStrategy strategy) {
  valuestore::ColumnResultValuesType values;
  std::set<std::string> requested;
  while (!walk.empty()) {
    if (DebugOn()) {
      std::map<std::string, std::string> m(walk.begin(), walk.end());
      log::Debugf("fetch column: request oids (maxRep:%d,fetchStrategy:%s): %v", maxRep, ToString(strategy), m);
    }
    // The (column, next OID) pairs are sorted once, by column, and both the
    // column list and the request list come from that one order: a
    // response's variables are paired with the columns in request order,
    // even when one column lies inside another's subtree.
    std::sort(walk.begin(), walk.end());
    std::vector<std::string> columns, request;
    for (auto& [column, oid] : walk) {
      if (requested.contains(oid)) {
        log::Debugf("fetch column: OID already processed: %s", oid);
        continue;
      }
      requested.insert(oid);
      columns.push_back(column);
      request.push_back(oid);
    }
    if (columns.empty()) break;
    auto packet = getResults(session, request, maxRep, strategy);
    if (!packet) return std::unexpected(packet.error());
    auto result = snmplib::ResultToColumnValues(columns, *packet);
    updateColumnResultValues(values, std::move(result.values));
    walk = std::move(result.next);
  }
  return values;
}

}  // namespace

std::string ToString(columnFetchStrategy s) {
  switch (s) {
    case columnFetchStrategy::useGetBulk:
      return "useGetBulk";
    case columnFetchStrategy::useGetNext:
      return "useGetNext";
  }
  return std::to_string(static_cast<int>(s));
}

std::expected<valuestore::ScalarResultValuesType, util::Error> fetchScalarOidsWithBatching(
    Session& session, const std::vector<std::string>& oids, int64_t batchSize) {
  auto batches = common::CreateStringBatches(oids, batchSize);
  if (!batches) return std::unexpected(util::Errorf("failed to create oid batches: %s", batches.error()));
  valuestore::ScalarResultValuesType values;
  for (const auto& batch : *batches) {
    auto r = fetchScalarOids(session, batch);
    if (!r) return std::unexpected(util::Errorf("failed to fetch scalar oids: %s", r.error()));
    for (auto& [k, v] : *r) values[k] = std::move(v);
  }
  return values;
}

std::expected<valuestore::ColumnResultValuesType, util::Error> fetchColumnOidsWithBatching(
    Session& session, const std::map<std::string, std::string>& oids, int64_t batchSize, uint32_t maxRep,
    columnFetchStrategy strategy) {
  std::vector<std::string> columns;
  for (const auto& [k, _] : oids) columns.push_back(k);  // a std::map is sorted
  auto batches = common::CreateStringBatches(columns, batchSize);
  if (!batches) return std::unexpected(util::Errorf("failed to create column oid batches: %s", batches.error()));
  valuestore::ColumnResultValuesType values;
  for (const auto& batch : *batches) {
    std::vector<std::pair<std::string, std::string>> walk;
    for (const auto& c : batch) walk.emplace_back(c, oids.at(c));
    auto r = fetchColumnOids(session, std::move(walk), maxRep, strategy);
    if (!r) return std::unexpected(util::Errorf("failed to fetch column oids: %s", r.error()));
    updateColumnResultValues(values, std::move(*r));
  }
  return values;
}

std::expected<valuestore::ResultValueStore, util::Error> Fetch(Session& session, const CheckConfig& config) {
  auto scalars = fetchScalarOidsWithBatching(session, config.oidConfig.ScalarOids, config.OidBatchSize);
  if (!scalars) return std::unexpected(util::Errorf("failed to fetch scalar oids with batching: %v", scalars.error()));
  std::map<std::string, std::string> walk;
  for (const auto& c : config.oidConfig.ColumnOids) walk[c] = c;
  auto columns = fetchColumnOidsWithBatching(session, walk, config.OidBatchSize, config.BulkMaxRepetitions,
                                             columnFetchStrategy::useGetBulk);
  if (!columns) {
    log::Debugf("failed to fetch oids with GetBulk batching: %v", columns.error());
    columns = fetchColumnOidsWithBatching(session, walk, config.OidBatchSize, config.BulkMaxRepetitions,
                                          columnFetchStrategy::useGetNext);
    if (!columns) {
      return std::unexpected(util::Errorf("failed to fetch oids with GetNext batching: %v", columns.error()));
    }
  }
  valuestore::ResultValueStore store;
  store.ScalarValues = std::move(*scalars);
  store.ColumnValues = std::move(*columns);
  return store;
}

}  // namespace kelvane::collector::corechecks::snmp
