// The logs auditor's "registry.json" reader (versions 0, 1 and 2) over any
// file contents: a file either fails with an error or gives positions that
// the writer writes as version 2 and the reader reads back as the same
// positions, written again to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/logs/auditor/registry_impl.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace auditor = kelvane::logs::auditor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reg = auditor::UnmarshalRegistry(text);
  if (!reg) return 0;
  auto written = auditor::MarshalRegistry(*reg);
  KELVANE_FUZZ_CHECK(written.has_value(), "positions read from a file cannot be written: %s",
                     written.error().message().c_str());
  auto back = auditor::UnmarshalRegistry(*written);
  KELVANE_FUZZ_CHECK(back.has_value(), "the written registry does not read back: %s %s", back.error().message().c_str(),
                     written->c_str());
  KELVANE_FUZZ_CHECK(*back == *reg, "the written registry reads back differently: %s", written->c_str());
  auto again = auditor::MarshalRegistry(*back);
  KELVANE_FUZZ_CHECK(again && *again == *written, "writing the registry again changed it");
  return 0;
}
