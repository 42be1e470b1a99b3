#include "pkg/util/ec2/token.h"

#include <chrono>

#include "pkg/config/keys.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/http/http.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::ec2 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTokenRenewalWindow = std::chrono::seconds(15);

// The session token, one per process.
struct Token {
  util::SharedMutex mu;
  std::string value GUARDED_BY(mu);
  Clock::time_point expiration GUARDED_BY(mu){};
};
Token& token() {
  static Token t;
  return t;
}

}  // namespace

std::expected<std::string, util::Error> getToken(const util::Context& ctx) {
  Token& t = token();
  {
    util::ReaderLock lock(t.mu);
    if (Clock::now() < t.expiration) return t.value;
  }
  util::WriterLock lock(t.mu);
  if (Clock::now() < t.expiration) return t.value;
  const int64_t lifetime = config::Global().GetInt("ec2_metadata_token_lifetime");
  http::Client client(http::CreateHTTPTransport(), metadataTimeout());
  http::Request req;
  req.method = "PUT";
  req.url = tokenURL();
  req.ctx = ctx;
  req.headers.emplace_back("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", std::to_string(lifetime));
  t.expiration = Clock::now() + std::chrono::seconds(lifetime) - kTokenRenewalWindow;
  auto resp = client.Do(req);
  if (!resp) {
    t.expiration = Clock::now();
    return std::unexpected(resp.error());
  }
  if (resp->status != 200) {
    t.expiration = Clock::now();
    return std::unexpected(util::Errorf("status code %d trying to fetch %s", resp->status, req.url));
  }
  t.value = std::move(resp->body);
  return t.value;
}

void dropToken(const std::string& used) {
  Token& t = token();
  util::WriterLock lock(t.mu);
  if (t.value == used) t.expiration = Clock::now();
}

void ResetTokenForTest() {
  Token& t = token();
  util::WriterLock lock(t.mu);
  t.value.clear();
  t.expiration = {};
}

}  // namespace kelvane::ec2
