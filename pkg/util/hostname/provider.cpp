/*
 * Keeps a map from names to provider functions and runs one of them by name. GetHostname looks the
 * provider up, calls it and validates the answer; a provider fetched with GetProvider and called
 * directly skips that validation. The map has no lock, so registration must be over before other
 * threads look names up.
 */
#include "pkg/util/hostname/provider.h"

#include "pkg/config/derived.h"
#include "pkg/util/hostname/file/file.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::hostname {

namespace {

using Registry = std::map<std::string, Provider, std::less<>>;

// The file is the library's own source; the cloud, container and cluster
// ones are registered by the programs that want them
// (pkg/util/hostname/sources).
Registry MakeRegistry() {
  Registry r;
  r["file"] = [](const util::Context& ctx, const Options* opts) { return file::HostnameProvider(ctx, opts); };
  return r;
}

// Built on first use with the file provider already in it, so even a registration during static
// initialisation finds a map.
Registry& registry() {
  static Registry r = MakeRegistry();
  return r;
}

}  // namespace

void RegisterHostnameProvider(std::string_view name, Provider provider) {
  registry().insert_or_assign(std::string(name), std::move(provider));
}

// The function is copied out, so a later replacement does not touch the one a caller holds.
std::optional<Provider> GetProvider(std::string_view name) {
  auto& r = registry();
  if (auto it = r.find(name); it != r.end()) return it->second;
  return std::nullopt;
}

std::expected<std::string, util::Error> GetHostname(const util::Context& ctx, std::string_view provider_name,
                                                    const Options* options) {
  auto provider = GetProvider(provider_name);
  if (!provider) return std::unexpected(util::Errorf("hostname provider %s not found", provider_name));
  log::Debugf("GetHostname trying provider '%s' ...", provider_name);
  auto name = (*provider)(ctx, options);
  if (!name) return name;
  // The validator's own reason is dropped; the error names the value and the provider instead.
  if (config::ValidHostname(*name)) {
    return std::unexpected(util::Errorf("Invalid hostname '%s' from %s provider", *name, provider_name));
  }
  return name;
}

}  // namespace kelvane::hostname
