/*
 * Reads the GCE metadata server and turns its answers into host names, aliases, a network ID and
 * host tags. Single items go through static fetchers, whose callbacks build the URL, pass the
 * enable gate, send the GET and, except for the network ID, cap the length. Host tags take another
 * path: GetTags reads the whole metadata tree as one JSON document, buildTags converts it, and the
 * last good list sits in the shared tag cache for later failures. Errors travel as values in
 * std::expected, and GetHostAliases and IsRunningOn absorb them.
 */
#include "pkg/util/cloudproviders/gce/gce.h"

#include <algorithm>
#include <set>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/cachedfetch/fetcher.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::gce {
namespace {

namespace common = cloudproviders::common;

constexpr std::string_view kBase = "http://169.254.169.254";
constexpr const char* kNTPServer = "metadata.google.internal";

// Built anew for each request, so a test endpoint set after a fetcher was created still takes
// effect.
std::string MetadataURL() { return common::Endpoint("gce_metadata", kBase) + "/computeMetadata/v1"; }

// The gate and the timeout are read on every call, so a configuration change applies to the next
// request. The body is returned at any length; callers that need the cap use
// getResponseWithMaxLength.
std::expected<std::string, util::Error> getResponse(const util::Context& ctx, const std::string& url) {
  if (!config::IsCloudProviderEnabled("GCP")) return std::unexpected(common::ErrDisabled());
  const auto timeout = std::chrono::milliseconds(config::Global().GetInt("gce_metadata_timeout"));
  auto body = common::Get(ctx, url, {{"Metadata-Flavor", "Google"}}, timeout);
  if (!body) return std::unexpected(util::Errorf("GCE metadata API error: %s", body.error()));
  // An empty body counts as a failure, so callers can rely on a value of at least one byte.
  if (body->empty()) return std::unexpected(util::Error("empty response body"));
  return body;
}

std::expected<std::string, util::Error> getResponseWithMaxLength(const util::Context& ctx, const std::string& url) {
  auto body = getResponse(ctx, url);
  if (!body) return body;
  return common::CapLength(std::move(*body), url);
}

// `wrap` is a format with one %s for the error, or null to pass the error on as it is. The value
// is boxed as a std::string, the type that the callers' FetchString reads.
std::expected<std::any, util::Error> Item(const util::Context& ctx, std::string_view path, const char* wrap) {
  auto v = getResponseWithMaxLength(ctx, MetadataURL() + std::string(path));
  if (!v) {
    if (wrap == nullptr) return std::unexpected(v.error());
    return std::unexpected(util::Errorf(wrap, v.error()));
  }
  return std::any(std::move(*v));
}

// Defines a function that holds one static Fetcher, built on the first call. The lambda captures
// nothing: path and wrap are literals pasted into its body, and the URL is put together on each
// fetch.
#define GCE_FETCHER(fn, path, wrap, name)                                                               \
  cachedfetch::Fetcher& fn() {                                                                          \
    static cachedfetch::Fetcher f([](const util::Context& ctx) { return Item(ctx, path, wrap); }, name); \
    return f;                                                                                           \
  }
// The instance name alone has no wrap text, because getInstanceAlias words that failure itself.
GCE_FETCHER(hostnameFetcher, "/instance/hostname", "unable to retrieve hostname from GCE: %s", "GCP Hostname")
GCE_FETCHER(instanceNameFetcher, "/instance/name", nullptr, "GCP Instance Name")
GCE_FETCHER(projectIDFetcher, "/project/project-id", "unable to retrieve project ID from GCE: %s", "GCP Project ID")
GCE_FETCHER(clusterNameFetcher, "/instance/attributes/cluster-name", "unable to retrieve clustername from GCE: %s",
            "GCP Cluster Name")
GCE_FETCHER(publicIPFetcher, "/instance/network-interfaces/0/access-configs/0/external-ip",
            "unable to retrieve public IPv4 from GCE: %s", "GCP Public IP")
#undef GCE_FETCHER

std::string TrimSpace(std::string_view s) {
  // The casts to unsigned char matter: std::isspace is undefined for negative char values, which
  // bytes above 127 can be. Text of white space alone gives "".
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Lists the interfaces, asks each one for its network and succeeds only if they all name the same
// one. The list and the network paths are read without the length cap.
cachedfetch::Fetcher& networkIDFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) -> std::expected<std::any, util::Error> {
        auto list = getResponse(ctx, MetadataURL() + "/instance/network-interfaces/");
        if (!list) return std::unexpected(util::Errorf("unable to retrieve network-interfaces from GCE: %s", list.error()));
        // A set, so that several interfaces on one network count once.
        std::set<std::string> networks;
        const std::string text = TrimSpace(*list);
        size_t pos = 0;
        // For "0/\n1/" (size 5) the entries start at 0 and 3; the last one has no newline, so nl
        // becomes 5, pos becomes 6 and the loop ends.
        while (pos <= text.size()) {
          size_t nl = text.find('\n', pos);
          if (nl == std::string::npos) nl = text.size();
          std::string entry = TrimSpace(std::string_view(text).substr(pos, nl - pos));
          pos = nl + 1;
          if (entry.empty()) continue;
          // The server lists interfaces as directories: "0/" becomes "0", since the path below
          // adds its own slash.
          if (entry.back() == '/') entry.pop_back();
          auto net = getResponse(ctx, MetadataURL() + util::Sprintf("/instance/network-interfaces/%s/network", entry));
          // One interface that can't be read fails the whole look-up; skipping it could hide a
          // second network.
          if (!net) return std::unexpected(net.error());
          networks.insert(*net);
        }
        if (networks.size() == 1) return std::any(*networks.begin());
        if (networks.size() > 1) {
          return std::unexpected(util::Error("more than one network interface detected, cannot get network ID"));
        }
        return std::unexpected(util::Error("zero network interfaces detected"));
      },
      "GCP Network ID");
  return f;
}

// Builds "<instance>.<project>". When the name can't be read, the first label of `hostname` stands
// in: "web1.c.proj.internal" with project "proj" gives "web1.proj". An empty `hostname` means that
// none is known, and then the name's error is returned.
std::expected<std::string, util::Error> getInstanceAlias(const util::Context& ctx, const std::string& hostname) {
  auto name = instanceNameFetcher().FetchString(ctx);
  std::string instance;
  if (name) {
    instance = *name;
  } else {
    if (hostname.empty()) {
      return std::unexpected(util::Errorf("unable to retrieve instance name and hostname from GCE: %s", name.error()));
    }
    // Without a dot, find gives npos and the whole host name is used.
    instance = hostname.substr(0, hostname.find('.'));
  }
  auto project = projectIDFetcher().FetchString(ctx);
  if (!project) return std::unexpected(project.error());
  return util::Sprintf("%s.%s", instance, *project);
}

// The member `key` of `obj`, the name compared without regard to case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // A value that is not an object simply has no members, so callers get null and not an exception.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      // With keys that differ only in case, the first in iteration order wins.
      return &*it;
    }
  }
  return nullptr;
}

// "projects/123456/zones/europe-west1-b" gives "europe-west1-b". Without a slash, npos + 1 wraps
// to 0 and the whole text is returned.
std::string LastPiece(const std::string& s) { return s.substr(s.rfind('/') + 1); }

// Turns a failed read into the last stored list. `err` is only logged in that case; with no stored
// list it becomes part of the returned error.
std::expected<std::vector<std::string>, util::Error> getCachedTags(const util::Error& err) {
  if (auto cached = common::CachedTags("gce")) {
    log::Infof("unable to get tags from gce, returning cached tags: %s", err);
    return *cached;
  }
  return std::unexpected(util::Error(log::Warnf("unable to get tags from gce and cache is empty: %s", err)));
}

}  // namespace

std::expected<std::string, util::Error> GetHostname(const util::Context& ctx) {
  return hostnameFetcher().FetchString(ctx);
}

// Each source may fail on its own and is then only logged, so the list holds zero, one or two
// entries and the result always has a value.
std::expected<std::vector<std::string>, util::Error> GetHostAliases(const util::Context& ctx) {
  std::vector<std::string> aliases;
  std::string hostname;
  if (auto h = GetHostname(ctx)) {
    hostname = *h;
    aliases.push_back(hostname);
  } else {
    log::Debugf("failed to get hostname to use as Host Alias: %s", h.error());
  }
  // `hostname` is still empty if the look-up above failed, which leaves getInstanceAlias without
  // its substitute.
  if (auto a = getInstanceAlias(ctx, hostname)) {
    aliases.push_back(*a);
  } else {
    log::Debugf("failed to get Host Alias: %s", a.error());
  }
  return aliases;
}

std::expected<std::string, util::Error> GetClusterName(const util::Context& ctx) {
  return clusterNameFetcher().FetchString(ctx);
}
std::expected<std::string, util::Error> GetPublicIPv4(const util::Context& ctx) {
  return publicIPFetcher().FetchString(ctx);
}
std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx) {
  return networkIDFetcher().FetchString(ctx);
}
// Answers through the host-name fetcher, so it follows that fetcher's caching and is false when
// the provider is disabled.
bool IsRunningOn(const util::Context& ctx) { return GetHostname(ctx).has_value(); }
std::vector<std::string> GetNTPHosts(const util::Context& ctx) {
  if (IsRunningOn(ctx)) return {kNTPServer};
  return {};
}

// Reads and checks all fields before it adds the tags made from them. A missing or null field adds
// no tag, but one of the wrong type fails the whole document, so that GetTags falls back to a
// complete older list and not to a partial new one.
std::expected<std::vector<std::string>, util::Error> buildTags(std::string_view document) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested on the next
  // line.
  auto j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(util::Error("the metadata document is not a JSON object"));
  std::vector<std::string> tags;
  const nlohmann::json* inst = Member(j, "instance");
  const nlohmann::json* proj = Member(j, "project");
  // Missing, null and a null parent all give "", which the code below treats as no tag; `number`
  // uses 0 in the same way.
  auto text = [](const nlohmann::json* o, std::string_view k) -> std::expected<std::string, util::Error> {
    const nlohmann::json* v = o ? Member(*o, k) : nullptr;
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return std::unexpected(util::Errorf("%s is not a text", k));
    return v->get<std::string>();
  };
  auto number = [](const nlohmann::json* o, std::string_view k) -> std::expected<int64_t, util::Error> {
    const nlohmann::json* v = o ? Member(*o, k) : nullptr;
    if (v == nullptr || v->is_null()) return 0;
    if (!v->is_number_integer()) return std::unexpected(util::Errorf("%s is not an integer", k));
    return v->get<int64_t>();
  };
  if (const nlohmann::json* t = inst ? Member(*inst, "tags") : nullptr; t && !t->is_null()) {
    if (!t->is_array()) return std::unexpected(util::Error("tags is not a list"));
    for (const auto& e : *t) {
      if (!e.is_string()) return std::unexpected(util::Error("tags holds a value that is not a text"));
      tags.push_back(e.get<std::string>());
    }
  }
  auto zone = text(inst, "zone");
  auto machine = text(inst, "machineType");
  auto host = text(inst, "hostname");
  auto id = number(inst, "id");
  auto project = text(proj, "projectId");
  auto numeric = number(proj, "numericProjectId");
  // Collects a pointer to each error, null where the field was read. The first one in this order
  // is returned, and after the loop all six values can be dereferenced.
  for (const util::Error* e : {zone ? nullptr : &zone.error(), machine ? nullptr : &machine.error(),
                               host ? nullptr : &host.error(), id ? nullptr : &id.error(),
                               project ? nullptr : &project.error(), numeric ? nullptr : &numeric.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  std::vector<std::pair<std::string, std::string>> attributes;
  if (const nlohmann::json* a = inst ? Member(*inst, "attributes") : nullptr; a && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(util::Error("attributes is not a map"));
    for (auto it = a->begin(); it != a->end(); ++it) {
      // Checked before the exclusion list is applied, so even an excluded attribute must be a
      // text.
      if (!it->is_string()) return std::unexpected(util::Errorf("attribute %s is not a text", it.key()));
      attributes.emplace_back(it.key(), it->get<std::string>());
    }
  }
  // Zone and machine type come as resource paths, of which only the last piece goes into the tag.
  if (!zone->empty()) tags.push_back("zone:" + LastPiece(*zone));
  if (!machine->empty()) tags.push_back("instance-type:" + LastPiece(*machine));
  if (!host->empty()) tags.push_back("internal-hostname:" + *host);
  if (*id != 0) tags.push_back(util::Sprintf("instance-id:%d", *id));
  if (!project->empty()) {
    tags.push_back("project:" + *project);
    // The same value under a second key, only on request.
    if (config::Global().GetBool("gce_send_project_id_tag")) tags.push_back("project_id:" + *project);
  }
  if (*numeric != 0) tags.push_back(util::Sprintf("numeric_project_id:%d", *numeric));
  const auto excluded = config::Global().GetStringSlice("exclude_gce_tags");
  for (const auto& [k, v] : attributes) {
    // Names are compared exactly here, unlike in Member: excluding "startup-script" keeps
    // "Startup-Script". An attribute with an empty value is still a tag, as in "role:".
    if (std::find(excluded.begin(), excluded.end(), k) != excluded.end()) continue;
    tags.push_back(k + ":" + v);
  }
  return tags;
}

std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx) {
  // getResponse checks the gate too, but its error would lead to the cached tags; checked here, a
  // disabled provider gives no tags at all.
  if (!config::IsCloudProviderEnabled("GCP")) return std::unexpected(common::ErrDisabled());
  auto doc = getResponse(ctx, MetadataURL() + "/?recursive=true");
  if (!doc) return getCachedTags(doc.error());
  auto tags = buildTags(*doc);
  if (!tags) return getCachedTags(tags.error());
  // Stored only after a complete build, so a bad document can't replace the last good list.
  common::StoreTags("gce", *tags);
  return tags;
}

void RegisterDiagnosis() {
  diagnosis::Register("GCE Metadata availability", [] {
    auto v = GetHostname(util::Background());
    // A default-made Error stands for success.
    return v ? util::Error() : v.error();
  });
}

}  // namespace kelvane::gce
