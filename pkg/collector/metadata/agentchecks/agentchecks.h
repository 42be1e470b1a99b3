// The agent-checks metadata payload: per check instance whether it is
// healthy, plus the checks that failed to be set up at all, with the
// common host fields, the host meta block and the pending external host
// tags.
//
//   auto p = agentchecks::GetPayload(util::Background());
//   auto json = p.MarshalJSON();
//   agentchecks::AgentChecksCollector{}.Send(ctx, [&](const marshaler::JSONMarshaler& m) {
//     return serializer.SendAgentchecksMetadata(m);
//   });
//
// The pieces that other subsystems own (host meta, machine UUID, external
// host tags, autodiscovery's configuration errors, the Java fetcher's
// start-up error) come through Sources; those not installed are empty and
// named by MissingSources, which the agent checks once it has started.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::collector::agentchecks {

// The host meta block ("meta").
struct Meta {
  std::string SocketHostname;            // "socket-hostname"
  std::vector<std::string> Timezones;    // "timezones"
  std::string SocketFqdn;                // "socket-fqdn"
  std::string EC2Hostname;               // "ec2-hostname"
  std::string Hostname;                  // "hostname"
  std::vector<std::string> HostAliases;  // "host_aliases"
  std::string InstanceID;                // "instance-id"
  std::string AgentHostname;             // "agent-hostname", left out when empty
  std::string ClusterName;               // "cluster-name", left out when empty
};

// One host's external tags: source type -> tags.
using ExternalHostTags = std::pair<std::string, std::map<std::string, std::vector<std::string>>>;

// One entry of "agent_checks": an array of texts, the fifth value of a
// check instance with warnings being an array of texts.
struct Entry {
  std::vector<std::string> values;
  // With warnings: the list written in place of the fifth value.
  std::optional<std::vector<std::string>> warnings;
};

class Payload final : public marshaler::JSONMarshaler {
 public:
  // Common payload.
  std::string APIKey;
  std::string AgentVersion;
  std::string UUID;
  std::string InternalHostname;
  Meta HostMeta;
  // Null when empty.
  std::vector<Entry> AgentChecks;
  std::vector<ExternalHostTags> ExternalHostTagsPayload;

  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  // "AgentChecks Payload splitting is not implemented"
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;
  // "AgentChecks MarshalSplitCompress is not implemented"
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;
};

// Where the payload's outside pieces come from.
struct Sources {
  std::function<std::expected<std::string, util::Error>(const util::Context&)> hostname;
  std::function<std::string()> uuid;
  std::function<Meta(const util::Context&, const std::string& hostname)> hostMeta;
  // Taking the tags empties their store.
  std::function<std::vector<ExternalHostTags>()> externalHostTags;
  std::function<std::map<std::string, std::string>()> configErrors;
  std::function<std::string()> jmxStartupError;
};
// Installs the sources (start-up and tests); returns the previous ones.
Sources SetSources(Sources s);
// The names of the sources nothing installed, e.g. "configErrors".
std::vector<std::string> MissingSources();

Payload GetPayload(const util::Context& ctx);

using Submitter = std::function<util::Error(const marshaler::JSONMarshaler&)>;

// Registered as the metadata provider "agent_checks".
struct AgentChecksCollector {
  // Builds the payload and hands it to `submit` (the serializer's
  // SendAgentchecksMetadata); a failure is
  // "unable to submit agentchecks metadata payload, %s".
  util::Error Send(const util::Context& ctx, const Submitter& submit) const;
};

}  // namespace kelvane::collector::agentchecks
