// The GUI's HTTP/1.1 server over Boost.Beast: one I/O thread ("gui-io") for
// every connection on 127.0.0.1, the routes that may block on a lane of
// their own ("gui-work", started when such a request comes, ended when none
// is left; a stop waits kStopWait for them at most). Bounded: the head
// (16 KiB), the body (4 MiB), the time to get a whole request, an idle
// kept-alive connection, and the open connections.
#include "cmd/agent/gui/server.h"

#include <atomic>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/http_server.h"
#include "pkg/util/asio/lane_await.h"
#include "pkg/util/asio/work_lane.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::agent::gui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr size_t kMaxConnections = 32;

asioutil::HttpResponse ToBeast(Response resp, unsigned version) {
  asioutil::HttpResponse out{static_cast<bhttp::status>(resp.status), version};
  out.set(bhttp::field::date, asioutil::DateHeader());
  if (!resp.contentType.empty()) {
    out.set(bhttp::field::content_type, resp.contentType);
  } else if (!resp.body.empty()) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  for (auto& [k, v] : resp.headers) out.insert(k, v);
  out.body() = std::move(resp.body);
  return out;
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<const Router> router)
      : router_(std::move(router)),
        http_({.threadName = "gui-io",
               .logName = "GUI server",
               .maxConnections = kMaxConnections,
               .requests = {.readTimeout = kReadTimeout,
                            .idleTimeout = kIdleTimeout,
                            .maxHeaderBytes = static_cast<uint32_t>(kMaxHead),
                            .maxBodyBytes = kMaxBody,
                            .expectContinue = true},
               .writeTimeout = kWriteTimeout,
               .noDelay = true},
              [this](asioutil::HttpRequest& req) { return Handle(req); }) {}
  ~ServerImpl() override { Stop(); }

  util::Error Listen(const std::string& port) {
    int p = -1;
    try {
      size_t used = 0;
      p = std::stoi(port, &used);
      if (used != port.size()) p = -1;
    } catch (...) {
      p = -1;
    }
    if (p < 0 || p > 65535) return util::Errorf("listen tcp: address 127.0.0.1:%s: invalid port", port);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(p));
    if (auto ec = http_.Listen(ep)) return util::Errorf("listen tcp 127.0.0.1:%s: %s", port, ec.message());
    return {};
  }

  util::Error Serve() {
    lane_ = std::make_unique<asioutil::WorkLane>(
        asioutil::WorkLane::Options{.name = "gui-work", .threads = 2, .onDemand = true, .stopWait = kStopWait});
    if (util::Error err = http_.Start()) {
      Stop();
      return util::Errorf("unable to start the GUI server: %v", err);
    }
    return {};
  }

  int Port() const override { return http_.Port(); }

  ConnCounts Counts() const override {
    const asioutil::HttpServerStats st = http_.Stats();
    return {.refused = st.refused, .acceptFailures = st.acceptFailures};
  }

  void Stop() override {
    BeginStop();
    Stop(std::chrono::steady_clock::now() + kStopWait);
  }

  void BeginStop() override {
    util::MutexLock l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    http_.Stop();
    // Once no coroutine runs: the jobs dropped undone unwind theirs.
    if (lane_) lane_->BeginStop();
  }

  void Stop(std::chrono::steady_clock::time_point deadline) override {
    BeginStop();
    util::MutexLock l(stopMu_);
    if (laneStopped_ || !lane_) return;
    laneStopped_ = true;
    lane_->Stop(deadline);
    if (const size_t n = lane_->LetGoThreads(); n > 0) {
      (void)log::Warnf("GUI server: %d request(s) still running at the stop were let go; their answers are dropped",
                       static_cast<int>(n));
    }
  }

 private:
  asio::awaitable<asioutil::HttpResponse> Handle(asioutil::HttpRequest& req) {
    Request r;
    r.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    const unsigned version = req.version();
    Response resp;
    Router::Found found = router_->Find(r);
    if (found.Blocking()) {
      // The job shares the router (and through it the state): one that
      // outlives the stop touches nothing freed.
      auto job = [router = router_, r = std::move(r), found = std::move(found)]() mutable {
        return router->Serve(std::move(r), std::move(found));
      };
      resp = co_await asioutil::OnLane(*lane_, std::move(job));
    } else {
      resp = router_->Serve(std::move(r), std::move(found));
    }
    co_return ToBeast(std::move(resp), version);
  }

  std::shared_ptr<const Router> router_;
  asioutil::HttpServer http_;
  std::unique_ptr<asioutil::WorkLane> lane_;
  // Held by each half of the stop (a second stop waits for the first).
  util::Mutex stopMu_;
  bool stopped_ GUARDED_BY(stopMu_) = false;
  bool laneStopped_ GUARDED_BY(stopMu_) = false;
};

}  // namespace

std::expected<std::unique_ptr<Server>, util::Error> Listen(const std::string& port,
                                                           std::shared_ptr<const Router> router) {
  auto s = std::make_unique<ServerImpl>(std::move(router));
  if (util::Error err = s->Listen(port)) return std::unexpected(err);
  return s;
}

util::Error StartServing(Server& s) { return static_cast<ServerImpl&>(s).Serve(); }

}  // namespace kelvane::agent::gui
