// The start-up routine of spanhub: loads the trace configuration, serves
// the version and info flags, sets up logging, the PID file, the auto-exit
// watcher and the internal metrics client, runs the pipeline until the
// context is cancelled and then releases everything in reverse order.
//
//   agent::Flags f{.config = "/etc/kelvane/kelvane.yaml"};
//   auto [ctx, cancel] = util::WithCancel(util::Background());
//   agent::Run(ctx, f);            // returns when the pipeline has stopped
#pragma once

#include <string>

#include "pkg/util/context.h"

namespace kelvane::trace::agent {

struct Flags {
  std::string config;
  std::string pid;
  bool version = false;
  bool info = false;
  std::string cpuprofile;
  std::string memprofile;
};

void Run(const util::Context& ctx, const Flags& flags);

// Every character but the last five as "*".
std::string HideKey(const std::string& key);

}  // namespace kelvane::trace::agent
