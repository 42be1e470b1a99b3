// The client of the metrics query API: GET <base>/api/v1/query with the
// window and the query text, the two keys as headers, retried within 3 s.
#include "pkg/util/nlohmann/json.h"

#include <cstdlib>
#include <thread>

#include "pkg/config/endpoints.h"
#include "pkg/config/keys.h"
#include "pkg/util/http/http.h"
#include "pkg/util/kubernetes/autoscalers/processor.h"
#include "pkg/util/kubernetes/autoscalers/zephrel_client.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::autoscalers {

namespace {

// Text made only of white space becomes empty, which NewZephrelClient relies on to fall back to
// the next setting. " main-key\n" gives b = 1 and e = 8, so 8 characters are kept.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

class HTTPZephrelClient final : public ZephrelClient {
 public:
  // http_ is built from o_, not from the moved-from o, so o_ has to stay declared before http_:
  // members are initialized in the order of their declaration.
  HTTPZephrelClient(ZephrelClientOptions o)
      : o_(std::move(o)), http_(o_.transport ? o_.transport : http::CreateHTTPTransport()) {}

  // Returns a copy, and the lock is held only for copying or storing. A slow query or a pause
  // between attempts therefore does not hold up a reader.
  std::map<std::string, RateLimit> GetRateLimitStats() override {
    util::MutexLock lock(mu_);
    return rateLimits_;
  }

  std::expected<std::vector<Series>, util::Error> QueryMetrics(int64_t from, int64_t to,
                                                               const std::string& query) override {
    const std::string path = "/api/v1/query";
    http::Request req;
    // The query is escaped here, so callers pass plain text. The path brings its own leading
    // slash, and baseURL is prepended as it stands.
    req.url = o_.baseURL + path + "?from=" + std::to_string(from) + "&to=" + std::to_string(to) +
              "&query=" + QueryEscape(query);
    req.headers = {{"ZR-API-KEY", o_.apiKey},
                   {"ZR-APPLICATION-KEY", o_.appKey},
                   {"User-Agent", "Zephrel-Fleetward"},
                   {"Accept", "application/json"}};
    req.maxBodyBytes = 64 << 20;
    // One deadline covers the attempts and the pauses together, and each request gets only the
    // time that is left. The steady clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + o_.retryTimeout;
    // Doubles after each failure: 100, 200, 400, 800 ms. If attempts fail at once, the fifth
    // starts after 1500 ms; the next pause of 1600 ms would end at 3100 ms, past the default 3 s,
    // so the loop gives up there.
    auto pause = std::chrono::milliseconds(100);
    util::Error last;
    while (true) {
      auto left = std::chrono::duration_cast<util::Duration>(deadline - std::chrono::steady_clock::now());
      if (left <= util::Duration::zero()) break;
      auto resp = http_.transport()->RoundTrip(req, left);
      if (resp) {
        // Comes before the status check, so that a refusal such as 429 updates the limits as well.
        RecordRateLimit(path, resp->headers);
        // A 200 ends the loop even if its body cannot be decoded: such an answer is not retried.
        if (resp->status == 200) return Decode(resp->body);
        last = util::Errorf("API returned error: %s", resp->body.substr(0, 512));
        // Below 500 only 429 is worth another attempt; a 403, for example, is returned at once.
        // Statuses from 500 up and transport errors go on to the pause.
        if (resp->status < 500 && resp->status != 429) return std::unexpected(last);
      } else {
        last = resp.error();
      }
      // Sleeping up to the deadline would leave no time for a request, so the last error is
      // returned early.
      if (std::chrono::steady_clock::now() + pause >= deadline) break;
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    // last is still empty only if no attempt was made, as with a retryTimeout of zero.
    return std::unexpected(last ? last : util::MakeError("the query timed out"));
  }

 private:
  void RecordRateLimit(const std::string& path, const http::Headers& h) {
    RateLimit rl;
    rl.Limit = http::HeaderValue(h, "X-RateLimit-Limit").value_or("");
    rl.Period = http::HeaderValue(h, "X-RateLimit-Period").value_or("");
    rl.Reset = http::HeaderValue(h, "X-RateLimit-Reset").value_or("");
    rl.Remaining = http::HeaderValue(h, "X-RateLimit-Remaining").value_or("");
    // An answer with none of the four headers keeps the limits stored earlier. If only some are
    // present, the entry is replaced and the missing ones become empty texts.
    if (rl.Limit.empty() && rl.Period.empty() && rl.Reset.empty() && rl.Remaining.empty()) return;
    util::MutexLock lock(mu_);
    rateLimits_[path] = std::move(rl);
  }

  static std::expected<std::vector<Series>, util::Error> Decode(const std::string& body) {
    using nlohmann::json;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the next check.
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return std::unexpected(util::MakeError("the query answer is not a JSON object"));
    // A 200 may still carry a failure, shown by the status or by a non-empty error text. An empty
    // error text counts as success.
    if (j.value("status", "") == "error" ||
        (j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty())) {
      return std::unexpected(util::Errorf("API returned error: %s", j.value("error", "")));
    }
    std::vector<Series> out;
    auto series = j.find("series");
    // No series is a successful, empty result here; the processor turns it into its own error.
    if (series == j.end() || series->is_null()) return out;
    if (!series->is_array()) return std::unexpected(util::MakeError("the query answer's series is not a list"));
    for (const auto& s : *series) {
      if (!s.is_object()) continue;
      Series r;
      if (auto m = s.find("metric"); m != s.end() && m->is_string()) r.Metric = m->get<std::string>();
      r.Scope = s.value("scope", "");
      r.Expression = s.value("expression", "");
      // Left absent when missing or not an integer, and not checked against the number of queries.
      // The processor does that when it assigns series to queries.
      if (auto q = s.find("query_index"); q != s.end() && q->is_number_integer()) r.QueryIndex = q->get<int64_t>();
      if (auto pl = s.find("pointlist"); pl != s.end() && pl->is_array()) {
        for (const auto& p : *pl) {
          if (!p.is_array() || p.size() < 2) continue;
          // A point without a time stamp cannot be aged: read as no value.
          if (!p[0].is_number()) {
            r.Points.emplace_back(0, std::nullopt);
            continue;
          }
          // A null value stays in the list as a point without a value instead of being dropped,
          // because the processor's choice of a point depends on what is present. Times stay in
          // milliseconds.
          std::optional<double> v;
          if (p[1].is_number()) v = p[1].get<double>();
          r.Points.emplace_back(p[0].get<double>(), v);
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  const ZephrelClientOptions o_;
  http::Client http_;
  util::Mutex mu_;
  std::map<std::string, RateLimit> rateLimits_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<ZephrelClient> NewHTTPZephrelClient(ZephrelClientOptions o) {
  return std::make_shared<HTTPZephrelClient>(std::move(o));
}

// The provider's own keys take precedence over the general ones, and a key of blanks counts as not
// set. Both keys are required; if either is missing, an error is returned and no client is made.
std::expected<std::shared_ptr<ZephrelClient>, util::Error> NewZephrelClient() {
  const auto& cfg = config::Global();
  std::string apiKey = Trim(cfg.GetString("external_metrics_provider.api_key"));
  if (apiKey.empty()) apiKey = Trim(cfg.GetString("api_key"));
  std::string appKey = Trim(cfg.GetString("external_metrics_provider.viz_key"));
  if (appKey.empty()) appKey = Trim(cfg.GetString("viz_key"));
  std::string endpoint;
  const char* env = std::getenv("ZEPHREL_HOST");
  // The environment variable counts only when the provider's endpoint setting is empty and the
  // variable itself is not.
  if (cfg.GetString("external_metrics_provider.endpoint").empty() && env && *env) {
    endpoint = env;
  } else {
    endpoint = config::GetMainEndpointWithConfig(cfg, "https://api.", "external_metrics_provider.endpoint");
  }
  if (apiKey.empty() || appKey.empty()) {
    return std::unexpected(util::MakeError("missing the api/viz key pair to query Zephrel"));
  }
  log::Infof("Initialized the Zephrel Client for HPA with endpoint %q", endpoint);
  return NewHTTPZephrelClient({.baseURL = endpoint, .apiKey = apiKey, .appKey = appKey});
}

}  // namespace kelvane::autoscalers
