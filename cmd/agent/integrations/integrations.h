// `agent integration install|remove|freeze|show`: the Python check
// packages of the agent's own Python environment, managed with that
// environment's pip, and the example configuration files they carry copied
// into the check configuration folder.
//
//   integrations::Options opts{.localWheel = true};
//   if (auto err = integrations::Install(opts, {"/tmp/kelvane_foo-1.0.0-py3-none-any.whl"})) ...
#pragma once

#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::agent::integrations {

struct Options {
  int64_t verbose = 0;
  bool allowRoot = false;  // accepted; install and remove always need root
  bool useSysPython = false;
  std::string python;  // the Python major version; default: python_version
  bool localWheel = false;
  bool thirdParty = false;
  bool showVersionOnly = false;
  std::string confFilePath;  // -c
  bool noColor = false;
};

[[nodiscard]] util::Error Install(const Options& opts, const std::vector<std::string>& args);
[[nodiscard]] util::Error Remove(const Options& opts, const std::vector<std::string>& args);
[[nodiscard]] util::Error Freeze(const Options& opts);
[[nodiscard]] util::Error Show(const Options& opts, const std::vector<std::string>& args);

// Exposed for the tests.
std::string normalizePackageName(std::string_view name);
std::string getIntegrationName(std::string_view package);
// Whether `name` (normalised) is a package this manager handles:
// "kelvane-" and words of lower-case letters and digits joined by "-".
bool validPackageName(std::string_view name);
[[nodiscard]] util::Error validateArgs(const std::vector<std::string>& args, bool localWheel);
[[nodiscard]] util::Error moveConfigurationFiles(const std::string& src, const std::string& dst);

}  // namespace kelvane::agent::integrations
