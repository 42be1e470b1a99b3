#include <memory>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/pb/span.h"

namespace kelvane::obfuscate {

// The decoders read pb's hook; the obfuscator's card filter is installed
// there and nowhere else.
bool HasMetaHook() { return trace::pb::MetaHook() != nullptr; }

std::string ApplyMetaHook(std::string_view key, std::string_view value) {
  const auto hook = trace::pb::MetaHook();
  if (!hook || !*hook) return std::string(value);
  return (*hook)(key, value);
}

}  // namespace kelvane::obfuscate
