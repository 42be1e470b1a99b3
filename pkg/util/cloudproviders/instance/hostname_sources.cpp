// The host-name resolution's cloud sources (instance.h), in an object of
// their own: a program that registers them alone (spanhub, taskwatch,
// through hostname/sources) links none of the host payload's code.
#include "pkg/util/cloudproviders/instance/instance.h"

#include <mutex>

#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/provider.h"

namespace kelvane::cloudproviders::instance {

// Registers the three host-name providers and fills in the cloud look-ups. The once_flag makes
// repeated calls harmless: later ones do nothing, and concurrent ones wait until the first has
// finished.
void RegisterHostnameSources() {
  static std::once_flag once;
  std::call_once(once, [] {
    using hostname::Options;
    hostname::RegisterHostnameProvider(
        "azure", [](const util::Context& ctx, const Options*) { return azure::GetHostname(ctx); });
    hostname::RegisterHostnameProvider(
        "ec2", [](const util::Context& ctx, const Options*) { return ec2::HostnameProvider(ctx); });
    // Goes through HostnameProvider and not GetHostname, so a function set with SetHostnameImpl is
    // used here as well.
    hostname::RegisterHostnameProvider(
        "gce", [](const util::Context& ctx, const Options*) { return gce::HostnameProvider(ctx); });
    // Takes the value returned by a first call, sets five fields and registers the result, so
    // other fields of that value are carried over as they are. The second call has to come last,
    // or the look-ups set here would not be registered.
    hostname::CloudSources s = hostname::RegisterCloudSources({});
    s.ec2InstanceID = [](const util::Context& ctx) { return ec2::GetInstanceID(ctx); };
    s.ec2IsDefaultHostname = [](std::string_view name) { return ec2::IsDefaultHostname(name); };
    s.ec2IsWindowsDefaultHostname = [](std::string_view name) { return ec2::IsWindowsDefaultHostname(name); };
    s.ec2IsDefaultHostnameForIntake = [](std::string_view name) { return ec2::IsDefaultHostnameForIntake(name); };
    s.azureHostIdentifiers = [](const util::Context& ctx) { return azure::HostnameIdentifiers(ctx); };
    (void)hostname::RegisterCloudSources(std::move(s));
  });
}

}  // namespace kelvane::cloudproviders::instance
