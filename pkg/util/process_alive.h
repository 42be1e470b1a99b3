// Whether a process id names a live process: one that exists and has not
// ended (a zombie, waiting to be reaped, has ended).
//
//   if (util::ProcessAlive(pid)) ...   // pid from a pid file, say
#pragma once

namespace kelvane::util {

// False for ids outside 1..INT_MAX, for no such process, and for one that
// has ended; true for a live process, including one of another user. When
// /proc cannot be read the answer rests on the process existing.
bool ProcessAlive(long pid);

}  // namespace kelvane::util
