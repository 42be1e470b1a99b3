// The inventories: facts about the running agent (version, flavor,
// selected settings, install method, host-name source...) and about each
// check instance, sent as the inventories payload to "/api/v1/metadata".
//
//   inventories::SetAgentMetadata("hostname_source", "configuration");
//   inventories::SetCheckMetadata("disk:abc123", "version.raw", "1.2");
//   auto p = inventories::GetPayload(ctx, "barhost", autoconfig, instanceIDs);
//
// A change of any value asks the metadata scheduler for an early send, at
// the earliest `inventories_min_interval` after the last payload; the
// update queue holds one signal, so bursts of changes give one trigger.
// Locks, when nested: last payload, then check metadata, then agent
// metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::inventories {

// A text, a boolean or a list of texts.
using Value = std::variant<std::string, bool, std::vector<std::string>>;

void SetAgentMetadata(std::string_view name, Value value);
inline void SetAgentMetadata(std::string_view name, const std::string& value) { SetAgentMetadata(name, Value(value)); }
inline void SetAgentMetadata(std::string_view name, const char* value) { SetAgentMetadata(name, Value(value)); }
void SetCheckMetadata(const std::string& check_id, const std::string& name, const std::string& value);

// Tests: receives the text values of SetAgentMetadata in place of the
// store while set; returns the previous observer.
using AgentMetadataSink = std::function<void(std::string_view name, const std::string& value)>;
AgentMetadataSink SetAgentMetadataSink(AgentMetadataSink f);

// One loaded integration configuration: its check name and provider.
struct LoadedConfig {
  std::string Name;
  std::string Provider;
};
// The loaded configurations (autodiscovery); null when there is none.
using AutoConfigFunc = std::function<std::vector<LoadedConfig>()>;
// The check IDs of the running instances of a check (the collector).
using InstanceIDsFunc = std::function<std::vector<std::string>(const std::string& check_name)>;

struct InstanceMetadata {
  std::map<std::string, std::string> values;  // reported values plus "config.hash", "config.provider"
  int64_t lastUpdated = 0;                    // "last_updated", ns since the epoch
};

class Payload final : public marshaler::JSONMarshaler {
 public:
  std::string Hostname;
  int64_t Timestamp = 0;
  std::map<std::string, std::vector<InstanceMetadata>> CheckMetadata;
  std::map<std::string, Value> AgentMetadata;

  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  // Indented by `indent` spaces per level.
  [[nodiscard]] std::expected<std::string, util::Error> MarshalIndented(int indent) const;
  // "Inventories Payload splitting is not implemented"
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;
  // "Inventories MarshalSplitCompress is not implemented"
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;
};

// Records the version, the flavor and the selected settings (scrubbed).
void InitializeData(config::Config& cfg);

Payload CreatePayload(const std::string& hostname, const AutoConfigFunc& ac, const InstanceIDsFunc& coll);
// Builds a payload and remembers it and its time as the last payload.
Payload GetPayload(const std::string& hostname, const AutoConfigFunc& ac, const InstanceIDsFunc& coll);
// The last payload indented by 4 spaces, else "no inventories metadata
// payload was created yet".
std::string GetLastPayload();

// Asks `trigger("inventories", delay)` after every change, until
// StopMetadataUpdatedTask (one task; a second start does nothing).
using TriggerFunc = std::function<void(const std::string& name, util::Duration delay)>;
util::Error StartMetadataUpdatedTask(TriggerFunc trigger, util::Duration min_interval,
                                     util::Clock& clock = util::RealClock());
// Ends the task (the agent's stop); changes after it trigger nothing.
void StopMetadataUpdatedTask();
// Tests: ends the task and forgets every value.
void ResetForTest();

}  // namespace kelvane::inventories
