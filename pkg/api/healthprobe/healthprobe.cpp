#include "pkg/api/healthprobe/healthprobe.h"

#include <string>

#include "pkg/api/healthprobe/healthprobe_impl.h"
#include "pkg/config/keys.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/log/log.h"
#include "pkg/util/nlohmann/json.h"
#include "pkg/util/stackdump/stackdump.h"

namespace kelvane::api::healthprobe {
namespace {

constexpr auto kTimeout = std::chrono::seconds(1);
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxHeader = 8 * 1024;

// The JSON body of a status; a name that is not UTF-8 fails it.
std::expected<std::string, std::string> Encode(const health::Status& st) {
  try {
    nlohmann::json j;
    j["Healthy"] = st.Healthy;
    j["Unhealthy"] = st.Unhealthy;
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

httpserver::Response Status(const Getter& get, const std::function<bool()>& logStacks) {
  auto st = get();
  if (!st) return httpserver::Response{500, "text/plain; charset=utf-8", st.error().message() + "\n"};
  httpserver::Response a{200, "application/json", {}};
  if (!st->Unhealthy.empty()) {
    a.status = 500;
    log::Infof("Healthcheck failed on: %v", st->Unhealthy);
    if (logStacks && logStacks()) log::Infof("Goroutines stack: \n%s\n", stackdump::AllThreads());
  }
  auto body = Encode(*st);
  if (!body) {
    log::Errorf("Error marshalling status. Error: %v", body.error());
    nlohmann::json j;
    j["error"] = body.error();
    return httpserver::Response{500, "text/plain; charset=utf-8",
                                j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  a.body = std::move(*body);
  return a;
}

// The shared small server ("health-probe" its thread): "/ready" and every
// other path, for every method, one request per connection.
class ProbeImpl final : public Probe {
 public:
  explicit ProbeImpl(Options o) : opts_(std::move(o)) {
    handlers_.Handle("/ready", [this](const httpserver::Request&) { return Status(opts_.ready, opts_.logStacks); });
    handlers_.HandleOther([this](const httpserver::Request&) { return Status(opts_.live, opts_.logStacks); });
  }
  ~ProbeImpl() override { Stop(); }

  util::Error Start() {
    auto srv = httpserver::Start({.name = "health probe",
                                  .host = opts_.host,
                                  .port = std::to_string(opts_.port),
                                  .threadName = "health-probe",
                                  .slowThreadName = "health-slow",
                                  .readTimeout = kTimeout,
                                  .maxConnections = kMaxConnections,
                                  .maxRequestHeader = kMaxHeader,
                                  .anyMethod = true,
                                  .logStartError = false},  // the agent's start logs it
                                 handlers_);
    if (!srv) return srv.error();
    server_ = std::move(*srv);
    return {};
  }

  int Port() const override { return server_ ? server_->Port() : 0; }

  void Stop() override {
    if (server_) server_->Stop();
  }

 private:
  Options opts_;
  httpserver::Handlers handlers_;  // outlives the server (declared before it)
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace

bool LogStacksSetting() { return config::Global().GetBool("log_all_goroutines_when_unhealthy"); }

std::expected<std::unique_ptr<Probe>, util::Error> ServeForTest(Options opts) {
  auto p = std::make_unique<ProbeImpl>(std::move(opts));
  if (util::Error err = p->Start()) return std::unexpected(err);
  return p;
}

std::expected<std::unique_ptr<Probe>, util::Error> Serve(int port) {
  if (port == 0) return std::unexpected(util::Error("port should be non-zero"));
  Options o;
  o.port = port;
  o.live = [] { return health::GetLiveNonBlocking(); };
  o.ready = [] { return health::GetReadyNonBlocking(); };
  o.logStacks = LogStacksSetting;
  return ServeForTest(std::move(o));
}

}  // namespace kelvane::api::healthprobe
