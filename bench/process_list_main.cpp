// Driver of bench/process_list.sh: takes `rounds` process snapshots.
#include <cstdio>
#include <cstdlib>

#include "pkg/sysinfo/process/process.h"

// Takes the requested number of process snapshots and prints the sum of their process counts,
// ending with status 1 at the first snapshot that fails.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  size_t seen = 0;
  for (int i = 0; i < rounds; ++i) {
    auto procs = kelvane::sysinfo::process::AllProcesses();
    if (!procs) {
      std::fprintf(stderr, "%s\n", procs.error().message().c_str());
      return 1;
    }
    seen += procs->size();
  }
  std::printf("%zu\n", seen);
  return 0;
}
