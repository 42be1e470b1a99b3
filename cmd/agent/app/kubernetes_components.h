// What `agent` runs of the Kubernetes access: the registrations (the two
// diagnoses, the workload collector "kube_metadata", the providers
// "clusterchecks" and "endpointschecks", the cluster name lookup and the
// "kubernetes" host tags), leader election when asked for, and the
// cluster-check runner API.
//
//   RegisterKubernetesComponents();                 // start-up and `diagnose`
//   if (auto err = StartCLCRunnerServer({{"/telemetry", telemetryHandler}})) return err;
//   ...
//   StopCLCRunnerServer();
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "cmd/agent/api/router.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

void RegisterKubernetesComponents();

// With `leader_election` on Kubernetes: gets the leader engine (retrying
// until `ctx` ends) and makes sure the election runs, once.
void RunLeaderElectionIfAsked(const util::Context& ctx);

// The cluster-check runner API on `clc_runner_host`:`clc_runner_port`
// over TLS; every route, the extra ones too, behind the fleetward token.
util::Error StartCLCRunnerServer(const std::map<std::string, api::Handler>& extra);
void StopCLCRunnerServer();
// The two halves of the stop, for servers stopped under one deadline
// (api::Server's BeginStop and Stop(deadline)); nothing when not serving.
void BeginStopCLCRunnerServer(std::chrono::steady_clock::time_point deadline);
void StopCLCRunnerServer(std::chrono::steady_clock::time_point deadline);
// Its port (tests), 0 when not serving.
int CLCRunnerPort();
// The routes alone (tests): the answer of one request.
api::Response ServeCLCRunner(const api::Request& req, const std::map<std::string, api::Handler>& extra);

}  // namespace kelvane::agent::app
