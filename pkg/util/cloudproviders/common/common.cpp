#include "pkg/util/cloudproviders/common/common.h"

#include <mutex>
#include <set>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::cloudproviders::common {

util::Error ErrDisabled() { return util::Error("cloud provider is disabled by configuration"); }

std::string Endpoint(std::string_view test_key, std::string_view fixed_base) {
  const std::string key = "test_endpoints." + std::string(test_key);
  std::string v = config::Global().GetString(key);
  if (v.empty()) return std::string(fixed_base);
  while (!v.empty() && v.back() == '/') v.pop_back();
  static std::mutex mu;
  static std::set<std::string> warned;
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = warned.insert(key).second;
  }
  if (first) log::Warnf("%s is set: metadata requests go to %s (for tests only)", key, v);
  return v;
}

std::expected<std::string, util::Error> CapLength(std::string body, std::string_view endpoint) {
  const int64_t max = config::Global().GetInt("metadata_endpoints_max_hostname_size");
  if (static_cast<int64_t>(body.size()) > max) {
    return std::unexpected(util::Errorf("%v gave a response with length > to %v", endpoint, max));
  }
  return body;
}

void StoreTags(std::string_view provider, const std::vector<std::string>& tags) {
  cache::SharedCache().Set(cache::BuildAgentKey(provider, "GetTags"), tags, cache::Cache::kNoExpiration);
}

std::optional<std::vector<std::string>> CachedTags(std::string_view provider) {
  auto v = cache::SharedCache().Get(cache::BuildAgentKey(provider, "GetTags"));
  if (!v) return std::nullopt;
  if (const auto* tags = std::any_cast<std::vector<std::string>>(&*v)) return *tags;
  return std::nullopt;
}

std::expected<std::string, util::Error> Get(const util::Context& ctx, std::string_view url,
                                            const std::map<std::string, std::string>& headers,
                                            util::Duration timeout, int* status) {
  http::Client client(http::CreateHTTPTransport(), timeout);
  http::Request req;
  req.url = std::string(url);
  req.ctx = ctx;
  for (const auto& [k, v] : headers) req.headers.emplace_back(http::CanonicalHeaderKey(k), v);
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (status != nullptr) *status = resp->status;
  if (resp->status != 200) return std::unexpected(util::Errorf("status code %d trying to GET %s", resp->status, url));
  return std::move(resp->body);
}

bool IsLoopbackURL(std::string_view url) {
  auto u = util::ParseURL(url);
  if (!u) return false;
  const std::string h = u->Hostname();
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

}  // namespace kelvane::cloudproviders::common
