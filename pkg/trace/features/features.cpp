#include "pkg/trace/features/features.h"

#include <atomic>
#include <memory>
#include <set>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::features {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// Written before the program's tasks start and only read afterwards (on
// hot paths: every SQL text obfuscated asks). A replaced set is kept, never
// freed, so a reader that loaded it just before a later Set (tests) still
// reads a whole set; the system calls Set once.
std::atomic<const NameSet*>& Current() {
  static const NameSet empty;
  static std::atomic<const NameSet*> current{&empty};
  return current;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void Set(std::string_view text) {
  auto owned = std::make_unique<NameSet>();
  NameSet* names = owned.get();
  for (;;) {
    const size_t comma = text.find(',');
    names->emplace(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  {
    // Every set made stays owned here for the life of the process.
    static util::Mutex mu;
    static std::vector<std::unique_ptr<NameSet>> made;
    util::MutexLock lock(mu);
    made.push_back(std::move(owned));
  }
  Current().store(names, std::memory_order_release);
  internal::anyName.store(!names->empty(), std::memory_order_release);
  if (!Current().load()->empty()) log::Debugf("Loaded features: %v", All());
}

std::vector<std::string> All() {
  const NameSet* names = Current().load(std::memory_order_acquire);
  return {names->begin(), names->end()};
}

namespace internal {

std::atomic<bool> anyName{false};

bool InSet(std::string_view name) {
  const NameSet* names = Current().load(std::memory_order_acquire);
  // Most programs run with no switch, or with the empty name alone.
  if (names->empty()) return false;
  if (names->size() == 1 && names->begin()->empty()) return name.empty();
  return names->find(name) != names->end();
}

}  // namespace internal

}  // namespace kelvane::features
