#include <chrono>

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/taskwatch/cloud/cloud.h"
#include "pkg/taskwatch/cloud/request.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::cloud::gce {
namespace {

namespace common = cloudproviders::common;
using detail::Failure;

std::string MetadataURL(std::string_view path) { return detail::GCEBase() + "/computeMetadata/v1" + std::string(path); }

std::expected<std::string, util::Error> getResponse(const std::string& url) {
  if (!config::IsCloudProviderEnabled("GCP")) return std::unexpected(common::ErrDisabled());
  const auto timeout = std::chrono::milliseconds(config::Global().GetInt("gce_metadata_timeout"));
  auto r = detail::Send("GET", url, {{"Metadata-Flavor", "Google"}}, timeout);
  if (!r) {
    if (r.error().kind == Failure::kBody) {
      return std::unexpected(util::Errorf("GCE hostname, error reading response body: %s", r.error().err));
    }
    return std::unexpected(util::Errorf("GCE metadata API error: %s", r.error().err));
  }
  if (r->status != 200) {
    return std::unexpected(
        util::Errorf("GCE metadata API error: %s", util::Errorf("status code %d trying to GET %s", r->status, url)));
  }
  if (r->body.empty()) return std::unexpected(util::Error("empty response body"));
  return std::move(r->body);
}

std::expected<std::string, util::Error> getResponseWithMaxLength(const std::string& url) {
  auto body = getResponse(url);
  if (!body) return body;
  return common::CapLength(std::move(*body), url);
}

std::expected<std::string, util::Error> Item(std::string_view path, const char* wrap) {
  auto v = getResponseWithMaxLength(MetadataURL(path));
  if (!v && wrap != nullptr) return std::unexpected(util::Errorf(wrap, v.error()));
  return v;
}

}  // namespace

std::expected<std::string, util::Error> GetHostname() {
  return Item("/instance/hostname", "unable to retrieve hostname from GCE: %s");
}

std::expected<std::string, util::Error> GetHostAlias() {
  std::string instance;
  if (auto name = Item("/instance/name", nullptr)) {
    instance = *name;
  } else {
    auto hostname = GetHostname();
    if (!hostname || hostname->empty()) {
      return std::unexpected(util::Errorf("unable to retrieve instance name and hostname from GCE: %s", name.error()));
    }
    instance = hostname->substr(0, hostname->find('.'));
  }
  auto project = Item("/project/project-id", "unable to retrieve project ID from GCE: %s");
  if (!project) return std::unexpected(project.error());
  return util::Sprintf("%s.%s", instance, *project);
}

std::expected<std::string, util::Error> GetClusterName() {
  return Item("/instance/attributes/cluster-name", "unable to retrieve clustername from GCE: %s");
}

}  // namespace kelvane::taskwatch::cloud::gce
