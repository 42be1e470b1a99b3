#include <mutex>

#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/taskwatch/cloud/cloud.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/provider.h"
#include "pkg/util/log/log.h"

namespace kelvane::taskwatch::cloud {

void RegisterHostnameSources() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The container-runtime, kubelet, ECS and Fargate sources are the
    // shared set-up's; the three cloud providers are replaced by this
    // package's.
    using hostname::Options;
    hostname::RegisterHostnameProvider("azure",
                                       [](const util::Context&, const Options*) { return azure::GetHostname(); });
    hostname::RegisterHostnameProvider("ec2",
                                       [](const util::Context&, const Options*) { return ec2::HostnameProvider(); });
    hostname::RegisterHostnameProvider("gce", [](const util::Context&, const Options*) { return gce::GetHostname(); });
    hostname::CloudSources s = hostname::RegisterCloudSources({});
    s.ec2InstanceID = [](const util::Context&) { return ec2::GetInstanceID(); };
    s.ec2IsDefaultHostname = [](std::string_view name) { return ec2::IsDefaultHostname(name); };
    s.ec2IsWindowsDefaultHostname = [](std::string_view name) { return ec2::IsWindowsDefaultHostname(name); };
    s.ec2IsDefaultHostnameForIntake = [](std::string_view name) { return ec2::IsDefaultHostnameForIntake(name); };
    // The older Azure client gives no host identifiers.
    s.azureHostIdentifiers = nullptr;
    (void)hostname::RegisterCloudSources(std::move(s));
  });
}

namespace {

util::Error Logged(std::expected<std::string, util::Error> v) {
  if (v) return {};
  return log::Errorf("%s", v.error());
}

}  // namespace

void RegisterDiagnoses() {
  diagnosis::Register("EC2 Metadata availability", [] { return Logged(ec2::GetHostname()); });
  diagnosis::Register("GCE Metadata availability", [] { return Logged(gce::GetHostname()); });
  diagnosis::Register("Azure Metadata availability", [] { return Logged(azure::GetHostAlias()); });
  diagnosis::Register("Alibaba Metadata availability", [] { return Logged(alibaba::GetHostAlias()); });
  diagnosis::Register("Tencent Metadata availability", [] { return Logged(tencent::GetInstanceID()); });
}

}  // namespace kelvane::taskwatch::cloud
