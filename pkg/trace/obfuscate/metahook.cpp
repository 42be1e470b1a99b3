#include <atomic>
#include <memory>

#include "pkg/trace/obfuscate/obfuscate.h"

namespace kelvane::obfuscate {
namespace {

// Read on every decoded meta value, written when an obfuscator is made or
// stopped.
std::atomic<std::shared_ptr<const MetaHookFunc>>& Hook() {
  static std::atomic<std::shared_ptr<const MetaHookFunc>> hook;
  return hook;
}

}  // namespace

void SetMetaHook(MetaHookFunc hook) {
  if (!hook) {
    Hook().store(nullptr);
    return;
  }
  Hook().store(std::make_shared<const MetaHookFunc>(std::move(hook)));
}

bool HasMetaHook() { return Hook().load() != nullptr; }

std::string ApplyMetaHook(std::string_view key, std::string_view value) {
  const auto hook = Hook().load();
  if (!hook) return std::string(value);
  return (*hook)(key, value);
}

}  // namespace kelvane::obfuscate
