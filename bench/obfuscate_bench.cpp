#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/sql_queries.h"
#include "pkg/trace/features/features.h"
#include "pkg/trace/obfuscate/json_obfuscator.h"
#include "pkg/trace/obfuscate/obfuscate.h"

namespace {

// A realistic query of about 300 bytes: a join, an IN list, strings,
// dates and a LIMIT.
constexpr const char* kQuery =
    "SELECT u.id, u.name, o.total, o.created_at FROM users u JOIN orders o ON o.user_id = u.id "
    "WHERE u.status IN (1, 2, 3, 5, 8) AND o.created_at BETWEEN '2024-01-01 00:00:00' AND "
    "'2024-12-31 23:59:59' AND u.email LIKE 'john.doe%@example.com' AND o.note = 'priority' "
    "ORDER BY o.created_at DESC LIMIT 50";

// The warm path: "sql_cache" on, the query already cached.
void BM_Obfuscate_SQL(benchmark::State& state) {
  kelvane::features::Set("sql_cache");
  kelvane::obfuscate::Obfuscator o;
  if (!o.ObfuscateSQLString(kQuery)) state.SkipWithError("obfuscation failed");
  for (auto _ : state) {
    auto q = o.ObfuscateSQLString(kQuery);
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
  o.Stop();
  kelvane::features::Set("");
}
BENCHMARK(BM_Obfuscate_SQL);

// No cache, the same text again and again: after the first call each one
// is answered by the thread's memo of its last query (a loop's repeats).
void BM_Obfuscate_SQLRepeated(benchmark::State& state) {
  kelvane::features::Set("");
  kelvane::obfuscate::Obfuscator o;
  for (auto _ : state) {
    auto q = o.ObfuscateSQLString(kQuery);
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::string_view(kQuery).size()));
}
BENCHMARK(BM_Obfuscate_SQLRepeated);

// The cold path: no cache and 50,000 distinct queries in turn (the set
// bench/obfuscate_peer.sh gives the peer), so every call tokenizes and
// filters; neither the query cache nor the last-query memo answers.
void BM_Obfuscate_SQLCold(benchmark::State& state) {
  kelvane::features::Set("");
  kelvane::obfuscate::Obfuscator o;
  const std::vector<std::string> queries = kelvane::bench::DistinctSQLQueries(kelvane::bench::kDistinctSQLQueries);
  if (!o.ObfuscateSQLString(queries.front())) state.SkipWithError("obfuscation failed");
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& sql = queries[i];
    auto q = o.ObfuscateSQLString(sql);
    benchmark::DoNotOptimize(q);
    bytes += static_cast<int64_t>(sql.size());
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Obfuscate_SQLCold);

// A search body of about 2 KB: nested bool queries, ranges, terms,
// aggregations and a few kept keys.
std::string SearchBody() {
  std::string clause =
      R"({"bool":{"must":[{"match":{"title":{"query":"quick brown fox","operator":"and"}}},)"
      R"({"range":{"published":{"gte":"2024-01-01T00:00:00Z","lt":"2024-12-31T23:59:59Z"}}},)"
      R"({"terms":{"tags":["search","engine","json",42,true,null]}}],"should":[{"term":{"author.keyword":"jane"}}]}})";
  std::string body = R"({"size":25,"from":0,"query":{"bool":{"filter":[)";
  for (int i = 0; body.size() < 1700; i++) {
    if (i > 0) body += ',';
    body += clause;
  }
  body += R"(]}},"aggs":{"by_tag":{"terms":{"field":"tags","size":10}}},"sort":[{"published":"desc"}]})";
  return body;
}

void BM_Obfuscate_JSON(benchmark::State& state) {
  kelvane::obfuscate::JSONObfuscator o({.Enabled = true, .KeepValues = {"size", "from", "field"}}, nullptr);
  const std::string body = SearchBody();
  if (o.Obfuscate(body).error) state.SkipWithError("the body does not parse");
  for (auto _ : state) {
    auto r = o.Obfuscate(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Obfuscate_JSON);

}  // namespace
