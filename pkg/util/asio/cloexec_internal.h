// The test hook of cloexec.h (which is the header to include; only tests
// include this one): the accept4 AcceptCloexec calls.
//
//   asioutil::SetAccept4ForTest(&FailingAccept::Accept4);  // before any accept runs
//   ... accepts fail as FailingAccept says ...
//   asioutil::SetAccept4ForTest(nullptr);                  // the system's again, after the last
#pragma once

#include <sys/socket.h>

namespace kelvane::asioutil {

using Accept4Fn = int (*)(int fd, sockaddr* addr, socklen_t* len, int flags);
// Puts `fn` in the place of the system's accept4 (nullptr: the system's).
void SetAccept4ForTest(Accept4Fn fn);

}  // namespace kelvane::asioutil
