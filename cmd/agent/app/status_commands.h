// The commands that ask the running agent for its state over the local API
// and print it: status (and its component), health, configcheck,
// stream-logs, tagger-list and workload-list.
//
//   StatusOptions o;
//   o.json = true;
//   if (auto err = RequestStatus(config::Global(), o)) return err;   // after the common start
//
// Every request goes to the IPC address and `cmd_port` with the token from
// the token file. Nothing a command prints carries a secret: texts and JSON
// from the agent pass the default scrubber line by line.
#pragma once

#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

struct StatusOptions {
  bool json = false;
  bool prettyJSON = false;
  std::string file;  // write here (0644) instead of printing
};

// `status`: the agent's record with "apmStats" added, as JSON or text.
[[nodiscard]] util::Error RequestStatus(const config::Config& cfg, const StatusOptions& o);
// `status component <name>`.
[[nodiscard]] util::Error ComponentStatus(const config::Config& cfg, const std::vector<std::string>& args,
                                          const StatusOptions& o);
// `health`: PASS or FAIL with the components; an error when any is unhealthy.
[[nodiscard]] util::Error RequestHealth(const config::Config& cfg);
// `configcheck`.
[[nodiscard]] util::Error ConfigCheck(const config::Config& cfg, bool verbose);
// `stream-logs`.
[[nodiscard]] util::Error StreamLogs(const config::Config& cfg, const std::string& name, const std::string& type,
                                     const std::string& source);
// `tagger-list`.
[[nodiscard]] util::Error TaggerList(const config::Config& cfg);
// `workload-list`.
[[nodiscard]] util::Error WorkloadList(const config::Config& cfg, bool verbose);

// The text written by `status --file`, or the reason it could not be.
[[nodiscard]] util::Error WriteOutputFile(const std::string& path, const std::string& text);

}  // namespace kelvane::agent::app
