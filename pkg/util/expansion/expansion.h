// Expansion of $(NAME) references in container environment values:
//
//   auto mapping = expansion::MappingFuncFor(pod_env, service_env);
//   expansion::Expand("$(HOST):$(PORT) costs $$5", mapping);
//
// "$$" is an escaped "$"; an unknown name stays as "$(NAME)"; an unclosed
// "$(" and a "$" before any other character are copied unchanged.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kelvane::expansion {

using MappingFunc = std::function<std::string(std::string_view name)>;

// "$(" + name + ")".
std::string SyntaxWrap(std::string_view name);

// A mapping that looks `name` up in each map in the order given and returns
// the first value found, or SyntaxWrap(name) when no map has it. It reads
// the maps themselves: later changes to them are seen, and they must
// outlive the mapping.
template <class... Maps>
MappingFunc MappingFuncFor(const Maps&... maps) {
  return [... m = &maps](std::string_view name) -> std::string {
    const std::string* found = nullptr;
    auto lookup = [&](const auto& map) {
      if (found != nullptr) return;
      if (auto it = map.find(std::string(name)); it != map.end()) found = &it->second;
    };
    (lookup(*m), ...);
    (void)lookup;  // unused when no map is given
    return found != nullptr ? *found : SyntaxWrap(name);
  };
}

// `input` with every reference replaced through `mapping`.
std::string Expand(std::string_view input, const MappingFunc& mapping);

}  // namespace kelvane::expansion
