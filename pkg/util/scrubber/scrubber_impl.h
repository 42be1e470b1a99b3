// Test hooks of the scrubber.
//
//   auto s = scrubber::New();
//   scrubber::AddDefaultReplacers(s);
//   auto plain = scrubber::WithoutHintsForTest(s);   // every rule always tried
//   EXPECT_EQ(s.ScrubLine(text), plain.ScrubLine(text));
#pragma once

#include "pkg/util/scrubber/scrubber.h"

namespace kelvane::scrubber {

// A scrubber with the rules of `s`, in order, without their hints and
// prechecks: what the rules do when nothing lets them be skipped. Hints and
// prechecks only save time, so both scrub every text alike.
Scrubber WithoutHintsForTest(const Scrubber& s);

}  // namespace kelvane::scrubber
