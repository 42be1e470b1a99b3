#include "pkg/util/cloudproviders/azure/azure.h"

#include <algorithm>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/cachedfetch/fetcher.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::azure {
namespace {

namespace common = cloudproviders::common;

constexpr std::string_view kBase = "http://169.254.169.254";
constexpr const char* kNTPServer = "time.windows.com";
constexpr auto kTimeout = std::chrono::milliseconds(300);

std::string URL(std::string_view path) { return common::Endpoint("azure_metadata", kBase) + std::string(path); }

std::expected<std::string, util::Error> getResponse(const util::Context& ctx, const std::string& url) {
  if (!config::IsCloudProviderEnabled("Azure")) return std::unexpected(common::ErrDisabled());
  return common::Get(ctx, url, {{"Metadata", "true"}}, kTimeout);
}

std::expected<std::string, util::Error> getResponseWithMaxLength(const util::Context& ctx, const std::string& url) {
  auto body = getResponse(ctx, url);
  if (!body) return body;
  return common::CapLength(std::move(*body), url);
}

std::expected<std::any, util::Error> Wrap(std::expected<std::string, util::Error> v, const char* format) {
  if (!v) return std::unexpected(util::Errorf(format, v.error()));
  return std::any(std::move(*v));
}

cachedfetch::Fetcher& vmIDFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) {
        return Wrap(getResponseWithMaxLength(ctx, URL("/metadata/instance/compute/vmId?api-version=2017-04-02&format=text")),
                    "Azure HostAliases: unable to query metadata endpoint: %s");
      },
      "Azure vmID");
  return f;
}
cachedfetch::Fetcher& resourceGroupFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) {
        return Wrap(getResponse(ctx, URL("/metadata/instance/compute/resourceGroupName?api-version=2017-08-01&format=text")),
                    "unable to query metadata endpoint: %s");
      },
      "Azure Cluster Name");
  return f;
}
cachedfetch::Fetcher& instanceMetadataFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) {
        return Wrap(getResponse(ctx, URL("/metadata/instance/compute?api-version=2017-08-01")),
                    "failed to get Azure instance metadata: %s");
      },
      "Azure Instance Metadata");
  return f;
}

// The text member `key` of `obj`, the name compared without regard to case.
std::expected<std::string, util::Error> Text(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      if (it->is_null()) return std::string();
      if (!it->is_string()) return std::unexpected(util::Errorf("%s is not a text", k));
      return it->get<std::string>();
    }
  }
  return std::string();
}

}  // namespace

HostnameFunc& hostnameImpl() {
  static HostnameFunc f = [](const util::Context& ctx) { return getHostnameWithConfig(ctx, config::Global()); };
  return f;
}
IdentifiersFunc& identifiersImpl() {
  static IdentifiersFunc f = [](const util::Context& ctx) { return fetchHostnameIdentifiers(ctx); };
  return f;
}

std::expected<std::string, util::Error> getHostnameWithConfig(const util::Context& ctx, const config::Config& cfg) {
  const std::string style = cfg.GetString("azure_hostname_style");
  if (style == "os") return std::unexpected(util::Error("azure_hostname_style is set to 'os'"));
  auto body = instanceMetadataFetcher().FetchString(ctx);
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(util::Errorf("failed to parse Azure instance metadata: %s", "not a JSON object"));
  }
  auto vmid = Text(j, "vmId"), name = Text(j, "name"), group = Text(j, "resourceGroupName"),
       sub = Text(j, "subscriptionId");
  for (auto* v : {&vmid, &name, &group, &sub}) {
    if (!*v) return std::unexpected(util::Errorf("failed to parse Azure instance metadata: %s", v->error()));
  }
  std::string chosen;
  if (style == "vmid") {
    chosen = *vmid;
  } else if (style == "name") {
    chosen = *name;
  } else if (style == "name_and_resource_group") {
    chosen = util::Sprintf("%s.%s", *name, *group);
  } else if (style == "full") {
    chosen = util::Sprintf("%s.%s.%s", *name, *group, *sub);
  } else {
    return std::unexpected(util::Errorf("invalid azure_hostname_style value: %s", style));
  }
  if (auto err = config::ValidHostname(cfg, chosen)) return std::unexpected(err);
  return chosen;
}

std::expected<std::vector<std::string>, util::Error> fetchHostnameIdentifiers(const util::Context& ctx) {
  auto fail = [](util::Error err) -> std::expected<std::vector<std::string>, util::Error> {
    log::Warnf("Can't get Azure VM metadata: %v", err);
    return std::unexpected(err);
  };
  auto body = getResponse(ctx, URL("/metadata/instance/compute?api-version=2021-02-01"));
  if (!body) return fail(util::Errorf("failed to get Azure VM metadata: %s", body.error()));
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(util::Errorf("failed to parse Azure VM metadata: %s", "not a JSON object"));
  std::string name, resourceID;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) name = it->get<std::string>();
  if (auto it = j.find("resourceId"); it != j.end() && it->is_string()) resourceID = it->get<std::string>();
  log::Infof("Azure VM metadata: %v", util::Sprintf("{%s %s}", name, resourceID));
  if (resourceID.empty()) return std::vector<std::string>{};
  std::string upper = resourceID;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::vector<std::string>{"urn:azure:" + resourceID, "urn:azure:" + upper};
}

std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx) {
  return vmIDFetcher().FetchString(ctx);
}
bool IsRunningOn(const util::Context& ctx) { return GetHostAlias(ctx).has_value(); }
std::vector<std::string> GetNTPHosts(const util::Context& ctx) {
  if (IsRunningOn(ctx)) return {kNTPServer};
  return {};
}

std::expected<std::string, util::Error> parseClusterName(const std::string& resource_group) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t us = resource_group.find('_', pos);
    pieces.push_back(resource_group.substr(pos, us == std::string::npos ? std::string::npos : us - pos));
    if (us == std::string::npos) break;
    pos = us + 1;
  }
  std::string first = pieces[0];
  std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return std::tolower(c); });
  if (pieces.size() > 3 && first == "mc") return pieces[pieces.size() - 2];
  return std::unexpected(util::Errorf("cannot parse the clustername from resource group name: %s", resource_group));
}

std::expected<std::string, util::Error> GetClusterName(const util::Context& ctx) {
  auto group = resourceGroupFetcher().FetchString(ctx);
  if (!group) return std::unexpected(group.error());
  return parseClusterName(*group);
}

void RegisterDiagnosis() {
  diagnosis::Register("Azure Metadata availability", [] {
    auto v = GetHostAlias(util::Background());
    return v ? util::Error() : v.error();
  });
}

}  // namespace kelvane::azure
