// The Azure, Alibaba and Tencent clients.
#include <chrono>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/derived.h"
#include "pkg/taskwatch/cloud/cloud.h"
#include "pkg/taskwatch/cloud/request.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::cloud {
namespace {

namespace common = cloudproviders::common;
using detail::Failure;

constexpr auto kTimeout = std::chrono::milliseconds(300);

// One GET; `body_error` wraps a body that cannot be read.
std::expected<std::string, util::Error> Get(const std::string& url, const detail::Headers& headers,
                                            const char* body_error) {
  auto r = detail::Send("GET", url, headers, kTimeout);
  if (!r) {
    if (r.error().kind == Failure::kBody) return std::unexpected(util::Errorf(body_error, r.error().err));
    return std::unexpected(r.error().err);
  }
  if (r->status != 200) return std::unexpected(util::Errorf("status code %d trying to GET %s", r->status, url));
  return std::move(r->body);
}

std::expected<std::string, util::Error> azureResponse(std::string_view path) {
  if (!config::IsCloudProviderEnabled("Azure")) return std::unexpected(common::ErrDisabled());
  return Get(detail::AzureBase() + std::string(path), {{"Metadata", "true"}},
             "error while reading response from azure metadata endpoint: %s");
}

}  // namespace

namespace azure {

std::expected<std::string, util::Error> GetHostname() {
  auto fail = [](util::Error err) -> std::expected<std::string, util::Error> {
    (void)log::Warnf("Can't get Azure VM metadata: %v", err);
    return std::unexpected(err);
  };
  auto body = azureResponse("/metadata/instance/compute?api-version=2021-02-01");
  if (!body) return fail(util::Errorf("failed to get Azure VM metadata: %s", body.error()));
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(util::Errorf("failed to parse Azure VM metadata: %s", "not a JSON object"));
  }
  auto it = j.find("name");
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
    return fail(util::Errorf("failed to parse Azure VM metadata: %s", "no VM name"));
  }
  return it->get<std::string>();
}

std::expected<std::string, util::Error> GetHostAlias() {
  const std::string path = "/metadata/instance/compute/vmId?api-version=2017-04-02&format=text";
  auto v = azureResponse(path);
  if (v) v = common::CapLength(std::move(*v), detail::AzureBase() + path);
  if (!v) return std::unexpected(util::Errorf("Azure HostAliases: unable to query metadata endpoint: %s", v.error()));
  return v;
}

std::expected<std::string, util::Error> GetClusterName() {
  auto group = azureResponse("/metadata/instance/compute/resourceGroupName?api-version=2017-08-01&format=text");
  if (!group) return std::unexpected(util::Errorf("unable to query metadata endpoint: %s", group.error()));
  return ::kelvane::azure::parseClusterName(*group);
}

}  // namespace azure

namespace alibaba {

std::expected<std::string, util::Error> GetHostAlias() {
  auto fail = [](const util::Error& err) {
    return std::unexpected(util::Errorf("Alibaba HostAliases: unable to query metadata endpoint: %s", err));
  };
  if (!config::IsCloudProviderEnabled("Alibaba")) return fail(common::ErrDisabled());
  const std::string url = detail::AlibabaBase() + "/latest/meta-data/instance-id";
  auto body = Get(url, {}, "error while reading response from alibaba metadata endpoint: %s");
  if (!body) return fail(body.error());
  return common::CapLength(std::move(*body), url);
}

}  // namespace alibaba

namespace tencent {

std::expected<std::string, util::Error> GetInstanceID() {
  auto fail = [](const util::Error& err) {
    return std::unexpected(util::Errorf("unable to get TencentCloud CVM instanceID: %s", err));
  };
  if (!config::IsCloudProviderEnabled("Tencent")) return fail(common::ErrDisabled());
  const std::string url = detail::TencentBase() + "/meta-data/instance-id";
  auto r = detail::Send("GET", url, {}, kTimeout);
  if (!r) {
    if (r.error().kind == Failure::kBody) return fail(util::Errorf("unable to read response body, %s", r.error().err));
    return fail(util::Errorf("unable to fetch Tencent Metadata API, %s", r.error().err));
  }
  if (r->status != 200) {
    return fail(util::Errorf("unable to fetch Tencent Metadata API, %s",
                             util::Errorf("status code %d trying to GET %s", r->status, url)));
  }
  auto capped = common::CapLength(std::move(r->body), url);
  if (!capped) return fail(capped.error());
  return capped;
}

}  // namespace tencent

}  // namespace kelvane::taskwatch::cloud
