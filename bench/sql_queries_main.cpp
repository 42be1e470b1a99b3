// Driver of bench/obfuscate_peer.sh: prints the first `n` (default 50,000)
// distinct queries of BM_Obfuscate_SQLCold, one a line.
#include <cstdio>
#include <cstdlib>

#include "bench/sql_queries.h"

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : static_cast<long>(kelvane::bench::kDistinctSQLQueries);
  if (n < 0) {
    std::fprintf(stderr, "usage: sql-queries-bench [count >= 0]\n");
    return 2;
  }
  for (long i = 0; i < n; ++i) {
    const std::string q = kelvane::bench::DistinctSQLQuery(static_cast<size_t>(i));
    std::fwrite(q.data(), 1, q.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
