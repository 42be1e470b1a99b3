#include "pkg/api/apiutil/apiutil.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/api/security/security.h"
#include "pkg/config/derived.h"
#include "pkg/util/curl_cloexec.h"
#include "pkg/util/mutex.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::api::apiutil {
namespace {

constexpr size_t kPiece = 4096;
// Answers of the local API are small; a larger one is refused.
constexpr size_t kMaxBody = 64 << 20;

struct Held {
  util::Mutex mu;
  std::string token GUARDED_BY(mu);
};
Held& H() {
  static Held* h = new Held;  // lives as long as the process
  return *h;
}

void Scrub(const std::string& token) {
  auto re = scrubber::Compile(token);
  if (!re) return;
  scrubber::DefaultScrubber().AddReplacer(scrubber::SingleLine,
                                          scrubber::Replacer{.Regex = *re, .Hints = {token}, .Repl = "********"});
}

util::Error SetWith(const config::Config& cfg, bool create) {
  Held& h = H();
  util::MutexLock lock(h.mu);
  if (!h.token.empty()) return {};
  auto t = create ? security::CreateOrFetchToken(cfg) : security::FetchAuthToken(cfg);
  if (!t) return t.error();
  h.token = *t;
  Scrub(h.token);
  return {};
}

std::optional<Refusal> Refuse(int status, std::string msg, bool www) { return Refusal{status, std::move(msg), www}; }

// One request with libcurl; the body goes to `sink` as it arrives.
struct Exchange {
  const std::function<bool(std::string_view)>* sink;
  std::string err;
};

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  return (*x->sink)(std::string_view(p, len)) ? len : 0;
}

std::expected<long, util::Error> Send(const Client& c, const std::string& method, const std::string& url,
                                      std::string_view contentType, std::string_view body,
                                      const std::function<bool(std::string_view)>& sink) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return std::unexpected(util::Error("unable to create an HTTP client"));
  Exchange x{&sink, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  const std::string auth = "Authorization: Bearer " + CurrentAuthToken();
  const std::string ct = "Content-Type: " + std::string(contentType);
  hdrs = curl_slist_append(hdrs, ct.c_str());
  hdrs = curl_slist_append(hdrs, auth.c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  util::OpenSocketsCloseOnExec(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_CAINFO, c.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (c.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) {
    return std::unexpected(util::Errorf("%s %s: %s", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return status;
}

std::expected<std::string, util::Error> Whole(const Client& c, const std::string& method, const std::string& url,
                                              std::string_view contentType, std::string_view body) {
  std::string out;
  std::function<bool(std::string_view)> sink = [&](std::string_view p) {
    if (out.size() + p.size() > kMaxBody) return false;
    out.append(p);
    return true;
  };
  auto status = Send(c, method, url, contentType, body, sink);
  if (!status) return std::unexpected(status.error());
  if (*status >= 400) return std::unexpected(util::Error(out));
  return out;
}

}  // namespace

util::Error SetAuthToken(const config::Config& cfg) { return SetWith(cfg, false); }
util::Error CreateAndSetAuthToken(const config::Config& cfg) { return SetWith(cfg, true); }

std::string CurrentAuthToken() {
  Held& h = H();
  util::MutexLock lock(h.mu);
  return h.token;
}

void ResetAuthTokenForTest() {
  Held& h = H();
  util::MutexLock lock(h.mu);
  h.token.clear();
}

void SetAuthTokenForTest(std::string token) {
  Held& h = H();
  util::MutexLock lock(h.mu);
  h.token = std::move(token);
}

std::optional<Refusal> ValidateAgainst(std::string_view authorization, std::string_view held) {
  if (authorization.empty()) return Refuse(401, "no session token provided", true);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t sp = authorization.find(' ', start);
    parts.push_back(authorization.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (parts[0] != "Bearer") return Refuse(401, util::Sprintf("unsupported authorization scheme: %s", parts[0]), true);
  if (parts.size() >= 2 && security::TokenEquals(held, parts[1])) return std::nullopt;
  return Refuse(403, "invalid session token", false);
}

std::optional<Refusal> Validate(std::string_view authorization) {
  return ValidateAgainst(authorization, CurrentAuthToken());
}

namespace {
std::mutex& fleetwardTokenMu() {
  static std::mutex mu;
  return mu;
}
std::string& fleetwardToken() {
  static std::string t;
  return t;
}
}  // namespace

util::Error InitFleetwardAuthToken(const config::Config& cfg) {
  std::lock_guard lock(fleetwardTokenMu());
  if (!fleetwardToken().empty()) return {};
  auto t = security::CreateOrGetFleetwardAuthToken(cfg);
  if (!t) return t.error();
  fleetwardToken() = *t;
  return {};
}

std::optional<Refusal> ValidateFleetwardAgainst(std::string_view authorization, std::string_view held) {
  if (authorization.empty()) return Refuse(401, "no session token provided", true);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t sp = authorization.find(' ', start);
    parts.push_back(authorization.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (parts[0] != "Bearer") return Refuse(401, util::Sprintf("unsupported authorization scheme: %s", parts[0]), true);
  if (parts.size() == 2 && security::TokenEquals(held, parts[1])) return std::nullopt;
  return Refuse(403, "invalid session token", false);
}

std::optional<Refusal> ValidateFleetwardRequest(std::string_view authorization) {
  std::string held;
  {
    std::lock_guard lock(fleetwardTokenMu());
    held = fleetwardToken();
  }
  return ValidateFleetwardAgainst(authorization, held);
}

bool IsForbidden(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0";
}

bool IsIPv6(std::string_view host) { return std::count(host.begin(), host.end(), ':') > 1; }

Client GetClient(const config::Config& cfg) { return Client{security::GetIPCCertFilepath(cfg), {}}; }

std::expected<std::string, util::Error> DoGet(const Client& c, const std::string& url) {
  return Whole(c, "GET", url, "application/json", {});
}

std::expected<std::string, util::Error> DoPost(const Client& c, const std::string& url, std::string_view contentType,
                                               std::string_view body) {
  return Whole(c, "POST", url, contentType, body);
}

util::Error DoPostChunked(const Client& c, const std::string& url, std::string_view contentType, std::string_view body,
                          const std::function<void(std::string_view)>& onPiece) {
  std::function<bool(std::string_view)> sink = [&](std::string_view p) {
    while (!p.empty()) {
      const size_t n = std::min(p.size(), kPiece);
      onPiece(p.substr(0, n));
      p.remove_prefix(n);
    }
    return true;
  };
  auto status = Send(c, "POST", url, contentType, body, sink);
  if (!status) return status.error();
  if (*status == 200) return {};
  return util::Error("EOF");
}

std::expected<std::string, util::Error> BaseURL(const config::Config& cfg) {
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(ipc.error());
  std::string host = *ipc;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return util::Sprintf("https://%s:%d", host, static_cast<int>(cfg.GetInt("cmd_port")));
}

}  // namespace kelvane::api::apiutil
