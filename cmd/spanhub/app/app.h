// The spanhub program: reads its flags, runs in the foreground (signals
// stop it) or as the service "kelvane-spanhub", or installs, removes,
// starts or stops that service.
//
//   int main(int argc, char** argv) { return spanhub::app::Main(argc, argv); }
//
//   auto f = spanhub::app::ParseFlags({"-config=/etc/kelvane/kelvane.yaml", "-foreground"});
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/trace/agent/run.h"
#include "pkg/util/error.h"

namespace kelvane::spanhub::app {

inline constexpr std::string_view kServiceName = "kelvane-spanhub";

struct Flags {
  trace::agent::Flags run;
  bool installService = false;
  bool uninstallService = false;
  bool startService = false;
  bool stopService = false;
  bool foreground = false;
};

// One or two leading dashes; "-f=v" or "-f v"; a boolean alone is true.
// Reading stops at the first argument that is not a flag. Errors: an
// unknown flag, a text flag without value, a bad boolean.
[[nodiscard]] std::expected<Flags, util::Error> ParseFlags(const std::vector<std::string>& args);
// The usage listing of the flags.
std::string Usage();

int Main(int argc, char** argv);

}  // namespace kelvane::spanhub::app
