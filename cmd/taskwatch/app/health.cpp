#include "cmd/taskwatch/app/health.h"

#include <unistd.h>

#include "pkg/sysinfo/process/process.h"
#include "pkg/taskwatch/util/poster.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::taskwatch::app {
namespace {

namespace ku = ::kelvane::util;

common::ValueList BaseTags(const config::AgentConfig& cfg) {
  common::ValueList tags{"hostname:" + cfg.HostName};
  if (!cfg.ClusterName.empty()) tags.emplace_back("cluster-name:" + cfg.ClusterName);
  return tags;
}

// The largest length not above `n` that ends on a character boundary of `s`.
size_t BoundaryAtOrBefore(const std::string& s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

// The smallest start not below `n` on a character boundary.
size_t BoundaryAtOrAfter(const std::string& s, size_t n) {
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n++;
  return n;
}

}  // namespace

std::string AgentIntegrationID(const config::AgentConfig& cfg, const std::string& check) {
  return ku::Sprintf("urn:agent-integration:/%s:taskwatch:%s", cfg.HostName, check);
}

std::string CurrentProcessURN(const config::AgentConfig& cfg) {
  int64_t created = 0;
  if (auto t = sysinfo::process::Reader().CreateTime(static_cast<int32_t>(::getpid()))) {
    created = *t;
  } else {
    (void)log::Warnf("can't get taskwatch create time: %v", t.error());
  }
  return ku::Sprintf("urn:process:/%s:%d:%d", cfg.HostName, static_cast<int64_t>(::getpid()), created);
}

topology::Instance SelfTopologyInstance() { return topology::Instance{"agent", "integrations"}; }

std::pair<std::vector<topology::Component>, std::vector<topology::Relation>> IntegrationTopology(
    const config::AgentConfig& cfg, const std::string& check) {
  const std::string agentID = ku::Sprintf("urn:kelvane-agent:process:/%s", cfg.HostName);
  const std::string integrationID = AgentIntegrationID(cfg, check);
  const std::string version(taskwatch::util::kTaskwatchVersion);

  topology::Component agent;
  agent.ExternalID = agentID;
  agent.Type.Name = "kelvane-agent";
  common::ValueList agentTags = BaseTags(cfg);
  agentTags.emplace_back("kelvane-taskwatch");
  agentTags.emplace_back("kelvane-agent");
  agent.Data = topology::Data(common::ValueMap{
      {"name", ku::Sprintf("Kelvane Taskwatch:%s", cfg.HostName)},
      {"hostname", cfg.HostName},
      {"version", version},
      {"buildInfo", common::ValueMap{{"Version", version},
                                     {"GitCommit", version::BuildCommit},
                                     {"GitBranch", version::BuildBranch},
                                     {"BuildDate", version::BuildDate},
                                     {"GoVersion", std::string(__VERSION__)}}},
      {"tags", agentTags},
      {"identifiers", common::ValueList{CurrentProcessURN(cfg)}},
  });

  topology::Component integration;
  integration.ExternalID = integrationID;
  integration.Type.Name = "agent-integration";
  common::ValueList intTags = BaseTags(cfg);
  intTags.emplace_back("agent-integration");
  intTags.emplace_back("integration-type:" + check);
  integration.Data = topology::Data(common::ValueMap{
      {"name", ku::Sprintf("%s check on %s", check, cfg.HostName)},
      {"integration", check},
      {"hostname", cfg.HostName},
      {"tags", intTags},
  });

  topology::Relation runs;
  runs.ExternalID = agentID + " -> " + integrationID;
  runs.SourceID = agentID;
  runs.TargetID = integrationID;
  runs.Type.Name = "runs";
  runs.Data = topology::Data::Empty();
  return {{agent, integration}, {runs}};
}

std::string CutMessage(const std::string& msg, int limit) {
  const auto marker = kCutMarker.size();
  if (limit <= static_cast<int>(marker) || msg.size() <= static_cast<size_t>(limit)) return msg;
  const size_t room = static_cast<size_t>(limit) - marker;
  const size_t tail = room / 2;
  const size_t head = room - tail;
  // The cut points move to character boundaries: a UTF-8 sequence is never
  // split, so the result stays valid text (and may be up to 6 bytes short).
  const size_t headEnd = BoundaryAtOrBefore(msg, head);
  const size_t tailStart = BoundaryAtOrAfter(msg, msg.size() - tail);
  return msg.substr(0, headEnd) + std::string(kCutMarker) + msg.substr(tailStart);
}

std::pair<healthdata::Stream, healthdata::CheckData> MakeHealth(const config::AgentConfig& cfg,
                                                                const std::string& check, const ku::Error& err,
                                                                bool hasPayload) {
  healthdata::CheckState state;
  state.CheckStateID = AgentIntegrationID(cfg, check);
  state.TopologyElementIdentifier = state.CheckStateID;
  state.Name = check;
  state.Health = "CLEAR";
  if (err) {
    state.Health = hasPayload ? "DEVIATING" : "CRITICAL";
    const std::string lead = hasPayload ? "Check partially failed:" : "Check failed:";
    state.Message = CutMessage(lead + "\n```\n" + err.message() + "\n```", cfg.CheckHealthStateMessageLimit);
  }
  healthdata::Stream stream;
  stream.Urn = ku::Sprintf("urn:health:kelvane-taskwatch:%s", cfg.HostName);
  stream.SubStream = check;
  healthdata::CheckData data;
  data.CheckState = state;
  return {stream, data};
}

}  // namespace kelvane::taskwatch::app
