// The self-topology of taskwatch (itself on its host, each check as an
// integration, joined by "runs") and the health state of one check run.
//
//   auto [components, relations] = IntegrationTopology(cfg, "process");
//   auto [stream, data] = MakeHealth(cfg, "process", err, hasPayload);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/health/health.h"
#include "pkg/taskwatch/config/config.h"
#include "pkg/topology/topology.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::app {

inline constexpr std::string_view kCutMarker = "[...message was cut to fit...]";

std::string AgentIntegrationID(const config::AgentConfig& cfg, const std::string& check);
std::string CurrentProcessURN(const config::AgentConfig& cfg);
topology::Instance SelfTopologyInstance();

std::pair<std::vector<topology::Component>, std::vector<topology::Relation>> IntegrationTopology(
    const config::AgentConfig& cfg, const std::string& check);

std::pair<healthdata::Stream, healthdata::CheckData> MakeHealth(const config::AgentConfig& cfg,
                                                                const std::string& check,
                                                                const ::kelvane::util::Error& err, bool hasPayload);

// `msg` cut to at most `limit` bytes around the marker: the head and tail
// end on whole UTF-8 characters, so the result may be a few bytes shorter.
// A limit of 30 or less never cuts.
std::string CutMessage(const std::string& msg, int limit);

}  // namespace kelvane::taskwatch::app
