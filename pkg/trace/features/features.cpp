#include "pkg/trace/features/features.h"

#include <atomic>
#include <memory>
#include <set>

#include "pkg/util/log/log.h"

namespace kelvane::features {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// Written before the program's tasks start and only read afterwards; the
// atomic pointer keeps a later Set (tests) from tearing a reader's view.
std::atomic<std::shared_ptr<const NameSet>>& Current() {
  static std::atomic<std::shared_ptr<const NameSet>> current{std::make_shared<const NameSet>()};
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
  auto names = std::make_shared<NameSet>();
  for (;;) {
    const size_t comma = text.find(',');
    names->emplace(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  Current().store(std::move(names));
  if (!Current().load()->empty()) log::Debugf("Loaded features: %v", All());
}

std::vector<std::string> All() {
  const auto names = Current().load();
  return {names->begin(), names->end()};
}

bool Has(std::string_view name) {
  const auto names = Current().load();
  return names->find(name) != names->end();
}

}  // namespace kelvane::features
