/*
 * Hooks the Azure, EC2 and GCE clients into the host-name resolution by wrapping each in a lambda.
 * The providers go into the registry under the names by which the resolution asks for them, and
 * the EC2 and Azure facts go into the shared CloudSources. This belongs at start-up, before the
 * first resolution, because the sources are read without a lock.
 */
#include "pkg/util/hostname/cloud/cloud.h"

#include <mutex>

#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/provider.h"

namespace kelvane::hostname::cloud {

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterHostnameProvider("azure", [](const util::Context& ctx, const Options*) { return azure::GetHostname(ctx); });
    RegisterHostnameProvider("ec2",
                             [](const util::Context& ctx, const Options*) { return ec2::HostnameProvider(ctx); });
    RegisterHostnameProvider("gce",
                             [](const util::Context& ctx, const Options*) { return gce::HostnameProvider(ctx); });
    // The facts of the other sources (containers) stay as they were set.
    CloudSources s = RegisterCloudSources({});
    // RegisterCloudSources swaps the whole set, so the current one was taken out above and has to
    // be put back below.
    s.ec2InstanceID = [](const util::Context& ctx) { return ec2::GetInstanceID(ctx); };
    s.ec2IsDefaultHostname = [](std::string_view name) { return ec2::IsDefaultHostname(name); };
    s.ec2IsWindowsDefaultHostname = [](std::string_view name) { return ec2::IsWindowsDefaultHostname(name); };
    s.ec2IsDefaultHostnameForIntake = [](std::string_view name) { return ec2::IsDefaultHostnameForIntake(name); };
    s.azureHostIdentifiers = [](const util::Context& ctx) { return azure::HostnameIdentifiers(ctx); };
    (void)RegisterCloudSources(std::move(s));
  });
}

}  // namespace kelvane::hostname::cloud
