// Giving freed heap memory back to the system. The C library keeps what a
// process freed for its next allocations; after a burst (a flood of
// packets, a wave of metric contexts that then expire) that memory would
// stay resident for the life of the process.
//
//   if (freedBytes > (8 << 20)) util::ReleaseFreeHeapMemory();
//
// The call walks the heap and can take milliseconds on a large one: use it
// after a burst has ended, never per message.
#pragma once

namespace kelvane::util {

// Returns the unused pages of every heap arena to the system. Does nothing
// where the C library offers no such call.
void ReleaseFreeHeapMemory();

}  // namespace kelvane::util
