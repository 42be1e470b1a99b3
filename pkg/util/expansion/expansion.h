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
#include <vector>

namespace kelvane::expansion {

using MappingFunc = std::function<std::string(std::string_view name)>;

// "$(" + name + ")".
std::string SyntaxWrap(std::string_view name);

// A mapping that looks `name` up in each map in the order given and returns
// the first value found, or SyntaxWrap(name) when no map has it. The maps
// are copied.
MappingFunc MappingFuncFor(std::vector<std::map<std::string, std::string, std::less<>>> context);
template <class... Maps>
MappingFunc MappingFuncFor(const Maps&... maps) {
  std::vector<std::map<std::string, std::string, std::less<>>> context;
  context.reserve(sizeof...(Maps));
  (context.emplace_back(maps.begin(), maps.end()), ...);
  return MappingFuncFor(std::move(context));
}

// `input` with every reference replaced through `mapping`.
std::string Expand(std::string_view input, const MappingFunc& mapping);

}  // namespace kelvane::expansion
