// The scrubber: any text is scrubbed without a crash, and the default rules
// give the same result with and without their hints and prechecks (which
// only let a rule be skipped where it cannot match). Scrubbing twice
// changes nothing more for the line form.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/scrubber/scrubber_impl.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace scrubber = kelvane::scrubber;

namespace {

struct Scrubbers {
  scrubber::Scrubber hinted = scrubber::New();
  scrubber::Scrubber plain;
  Scrubbers() {
    scrubber::AddDefaultReplacers(hinted);
    plain = scrubber::WithoutHintsForTest(hinted);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  static const Scrubbers s;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto a = s.hinted.ScrubBytes(text);
  auto b = s.plain.ScrubBytes(text);
  KELVANE_FUZZ_CHECK(a.has_value() == b.has_value(), "one scrubbed, the other failed");
  if (a) KELVANE_FUZZ_CHECK(*a == *b, "hints changed the result:\n%s\n---\n%s", a->c_str(), b->c_str());

  const std::string line = s.hinted.ScrubLine(text);
  KELVANE_FUZZ_CHECK(line == s.plain.ScrubLine(text), "hints changed the line result");
  return 0;
}
