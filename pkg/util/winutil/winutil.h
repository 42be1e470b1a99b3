// Product folders and event-log entries. The installer records in the
// registry where the product keeps its data ("ConfigRoot") and where its
// programs are installed ("InstallPath"), under the key
// "SOFTWARE\Kelvane\<product>" of the local machine. Without them the
// system's known folders are used: on Linux the data folder
// "/var/lib/kelvane" and the programs folder "/opt/kelvane".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "pkg/util/error.h"

namespace kelvane::winutil {

// The product's program-data folder: "ConfigRoot" exactly as stored (an
// empty text included), else the default. Only a failure of the default
// lookup is an error.
[[nodiscard]] std::expected<std::string, util::Error> GetProgramDataDirForProduct(std::string_view product);
[[nodiscard]] std::expected<std::string, util::Error> GetProgramDataDirForProduct(
    const platform::registry::Registry& reg, std::string_view product);
// The product's installation folder: "InstallPath", else the default.
[[nodiscard]] std::expected<std::string, util::Error> GetProgramFilesDirForProduct(std::string_view product);
[[nodiscard]] std::expected<std::string, util::Error> GetProgramFilesDirForProduct(
    const platform::registry::Registry& reg, std::string_view product);

// Writes one event-log entry; the type follows the top four bits of the
// id (0x4 information, 0x8 warning, 0xC error; other ids write nothing).
// Its own failures are silent.
void LogEventViewer(std::string_view source, uint32_t event_id, std::string_view text);

// The folders of the product's data. With a "ConfigRoot" in the registry
// everything lives below it (conf.d, checks.d, run, logs); otherwise the
// Linux layout: configuration in /etc/kelvane, run files in
// /var/lib/kelvane/run, logs in /var/log/kelvane.
struct ProductFolders {
  std::string config;   // holds "kelvane.yaml"
  std::string confd;    // checks' configuration
  std::string checksd;  // additional checks
  std::string run;
  std::string logs;
};
ProductFolders GetProductFolders(const platform::registry::Registry& reg, std::string_view product);
ProductFolders GetProductFolders(std::string_view product);

}  // namespace kelvane::winutil
