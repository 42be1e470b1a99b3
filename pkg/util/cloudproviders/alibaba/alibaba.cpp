#include "pkg/util/cloudproviders/alibaba/alibaba.h"

#include "pkg/config/derived.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/cachedfetch/fetcher.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/strfmt.h"

namespace kelvane::alibaba {
namespace {

namespace common = cloudproviders::common;

constexpr std::string_view kBase = "http://100.100.100.200";
constexpr auto kTimeout = std::chrono::milliseconds(300);

cachedfetch::Fetcher& instanceIDFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) -> std::expected<std::any, util::Error> {
        if (!config::IsCloudProviderEnabled("Alibaba")) return std::unexpected(common::ErrDisabled());
        const std::string url = common::Endpoint("alibaba_metadata", kBase) + "/latest/meta-data/instance-id";
        auto body = common::Get(ctx, url, {}, kTimeout);
        if (!body) return std::unexpected(util::Errorf("Alibaba HostAliases: unable to query metadata endpoint: %s", body.error()));
        auto capped = common::CapLength(std::move(*body), url);
        if (!capped) return std::unexpected(capped.error());
        return std::any(std::move(*capped));
      },
      "Alibaba InstanceID");
  return f;
}

}  // namespace

std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx) {
  return instanceIDFetcher().FetchString(ctx);
}
bool IsRunningOn(const util::Context& ctx) { return GetHostAlias(ctx).has_value(); }
std::vector<std::string> GetNTPHosts(const util::Context& ctx) {
  if (!IsRunningOn(ctx)) return {};
  return {"ntp.aliyun.com",  "ntp1.aliyun.com", "ntp2.aliyun.com", "ntp3.aliyun.com",
          "ntp4.aliyun.com", "ntp5.aliyun.com", "ntp6.aliyun.com", "ntp7.aliyun.com"};
}
void RegisterDiagnosis() {
  diagnosis::Register("Alibaba Metadata availability", [] {
    auto v = GetHostAlias(util::Background());
    return v ? util::Error() : v.error();
  });
}

}  // namespace kelvane::alibaba
