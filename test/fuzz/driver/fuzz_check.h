// The checks of the fuzz targets: a failed one prints what differed and
// aborts, which both libFuzzer and the standalone driver report as a
// finding.
//
//   FUZZ_CHECK(read == written, "round trip changed the document");
#pragma once

#include <cstdio>
#include <cstdlib>

#define KELVANE_FUZZ_CHECK(cond, ...)                                               \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fputc('\n', stderr);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
