#include <chrono>

#include "pkg/config/derived.h"
#include "pkg/taskwatch/cloud/cloud.h"
#include "pkg/taskwatch/cloud/request.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::cloud::ec2 {
namespace {

namespace common = cloudproviders::common;
using detail::Failure;

constexpr auto kTimeout = std::chrono::milliseconds(100);

util::Error Wrap(const Failure& f) {
  if (f.kind == Failure::kBody) return util::Errorf("unable to read response body, %s", f.err);
  return util::Errorf("unable to fetch EC2 API, %s", f.err);
}

// A session token for one read; not kept.
std::expected<std::string, util::Error> getToken() {
  const std::string url = detail::EC2Base() + "/latest/api/token";
  auto r = detail::Send("PUT", url, {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}}, kTimeout);
  if (!r) return std::unexpected(Wrap(r.error()));
  if (r->status != 200) return std::unexpected(util::Errorf("status code %d trying to fetch %s", r->status, url));
  return std::move(r->body);
}

std::expected<std::string, util::Error> doHTTPRequest(const std::string& url) {
  auto r = detail::Send("GET", url, {}, kTimeout);
  if (!r) return std::unexpected(Wrap(r.error()));
  if (r->status == 401) {
    auto token = getToken();
    if (!token) return std::unexpected(token.error());
    r = detail::Send("GET", url, {{"X-aws-ec2-metadata-token", *token}}, kTimeout);
    if (!r) return std::unexpected(Wrap(r.error()));
  }
  if (r->status != 200) return std::unexpected(util::Errorf("status code %d trying to fetch %s", r->status, url));
  return std::move(r->body);
}

std::expected<std::string, util::Error> getMetadataItemWithMaxLength(std::string_view path) {
  if (!config::IsCloudProviderEnabled("AWS")) return std::unexpected(common::ErrDisabled());
  auto body = doHTTPRequest(detail::EC2Base() + "/latest/meta-data" + std::string(path));
  if (!body) return body;
  return common::CapLength(std::move(*body), path);
}

}  // namespace

std::expected<std::string, util::Error> GetInstanceID() { return getMetadataItemWithMaxLength("/instance-id"); }
std::expected<std::string, util::Error> GetHostname() { return getMetadataItemWithMaxLength("/hostname"); }

std::expected<std::string, util::Error> HostnameProvider() {
  log::Debug("GetHostname trying EC2 metadata...");
  return GetInstanceID();
}

bool IsDefaultHostname(std::string_view name) { return ::kelvane::ec2::IsDefaultHostname(name); }
bool IsWindowsDefaultHostname(std::string_view name) { return ::kelvane::ec2::IsWindowsDefaultHostname(name); }
bool IsDefaultHostnameForIntake(std::string_view name) { return ::kelvane::ec2::IsDefaultHostnameForIntake(name); }

std::expected<std::string, util::Error> GetClusterName() {
  if (!config::IsCloudProviderEnabled("AWS")) return std::unexpected(common::ErrDisabled());
  return std::unexpected(util::Error("unable to parse cluster name from EC2 tags"));
}

}  // namespace kelvane::taskwatch::cloud::ec2
