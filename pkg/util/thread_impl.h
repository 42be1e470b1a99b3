// The slice request behind util::RequestPromptWakeUps (thread.h), over the
// scheduler's calls, which a test replaces to play a kernel that ignores
// the request.
//
//   internal::SetSlice(std::chrono::microseconds(100));           // the kernel's calls
//   internal::SetSlice(std::chrono::microseconds(100), fakeCalls);  // a test's
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvane::util::internal {

// The kernel's struct sched_attr (no libc wrapper on every system).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

// sched_getattr and sched_setattr of the calling thread; each returns 0 or
// -1, as the system calls do.
struct SchedCalls {
  int (*get)(SchedAttr& attr);
  int (*set)(const SchedAttr& attr);
};

// The system's calls (calls that fail where the system has none).
const SchedCalls& KernelSchedCalls();

// The slices a normal thread may ask for; the kernel clamps a request to them.
inline constexpr std::chrono::nanoseconds kMinSlice = std::chrono::microseconds(100);
inline constexpr std::chrono::nanoseconds kMaxSlice = std::chrono::milliseconds(100);

// Asks for `slice` for the calling thread, a normal one (0: the default
// slice); its policy and nice value stay. True when the kernel took the
// request: for a slice, when reading it back gives the slice asked for
// (clamped to the kernel's bounds). Kernels before Linux 6.12 accept a
// normal thread's slice and ignore it: they read back 0.
bool SetSlice(std::chrono::nanoseconds slice, const SchedCalls& calls = KernelSchedCalls());

}  // namespace kelvane::util::internal
