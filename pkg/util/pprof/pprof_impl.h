// The stack page's inner form, for its tests: the grouping of a dump, how
// often a new dump is taken, how long a page waits for it, and the dump
// itself.
//
//   std::string page = pprof::GroupedStacks(dump, 1 << 20);
//   pprof::SetStackPageEveryForTest(std::chrono::milliseconds(0));  // a new dump for every page
//   pprof::SetStackDumpForTest([] { return HungDump(); });          // nullptr: the threads' own
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kelvane::stackdump {
struct Dump;
}

namespace kelvane::pprof {

// The threads of a dump grouped by stack, the most common stack first,
// within `maxBytes`: cut where the next stack no longer fits, with a note
// of the stacks left out, the notes of the threads not asked and of those
// that ended kept.
std::string GroupedStacks(const stackdump::Dump& dump, size_t maxBytes);

// How long one dump serves the stack page (a second unless set).
void SetStackPageEveryForTest(std::chrono::milliseconds every);

// How long a page waits for its dump (kStackPageWait unless set).
void SetStackPageWaitForTest(std::chrono::milliseconds wait);

// What a dump is (stackdump::Threads unless set; nullptr restores it).
void SetStackDumpForTest(std::function<stackdump::Dump()> dump);

}  // namespace kelvane::pprof
