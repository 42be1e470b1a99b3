// Agent metadata of the inventories payload, as the host-name code records
// it. Until the inventories payload is built in, the sink is settable (at
// start-up or in tests) and keeps nothing by default.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::inventories {

using AgentMetadataSink = std::function<void(std::string_view name, const std::string& value)>;

inline AgentMetadataSink& agentMetadataSink() {
  static AgentMetadataSink f = [](std::string_view, const std::string&) {};
  return f;
}
inline AgentMetadataSink SetAgentMetadataSink(AgentMetadataSink f) {
  return std::exchange(agentMetadataSink(), std::move(f));
}

inline void SetAgentMetadata(std::string_view name, const std::string& value) { agentMetadataSink()(name, value); }

}  // namespace kelvane::inventories
