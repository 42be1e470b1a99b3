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
//
// The dynamic loader reads the relocation tables of the program and of
// every library once, while it loads them, and never again; their pages
// would stay mapped for the life of the process (a megabyte and more for a
// program with OpenSSL, libstdc++ and a large binary of its own). A
// long-running program drops them once loading is done:
//
//   int main() { util::ReleaseRelocationTables(); ... }
//
// The same holds for the code and constants that only the start runs and
// reads (the command line's tree, the configuration's defaults, the local
// API's key generation): a long-running program unmaps the read-only pages
// of all it loaded once its start is long done, and what it still runs maps
// its pages again, so that the pages it keeps are the ones it uses.
//
//   util::Timers().After(clock, 30s, [] { util::ReleaseReadOnlyPages(); });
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

// Unmaps the pages of the relocation tables (DT_RELA, DT_REL, DT_RELR) of
// every object loaded so far that lie wholly in a read-only segment and
// hold nothing else; a later read would map them again from the file.
// The lazily bound calls' table (DT_JMPREL) is read at each first call,
// so it stays. Returns the bytes unmapped (0 where there is no such
// loader).
size_t ReleaseRelocationTables();

// Unmaps the pages of every loaded object's read-only segments (code,
// constants, symbol and relocation tables) that are mapped from the file
// itself; a page the process wrote to (a debugger's breakpoint) stays, as
// do objects with text relocations and the vDSO. What runs or reads there
// later maps its page again from the file. Returns the bytes unmapped (0
// where /proc/self/pagemap cannot be read).
size_t ReleaseReadOnlyPages();

}  // namespace kelvane::util
