// The `flare` command: the running agent builds the support archive over
// its local API (or the command builds it itself when the agent cannot, or
// with --local), then, after confirmation or with --send, it is uploaded.
// With --profile N the agent's and the trace program's profiles go in too.
//
//   FlareOptions o;
//   o.send = true;
//   o.local = true;
//   if (auto err = RunFlare(config::Global(), o, "4242")) return err;   // after the common start
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/flare/flare.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

struct FlareOptions {
  std::string email;
  bool send = false;
  bool local = false;
  int64_t profile = -1;
  bool profileMutex = false;
  int64_t profileMutexFraction = 100;
  bool profileBlocking = false;
  int64_t profileBlockingRate = 10000;
};

// The whole command: common start (configuration with secrets, logger
// off), the e-mail prompt, then MakeFlare with the first argument as case.
[[nodiscard]] util::Error FlareCommand(FlareOptions o, const std::vector<std::string>& args);

// The flare itself; `in` answers the confirmation, `out` gets every line.
[[nodiscard]] util::Error MakeFlare(config::Config& cfg, const FlareOptions& o, const std::string& caseID,
                                    std::istream& in, std::ostream& out);

// The profiles of the body of "POST /agent/flare": a JSON object from
// profile file name to its content in base64 (names that are no plain file
// name are skipped and logged); nothing for an empty body or null; an
// error for anything else that is no such object.
[[nodiscard]] std::expected<std::optional<flare::ProfileData>, util::Error> ParseFlareProfiles(std::string_view body);

// The agent's side of "POST /agent/flare": the archive in-agent mode, with
// the request's profiles. Returns the archive path.
[[nodiscard]] std::expected<std::string, util::Error> MakeFlareInAgent(config::Config& cfg,
                                                                       std::optional<flare::ProfileData> profiles);

// What a running agent has installed for its flare and a process of its
// own lacks: the host payload's cloud and cluster sources (InstallHostSources)
// and the kubelet, Kubernetes components (API server, fleetward, the cluster
// name lookup) that `agent diagnose` registers too. Run before an archive is
// built outside the agent; calling it again installs nothing more.
void InstallLocalFlareSources();

// The two log files the archive is given: `log_file` (or the default) and
// `jmx_log_file` (or beanpoll.log beside the default).
std::vector<std::string> FlareLogFiles(const config::Config& cfg);

}  // namespace kelvane::agent::app
