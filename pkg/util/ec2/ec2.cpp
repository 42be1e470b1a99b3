/*
 * Reads facts about the instance from the EC2 metadata service and, through the signed API, its
 * tags. Metadata reads end in doHTTPRequest, which adds the session token and repeats a read once
 * if that token is refused. Single items go through function-local static fetchers, each shared by
 * all its callers in the process. Tags take a longer path: identity document, credentials,
 * DescribeTags, and a stored copy if that fails. The provider switch is tested in getMetadataItem
 * and fetchTagsFromCache, not in doHTTPRequest, so new callers of the latter must test it
 * themselves.
 */
#include "pkg/util/ec2/ec2.h"

#include <chrono>
#include <set>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/derived.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/cachedfetch/fetcher.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/ec2/api.h"
#include "pkg/util/ec2/token.h"
#include "pkg/util/http/http.h"
#include "pkg/util/strfmt.h"

namespace kelvane::ec2 {
namespace {

namespace common = cloudproviders::common;

constexpr std::string_view kMetadataBase = "http://169.254.169.254";
constexpr const char* kNTPServer = "169.254.169.123";

// The endpoint is looked up on each call and not kept, so a changed setting takes effect with the
// next request.
std::string Base() { return common::Endpoint("ec2_metadata", kMetadataBase); }
// Has no trailing slash, so the paths joined to it must begin with one.
std::string MetadataURL() { return Base() + "/latest/meta-data"; }
std::string IdentityURL() { return Base() + "/latest/dynamic/instance-identity/document/"; }

}  // namespace

// The setting is a number of milliseconds.
util::Duration metadataTimeout() { return std::chrono::milliseconds(config::Global().GetInt("ec2_metadata_timeout")); }

std::string tokenURL() { return Base() + "/latest/api/token"; }

namespace {

util::Duration Timeout() { return metadataTimeout(); }

// Sends one read, or two when a token is refused. Without a token it still tries, since an
// instance may answer requests that carry none.
std::expected<std::string, util::Error> doHTTPRequest(const util::Context& ctx, const std::string& url) {
  std::map<std::string, std::string> headers;
  // Stays empty unless a token was really sent; the test for a repeat below depends on that.
  std::string used;
  const bool imdsv2 = config::Global().GetBool("ec2_prefer_imdsv2");
  if (imdsv2) {
    if (auto tok = getToken(ctx)) {
      used = *tok;
      headers["X-aws-ec2-metadata-token"] = used;
    } else {
      log::Warnf("ec2_prefer_imdsv2 is set to true in the configuration but the agent was unable to proceed: %s",
                 tok.error());
    }
  }
  int status = 0;
  auto body = common::Get(ctx, url, headers, Timeout(), &status);
  // Only a 401 to a request that carried a token leads to a repeat. A 401 without one means that
  // tokens are required, and asking again the same way would change nothing.
  if (body || status != 401 || used.empty()) return body;
  // The service no longer knows this token (revoked, restarted): take a
  // new one and read once more.
  dropToken(used);
  auto tok = getToken(ctx);
  // If no new token can be had, the caller gets the first answer's error, which tells of the read
  // itself.
  if (!tok) return body;
  headers["X-aws-ec2-metadata-token"] = *tok;
  // The second answer is final whatever its status, so a service that keeps refusing cannot cause
  // a loop.
  return common::Get(ctx, url, headers, Timeout());
}

std::expected<std::string, util::Error> getMetadataItem(const util::Context& ctx, std::string_view path) {
  if (!config::IsCloudProviderEnabled("AWS")) return std::unexpected(common::ErrDisabled());
  return doHTTPRequest(ctx, MetadataURL() + std::string(path));
}

// For items that are used as names: an overlong body becomes an error here and so never reaches
// the fetcher as a good value.
std::expected<std::string, util::Error> getMetadataItemWithMaxLength(const util::Context& ctx, std::string_view path) {
  auto body = getMetadataItem(ctx, path);
  if (!body) return body;
  return common::CapLength(std::move(*body), path);
}

// The any holds exactly a std::string. Readers must ask for that same type, as any_cast does not
// convert.
std::expected<std::any, util::Error> AsAny(std::expected<std::string, util::Error> v) {
  if (!v) return std::unexpected(v.error());
  return std::any(std::move(*v));
}

// The static is built on the first call, which the language makes thread-safe, and then lives as
// long as the process.
cachedfetch::Fetcher& instanceIDFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) { return AsAny(getMetadataItemWithMaxLength(ctx, "/instance-id")); },
      "EC2 InstanceID");
  return f;
}
cachedfetch::Fetcher& hostnameFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) { return AsAny(getMetadataItemWithMaxLength(ctx, "/hostname")); }, "EC2 Hostname");
  return f;
}
cachedfetch::Fetcher& localIPv4Fetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) -> std::expected<std::any, util::Error> {
        auto ip = getMetadataItem(ctx, "/local-ipv4");
        if (!ip) return std::unexpected(ip.error());
        // Stored as a list of one, the exact type that GetLocalIPv4 asks FetchAs for; changing one
        // side means changing the other.
        return std::any(std::vector<std::string>{*ip});
      },
      "EC2 Local IPv4 Address");
  return f;
}
cachedfetch::Fetcher& publicIPv4Fetcher() {
  static cachedfetch::Fetcher f([](const util::Context& ctx) { return AsAny(getMetadataItem(ctx, "/public-ipv4")); },
                                "EC2 Public IPv4 Address");
  return f;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Lists the MAC addresses, asks for the VPC of each, and succeeds only if they all name the same
// one.
cachedfetch::Fetcher& networkIDFetcher() {
  static cachedfetch::Fetcher f(
      [](const util::Context& ctx) -> std::expected<std::any, util::Error> {
        auto macs = getMetadataItem(ctx, "/network/interfaces/macs");
        if (!macs) return std::unexpected(macs.error());
        std::set<std::string> vpcs;
        const std::string text = TrimSpace(*macs);
        size_t pos = 0;
        // For "0a:01/\n0a:02/" the first pass cuts at index 6 and goes on at 7; the second finds
        // no line feed, takes the rest and sets pos to 14, beyond the size of 13. An empty text
        // makes one pass with an empty mac and leaves the set empty.
        while (pos <= text.size()) {
          size_t nl = text.find('\n', pos);
          if (nl == std::string::npos) nl = text.size();
          std::string mac = TrimSpace(std::string_view(text).substr(pos, nl - pos));
          pos = nl + 1;
          if (mac.empty()) continue;
          // The listing writes each address as a directory with a closing "/", which would double
          // the slash in the next path.
          if (mac.back() == '/') mac.pop_back();
          auto vpc = getMetadataItem(ctx, util::Sprintf("/network/interfaces/macs/%s/vpc-id", mac));
          // One failed look-up fails the whole read. Skipping it could make an instance in two
          // VPCs look as if it were in one.
          if (!vpc) return std::unexpected(vpc.error());
          vpcs.insert(*vpc);
        }
        // The set folds duplicates, so several interfaces in one VPC count once.
        if (vpcs.size() == 1) return std::any(*vpcs.begin());
        if (vpcs.size() > 1) return std::unexpected(util::Error("EC2: GetNetworkID too many mac addresses returned"));
        return std::unexpected(util::Error("EC2: GetNetworkID no mac addresses returned"));
      },
      "VPC IDs");
  return f;
}

template <class T>
std::expected<T, util::Error> FetchAs(cachedfetch::Fetcher& f, const util::Context& ctx) {
  auto v = f.Fetch(ctx);
  if (!v) return std::unexpected(v.error());
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, which leads to
  // the error below.
  if (const auto* t = std::any_cast<T>(&*v)) return *t;
  return std::unexpected(util::Errorf("%s: unexpected value", f.Description));
}

struct Identity {
  std::string Region;
  std::string InstanceID;
};

// The value of `key` in `obj`, the name compared without regard to case.
std::string Field(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      if (it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}

// Finds out who the instance is, then tries two sets of credentials in turn: the default chain
// and, if that yields no tags, the keys of the instance's role.
std::expected<std::vector<std::string>, util::Error> fetchEc2Tags(const util::Context& ctx) {
  auto doc = doHTTPRequest(ctx, IdentityURL());
  if (!doc) return std::unexpected(util::Errorf("unable to fetch EC2 API to get identity: %s", doc.error()));
  Identity id;
  {
    // With exceptions turned off, bad JSON comes back as a discarded value, so it has to be tested
    // before any field is read.
    auto j = nlohmann::json::parse(*doc, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return std::unexpected(util::Errorf("unable to unmarshall json, %s", "the identity document is not a JSON object"));
    }
    id.Region = Field(j, "region");
    id.InstanceID = Field(j, "instanceId");
  }
  if (auto creds = DefaultCredentials()) {
    auto tags = DescribeTags(ctx, id.Region, id.InstanceID, *creds);
    // A successful answer ends the search even when the list is empty. Finding keys is not enough,
    // though: they may lack the right to call DescribeTags, so a failed call also goes on to the
    // role.
    if (tags) return tags;
    log::Warnf("unable to get tags using default credentials (falling back to instance role): %s", tags.error());
  } else {
    log::Warnf("unable to get tags using default credentials (falling back to instance role): %s", creds.error());
  }
  // This path answers with the role's name, which is then appended to the same path to get its
  // temporary keys.
  auto role = doHTTPRequest(ctx, MetadataURL() + "/iam/security-credentials/");
  if (!role) return std::unexpected(util::Errorf("unable to fetch EC2 API to get security credentials: %s", role.error()));
  auto credDoc = doHTTPRequest(ctx, MetadataURL() + "/iam/security-credentials/" + *role);
  if (!credDoc) return std::unexpected(util::Errorf("unable to fetch EC2 API to get iam role: %s", credDoc.error()));
  Credentials c;
  {
    auto j = nlohmann::json::parse(*credDoc, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return std::unexpected(util::Errorf("unable to unmarshall json, %s", "the credentials document is not a JSON object"));
    }
    // The service spells this field "AccessKeyId"; it is found because Field ignores case.
    c.AccessKeyID = Field(j, "AccessKeyID");
    c.SecretAccessKey = Field(j, "SecretAccessKey");
    // Temporary role keys are valid only together with their session token, which SignV4 sends as
    // a header of its own.
    c.SessionToken = Field(j, "Token");
  }
  return DescribeTags(ctx, id.Region, id.InstanceID, c);
}

// Each success replaces the stored list. On failure the stored list is returned as a success, so
// only the log shows that the tags may be old.
std::expected<std::vector<std::string>, util::Error> fetchTagsFromCache(const util::Context& ctx) {
  if (!config::IsCloudProviderEnabled("AWS")) return std::unexpected(common::ErrDisabled());
  auto tags = fetchEc2Tags(ctx);
  if (tags) {
    common::StoreTags("ec2", *tags);
    return tags;
  }
  if (auto cached = common::CachedTags("ec2")) {
    log::Infof("unable to get tags from aws, returning cached tags: %s", tags.error());
    return *cached;
  }
  return std::unexpected(util::Errorf("unable to get tags from aws and cache is empty: %s", tags.error()));
}

}  // namespace

std::expected<std::string, util::Error> fetchInstanceID(const util::Context& ctx) {
  return instanceIDFetcher().FetchString(ctx);
}
std::expected<std::string, util::Error> GetHostname(const util::Context& ctx) {
  return hostnameFetcher().FetchString(ctx);
}
std::expected<std::vector<std::string>, util::Error> GetLocalIPv4() {
  return FetchAs<std::vector<std::string>>(localIPv4Fetcher(), util::Background());
}
std::expected<std::string, util::Error> GetPublicIPv4(const util::Context& ctx) {
  return publicIPv4Fetcher().FetchString(ctx);
}
std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx) {
  return networkIDFetcher().FetchString(ctx);
}
// Uses the same fetcher as GetHostname, so a name remembered from an earlier read still counts as
// running on EC2.
bool IsRunningOn(const util::Context& ctx) { return GetHostname(ctx).has_value(); }
std::vector<std::string> GetNTPHosts(const util::Context& ctx) {
  if (IsRunningOn(ctx)) return {kNTPServer};
  return {};
}

std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx) {
  auto tags = fetchTagsFromCache(ctx);
  // Logs the failure and also returns it, so callers need not log it again.
  if (!tags) log::Warn(tags.error().message());
  return tags;
}

// For "kubernetes.io/cluster/prod:owned" the key is cut at ":", the slashes are found at 13 and
// 21, and the name is "prod". A further "/" would end the name as well.
std::expected<std::string, util::Error> extractClusterName(const std::vector<std::string>& tags) {
  constexpr std::string_view prefix = "kubernetes.io/cluster/";
  for (const auto& tag : tags) {
    if (!tag.starts_with(prefix)) continue;
    const std::string key = tag.substr(0, tag.find(':'));
    // "kubernetes.io" / "cluster" / name
    size_t a = key.find('/');
    size_t b = key.find('/', a + 1);
    std::string name = key.substr(b + 1);
    name = name.substr(0, name.find('/'));
    if (!name.empty()) return name;
    // Only the first tag with the prefix is considered; if its name is empty, the result is the
    // error and later tags are not tried.
    break;
  }
  return std::unexpected(util::Error("unable to parse cluster name from EC2 tags"));
}

std::expected<std::string, util::Error> GetClusterName(const util::Context& ctx) {
  if (!config::IsCloudProviderEnabled("AWS")) return std::unexpected(common::ErrDisabled());
  auto tags = fetchTagsFromCache(ctx);
  if (!tags) return std::unexpected(tags.error());
  return extractClusterName(*tags);
}

void RegisterDiagnosis() {
  diagnosis::Register("EC2 Metadata availability", [] {
    auto v = GetHostname(util::Background());
    // A default-made Error stands for a passed check; otherwise the reason for the failed read is
    // reported.
    return v ? util::Error() : v.error();
  });
}


}  // namespace kelvane::ec2
