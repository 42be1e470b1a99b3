// Giving freed heap memory back to the system. The C library keeps what a
// process freed for its next allocations; after a burst (a flood of
// packets, a wave of metric contexts that then expire) that memory would
// stay resident for the life of the process.
//
//   if (freedBytes > (8 << 20)) util::ReleaseFreeHeapMemory();
//
// The call walks the heap and can take milliseconds on a large one: use it
// after a burst has ended, never per message.
//
// A long-running program also calls KeepHeapReleasable once at its start,
// before its threads: otherwise the C library raises its own thresholds
// after large blocks are freed and keeps up to 64 MiB free at the end of
// each thread's heap, out of reach of ReleaseFreeHeapMemory.
//
//   int main() { util::KeepHeapReleasable(); ... }
#pragma once

#include <cstddef>

namespace kelvane::util {

// The free space at the end of a heap beyond which it goes back to the
// system as soon as a free makes it so, and the size from which a block
// gets pages of its own (returned when the block is freed).
inline constexpr size_t kHeapTrimThreshold = 128 << 10;
inline constexpr size_t kHeapMmapThreshold = 128 << 10;

// Fixes the C library's heap thresholds at kHeapTrimThreshold and
// kHeapMmapThreshold for the rest of the process (its default lets freed
// large blocks raise them). Does nothing where the C library has no such
// settings.
void KeepHeapReleasable();

// Returns the unused pages of every heap arena to the system. Does nothing
// where the C library offers no such call.
void ReleaseFreeHeapMemory();

}  // namespace kelvane::util
