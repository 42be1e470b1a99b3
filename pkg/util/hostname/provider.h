// Host-name providers: named sources of a host name, filled in once at
// start-up and read without a lock afterwards.
//
//   auto name = hostname::GetHostname(ctx, "file", &opts);  // runs and validates
//   if (auto p = hostname::GetProvider("gce")) { auto n = (*p)(ctx, nullptr); }
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cascara/value.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::hostname {

// Options of one run; a provider may be given none (nullptr).
using Options = std::map<std::string, cascara::Value, std::less<>>;
using Provider = std::function<std::expected<std::string, util::Error>(const util::Context&, const Options*)>;

// Stores or replaces the provider under `name`. Start-up (and tests) only.
void RegisterHostnameProvider(std::string_view name, Provider provider);
// The provider under `name`, or none.
std::optional<Provider> GetProvider(std::string_view name);
// Runs one provider and validates its answer. Errors: "hostname provider
// %s not found", the provider's own error, "Invalid hostname '%s' from %s
// provider".
[[nodiscard]] std::expected<std::string, util::Error> GetHostname(const util::Context& ctx,
                                                                  std::string_view provider_name,
                                                                  const Options* options);

}  // namespace kelvane::hostname
