// The taskwatch program: reads its flags, runs in a console (SIGINT and
// SIGTERM stop it) or as the service "kelvane-taskwatch", or installs,
// removes, starts or stops that service.
//
//   int main(int argc, char** argv) { return taskwatch::app::Main(argc, argv); }
//
//   auto f = taskwatch::app::ParseFlags({"-config=/etc/kelvane/kelvane.yaml", "-info"});
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::taskwatch::app {
// The shared toolkit, not taskwatch's own utilities (taskwatch::util).
namespace util = ::kelvane::util;

inline constexpr std::string_view kServiceName = "kelvane-taskwatch";

struct Flags {
  std::string config;
  std::string kelconfig;
  bool info = false;
  bool version = false;
  std::string check;
  bool installService = false;
  bool uninstallService = false;
  bool startService = false;
  bool stopService = false;
};

// One or two leading dashes; "-f=v" or "-f v"; a boolean alone is true.
// Reading stops at the first argument that is not a flag. Errors: "flag
// provided but not defined: -%s", a text flag without value, a bad boolean.
[[nodiscard]] std::expected<Flags, util::Error> ParseFlags(const std::vector<std::string>& args);
std::string Usage();

// The version text: "Version: 0.99.0\n" and the build's other lines.
std::string VersionString();

// The service's event messages, registered under `kServiceName`.
void RegisterMessages();

int Main(int argc, char** argv);

}  // namespace kelvane::taskwatch::app
