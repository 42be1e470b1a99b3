#include "cmd/agent/app/api_routes.h"

#include "pkg/util/nlohmann/json.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cmd/agent/app/flare_command.h"
#include "cmd/agent/app/jmx_routes.h"
#include "cmd/agent/app/remote_config.h"
#include "cmd/agent/app/settings.h"
#include "cmd/agent/app/stream_logs.h"
#include "cmd/agent/app/version_handler.h"
#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/common/common.h"
#include "cmd/agent/gui/signin/signin.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/security/security.h"
#include "pkg/zepstatsd/replay/capture.h"
#include "pkg/zepstatsd/replay/reader.h"
#include "pkg/zepstatsd/server.h"
#include "pkg/cascara/codecs.h"
#include "pkg/config/derived.h"
#include "pkg/secrets/secrets.h"
#include "pkg/status/configcheck.h"
#include "pkg/status/health/health.h"
#include "pkg/tagger/tagger.h"
#include "pkg/workloadmeta/store.h"
#include "pkg/status/status.h"
#include "pkg/util/ascii.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/zepstatsd/stats_command.h"

namespace kelvane::agent::app {
namespace {

namespace apiutil = ::kelvane::api::apiutil;
namespace security = ::kelvane::api::security;
using api::ErrorReply;
using api::JSONErrorReply;
using api::JSONReply;
using api::Request;
using api::Response;

constexpr char kBadURL[] = "bad url or resource does not exist";

Response Plain(int status, std::string body, std::string contentType = "") {
  return Response{status, std::move(contentType), {}, std::move(body)};
}

Response BadComponent(const Request&) {
  log::Errorf("%s", kBadURL);
  return ErrorReply(404, kBadURL);
}

Response Hostname(const Request&) {
  auto hn = hostname::GetHostnameData(util::Background());
  if (!hn) {
    log::Warnf("Error getting hostname: %s\n", hn.error());
    return JSONReply("\"\"");
  }
  return JSONReply(api::JSONString(hn->Hostname));
}

// The run loop takes the request from the stop queue; without a run loop
// (or one that does not take it in time) the request is answered 503.
Response Stop(const Request&) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kStopWait);
  const bool taken = common::StopQueue().Send(ctx, true);
  cancel();
  if (!taken) return JSONErrorReply(503, "the agent did not take the stop request");
  return JSONReply("\"\"");
}

Response Health(const Request&) {
  health::Status st = health::GetReady();
  if (!st.Unhealthy.empty()) log::Debugf("Healthcheck failed on: %v", st.Unhealthy);
  nlohmann::json j;
  j["Healthy"] = st.Healthy;
  j["Unhealthy"] = st.Unhealthy;
  return Plain(200, j.dump());
}

std::string ValueJSON(const SettingValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else {
          return api::JSONString(x);
        }
      },
      v);
}

// The form field "value" (URL query or form body), URL- then HTML-unescaped.
std::string FormValue(const Request& r) {
  auto find = [](std::string_view form) -> std::optional<std::string> {
    size_t start = 0;
    while (start <= form.size()) {
      size_t amp = form.find('&', start);
      if (amp == std::string_view::npos) amp = form.size();
      std::string_view kv = form.substr(start, amp - start);
      if (kv.starts_with("value=")) {
        std::string out;
        std::string_view v = kv.substr(6);
        for (size_t i = 0; i < v.size(); i++) {
          if (v[i] == '+') {
            out += ' ';
          } else if (v[i] == '%' && i + 2 < v.size() + 0 && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                     std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          } else {
            out += v[i];
          }
        }
        return out;
      }
      start = amp + 1;
    }
    return std::nullopt;
  };
  std::string raw;
  if (auto v = find(r.query)) {
    raw = *v;
  } else if (auto b = find(r.body)) {
    raw = *b;
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    static const std::pair<std::string_view, char> kEntities[] = {{"&lt;", '<'},   {"&gt;", '>'},  {"&amp;", '&'},
                                                                  {"&#39;", '\''}, {"&#34;", '"'}, {"&quot;", '"'}};
    bool done = false;
    for (auto [e, c] : kEntities) {
      if (std::string_view(raw).substr(i).starts_with(e)) {
        out += c;
        i += e.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += raw[i];
  }
  return out;
}

void AddConfigRoutes(api::Router& r, config::Config& cfg) {
  r.Agent("GET", "/config", [&cfg](const Request&) {
    auto doc = cascara::WriteYamlDocument(cfg.AllSettings());
    if (!doc) return JSONErrorReply(500, doc.error().message());
    auto scrubbed = scrubber::ScrubBytes(*doc);
    if (!scrubbed) return JSONErrorReply(500, scrubbed.error().message());
    return Plain(200, *scrubbed + "\n");
  });
  r.Agent("GET", "/config/list-runtime", [](const Request&) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [name, s] : RuntimeSettings())
      j[name] = {{"Description", s->Description()}, {"Hidden", s->Hidden()}};
    return JSONReply(j.dump());
  });
  r.Agent("GET", "/config/{setting}", [](const Request& req) {
    const std::string& name = req.vars.at("setting");
    log::Infof("Got a request to read a setting value: %s", name);
    auto all = RuntimeSettings();
    if (all.find(name) == all.end()) return JSONErrorReply(400, util::Sprintf("setting %s not found", name));
    auto v = GetRuntimeSetting(name);
    if (!v) return JSONErrorReply(500, v.error().message());
    return JSONReply("{\"value\":" + ValueJSON(*v) + "}");
  });
  r.Agent("POST", "/config/{setting}", [](const Request& req) {
    const std::string& name = req.vars.at("setting");
    log::Infof("Got a request to change a setting: %s", name);
    auto all = RuntimeSettings();
    if (all.find(name) == all.end()) return JSONErrorReply(400, util::Sprintf("setting %s not found", name));
    if (util::Error err = SetRuntimeSetting(name, FormValue(req))) return JSONErrorReply(500, err.message());
    return Plain(200, "");
  });
}

void AddAgentRoutes(api::Router& r, config::Config& cfg, std::function<const zepstatsd::Server*()> statsd) {
  r.Agent("GET", "/version", [](const Request&) {
    httpserver::Response v = GetVersion(httpserver::Request{"GET", "/version", ""});
    return Response{v.status, "application/json", {}, v.body};
  });
  r.Agent("GET", "/hostname", Hostname);
  r.Agent("POST", "/flare", [&cfg](const Request& req) {
    auto profiles = ParseFlareProfiles(req.body);
    if (!profiles) {
      auto msg = log::Errorf("Error while unmarshaling JSON from request body: %s", profiles.error());
      return ErrorReply(500, msg.message());
    }
    log::Info("Making a flare");
    auto path = MakeFlareInAgent(cfg, std::move(*profiles));
    if (!path) {
      (void)log::Errorf("The flare failed to be created: %s", path.error());
      return ErrorReply(500, path.error().message());
    }
    return Plain(200, *path);
  }, api::Lane::Long);
  r.Agent("POST", "/stop", Stop);
  r.Agent("GET", "/status", [&cfg](const Request&) {
    log::Info("Got a request for the status. Making status.");
    return Response{200, "application/json", {}, status::ScrubOutput(status::GetStatus(cfg))};
  });
  r.Agent("POST", "/stream-logs", StreamLogs);
  r.Agent("GET", "/zepstatsd-stats", [&cfg, statsd](const Request&) {
    zepstatsd::StatsAnswer a = zepstatsd::ZepstatsdStatsAnswer(statsd(), cfg);
    return Response{a.status, "application/json", {}, std::move(a.body)};
  });
  r.Agent("GET", "/status/formatted", [&cfg](const Request&) {
    log::Info("Got a request for the formatted status. Making formatted status.");
    return Plain(200, status::ScrubOutput(status::GetAndFormatStatus(cfg)));
  });
  r.Agent("GET", "/status/health", Health);
  r.Agent("GET", "/{component}/status", [](const Request& req) {
    if (req.vars.at("component") == "py") return Plain(200, "");
    return BadComponent(req);
  });
  // The Java fetcher's routes.
  r.Agent("POST", "/{component}/status", [](const Request& req) {
    if (req.vars.at("component") == "jmx") return SetJMXStatus(req);
    return BadComponent(req);
  });
  r.Agent("GET", "/{component}/configs", [](const Request& req) {
    if (req.vars.at("component") == "jmx") return GetJMXConfigs(req);
    return BadComponent(req);
  });
  // A fresh one-use sign-in code of the GUI ("" while the GUI is off).
  r.Agent("GET", "/gui/csrf-token", [](const Request&) { return Plain(200, gui::NewSigninCode()); });
  r.Agent("GET", "/config-check", [](const Request&) {
    auto answer = status::CurrentConfigCheck();
    if (!answer) {
      log::Error("Trying to use /config-check before the agent has been initialized.");
      return JSONErrorReply(503, "agent not initialized");
    }
    return JSONReply(*answer);
  });
  AddConfigRoutes(r, cfg);
  r.Agent("GET", "/tagger-list", [](const Request&) {
    return Plain(200, tagger::List(tagger::collectors::HighCardinality).ToJson());
  });
  r.Agent("GET", "/workload-list/short",
          [](const Request&) { return Plain(200, workloadmeta::GetGlobalStore().Dump(false).ToJson()); });
  r.Agent("GET", "/workload-list/verbose",
          [](const Request&) { return Plain(200, workloadmeta::GetGlobalStore().Dump(true).ToJson()); });
  r.Agent("GET", "/secrets", [](const Request&) {
    auto info = secrets::GetDebugInfo();
    if (!info) return JSONErrorReply(500, info.error().message());
    return Plain(200, info->ToJSON());
  });
}

void AddCheckRoutes(api::Router& r) {
  auto notYet = [](const Request&) { return Plain(200, "Not yet implemented.", "text/plain"); };
  r.Check("GET", "/", notYet);
  r.Check("GET", "/{name}", notYet);
  r.Check("DELETE", "/{name}", notYet);
  r.Check("POST", "/{name}/reload", notYet);
}

// The names the certificate carries: the loopback addresses, localhost and
// the IPC address ("host:port" is no host name and is left out).
std::vector<std::string> CertHosts(const std::string& ipc) {
  std::vector<std::string> hosts{"127.0.0.1", "localhost", "::1"};
  if (std::find(hosts.begin(), hosts.end(), ipc) == hosts.end()) hosts.push_back(ipc);
  return hosts;
}

}  // namespace

std::shared_ptr<api::Router> NewAgentRouter(config::Config& cfg, std::function<const zepstatsd::Server*()> statsd) {
  auto r = std::make_shared<api::Router>();
  AddAgentRoutes(*r, cfg, std::move(statsd));
  AddCheckRoutes(*r);
  return r;
}

namespace {

// The statsd server's capture for the capture trigger. Start returns once
// the capture runs (the trigger then finds it running, also when it is
// already over), or with an error when its task ended without running.
class StatsdCaptureAPI final : public api::CaptureAPI {
 public:
  explicit StatsdCaptureAPI(std::function<zepstatsd::Server*()> statsd) : statsd_(std::move(statsd)) {}
  util::Error Start(const std::string& path, std::chrono::nanoseconds d, bool compressed) override {
    zepstatsd::replay::TrafficCapture* tc = Capture();
    if (tc == nullptr) return util::Error("zepstatsd is not running");
    ran_.store(false);
    if (util::Error err = tc->Start(path, d, compressed)) return err;
    while (!tc->IsOngoing()) {
      if (!tc->Running() && !tc->IsOngoing()) {
        // Ended without running: the reason is in the agent's log.
        return util::Error("the capture could not start, see the agent's log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ran_.store(true);
    return {};
  }
  bool IsOngoing() override {
    zepstatsd::replay::TrafficCapture* tc = Capture();
    return ran_.load() || (tc != nullptr && tc->IsOngoing());
  }
  std::expected<std::string, util::Error> Path() override {
    zepstatsd::replay::TrafficCapture* tc = Capture();
    if (tc == nullptr) return std::unexpected(util::Error("zepstatsd is not running"));
    return tc->Path();
  }

 private:
  zepstatsd::replay::TrafficCapture* Capture() {
    zepstatsd::Server* s = statsd_();
    return s != nullptr ? s->TCapture() : nullptr;
  }
  std::function<zepstatsd::Server*()> statsd_;
  std::atomic<bool> ran_{false};
};

}  // namespace

namespace {

constexpr int kKeyBits = 2048;
// A PEM of a 2048-bit RSA key takes under 2 KiB.
constexpr size_t kMaxKeyFile = 16 << 10;

// The certificate over the key kept in `keyPath` when it holds a usable
// one; otherwise (none kept, an unusable one, no `keyPath`) over a new key.
std::expected<ServerCertificate, util::Error> MakeCertificate(const std::vector<std::string>& hosts,
                                                              const std::string& keyPath) {
  struct stat st {};
  if (!keyPath.empty() && (::lstat(keyPath.c_str(), &st) == 0 || errno != ENOENT)) {
    auto kept = security::ReadOwnerOnlyFile(keyPath, kMaxKeyFile);
    auto cert = kept ? security::GenerateRootCertWithKey(hosts, kKeyBits, *kept)
                     : std::expected<security::RootCert, util::Error>(std::unexpected(kept.error()));
    if (cert) return ServerCertificate{std::move(*cert), false};
    log::Warnf("Not using the IPC key in %s: %v; a new one is made", keyPath, cert.error());
  }
  auto cert = security::GenerateRootCert(hosts, kKeyBits);
  if (!cert) return std::unexpected(util::Error("unable to generate certificate"));
  return ServerCertificate{std::move(*cert), true};
}

// Whether a request's Authorization holds the session token as the routes
// check it ("Bearer"), or as the gRPC services do (the scheme in any case).
bool HoldsSessionToken(std::string_view authorization) {
  if (!apiutil::Validate(authorization)) return true;
  const size_t sp = authorization.find(' ');
  if (sp == std::string_view::npos || util::AsciiLower(authorization.substr(0, sp)) != "bearer") return false;
  return !apiutil::Validate("Bearer" + std::string(authorization.substr(sp)));
}

std::expected<ServerCertificate, util::Error> MakeCertificate(const config::Config& cfg, const std::string& keyPath) {
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(util::Error("unable to get IPC address and port"));
  return MakeCertificate(CertHosts(*ipc), keyPath);
}

}  // namespace

PendingCertificate::PendingCertificate(config::Config& cfg)
    : result_(std::unexpected(util::Error("unable to generate certificate"))) {
  // The address is read now, on the caller's thread, as it would be inline.
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) {
    result_ = std::unexpected(util::Error("unable to get IPC address and port"));
    return;
  }
  auto t =
      util::TryStartThread("ipc-cert", [this, hosts = CertHosts(*ipc), keyPath = security::GetIPCKeyFilepath(cfg)] {
        result_ = MakeCertificate(hosts, keyPath);
      });
  if (t) {
    thread_ = std::move(*t);
  } else {
    // No thread to spare: made on the caller's thread, as without this.
    result_ = MakeCertificate(cfg, security::GetIPCKeyFilepath(cfg));
  }
}

PendingCertificate::~PendingCertificate() {
  if (thread_.joinable()) thread_.join();
}

std::expected<ServerCertificate, util::Error> PendingCertificate::Take() {
  if (thread_.joinable()) thread_.join();
  if (taken_) return std::unexpected(util::Error("unable to generate certificate"));
  taken_ = true;
  return std::move(result_);
}

std::expected<std::unique_ptr<api::Server>, util::Error> StartAPIServer(config::Config& cfg,
                                                                        std::shared_ptr<const api::Router> router,
                                                                        std::function<zepstatsd::Server*()> statsd,
                                                                        const std::string& certFile,
                                                                        PendingCertificate* pending) {
  // The agent's own server keeps its key from one start to the next; a
  // command's own server (its certificate file of its own) makes a new one.
  const std::string keyPath = certFile.empty() ? security::GetIPCKeyFilepath(cfg) : "";
  auto made = pending != nullptr ? pending->Take() : MakeCertificate(cfg, keyPath);
  if (!made) return std::unexpected(made.error());
  const security::RootCert& cert = made->pair;
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(util::Error("unable to get IPC address and port"));
  api::ServerOptions o;
  o.address = *ipc;
  o.port = static_cast<int>(cfg.GetInt("cmd_port"));
  o.certPEM = cert.certPEM;
  o.keyPEM = cert.keyPEM;
  o.holdsToken = HoldsSessionToken;
  // `server_timeout` as it is when each request comes.
  o.writeTimeoutOf = [&cfg] {
    return std::chrono::milliseconds(std::chrono::seconds(std::max<int64_t>(1, cfg.GetInt("server_timeout"))));
  };
  // The gRPC services behind the same port (the gRPC module, loaded with
  // the first gRPC call or gateway request, sends grpc's log to the agent's).
  api::GrpcBackendOptions g;
  g.hostname = [] { return hostname::GetHostname(util::Background()); };
  g.serverTimeoutOf = o.writeTimeoutOf;
  g.remoteConfig = RemoteConfigForAPI();
  if (statsd) g.capture = std::make_shared<StatsdCaptureAPI>(std::move(statsd));
  g.setPidMap = [](std::vector<std::pair<int32_t, std::string>> pids) {
    zepstatsd::replay::SetPidMap(std::map<int32_t, std::string>(pids.begin(), pids.end()));
  };
  // Built with the first gRPC call or gateway request.
  o.grpc = api::NewLazyGrpcBackend(std::move(g));
  // The token and the certificate's file are in place before the first
  // client is answered (one that waits for the port reads them next), and
  // written only once the port is ours (a second agent that cannot listen
  // leaves the running one's certificate alone).
  const std::string certPath = certFile.empty() ? security::GetIPCCertFilepath(cfg) : certFile;
  std::string newKeyPEM = made->keyIsNew && !keyPath.empty() ? cert.keyPEM : "";
  o.beforeAccept = [&cfg, certPath, keyPath, newKeyPEM, certPEM = cert.certPEM](int) -> util::Error {
    if (util::Error err = apiutil::CreateAndSetAuthToken(cfg)) return err;
    // A key not kept costs the next start a new one, nothing else.
    if (!newKeyPEM.empty()) {
      if (util::Error err = security::WriteOwnerOnlyFile(keyPath, newKeyPEM, false)) {
        log::Warnf("Unable to keep the IPC key for the next start: %v", err);
      } else {
        log::Infof("Saved a new IPC key to %s", keyPath);
      }
    }
    // The clients trust this certificate only: written each start, owner-only.
    if (util::Error err = security::WriteOwnerOnlyFile(certPath, certPEM, false, /*durable=*/false)) {
      return util::Errorf("unable to write the IPC certificate: %v", err);
    }
    return {};
  };
  auto srv = api::Listen(o, std::move(router));
  if (!srv) return std::unexpected(srv.error());
  return srv;
}

}  // namespace kelvane::agent::app
