// One fetch of every OID a device's configuration lists: scalars with GET
// in batches, columns walked with GETBULK (GETNEXT for version 1 and as the
// fallback).
//
//   auto store = snmp::Fetch(session, cfg);   // a ResultValueStore or why not
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/collector/corechecks/snmp/session.h"

namespace kelvane::collector::corechecks::snmp {

enum class columnFetchStrategy { useGetBulk = 0, useGetNext = 1 };
std::string ToString(columnFetchStrategy s);

[[nodiscard]] std::expected<valuestore::ResultValueStore, util::Error> Fetch(Session& session,
                                                                             const CheckConfig& config);

// Exposed for tests.
[[nodiscard]] std::expected<valuestore::ScalarResultValuesType, util::Error> fetchScalarOidsWithBatching(
    Session& session, const std::vector<std::string>& oids, int64_t batchSize);
[[nodiscard]] std::expected<valuestore::ColumnResultValuesType, util::Error> fetchColumnOidsWithBatching(
    Session& session, const std::map<std::string, std::string>& oids, int64_t batchSize, uint32_t maxRep,
    columnFetchStrategy strategy);

}  // namespace kelvane::collector::corechecks::snmp
