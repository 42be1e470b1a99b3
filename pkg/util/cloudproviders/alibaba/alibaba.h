// The client of the Alibaba Cloud instance metadata service: the instance
// ID (host alias, availability probe) and the provider's NTP servers.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::alibaba {

// Fetcher "Alibaba InstanceID".
[[nodiscard]] std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx);
bool IsRunningOn(const util::Context& ctx);
std::vector<std::string> GetNTPHosts(const util::Context& ctx);
// Registers "Alibaba Metadata availability".
void RegisterDiagnosis();

}  // namespace kelvane::alibaba
