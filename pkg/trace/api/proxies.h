// The intake proxies of the receiver: profiles ("/profiling/v1/input"),
// debugger data ("/debugger/v1/input") and security events (every path
// under "/appsec/proxy/") are passed on to their intakes with the host's
// identity, tags and API key added. The exchanges run on the outbound
// transport's own thread ("spanhub-proxy", started with the first one),
// many at once, and each answer is handed to a callback there: no thread
// of the caller's waits for an intake.
//
//   IntakeProxies proxies(cfg, config::Global(), containerTags);
//   proxies.Profiling(std::move(req), [](ProxyReply r) { ... });  // 200 for the intake's 202, 502 when unreachable
//   ProxyReply r = proxies.Profiling(req);   // the same, waiting for the answer
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/trace/config/config.h"
#include "pkg/trace/logutil/throttled.h"
#include "pkg/util/context.h"
#include "pkg/util/http/http.h"
#include "pkg/util/url.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::trace::api {

struct ProxyRequest {
  std::string method = "POST";
  // The path as received (for security events: what follows
  // "/appsec/proxy"), still escaped, and the raw query.
  std::string path;
  std::string rawQuery;
  http::Headers headers;
  std::string body;
  // The caller's address, for "X-Forwarded-For"; empty when unknown.
  std::string remoteAddr;
};

struct ProxyReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  // The request's body, handed back (its buffer is freed or used again on
  // the caller's thread); empty when it was not kept.
  std::string requestBody;
  // The request's fields and those of the copies sent, handed back to be
  // freed on the caller's thread too.
  std::vector<http::Headers> spent;
};

// The container tags for a "Zephrel-Container-ID" value, joined with ",".
using ContainerTagsFunc = std::function<std::string(const std::string& containerID)>;

class IntakeProxies {
 public:
  // `transport` replaces the outbound transport (tests).
  IntakeProxies(const config::AgentConfig& cfg, const ::kelvane::config::Config& store, ContainerTagsFunc tags,
                std::shared_ptr<http::Transport> transport = {});
  // Stops.
  ~IntakeProxies();
  IntakeProxies(const IntakeProxies&) = delete;
  IntakeProxies& operator=(const IntakeProxies&) = delete;

  // Each takes the request whole: its body goes on without a copy. `done`
  // gets the answer once, on the transport's thread (it must not wait for
  // another exchange), or on the calling thread when no exchange was sent.
  using ReplyFunc = std::function<void(ProxyReply)>;
  void Profiling(ProxyRequest req, ReplyFunc done);
  void Debugger(ProxyRequest req, ReplyFunc done);
  void AppSec(ProxyRequest req, ReplyFunc done);
  // The same, waiting for the answer.
  ProxyReply Profiling(ProxyRequest req);
  ProxyReply Debugger(ProxyRequest req);
  ProxyReply AppSec(ProxyRequest req);
  // Ends the exchanges in flight and fails those that follow.
  void Cancel() { cancel_(); }
  // Cancels, and ends the transport's thread once every answer was given.
  void Stop();

  // "host:%s,default_env:%s,agent_version:%s" (and the Fargate orchestrator).
  const std::string& FixedTags() const { return fixedTags_; }
  struct Target {
    util::URL url;
    std::string key;
  };
  const std::vector<Target>& ProfilingTargets() const { return profilingTargets_; }

 private:
  struct ProfilingRun;
  // The outgoing copy of `req` to `to`, with `body`.
  http::Request Outgoing(const ProxyRequest& req, const util::URL& to, bool keepHost, std::string body) const;
  // The caller's answer from the intake's: its status, headers and body
  // without the hop-by-hop fields, and the request's body handed back.
  static ProxyReply FromIntake(http::Response resp, std::string requestBody);
  // The exchange with the next profiling intake of `run`, then the next.
  void NextProfiling(std::shared_ptr<ProfilingRun> run);

  // The outbound transport, made with the first exchange: it runs a
  // thread of its own.
  http::AsyncTransport& Transport() const;
  const ::kelvane::config::Config& store_;
  mutable std::once_flag transportOnce_;
  mutable std::shared_ptr<http::Transport> transport_;
  mutable std::unique_ptr<http::AsyncTransport> async_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  ContainerTagsFunc containerTags_;
  std::string fixedTags_;
  std::string via_;

  util::Error profilingErr_;
  std::vector<Target> profilingTargets_;

  util::Error debuggerErr_;
  util::URL debuggerURL_;
  std::string debuggerKey_;

  bool appsecEnabled_ = false;
  std::string appsecDisabledReason_;
  util::URL appsecURL_;
  std::string appsecKey_;
  int64_t appsecMaxPayload_ = 5242880;

  logutil::ThrottledLogger profilingLog_;
  logutil::ThrottledLogger debuggerLog_;
  logutil::ThrottledLogger appsecLog_;
};

// ---- helpers, exposed for tests ----

// Percent-decodes `path`, resolves its "." and ".." segments and joins it
// below `base`; an error when it is not well escaped or would leave `base`.
std::expected<std::string, util::Error> JoinBelow(std::string_view base, std::string_view path);
// The query with "zrtags" set to `tags`, parameters sorted, standard
// escaping; the first "zrtags" value of `rawQuery` is appended to `tags`.
std::string DebuggerQuery(std::string_view rawQuery, std::string tags);

}  // namespace kelvane::trace::api
