// The distinct SQL queries of the cold obfuscation benchmark, shared by
// BM_Obfuscate_SQLCold and bench/obfuscate_peer.sh (through the
// sql-queries-bench driver, which prints them one a line), so that ours and
// the peer work through the same set: a join, an IN list, strings, dates
// and a LIMIT, about 300 bytes each, no two alike.
//
//   for (const std::string& q : bench::DistinctSQLQueries(50000)) Use(q);
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvane::bench {

inline constexpr size_t kDistinctSQLQueries = 50000;

// Query `i` (0 <= i < n); the number in the e-mail address makes each one
// distinct, the others vary as a real workload's parameters do.
inline std::string DistinctSQLQuery(size_t i) {
  char buf[512];
  const int n = std::snprintf(
      buf, sizeof buf,
      "SELECT u.id, u.name, o.total, o.created_at FROM users u JOIN orders o ON o.user_id = u.id "
      "WHERE u.status IN (%zu, %zu, 3, 5, 8) AND o.created_at BETWEEN '2024-01-%02zu 00:00:00' AND "
      "'2024-12-31 23:59:59' AND u.email LIKE 'user%zu%%@example.com' AND o.note = 'priority' "
      "ORDER BY o.created_at DESC LIMIT %zu;",
      i % 7, i % 11, i % 28 + 1, i, 10 + i % 90);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

inline std::vector<std::string> DistinctSQLQueries(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(DistinctSQLQuery(i));
  return out;
}

}  // namespace kelvane::bench
