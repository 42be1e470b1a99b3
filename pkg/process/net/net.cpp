/*
 * Fetches the probe's statistics over HTTP through one client that is created on first use.
 * GetDeepsenseStats stores the address, obtains the client, which must first pass the retrier's
 * reachability test, and then sends the statistics request. Both kinds of request build their URL
 * from the shared address, so a new address takes effect without a new client. Failures on this
 * path come back as an Errors object.
 */
#include "pkg/process/net/net.h"

#include <memory>
#include "pkg/util/nlohmann/json.h"

#include "pkg/util/http/http.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/strfmt.h"

namespace kelvane::process::net {

namespace {

util::Mutex pathMu;
// The string is constructed on the first call; callers hold pathMu while they use the reference.
std::string& Path() {
  static std::string p;
  return p;
}
// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces the address.
std::string CurrentPath() {
  util::MutexLock lock(pathMu);
  return Path();
}

class Remote final : public RemoteDeepsenseUtil, public retry::Retrier {
 public:
  explicit Remote(std::string path) : path_(std::move(path)) {
    http::TransportSettings s;
    s.maxIdleConns = 2;
    s.maxIdleConnsPerHost = 2;
    s.idleConnTimeout = std::chrono::seconds(30);
    s.tlsHandshakeTimeout = std::chrono::seconds(1);
    s.expectContinueTimeout = std::chrono::milliseconds(50);
    client_ = std::make_unique<http::Client>(std::make_shared<http::Transport>(s, http::ProxyFunc{}),
                                             std::chrono::seconds(10));
  }

  std::expected<std::string, util::Error> GetStats() override {
    const std::string url = URL();
    auto resp = client_->Do(http::Request{.method = "GET", .url = url});
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) {
      return std::unexpected(
          util::Errorf("conn request failed: Path %s, url: %s, status code: %d", path_, url, resp->status));
    }
    // The statistics are written back out (and into the flare) by walks that recurse once per level.
    if (util::Error err = util::CheckJSONDepth(resp->body)) {
      return std::unexpected(util::Errorf("the deepsense statistics: %v", err));
    }
    // The last argument turns exceptions off, so malformed text yields a discarded value. Valid
    // JSON that is not an object, such as [1,2], is turned down by the same check.
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return std::unexpected(util::Error("the deepsense statistics are not a JSON object"));
    }
    return doc.dump();
  }

  // The reachability test the retrier runs.
  util::Error init() {
    const std::string url = URL();
    auto resp = client_->Do(http::Request{.method = "GET", .url = url});
    if (!resp) return resp.error();
    if (resp->status != 200) {
      return util::Errorf("remote tracer status check failed: socket %s, url: %s, status code: %d", path_, url,
                          resp->status);
    }
    return {};
  }

 private:
  // The request goes to the probe's current address.
  std::string URL() const { return "http://" + CurrentPath() + kStatsPath; }

  // The address at creation, used only in error texts; requests go by URL().
  std::string path_;
  std::unique_ptr<http::Client> client_;
};

util::Mutex clientMu;
std::unique_ptr<Remote> client GUARDED_BY(clientMu);
std::function<util::Time()> retryNow GUARDED_BY(clientMu);

}  // namespace

void SetDeepsensePath(const std::string& address) {
  util::MutexLock lock(pathMu);
  Path() = address;
}

std::expected<RemoteDeepsenseUtil*, util::Error> GetRemoteDeepsenseUtil() {
  // An empty address is refused before the retrier is touched, so such a call does not use up one
  // of the ten attempts.
  const std::string path = CurrentPath();
  if (path.empty()) {
    return std::unexpected(
        util::Errorf("error setting up remote deepsense util, %v", util::Error("remote tracer has no path defined")));
  }
  Remote* r = nullptr;
  {
    // The lock covers creation and reading the pointer only. TriggerRetry runs after it is
    // released, so clientMu is not held during a reachability request.
    util::MutexLock lock(clientMu);
    if (!client) {
      client = std::make_unique<Remote>(path);
      // The raw pointer in the callback refers to the object that is itself the retrier, so no
      // ownership is needed.
      Remote* c = client.get();
      retry::Config cfg{.Name = "deepsense-util",
                        .AttemptMethod = [c] { return c->init(); },
                        .Strategy = retry::Strategy::RetryCount,
                        .RetryCount = 10,
                        .RetryDelay = std::chrono::seconds(30),
                        .now = retryNow};
      (void)client->SetupRetrier(cfg);
    }
    r = client.get();
  }
  if (util::Error err = r->TriggerRetry()) {
    log::Debugf("deepsense init error: %s", err);
    return std::unexpected(err);
  }
  // The pointer is borrowed; `client` keeps ownership.
  return r;
}

std::string GetDeepsenseStats(const std::string& address) {
  SetDeepsensePath(address);
  auto errors = [](const std::string& text) { return nlohmann::json{{"Errors", text}}.dump(); };
  auto r = GetRemoteDeepsenseUtil();
  if (!r) return errors(r.error().message());
  auto stats = (*r)->GetStats();
  if (!stats) return errors(util::Sprintf("issue querying stats from deepsense: %v", stats.error()));
  return *stats;
}

// Destroys the client, so pointers handed out earlier become invalid. The clock is copied into the
// retrier at creation, which is why a new one needs a new client.
void ResetForTest(std::function<util::Time()> now) {
  SetDeepsensePath("");
  util::MutexLock lock(clientMu);
  client.reset();
  retryNow = std::move(now);
}

}  // namespace kelvane::process::net
