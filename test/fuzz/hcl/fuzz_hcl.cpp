// The store's HCL reader and writer: a document either fails to read with
// an error that says where, or what was read, written back by the writer,
// reads back as the same settings (or the writer fails with an error), and
// writing those again gives the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/cascara/codecs.h"
#include "pkg/cascara/value.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace cascara = kelvane::cascara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = cascara::ParseHclDocument(text);
  if (!first) {
    KELVANE_FUZZ_CHECK(first.error().message().rfind("hcl: ", 0) == 0, "an error without its prefix: %s",
                       first.error().message().c_str());
    return 0;
  }
  auto written = cascara::WriteHclDocument(*first);
  if (!written) return 0;  // refusing to write is allowed: the error says why
  auto second = cascara::ParseHclDocument(*written);
  KELVANE_FUZZ_CHECK(second.has_value(), "the writer wrote what the reader refuses: %s\n---\n%s",
                     second.error().message().c_str(), written->c_str());
  KELVANE_FUZZ_CHECK(cascara::Value(*first) == cascara::Value(*second), "read back differently:\n%s\n---\n%s\n---\n%s",
                     cascara::Value(*first).String().c_str(), cascara::Value(*second).String().c_str(),
                     written->c_str());
  auto again = cascara::WriteHclDocument(*second);
  KELVANE_FUZZ_CHECK(again.has_value() && *again == *written, "writing is not stable:\n%s", written->c_str());
  return 0;
}
