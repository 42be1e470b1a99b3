// The client of the Tencent Cloud metadata service: the instance ID (host
// alias, availability probe) and the provider's NTP server. Off unless
// "tencent" is listed in `cloud_provider_metadata`.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::tencent {

// Fetcher "Tencent InstanceID".
[[nodiscard]] std::expected<std::string, util::Error> GetInstanceID(const util::Context& ctx);
[[nodiscard]] inline std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx) {
  return GetInstanceID(ctx);
}
bool IsRunningOn(const util::Context& ctx);
std::vector<std::string> GetNTPHosts(const util::Context& ctx);
// Registers "Tencent Metadata availability".
void RegisterDiagnosis();

}  // namespace kelvane::tencent
