// The `zepstatsd-capture` and `zepstatsd-replay` commands: ask the running
// agent for a capture of its Unix-socket statsd traffic, and send a capture
// file back to the socket the configuration names, paced as recorded.
//
//   ZepstatsdCapture(cfg, {.duration = 1min, .compressed = true}, std::cout);
//   ZepstatsdReplay(cfg, {.file = "/tmp/zephrel-capture-1700000000"}, std::cout);
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "pkg/config/config.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

struct CaptureOptions {
  util::Duration duration = std::chrono::minutes(1);
  std::string path;
  bool compressed = true;
};

struct ReplayOptions {
  std::string file;
  bool mmap = true;
  int64_t loops = 1;  // 0: until interrupted
};

// Prints the capture file's path once the agent's capture runs; the agent's
// refusal ("Ongoing capture in progress", a location error) is the error.
util::Error ZepstatsdCapture(const config::Config& cfg, const CaptureOptions& o, std::ostream& out);

// Sends the records of `o.file` to zepstatsd_socket; an interrupt or a
// terminate signal ends the passes (within a second).
util::Error ZepstatsdReplay(const config::Config& cfg, const ReplayOptions& o, std::ostream& out);

}  // namespace kelvane::agent::app
