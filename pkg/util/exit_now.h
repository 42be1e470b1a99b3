// The end of a process that skips the destructors of static objects and
// the threads still running (std::_Exit), as the programs end a stop whose
// tasks are not all joined. In a build with the leak check
// (AddressSanitizer or LeakSanitizer), which runs only at a normal exit, it
// runs that check first: a leak of any code the program ran fails the
// program's run (status 23, the check's own) as it fails a unit test.
//
//   log::Flush();
//   util::ExitNow(status);
#pragma once

namespace kelvane::util {

// The exit status of a process whose leak check before ExitNow reported.
inline constexpr int kLeakExitStatus = 23;

[[noreturn]] void ExitNow(int status);

}  // namespace kelvane::util
