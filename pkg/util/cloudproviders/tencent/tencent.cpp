/*
 * Every public call comes down to one fetch of the instance ID: the fetcher's function builds the
 * URL, getMetadataItem checks that the provider is enabled and sends the GET, and the length cap
 * is applied before the value reaches the fetcher. Whether this is the provider's cloud, which NTP
 * hosts to use and what the diagnosis says all follow from that fetch giving an ID or an error.
 */
#include "pkg/util/cloudproviders/tencent/tencent.h"

#include "pkg/config/derived.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/cachedfetch/fetcher.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/strfmt.h"

namespace kelvane::tencent {
namespace {

namespace common = cloudproviders::common;

constexpr std::string_view kBase = "http://metadata.tencentyun.com";
constexpr auto kTimeout = std::chrono::milliseconds(300);

std::string URL() { return common::Endpoint("tencent_metadata", kBase) + "/meta-data/instance-id"; }

std::expected<std::string, util::Error> getMetadataItem(const util::Context& ctx, const std::string& url) {
  // Checked before the request, so a disabled provider costs no network wait.
  if (!config::IsCloudProviderEnabled("Tencent")) return std::unexpected(common::ErrDisabled());
  auto body = common::Get(ctx, url, {}, kTimeout);
  if (!body) return std::unexpected(util::Errorf("unable to fetch Tencent Metadata API, %s", body.error()));
  return body;
}

std::expected<std::string, util::Error> getMetadataItemWithMaxLength(const util::Context& ctx, const std::string& url) {
  auto body = getMetadataItem(ctx, url);
  if (!body) return body;
  return common::CapLength(std::move(*body), url);
}

// The function-local static is built on the first call, and later calls share it.
cachedfetch::Fetcher& instanceIDFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) -> std::expected<std::any, util::Error> {
        // The URL is built anew for each fetch, so a changed endpoint setting takes effect without
        // rebuilding the fetcher.
        auto id = getMetadataItemWithMaxLength(ctx, URL());
        if (!id) return std::unexpected(util::Errorf("unable to get TencentCloud CVM instanceID: %s", id.error()));
        return std::any(std::move(*id));
      },
      "Tencent InstanceID");
  return f;
}

}  // namespace

std::expected<std::string, util::Error> GetInstanceID(const util::Context& ctx) {
  return instanceIDFetcher().FetchString(ctx);
}
bool IsRunningOn(const util::Context& ctx) { return GetInstanceID(ctx).has_value(); }
std::vector<std::string> GetNTPHosts(const util::Context& ctx) {
  if (!IsRunningOn(ctx)) return {};
  return {"ntpupdate.tencentyun.com"};
}
void RegisterDiagnosis() {
  diagnosis::Register("Tencent Metadata availability", [] {
    auto v = GetInstanceID(util::Background());
    return v ? util::Error() : v.error();
  });
}

}  // namespace kelvane::tencent
