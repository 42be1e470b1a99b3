// Entry of the `agent` program: the service or the command-line tool.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cmd/agent/app/app.h"
#include "pkg/setup/setup.h"

// libgnutls comes in only as a dependency of libcurl's (LDAP and RTMP, which
// the agent never uses; its TLS is OpenSSL's), yet its constructor would
// initialize it in full at load: its algorithms, its random generator and
// its system settings, half a megabyte of its code and data touched and
// kept by the idle agent. The library asks this symbol of its program
// whether to skip that initialization.
//
// The risk: this symbol is the library's private hook, not an interface it
// promises to keep, and the library documents its load-time initialization
// as enough for its users. Code that reaches libgnutls without calling
// gnutls_global_init itself would run on an uninitialized library (TLS
// failures, or a crash). Today only libldap and librtmp (libcurl's LDAP
// and RTMP back ends) reach it, both call gnutls_global_init first, and
// every curl handle of the agent is limited to http and https. A library
// added later that uses libgnutls, or a curl handle without that limit,
// takes this risk: remove the symbol then. A libgnutls that drops the hook
// initializes itself at load again (the half megabyte comes back).
extern "C" int _gnutls_global_init_skip(void);
extern "C" int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Before any thread has a heap: the hundred threads share eight heaps
  // instead of one each. What one thread frees is then reused by the
  // others rather than kept for its own next allocations (a flood of statsd
  // contexts spread over a dozen workers otherwise left a dozen heaps full
  // of free holes). With two, the OTLP exporter's ten consumers and the
  // receiver's threads queued on the heaps' locks under load; eight keep
  // the idle agent as small (a heap is made only when a thread finds the
  // others busy).
  ::mallopt(M_ARENA_MAX, 8);
#endif
  // The services the programs share: secrets, the host name's sources,
  // the cluster name, the workload and tag collectors.
  kelvane::setup::Install<kelvane::setup::Program::kAgent>();
  return kelvane::agent::app::Main(argc, argv);
}
