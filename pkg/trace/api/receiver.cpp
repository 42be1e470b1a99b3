#include <dlfcn.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/keys.h"
#include "pkg/trace/api/api.h"
#include "pkg/trace/api/config_subscriber.h"
#include "pkg/trace/api/decode.h"
#include "pkg/trace/api/listeners.h"
#include "pkg/trace/api/opentelemetry.h"
#include "pkg/trace/api/proxies.h"
#include "pkg/trace/api/rate_limiter.h"
#include "pkg/trace/api/whole_request.h"
#include "pkg/trace/features/features.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/logutil/throttled.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/metrics/timing/timing.h"
#include "pkg/trace/osutil/osutil.h"
#include "pkg/util/ascii.h"
#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/cloexec.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/http_server.h"
#include "pkg/util/asio/listen.h"
#include "pkg/util/buffer_pool.h"
#include "pkg/util/duration.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"
#include "pkg/util/pprof/pprof.h"
#include "pkg/util/profiling/profiling.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/system/system.h"
#include "pkg/util/thread.h"
#include "platform/pipe/pipe.h"

namespace kelvane::trace::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

// Threads that serve the connections: one Asio loop each, a connection
// staying on the loop that accepted it for its whole life, so that no
// request is handed between threads. A loop sleeps on the network between
// requests: one loop more than the processors this process may run on (2
// to 4) keeps decoding ahead of the workers, which then find payloads
// waiting rather than being woken for each.
int IOThreadCount() { return std::clamp(system::RuntimeCPUCount() + 1, 2, 4); }
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
// The time a connection has for a request's head, and an idle kept-alive
// one for its next request.
std::chrono::seconds ReadTimeoutOf(const config::AgentConfig& cfg) {
  return std::chrono::seconds(cfg.ReceiverTimeout > 0 ? cfg.ReceiverTimeout : 5);
}
constexpr std::string_view kCPUProfilePath = "/debug/pprof/profile";

struct Reply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A request body read by appending what arrives: no zero-filled growth,
// and the buffer of a connection is reused from one request to the next.
struct AppendBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& v) { return v.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      // Only what the limit lets through is ever declared here.
      if (length) body_.reserve(static_cast<size_t>(*length));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using Request = bhttp::request<AppendBody>;

// Bodies up to this size keep their buffer for the connection's next request.
constexpr size_t kReusedBodyBytes = 4 << 20;
// Tag sets dropped by one reset of the receiver statistics past which the
// freed heap is given back.
constexpr size_t kReleaseAfterDroppedTagSets = 100;

// A send that never blocks and leaves a move-only value with the caller
// when the queue has no room.
template <class T>
bool TryPut(util::Chan<T>& ch, T& value) {
  util::detail::SelectCase c{&ch, true, &value};
  return util::detail::SelectImpl(&c, 1, false, nullptr) == 0 && c.ok;
}

std::string SV(beast::string_view v) { return std::string(v.data(), v.size()); }

Reply PlainError(int status, std::string text) {
  return Reply{status, "text/plain; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}, std::move(text) + "\n"};
}

enum class Kind { Traces, Services, Stats, Config, Profiling, Debugger, AppSec, OpenTelemetry };

struct Endpoint {
  std::string pattern;
  Kind kind;
  std::string version;
  bool hidden;
  bool prefix = false;
};

std::vector<Endpoint> Endpoints() {
  std::vector<Endpoint> e = {
      {"/spans", Kind::Traces, "v0.1", true},
      {"/services", Kind::Services, "v0.1", true},
      {"/v0.1/spans", Kind::Traces, "v0.1", true},
      {"/v0.1/services", Kind::Services, "v0.1", true},
      {"/v0.2/traces", Kind::Traces, "v0.2", true},
      {"/v0.2/services", Kind::Services, "v0.2", true},
      {"/v0.3/traces", Kind::Traces, "v0.3", false},
      {"/v0.3/services", Kind::Services, "v0.3", false},
      {"/v0.4/traces", Kind::Traces, "v0.4", false},
      {"/v0.4/services", Kind::Services, "v0.4", false},
      {"/v0.5/traces", Kind::Traces, "v0.5", false},
      {"/v0.6/traces", Kind::Traces, "v0.6", false},
      {"/profiling/v1/input", Kind::Profiling, "", false},
      {"/v0.6/stats", Kind::Stats, "", false},
      {"/appsec/proxy/", Kind::AppSec, "", false, true},
      {"/debugger/v1/input", Kind::Debugger, "", false},
      {"/open-telemetry", Kind::OpenTelemetry, "v0.5", true},
  };
  if (features::Has("config_endpoint")) e.push_back({"/v0.6/config", Kind::Config, "", false});
  return e;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string InfoBody(const config::AgentConfig& cfg, const std::vector<Endpoint>& eps) {
  std::string out;
  util::JsonWriter w(out, util::JsonWriterOptions{.escapeHTML = true, .indent = "\t"});
  w.BeginObject();
  w.Key("version").String(info::Version());
  w.Key("git_commit").String(info::GitCommit());
  w.Key("build_date").String(info::BuildDate());
  w.Key("endpoints").BeginArray();
  for (const auto& e : eps) {
    if (!e.hidden) w.String(e.pattern);
  }
  w.EndArray();
  if (auto flags = features::All(); !flags.empty()) {
    w.Key("feature_flags").BeginArray();
    for (const auto& f : flags) w.String(f);
    w.EndArray();
  }
  w.Key("client_drop_p0s").Bool(true);
  w.Key("config").BeginObject();
  w.Key("default_env").String(cfg.DefaultEnv);
  w.Key("target_tps").Double(cfg.TargetTPS);
  w.Key("max_eps").Double(cfg.MaxEPS);
  w.Key("receiver_port").Int(cfg.ReceiverPort);
  w.Key("receiver_socket").String(cfg.ReceiverSocket);
  w.Key("connection_limit").Int(cfg.ConnectionLimit);
  w.Key("receiver_timeout").Int(cfg.ReceiverTimeout);
  w.Key("max_request_bytes").Int(cfg.MaxRequestBytes);
  w.Key("statsd_port").Int(cfg.StatsdPort);
  w.Key("max_memory").Double(cfg.MaxMemory);
  w.Key("max_cpu").Double(cfg.MaxCPU);
  w.Key("analyzed_spans_by_service").BeginObject();
  for (const auto& [svc, ops] : cfg.AnalyzedSpansByService) {
    w.Key(svc).BeginObject();
    for (const auto& [op, rate] : ops) w.Key(op).Double(rate);
    w.EndObject();
  }
  w.EndObject();
  const auto& o = cfg.Obfuscation;
  w.Key("obfuscation").BeginObject();
  w.Key("elastic_search").Bool(o.ES.Enabled);
  w.Key("mongo").Bool(o.Mongo.Enabled);
  w.Key("sql_exec_plan").Bool(o.SQLExecPlan.Enabled);
  w.Key("sql_exec_plan_normalize").Bool(o.SQLExecPlanNormalize.Enabled);
  w.Key("http").BeginObject();
  w.Key("remove_query_string").Bool(o.HTTP.RemoveQueryString);
  w.Key("remove_path_digits").Bool(o.HTTP.RemovePathDigits);
  w.EndObject();
  w.Key("remove_stack_traces").Bool(o.RemoveStackTraces);
  w.Key("redis").Bool(o.Redis.Enabled);
  w.Key("memcached").Bool(o.Memcached.Enabled);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

// Process memory and CPU for the watchdog.
uint64_t HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks + mi.hblkhd);
}

double UserCPUSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  // Fields after the name: state is 3rd overall; utime is the 14th.
  for (int i = 3; i <= 14 && in >> field; i++) {
    if (i == 14) return std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

class Receiver final : public HTTPReceiver {
 public:
  Receiver(const config::AgentConfig& cfg, util::Chan<std::unique_ptr<Payload>>* out, StatsProcessor* sp,
           RatesFunc rates, int64_t maxInflightBytes)
      : cfg_(cfg),
        out_(out),
        statsProcessor_(sp),
        rates_(std::move(rates)),
        maxInflightBytes_(maxInflightBytes),
        conns_(
            cfg.ReceiverMaxConnections > 0 ? static_cast<size_t>(cfg.ReceiverMaxConnections) : DefaultMaxConnections(),
            asioutil::GraceOf(ReadTimeoutOf(cfg))),
        ios_(MakeLoops(IOThreadCount())),
        io_(*ios_.front()),
        tcpAcceptor_(io_),
        unixAcceptor_(io_),
        pipeAcceptor_(io_) {
    rateLimiterResponse_ = features::Has("429") ? 429 : 200;
    endpoints_ = Endpoints();
    guiPort_ = ::kelvane::config::Global().GetString("GUI_port");
    timeout_ = ReadTimeoutOf(cfg_);
    grace_ = asioutil::GraceOf(timeout_);
    asio::post(aside_, [] { util::SetCurrentThreadName("spanhub-aside"); });
    proxies_ = std::make_unique<IntakeProxies>(cfg_, ::kelvane::config::Global(), getContainerTags);
  }
  ~Receiver() override {
    if (started_ && !stopped_) (void)Stop();  // best effort: the owner normally stops it
  }

  void Start() override {
    infoBody_ = InfoBody(cfg_, endpoints_);
    stateDigest_ = Sha256Hex(infoBody_);
    const std::string addr = util::Sprintf("%s:%d", cfg_.ReceiverHost, cfg_.ReceiverPort);
    if (auto err = ListenTCP()) osutil::Exitf("Error creating tcp listener: %v", err);
    if (cfg_.ConnectionLimit > 0)
      lease_ = std::make_unique<ConnectionLease>(static_cast<int32_t>(cfg_.ConnectionLimit));
    AcceptOn(tcpAcceptor_, &tcpCounts_, lease_.get());
    log::Infof("Listening for traces at http://%s", addr);
    if (!cfg_.ReceiverSocket.empty()) {
      if (auto err = ListenUnix(unixAcceptor_, cfg_.ReceiverSocket)) {
        osutil::Exitf("Error creating UDS listener: %v", err);
      }
      AcceptOn(unixAcceptor_, &udsCounts_, nullptr);
      log::Infof("Listening for traces at unix://%s", cfg_.ReceiverSocket);
    }
    const std::string pipeName = ::kelvane::config::Global().GetString("apm_config.windows_pipe_name");
    if (!pipeName.empty()) {
      const std::string path = platform::pipe::SocketPath("\\\\.\\pipe\\" + pipeName);
      std::error_code fec;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), fec);
      if (auto err = ListenUnix(pipeAcceptor_, path)) osutil::Exitf("Error creating %q named pipe: %v", path, err);
      AcceptOn(pipeAcceptor_, &pipeCounts_, nullptr);
      log::Infof("Listening for traces on Windowes pipe %q. Security descriptor is %q", path,
                 ::kelvane::config::Global().GetString("apm_config.windows_pipe_security_descriptor"));
    }
    for (auto& io : ios_) {
      work_.push_back(asio::make_work_guard(*io));
      ioThreads_.push_back(util::StartThread("spanhub-io", [&io = *io] {
        // The bodies these threads decode are dropped on the workers.
        pb::DecodeIntoNewSpansOnThisThread();
        io.run();
      }));
    }
    handoffThread_ = util::StartThread("recv-handoff", [this] { HandOffLoop(); });
    // The receiver loop also decays the rate limiter's counts.
    info::UpdateRateLimiter(limiter_.Stats());
    loopThread_ = util::StartThread("recv-loop", [this] { loop(); });
    started_ = true;
  }

  util::Error Stop() override {
    if (!started_ || stopped_.exchange(true)) return {};
    exit_.Close();
    loopThread_.join();
    limiter_.Stop();
    util::Error shutdownErr = Shutdown();
    // Every payload already answered reaches the pipeline, also after a
    // timed-out shutdown: the queue is closed only once the hand-off has
    // drained, so the pipeline's workers can finish them.
    {
      std::lock_guard lock(handoffMu_);
      handoffStop_ = true;
    }
    handoffCv_.notify_all();
    handoffThread_.join();
    out_->Close();
    return shutdownErr;
  }

  int Port() const override { return port_; }
  info::ReceiverStats& Stats() override { return stats_; }
  bool RateLimiterActive() const override { return limiter_.Active(); }
  double RateLimiterRealRate() const override { return limiter_.RealRate(); }
  std::string Languages() override { return stats_.Languages(); }
  int64_t InflightBytes() const override { return inflight_->load(std::memory_order_relaxed); }

  rateLimiter& limiterForTest() { return limiter_; }

 private:
  // ---- Listeners ------------------------------------------------------------

  util::Error ListenTCP() {
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(cfg_.ReceiverHost, std::to_string(cfg_.ReceiverPort), ec);
    if (ec || results.empty()) {
      return util::Errorf("listen tcp %s:%d: %s", cfg_.ReceiverHost, cfg_.ReceiverPort,
                          ec ? ec.message() : "no address");
    }
    tcp::endpoint ep = results.begin()->endpoint();
    ec = asioutil::Listen(tcpAcceptor_, ep);
    if (ec) return util::Errorf("listen tcp %s:%d: %s", cfg_.ReceiverHost, cfg_.ReceiverPort, ec.message());
    port_ = tcpAcceptor_.local_endpoint().port();
    return {};
  }

  util::Error ListenUnix(local::acceptor& acc, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return util::Errorf("cannot reuse %q; not a unix socket", path);
      if (::unlink(path.c_str()) != 0) {
        return util::Errorf("unable to remove stale socket: %v", std::string(std::strerror(errno)));
      }
    }
    local::endpoint ep(path);
    boost::system::error_code ec = asioutil::OpenCloseOnExec(acc, ep.protocol());
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Errorf("listen unix %s: %s", path, ec.message());
    if (::chmod(path.c_str(), 0722) != 0) {
      return util::Errorf("error setting socket permissions: %v", std::string(std::strerror(errno)));
    }
    return {};
  }

  // A connection: its stream, bound to the loop it was accepted onto, and
  // what that loop knows of it for a close handed over from another thread
  // (room made for a new connection, the server stopping). Touched only on
  // its loop.
  class BodyClock;

  template <class Protocol>
  struct Conn {
    explicit Conn(typename Protocol::socket s) : stream(std::move(s)) {}
    beast::basic_stream<Protocol> stream;
    bool waitingHead = true;
    bool closeAsked = false;
    // What it has sent and the next request's read has not taken yet
    // (while its requests are served).
    const beast::flat_buffer* buffered = nullptr;
    // The clock of its body reads (while its requests are served).
    BodyClock* bodyClock = nullptr;
  };

  // Whether a connection has a whole next request in already (pipelined),
  // its body too: in what its reads took, or in its socket.
  template <class Protocol>
  static bool RequestPending(Conn<Protocol>& c) {
    std::string_view buffered;
    if (c.buffered != nullptr && c.buffered->size() > 0) {
      buffered = std::string_view(static_cast<const char*>(c.buffered->data().data()), c.buffered->size());
    }
    return WholeRequestIn(buffered, c.stream.socket().native_handle(), kMaxHeaderBytes);
  }

  // How a listener's connections are taken: each onto the next loop; a
  // lease used up turns accepts away (the clients wait in the backlog), as
  // does the bound of open connections while every one is inside a request
  // or those waiting for their head are in their grace. A close for room or
  // for the stop closes the socket only while the connection still waits for
  // a head; one inside a request ends after its answer. Failed accepts go to
  // the server's error log.
  template <class Acceptor>
  asioutil::Acceptance<Acceptor, Conn<typename Acceptor::protocol_type>> Acceptance(ListenerCounts* counts,
                                                                                    ConnectionLease* lease) {
    using Protocol = typename Acceptor::protocol_type;
    using C = Conn<Protocol>;
    std::function<bool()> mayAccept;
    if (lease) {
      mayAccept = [lease] {
        if (lease->Available()) return true;
        lease->Rejected();
        return false;
      };
    }
    return {.onto = [this] { return asio::any_io_executor(NextLoop().get_executor()); },
            .make = [](typename Protocol::socket s) { return std::make_shared<C>(std::move(s)); },
            .close =
                [this](C& c) {
                  c.closeAsked = true;
                  // A request it has already sent whole, body and all, is
                  // answered first, as its last ("Connection: close"); a
                  // body under way for room has the grace to come (at the
                  // stop, the stop's own bound).
                  if (c.waitingHead && !RequestPending(c)) c.stream.close();
                  if (!c.waitingHead && c.bodyClock != nullptr && !shuttingDown_.load()) {
                    c.bodyClock->Shorten(c.stream.socket(), std::chrono::steady_clock::now() + grace_);
                  }
                },
            .serve = [this](std::shared_ptr<C> c, asioutil::ConnLimiter::Id id) { return Session(std::move(c), id); },
            .failed =
                [this, counts, lease](const boost::system::error_code& ec, std::chrono::milliseconds wait) {
                  lease ? lease->Errored() : counts->Errored();
                  serverErrors_.Write(util::Sprintf("http.Server: http: Accept error: %s; retrying in %s", ec.message(),
                                                    util::FormatDuration(wait)));
                },
            .mayAccept = std::move(mayAccept),
            .accepted = [counts, lease] { lease ? lease->Accepted() : counts->Accepted(); },
            .heldBack = [this] { acceptsHeldBack_.fetch_add(1, std::memory_order_relaxed); },
            .waitWhenFull = true};
  }

  template <class Acceptor>
  void AcceptOn(Acceptor& acc, ListenerCounts* counts, ConnectionLease* lease) {
    asio::co_spawn(io_, asioutil::AcceptLoop(acc, conns_, Acceptance<Acceptor>(counts, lease)), asio::detached);
  }

  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    // One thread runs each loop.
    for (int i = 0; i < n; i++) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  asio::io_context& NextLoop() { return *ios_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }

  // Runs `f` on the side thread and comes back to the calling loop.
  template <class F>
  asio::awaitable<Reply> Aside(F f) {
    co_return co_await asio::co_spawn(
        aside_, [&]() -> asio::awaitable<Reply> { co_return f(); }, asio::use_awaitable);
  }

  // Hands an intake exchange to the proxies, whose transport runs it on its
  // own thread, and comes back to the calling loop with the answer: no
  // thread waits for the intake.
  asio::awaitable<Reply> Proxied(const Endpoint* ep, Request& req, const std::string& remote,
                                 const util::Error& bodyErr) {
    if (bodyErr) {
      if (ep->kind == Kind::AppSec) co_return Reply{500, "application/json", {}, "\"" + bodyErr.message() + "\"\n"};
      co_return PlainError(400, bodyErr.message());
    }
    ProxyRequest in;
    in.method = SV(req.method_string());
    std::string target = SV(req.target());
    in.path = target.substr(0, target.find('?'));
    if (in.path.size() < target.size()) in.rawQuery = target.substr(in.path.size() + 1);
    if (ep->kind == Kind::AppSec && in.path.starts_with("/appsec/proxy")) in.path.erase(0, 13);
    for (const auto& f : req) in.headers.emplace_back(SV(f.name_string()), SV(f.value()));
    in.body = std::move(req.body());
    in.remoteAddr = remote;
    auto loop = co_await asio::this_coro::executor;
    ProxyReply r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(ProxyReply)>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          IntakeProxies::ReplyFunc done = [h, loop](ProxyReply answer) {
            asio::post(loop, [h, answer = std::move(answer)]() mutable { (*h)(std::move(answer)); });
          };
          if (ep->kind == Kind::Profiling) {
            proxies_->Profiling(std::move(in), std::move(done));
          } else if (ep->kind == Kind::Debugger) {
            proxies_->Debugger(std::move(in), std::move(done));
          } else {
            proxies_->AppSec(std::move(in), std::move(done));
          }
        },
        asio::use_awaitable);
    // The body's buffer comes back to this thread, for the connection's
    // next request.
    req.body() = std::move(r.requestBody);
    Reply out{r.status, "", {}, std::move(r.body)};
    for (auto& [k, v] : r.headers) {
      if (util::AsciiEqualFold(k, "content-type")) {
        out.contentType = v;
      } else {
        out.headers.emplace_back(std::move(k), std::move(v));
      }
    }
    co_return out;
  }

  template <class Protocol>
  static std::string RemoteAddr(beast::basic_stream<Protocol>& stream) {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      boost::system::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) return ep.address().to_string();
    }
    return {};
  }

  // ---- Connections ------------------------------------------------------------

  struct Active {
    Receiver* r;
    explicit Active(Receiver* r) : r(r) { r->active_++; }
    ~Active() {
      if (--r->active_ == 0) {
        std::lock_guard lock(r->activeMu_);
        r->activeCv_.notify_all();
      }
    }
  };

  // Cancels the reads of a socket once a deadline is past, between Start
  // and Stop. One per connection, on the connection's loop.
  class BodyClock {
   public:
    explicit BodyClock(const asio::any_io_executor& ex) : timer_(ex) {}
    template <class Socket>
    void Start(Socket& socket, std::chrono::steady_clock::time_point deadline) {
      const uint64_t round = ++round_;
      expired_ = false;
      running_ = true;
      deadline_ = deadline;
      timer_.expires_at(deadline);
      // A firing that comes after Stop (its round is over) does nothing.
      timer_.async_wait([this, &socket, round](const boost::system::error_code& ec) {
        if (ec || round != round_) return;
        expired_ = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
      });
    }
    // Brings the deadline of the reads under way forward to `deadline`
    // (never back).
    template <class Socket>
    void Shorten(Socket& socket, std::chrono::steady_clock::time_point deadline) {
      if (running_ && deadline < deadline_) Start(socket, deadline);
    }
    // Whether the deadline passed and the reads were cancelled.
    bool Stop() {
      ++round_;
      running_ = false;
      timer_.cancel();
      return expired_;
    }

   private:
    asio::steady_timer timer_;
    uint64_t round_ = 0;
    bool expired_ = false;
    bool running_ = false;
    std::chrono::steady_clock::time_point deadline_;
  };

  // The connection's requests; it is removed from the table at its end.
  template <class Protocol>
  asio::awaitable<void> Session(std::shared_ptr<Conn<Protocol>> c, asioutil::ConnLimiter::Id id) {
    co_await Serve(*c, id);
    boost::system::error_code ignored;
    c->stream.socket().shutdown(Protocol::socket::shutdown_both, ignored);
  }

  // A parser for the connection's next request, its body in `bodyBuf`'s
  // room (kept from the last request); the body's allowance, checked
  // against the route once the head is in. A body of exactly the limit is
  // refused: the read after the last allowed byte finds no allowance left.
  // A declared length past it is refused as soon as the head is read.
  uint64_t PrepareParser(bhttp::request_parser<AppendBody>& parser, std::string& bodyBuf) const {
    bodyBuf.clear();
    parser.get().body().swap(bodyBuf);
    parser.header_limit(kMaxHeaderBytes);
    const int64_t limit = cfg_.MaxRequestBytes;
    parser.body_limit(std::numeric_limits<uint64_t>::max());  // checked against the route below
    return limit > 0 ? static_cast<uint64_t>(limit - 1) : 0;
  }

  // The old trace and service endpoints take no msgpack.
  static bool UnsupportedMedia(const Endpoint* ep, const std::string& mediaType) {
    return ep && (ep->kind == Kind::Traces || ep->kind == Kind::Services) && mediaType == "application/msgpack" &&
           (ep->version == "v0.1" || ep->version == "v0.2");
  }

  // What a body's read error means to its handler (none: read whole).
  static util::Error BodyError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return ErrLimitedReaderLimitReached();
    if (ec == beast::error::timeout) return ErrTimeout();
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return ErrUnexpectedEOF();
    if (ec) return util::Errorf("read body: %s", ec.message());
    return {};
  }

  // The answer on the wire: the agent's version and state on the routes
  // that are its own.
  asioutil::HttpResponse MakeResponse(const Endpoint* ep, Reply reply, unsigned version) const {
    if (ep && ep->kind != Kind::Profiling && ep->kind != Kind::Debugger && ep->kind != Kind::AppSec &&
        ep->kind != Kind::OpenTelemetry) {
      reply.headers.emplace_back("Zephrel-Agent-Version", info::Version());
      reply.headers.emplace_back("Zephrel-Agent-State", stateDigest_);
    }
    asioutil::HttpResponse res{static_cast<bhttp::status>(reply.status), version};
    if (!reply.contentType.empty()) res.set(bhttp::field::content_type, reply.contentType);
    for (auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = std::move(reply.body);
    return res;
  }

  // What a connection keeps from one request to the next.
  struct Exchange {
    explicit Exchange(const asio::any_io_executor& ex) : bodyClock(ex) {}
    // Reads take what the buffer has room for. A head is read with room for
    // 4 KiB: a body of declared length is then read straight into its text,
    // and the little of it that came with the head is all that is copied. A
    // chunked body goes through the buffer, which then gets room for 64 KiB
    // so that it arrives in a few reads rather than hundreds of small ones.
    beast::flat_buffer buf;
    // The caller's address, looked up with the first request that needs it.
    std::optional<std::string> remote;
    // The room of the last body, for the next one's.
    std::string bodyBuf;
    BodyClock bodyClock;
    // The request's body allowance, and the deadline of its head and body.
    uint64_t allowed = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  // The requests of one connection, one after the other, until it ends.
  // The deadline of a request's head also bounds the wait for it: a
  // kept-alive connection idle for the timeout is closed, as is one that
  // has not sent a whole head by then.
  template <class Protocol>
  asio::awaitable<void> Serve(Conn<Protocol>& state, asioutil::ConnLimiter::Id id) {
    Exchange x(co_await asio::this_coro::executor);
    x.buf.reserve(4 << 10);
    using Parser = bhttp::request_parser<AppendBody>;
    auto prepare = [this, &x](Parser& parser) {
      x.allowed = PrepareParser(parser, x.bodyBuf);
      x.deadline = std::chrono::steady_clock::now() + timeout_;
    };
    auto serve = [this, &state, &x, id](Parser& parser) { return ServeRequest(state, id, parser, x); };
    auto failed = [this](const asioutil::ReadFailure& why) -> asio::awaitable<void> {
      // Nothing of a next request on a kept-alive connection: idle.
      if (why.ec == beast::error::timeout) {
        (why.Idle() ? closedIdle_ : closedHeadTimeout_).fetch_add(1, std::memory_order_relaxed);
      }
      co_return;
    };
    const asioutil::RequestLimits limits{.readTimeout = timeout_, .idleTimeout = timeout_};
    state.buffered = &x.buf;
    state.bodyClock = &x.bodyClock;
    co_await asioutil::ServeRequestHeads<Parser>(state.stream, x.buf, limits, prepare, serve, failed);
    state.buffered = nullptr;
    state.bodyClock = nullptr;
  }

  // One request whose head is in: its body read (once there is room for
  // what it decodes to), its answer written. False: the connection ends.
  template <class Protocol>
  asio::awaitable<bool> ServeRequest(Conn<Protocol>& state, asioutil::ConnLimiter::Id id,
                                     bhttp::request_parser<AppendBody>& parser, Exchange& x) {
    beast::basic_stream<Protocol>& stream = state.stream;
    const uint64_t allowed = x.allowed;
    const auto deadline = x.deadline;
    boost::system::error_code ec;
    // Closed for room while its head came from what the connection had
    // already sent (a pipelined request): never run, as no answer can go.
    if (state.closeAsked && !stream.socket().is_open()) co_return false;
    state.waitingHead = false;
    conns_.Busy(id);
    util::Error headErr;
    if (auto declared = parser.content_length(); declared && *declared > allowed) {
      headErr = ErrLimitedReaderLimitReached();
    }
    parser.body_limit(allowed);
    if (shuttingDown_.load()) co_return false;
    Active active(this);
    const auto& head = parser.get();
    std::string target = SV(head.target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string();
    const Endpoint* ep = Route(path);
    const std::string mediaType = getMediaType(SV(head[bhttp::field::content_type]));
    Reply reply;
    bool readBody = true;
    bool closeAfter = !head.keep_alive() || state.closeAsked;
    if (UnsupportedMedia(ep, mediaType)) {
      reply = FormatError(ep->version, util::Errorf("unsupported media type: %q", mediaType));
      readBody = false;
    }
    util::Error bodyErr;
    // Room for the decoded payload is found before its body is read: while
    // there is none, the body waits in the connection.
    std::optional<InflightShare> admission;
    if (readBody && !headErr && ep && ep->kind == Kind::Traces) {
      admission = co_await Admit(DecodedGuess(parser.content_length()));
    }
    if (readBody) {
      if (!headErr) {
        // The head's time limit holds for the body too, but the body's
        // read is cut by a clock of its own, which leaves the connection
        // open (the stream's would close it) so that the timeout is
        // answered.
        stream.expires_never();
        // Closed for room: what is left of its body has the grace to come.
        x.bodyClock.Start(stream.socket(),
                          state.closeAsked ? std::min(deadline, std::chrono::steady_clock::now() + grace_) : deadline);
        if (parser.content_length() && !parser.chunked()) {
          ec = co_await ReadDeclaredBody(stream, x.buf, parser.get().body(), *parser.content_length());
        } else {
          x.buf.reserve(64 << 10);
          co_await bhttp::async_read(stream, x.buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (x.bodyClock.Stop() && ec) ec = beast::error::timeout;
      }
      bodyErr = headErr ? headErr : BodyError(ec);
      if (bodyErr) closeAfter = true;
      if (ep && (ep->kind == Kind::Profiling || ep->kind == Kind::Debugger || ep->kind == Kind::AppSec)) {
        if (!x.remote) x.remote = RemoteAddr(stream);
        reply = co_await Proxied(ep, parser.get(), *x.remote, bodyErr);
      } else if (ep) {
        reply = Handle(ep, parser.get(), mediaType, bodyErr, admission);
      } else if (path == kCPUProfilePath) {
        // A CPU profile takes seconds: it is taken beside the loops so the
        // other connections of this one keep being served.
        reply = co_await Aside([&] { return Unrouted(path, query, parser.get()); });
      } else {
        reply = Unrouted(path, query, parser.get());
      }
      admission.reset();  // a payload not taken holds nothing while its answer is written
    } else {
      closeAfter = true;
    }
    if (shuttingDown_.load() || state.closeAsked) closeAfter = true;
    auto res = MakeResponse(ep, std::move(reply), head.version());
    if (parser.get().body().capacity() <= kReusedBodyBytes) x.bodyBuf.swap(parser.get().body());
    // A connection closed for room has its grace to take its last answer.
    stream.expires_after(state.closeAsked ? std::min<std::chrono::steady_clock::duration>(timeout_, grace_) : timeout_);
    if (!(co_await asioutil::WriteResponse(stream, res, !closeAfter))) co_return false;
    if (closeAfter) {
      co_await Linger(stream);
      co_return false;
    }
    if (shuttingDown_.load()) co_return false;
    // Asked to close while its answer was being written: a next request it
    // had already sent whole is answered, as its last; else it ends here.
    if (state.closeAsked) co_return RequestPending(state);
    state.waitingHead = true;
    conns_.Waiting(id);
    co_return true;
  }

  // A body of declared length, read straight into its text: what came in
  // with the head first, then from the socket, as much as it has at each
  // read (no copy through the connection's buffer). An end of the
  // connection before the last byte is the error the parser gives for it;
  // the bytes read are kept either way.
  template <class Protocol>
  asio::awaitable<boost::system::error_code> ReadDeclaredBody(beast::basic_stream<Protocol>& stream,
                                                              beast::flat_buffer& buf, std::string& body,
                                                              uint64_t declared) {
    const size_t length = static_cast<size_t>(declared);
    body.clear();
    if (body.capacity() < length && length >= util::kHeapMmapThreshold) {
      if (std::string kept = bodies_->Take(length); kept.capacity() >= length) {
        body.swap(kept);
        bodies_->Give(std::move(kept));  // the connection's smaller one
      }
    }
    // The operation's size argument is not used: libstdc++ 12 passes the
    // grown capacity there.
    body.resize_and_overwrite(length, [&](char*, size_t) { return length; });
    size_t have = std::min(buf.size(), length);
    if (have > 0) std::memcpy(body.data(), buf.data().data(), have);
    buf.consume(have);
    boost::system::error_code ec;
    while (have < length) {
      have += co_await stream.async_read_some(asio::buffer(body.data() + have, length - have),
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    body.resize(have);
    if (ec == asio::error::eof) ec = bhttp::error::partial_message;
    co_return ec;
  }

  // After an answer that ends the connection before its request body was
  // read: the rest of the body is read and thrown away (bounded in bytes
  // and time) so that closing does not reset the connection under the
  // client before it has read the answer.
  template <class Protocol>
  asio::awaitable<void> Linger(beast::basic_stream<Protocol>& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(Protocol::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    size_t total = 0;
    while (!ec && total < (size_t{4} << 20)) {
      total += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const Endpoint* Route(const std::string& path) const {
    const Endpoint* best = nullptr;
    for (const auto& e : endpoints_) {
      const bool match = e.prefix ? path.starts_with(e.pattern) : path == e.pattern;
      if (match && (!best || e.pattern.size() > best->pattern.size())) best = &e;
    }
    return best;
  }

  // ---- Handlers -------------------------------------------------------------

  // What a body of `length` bytes is expected to take once decoded.
  int64_t DecodedGuess(const boost::optional<std::uint64_t>& length) const {
    constexpr int64_t kUnknownLength = 1 << 20;
    constexpr int64_t kDecodedPerBodyByte = 3;
    if (!length) return kUnknownLength;
    return static_cast<int64_t>(std::min<std::uint64_t>(*length, uint64_t{1} << 32)) * kDecodedPerBodyByte;
  }

  // A share of the in-flight budget, waited for up to kInflightWait; none
  // once the wait is over or the receiver stops.
  asio::awaitable<std::optional<InflightShare>> Admit(int64_t bytes) {
    auto share = InflightShare::TryTake(inflight_, bytes, maxInflightBytes_);
    if (share) co_return share;
    const auto deadline = std::chrono::steady_clock::now() + kInflightWait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(1);
    while (!shuttingDown_.load() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(pause);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((share = InflightShare::TryTake(inflight_, bytes, maxInflightBytes_))) co_return share;
      pause = std::min(pause * 2, std::chrono::milliseconds(8));
    }
    log::Debugf("Refusing payload: %d bytes of decoded payloads in flight (limit %d)",
                inflight_->load(std::memory_order_relaxed), maxInflightBytes_);
    co_return std::nullopt;
  }

  // "/info" and the debug pages.
  Reply Unrouted(const std::string& path, const std::string& query, const Request& req) {
    if (path == "/info") return Reply{200, "", {}, infoBody_};
    if (path == "/debug/vars") {
      return Reply{200,
                   "application/json; charset=utf-8",
                   {{"Access-Control-Allow-Origin", "http://127.0.0.1:" + guiPort_}},
                   info::VarsJSON()};
    }
    if (path == "/debug/blockrate") return SetBlockRate(query);
    if (path.starts_with("/debug/pprof/")) return ProfilePage(path.substr(std::strlen("/debug/pprof/")), query, req);
    return PlainError(404, "404 page not found");
  }

  static std::string QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (pair.substr(0, pair.find('=')) == key) {
        return pair.find('=') == std::string_view::npos ? std::string() : std::string(pair.substr(pair.find('=') + 1));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return {};
  }

  static Reply SetBlockRate(std::string_view query) {
    int64_t rate = 10000;
    if (const std::string v = QueryValue(query, "v"); !v.empty()) {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rate);
      if (ec != std::errc() || end != v.data() + v.size()) return PlainError(400, "v must be an integer");
    }
    profiling::SetBlockProfileRate(rate);
    return Reply{200,
                 "text/plain; charset=utf-8",
                 {},
                 util::Sprintf("Block profile rate set to %d. It will automatically be disabled again after calling "
                               "/debug/pprof/block\n",
                               rate)};
  }

  static Reply OfPage(pprof::Page page) { return Reply{page.status, page.contentType, {}, std::move(page.body)}; }

  // The profile pages: what this platform can tell of the process (see
  // pkg/util/pprof); an execution trace has no form here.
  static Reply ProfilePage(const std::string& name, std::string_view query, const Request& req) {
    if (name.empty()) {
      return Reply{200,
                   "text/plain; charset=utf-8",
                   {},
                   "/debug/pprof/\n\nprofiles:\n  block\n  goroutine\n  heap\n  mutex\n\n"
                   "cmdline\nprofile?seconds=N\nsymbol\n"};
    }
    if (name == "cmdline") {
      std::ifstream f("/proc/self/cmdline", std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (!raw.empty() && raw.back() == '\0') raw.pop_back();
      return Reply{200, "text/plain; charset=utf-8", {}, std::move(raw)};
    }
    if (name == "profile") return OfPage(pprof::CPUProfile(query));
    if (name == "symbol") return Symbols(req);
    if (name == "trace") return PlainError(501, "execution traces are not available on this platform");
    if (name == "heap" || name == "allocs") return OfPage(pprof::Heap());
    if (name == "mutex") return OfPage(pprof::Mutex());
    // The stack page as the agent's debug server serves it (a dump at most
    // once a second); the thread table without "debug".
    if (name == "goroutine") return OfPage(pprof::Goroutine(query));
    if (name == "threadcreate") return OfPage(pprof::Threads());
    if (name == "block") {
      Reply r = OfPage(pprof::Block());
      profiling::SetBlockProfileRate(0);
      return r;
    }
    return PlainError(404, "Unknown profile");
  }

  // GET: whether symbols are served; POST: one line "<address> <symbol>"
  // per address of the body ("0x1234+0x5678").
  static Reply Symbols(const Request& req) {
    if (req.method() != bhttp::verb::post) return Reply{200, "text/plain; charset=utf-8", {}, "num_symbols: 1\n"};
    std::string out;
    std::string_view body = req.body();
    while (!body.empty()) {
      const size_t plus = body.find('+');
      std::string_view word = body.substr(0, plus);
      body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
      if (word.starts_with("0x")) word.remove_prefix(2);
      uintptr_t addr = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
      if (ec != std::errc() || end != word.data() + word.size()) continue;
      Dl_info dl{};
      if (::dladdr(reinterpret_cast<void*>(addr), &dl) == 0 || dl.dli_sname == nullptr) continue;
      out += util::Sprintf("%#x %s\n", static_cast<uint64_t>(addr), std::string(dl.dli_sname));
    }
    return Reply{200, "text/plain; charset=utf-8", {}, std::move(out)};
  }

  Reply Handle(const Endpoint* ep, Request& req, const std::string& mediaType, const util::Error& bodyErr,
               std::optional<InflightShare>& admission) {
    switch (ep->kind) {
      case Kind::Traces:
        return HandleTraces(ep->version, req, mediaType, bodyErr, admission);
      case Kind::Services:
        return Reply{200, "text/plain; charset=utf-8", {}, "OK\n"};
      case Kind::Stats:
        return HandleStats(req, bodyErr);
      case Kind::Config:
        return HandleConfig(req, bodyErr);
      case Kind::Profiling:
      case Kind::Debugger:
      case Kind::AppSec:
        break;  // forwarded by Proxied, never handled here
      case Kind::OpenTelemetry:
        return HandleOpenTelemetry(req, mediaType, bodyErr);
    }
    return PlainError(404, "404 page not found");
  }

  static std::string Header(const Request& req, std::string_view name) {
    auto it = req.find(beast::string_view(name.data(), name.size()));
    return it == req.end() ? std::string() : SV(it->value());
  }

  std::shared_ptr<info::TagStats> TagStatsOf(const std::string& version, const Request& req) {
    info::Tags t;
    t.Lang = Header(req, "Zephrel-Meta-Lang");
    t.LangVersion = Header(req, "Zephrel-Meta-Lang-Version");
    t.Interpreter = Header(req, "Zephrel-Meta-Lang-Interpreter");
    t.LangVendor = Header(req, "Zephrel-Meta-Lang-Interpreter-Vendor");
    t.TracerVersion = Header(req, "Zephrel-Meta-Tracer-Version");
    t.EndpointVersion = version;
    return stats_.GetTagStats(std::move(t));
  }

  Reply FormatError(const std::string& version, const util::Error& err) {
    (void)log::Errorf("Rejecting client request: %v", err);
    metrics::Count("kelvane.spanhub.receiver.error", 1, {"error:format-error", "version:" + version}, 1);
    return PlainError(415, err.message());
  }

  Reply DecodingError(const util::Error& err, std::vector<std::string> tags) {
    ErrorReply r = httpDecodingError(err);
    tags.push_back("error:" + r.name);
    metrics::Count("kelvane.spanhub.receiver.error", 1, tags, 1);
    return PlainError(r.status, r.body);
  }

  Reply ReplyOK(const std::string& version) {
    if (version == "v0.1" || version == "v0.2" || version == "v0.3") {
      return Reply{200, "text/plain; charset=utf-8", {}, "OK\n"};
    }
    return Reply{200, "application/json", {}, rateByServiceBody(rates_ ? rates_() : std::map<std::string, double>{})};
  }

  Reply HandleTraces(const std::string& version, Request& req, const std::string& mediaType, const util::Error& bodyErr,
                     std::optional<InflightShare>& admission) {
    std::shared_ptr<info::TagStats> ts = TagStatsOf(version, req);
    auto countHeader = req.find("X-Kelvane-Trace-Count");
    std::string countText = countHeader == req.end() ? std::string() : SV(countHeader->value());
    auto count = traceCount(countHeader == req.end() ? nullptr : &countText);
    if ((count && !bodyErr && RateLimited(*count)) || HandOffFull() || (!bodyErr && !admission)) {
      Reply r = ReplyOK(version);
      r.status = rateLimiterResponse_;
      ts->Stats.PayloadRefused++;
      info::Intake().PayloadsRefused++;
      return r;
    }
    const auto start = std::chrono::steady_clock::now();
    struct Timing {
      std::chrono::steady_clock::time_point start;
      const std::vector<std::string>& tags;
      ~Timing() {
        metrics::Timing("kelvane.spanhub.receiver.serve_traces_ms", std::chrono::steady_clock::now() - start, tags, 1);
      }
    } timing{start, ts->ServedTags[count ? 1 : 0]};
    const int64_t announced = count ? *count : 0;
    std::expected<Decoded, util::Error> decoded =
        bodyErr ? std::expected<Decoded, util::Error>(std::unexpected(bodyErr))
                : decodeTracerPayload(version, mediaType, req.body(), ts->Tags, Header(req, "Zephrel-Container-ID"),
                                      /*defer=*/true);
    if (!decoded) {
      droppedCounter(ts->Stats.Dropped, decoded.error()) += announced;
      (void)log::Errorf("Cannot decode %s traces payload: %v", version, decoded.error());
      return DecodingError(decoded.error(), {"handler:traces", "v:" + version});
    }
    if (!decoded->metaHookRan) {
      log::Debugf(
          "Decoded the request without running pb.MetaHook. If this is a newly implemented endpoint, please make "
          "sure to run it!");
      if (auto hook = pb::MetaHook(); hook && *hook) {
        (void)log::Warnf(
            "Received request on deprecated API endpoint or Content-Type. Performance is degraded. If you think this "
            "is an error, please contact support with this message.");
        runMetaHook(decoded->payload->Chunks);
      }
    }
    Reply reply = ReplyOK(version);
    metrics::Histogram("kelvane.spanhub.receiver.rate_response_bytes", static_cast<double>(reply.body.size()),
                       ts->ReplyTags, 1);
    const size_t bodyBytes = req.body().size();
    ts->Stats.TracesReceived += decoded->traces;
    ts->Stats.TracesBytes += static_cast<int64_t>(bodyBytes);
    ts->Stats.PayloadAccepted++;
    CountAccepted(*decoded, bodyBytes);
    auto p = std::make_unique<Payload>();
    p->Inflight = InflightShare(inflight_, decoded->memory);
    admission.reset();  // the estimate of the decoded payload replaces the guess
    p->Source = ts;
    p->TracerPayload = std::move(decoded->payload);
    AddContainerTags(*p->TracerPayload);
    // The worker decodes the checked body, so that the records it makes
    // are made, processed and dropped on one thread.
    if (decoded->deferred) {
      p->Body = std::move(req.body());
      p->BodyPool = bodies_;
      p->DictionaryBody = decoded->dictionary;
      p->BodyTraces = decoded->traces;
    }
    p->ClientComputedTopLevel = !Header(req, "Zephrel-Client-Computed-Top-Level").empty();
    p->ClientComputedStats = !Header(req, "Zephrel-Client-Computed-Stats").empty();
    p->ClientDroppedP0s = DroppedFromHeaders(req, ts.get());
    HandOff(std::move(p), bodyBytes);
    return reply;
  }

  // The tags of the tracer's container, for the intake to find with the
  // payload ("_zr.tags.container").
  static void AddContainerTags(pb::TracerPayload& tp) {
    std::string ctags = getContainerTags(tp.ContainerID);
    if (ctags.empty()) return;
    if (!tp.Tags) tp.Tags = std::make_shared<pb::StringMap>();
    tp.Tags->Set("_zr.tags.container", std::move(ctags));
  }

  // "/open-telemetry": OTLP trace exports in protobuf, as OpenTelemetry
  // instrumentation sends them. A body that is too large or does not decode
  // is refused (413, 400) and counted, never answered as accepted.
  Reply HandleOpenTelemetry(Request& req, const std::string& mediaType, const util::Error& bodyErr) {
    if (mediaType != "application/x-protobuf") {
      auto err = util::Errorf(
          "unsupported media type: %q, OpenTelemetry only supports application/x-protobuf. If you are sending data "
          "from a custom instrumentation make sure your exporter is protobuf and not json",
          mediaType);
      return FormatError("v0.5", err);
    }
    std::shared_ptr<info::TagStats> ts = TagStatsOf("v0.5", req);
    const bool tooLarge = bodyErr && util::Is(bodyErr, ErrLimitedReaderLimitReached());
    if (tooLarge) {
      ts->Stats.Dropped.PayloadTooLarge++;
      (void)log::Errorf("Cannot decode traces payload: %v", bodyErr);
      metrics::Count("kelvane.spanhub.receiver.error", 1, {"error:payload-too-large", "handler:open-telemetry"}, 1);
      return PlainError(413, "payload-too-large");
    }
    if (util::Error unavailable = bodyErr ? util::Error{} : LoadOpenTelemetryDecoder()) {
      // Ours, not the payload's: the tracer keeps it and tries again.
      (void)log::Errorf("Cannot decode traces payload: %v", unavailable);
      metrics::Count("kelvane.spanhub.receiver.error", 1, {"error:unavailable", "handler:open-telemetry"}, 1);
      return PlainError(503, unavailable.message());
    }
    std::expected<pb::Traces, util::Error> traces =
        bodyErr ? std::expected<pb::Traces, util::Error>(std::unexpected(bodyErr)) : DecodeOpenTelemetry(req.body());
    if (!traces) {
      ts->Stats.Dropped.DecodingError++;
      (void)log::Errorf("Cannot decode traces payload: %v", traces.error());
      metrics::Count("kelvane.spanhub.receiver.error", 1, {"error:decoding-error", "handler:open-telemetry"}, 1);
      return PlainError(400, traces.error().message());
    }
    const int64_t n = static_cast<int64_t>(traces->size());
    if (n > 0 && !limiter_.Permits(n)) {
      ts->Stats.PayloadRefused++;
      return Reply{rateLimiterResponse_, "text/plain; charset=utf-8", {}, "OK\n"};
    }
    const size_t bodyBytes = req.body().size();
    ts->Stats.TracesReceived += n;
    ts->Stats.TracesBytes += static_cast<int64_t>(bodyBytes);
    ts->Stats.PayloadAccepted++;
    auto tp = std::make_unique<pb::TracerPayload>();
    tp->ContainerID = Header(req, "Zephrel-Container-ID");
    tp->LanguageName = ts->Tags.Lang;
    tp->LanguageVersion = ts->Tags.LangVersion;
    tp->TracerVersion = ts->Tags.TracerVersion;
    tp->Chunks = traceChunksFromTraces(std::move(*traces));
    // The card-number filter, as for the other trace routes.
    runMetaHook(tp->Chunks);
    auto p = std::make_unique<Payload>();
    p->Inflight = InflightShare(inflight_, static_cast<int64_t>(bodyBytes) * 3);
    p->Source = ts;
    p->TracerPayload = std::move(tp);
    p->ClientComputedTopLevel = !Header(req, "Zephrel-Client-Computed-Top-Level").empty();
    p->ClientComputedStats = !Header(req, "Zephrel-Client-Computed-Stats").empty();
    p->ClientDroppedP0s = DroppedFromHeaders(req, ts.get());
    HandOff(std::move(p), bodyBytes);
    return Reply{200, "text/plain; charset=utf-8", {}, "OK\n"};
  }

  static std::optional<int64_t> ParseInt(const std::string& s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  }

  int64_t DroppedFromHeaders(const Request& req, info::TagStats* ts) {
    int64_t traces = 0;
    if (auto v = ParseInt(Header(req, "Zephrel-Client-Dropped-P0-Traces"))) {
      ts->Stats.ClientDroppedP0Traces += *v;
      traces = *v;
    }
    if (auto v = ParseInt(Header(req, "Zephrel-Client-Dropped-P0-Spans"))) ts->Stats.ClientDroppedP0Spans += *v;
    return traces;
  }

  static void CountAccepted(const Decoded& d, size_t bodyBytes) {
    info::IntakeTotals& t = info::Intake();
    t.PayloadsAccepted++;
    t.TracesAccepted += d.traces;
    t.SpansAccepted += d.spans;
    t.BytesAccepted += static_cast<int64_t>(bodyBytes);
  }

  bool RateLimited(int64_t n) {
    if (n <= 0) return false;
    if (cfg_.MaxMemory == 0 && cfg_.MaxCPU == 0) return false;
    return !limiter_.Permits(n);
  }

  Reply HandleStats(Request& req, const util::Error& bodyErr) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<info::TagStats> ts = TagStatsOf("v0.6", req);
    const auto& tags = ts->TagList;
    struct Timing {
      std::chrono::steady_clock::time_point start;
      ~Timing() { timing::Since("kelvane.spanhub.receiver.stats_process_ms", start); }
    } timing{start};
    // The body by the stream decoder: one that ends early gives the
    // stream's end of input, EOF when empty.
    pb::ClientStatsPayload p;
    util::Error err = bodyErr;
    if (!err) err = msgp::Decode(req.body(), p);
    if (err) return DecodingError(err, {"handler:stats", "codec:msgpack", "v:v0.6"});
    metrics::Count("kelvane.spanhub.receiver.stats_payload", 1, tags, 1);
    metrics::Count("kelvane.spanhub.receiver.stats_bytes", static_cast<int64_t>(req.body().size()), tags, 1);
    metrics::Count("kelvane.spanhub.receiver.stats_buckets", static_cast<int64_t>(p.Stats.size()), tags, 1);
    if (statsProcessor_) {
      statsProcessor_->ProcessStats(std::move(p), Header(req, "Zephrel-Meta-Lang"),
                                    Header(req, "Zephrel-Meta-Tracer-Version"));
    }
    return Reply{200, "", {}, ""};
  }

  // Remote configuration for tracers ("/v0.6/config"): the body, bounded
  // by MaxRequestBytes, is a GetConfigsRequest in JSON.
  Reply HandleConfig(Request& req, const util::Error& bodyErr) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<info::TagStats> ts = TagStatsOf("v0.6", req);
    int status = 200;
    struct Done {
      std::chrono::steady_clock::time_point start;
      const std::vector<std::string>& tags;
      int& status;
      ~Done() {
        timing::Since("kelvane.spanhub.receiver.config_process_ms", start);
        auto t = tags;
        t.push_back("status_code:" + std::to_string(status));
        metrics::Count("kelvane.spanhub.receiver.config_request", 1, t, 1);
      }
    } done{start, ts->TagList, status};
    if (bodyErr) {
      status = util::Is(bodyErr, ErrLimitedReaderLimitReached()) ? 413 : 400;
      return PlainError(status, bodyErr.message());
    }
    int64_t product = 0;
    uint64_t productVersion = 0, rootVersion = 0;
    if (util::Error err = util::CheckJSONDepth(req.body())) {
      status = 400;
      return PlainError(status, err.message());
    }
    try {
      const auto j = nlohmann::json::parse(req.body());
      if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into Go value of type GetConfigsRequest");
      if (j.contains("product")) product = j["product"].get<int32_t>();
      if (j.contains("current_config_product_version")) {
        productVersion = j["current_config_product_version"].get<uint64_t>();
      }
      if (j.contains("current_director_root_version")) rootVersion = j["current_director_root_version"].get<uint64_t>();
    } catch (const std::exception& e) {
      status = 400;
      return PlainError(status, e.what());
    }
    auto got = configSubscriber_.Get(static_cast<int32_t>(product), productVersion, rootVersion);
    if (!got) {
      status = 500;
      return PlainError(status, got.error().message());
    }
    if (!*got) return Reply{204, "", {}, ""};
    return Reply{200, "application/json", {}, (*got)->ToJSON()};
  }

  // ---- Hand-off -------------------------------------------------------------

  // Queues at once when there is room; otherwise the payload waits in one
  // FIFO that a single thread drains into the queue, so no request waits.
  //
  // The FIFO is bounded: while it holds kMaxWaiting payloads or kMaxWaitingBytes
  // of their bodies, a new payload is refused as the rate limiter refuses one
  // (the pipeline is behind; waiting payloads would otherwise grow without end).
  static constexpr size_t kMaxWaiting = 1000;
  static constexpr size_t kMaxWaitingBytes = 64 << 20;

  bool HandOffFull() {
    return handoffWaiting_.load(std::memory_order_relaxed) >= kMaxWaiting ||
           handoffBytes_.load(std::memory_order_relaxed) >= kMaxWaitingBytes;
  }

  void HandOff(std::unique_ptr<Payload> p, size_t bodyBytes) {
    // While none waits, a payload goes straight to the queue without the
    // FIFO's lock (the I/O threads would otherwise meet on it for each one).
    if (handoffWaiting_.load(std::memory_order_acquire) == 0 && TryPut(*out_, p)) return;
    {
      std::lock_guard lock(handoffMu_);
      // Behind waiting payloads a new one waits too, so none overtakes; one
      // the loop holds still counts as waiting until it is in the queue.
      if (handoffWaiting_.load(std::memory_order_relaxed) == 0 && TryPut(*out_, p)) return;
      handoff_.push_back(std::move(p));
      handoffSizes_.push_back(bodyBytes);
      handoffWaiting_.fetch_add(1, std::memory_order_relaxed);
      handoffBytes_.fetch_add(bodyBytes, std::memory_order_relaxed);
    }
    handoffCv_.notify_one();
  }

  void HandOffLoop() {
    std::unique_lock lock(handoffMu_);
    for (;;) {
      handoffCv_.wait(lock, [this] { return !handoff_.empty() || handoffStop_; });
      if (handoff_.empty()) return;
      std::unique_ptr<Payload> p = std::move(handoff_.front());
      handoff_.pop_front();
      const size_t bytes = handoffSizes_.front();
      handoffSizes_.pop_front();
      lock.unlock();
      metrics::Count("kelvane.spanhub.receiver.queued_send", 1, {}, 1);
      (void)out_->Send(std::move(p));  // false only once closed, which happens after this thread ends
      lock.lock();
      handoffBytes_.fetch_sub(bytes, std::memory_order_relaxed);
      handoffWaiting_.fetch_sub(1, std::memory_order_release);
    }
  }

  // ---- Stop -----------------------------------------------------------------

  util::Error Shutdown() {
    shuttingDown_ = true;
    // Exchanges with the intakes in flight end now rather than at their
    // time limit.
    proxies_->Cancel();
    asio::post(io_, [this] {
      boost::system::error_code ec;
      tcpAcceptor_.close(ec);
      unixAcceptor_.close(ec);
      pipeAcceptor_.close(ec);
    });
    // Connections between requests or inside a head go at once; requests
    // being served have until the deadline.
    conns_.CloseAll();
    util::Error err;
    {
      std::unique_lock lock(activeMu_);
      if (!activeCv_.wait_for(lock, std::chrono::seconds(5), [this] { return active_.load() == 0; })) {
        err = util::Error("context deadline exceeded");
      }
    }
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : ioThreads_) t.join();
    ioThreads_.clear();
    aside_.join();
    proxies_->Stop();
    // The measured listeners send what they counted since their last flush.
    if (!lease_) tcpCounts_.Flush();
    udsCounts_.Flush();
    pipeCounts_.Flush();
    if (!cfg_.ReceiverSocket.empty()) ::unlink(cfg_.ReceiverSocket.c_str());
    return err;
  }

  // ---- Loop and watchdog ----------------------------------------------------

  void loop() {
    info::ReceiverStats acc;
    util::Ticker tick = util::RealClock().NewTicker(std::chrono::seconds(10));
    util::Ticker wd = util::RealClock().NewTicker(cfg_.WatchdogInterval.count() > 0 ? cfg_.WatchdogInterval
                                                                                    : std::chrono::seconds(10));
    util::Ticker leaseTick = util::RealClock().NewTicker(std::chrono::seconds(30));
    util::Ticker decay = util::RealClock().NewTicker(rateLimiter::kDecayPeriod);
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    int64_t lastAccepted = 0, releasedAt = 0;
    bool done = false;
    while (!done) {
      util::Select()
          .Recv(tick.C(),
                [&] {
                  metrics::Gauge("kelvane.spanhub.heartbeat", 1, {}, 1);
                  metrics::Gauge(
                      "kelvane.spanhub.receiver.out_chan_fill",
                      static_cast<double>(out_->Len()) / static_cast<double>(std::max<size_t>(1, out_->Cap())), {}, 1);
                  ReleaseAfterBurst(lastAccepted, releasedAt);
                  FlushListeners();
                  acc.Acc(stats_);
                  stats_.Publish();
                  size_t dropped = stats_.Reset();
                  const auto now = std::chrono::steady_clock::now();
                  if (!lastReport || now - *lastReport >= std::chrono::seconds(60)) {
                    info::UpdateReceiverStats(acc);
                    acc.LogStats();
                    dropped += acc.Reset();
                    info::UpdateRateByService(rates_ ? rates_() : std::map<std::string, double>{});
                    lastReport = now;
                  }
                  // Many tag sets gone at once (a burst of distinct tracer
                  // headers): their memory goes back to the system.
                  if (dropped >= kReleaseAfterDroppedTagSets) util::ReleaseFreeHeapMemory();
                })
          .Recv(wd.C(), [&] { watchdog(); })
          .Recv(leaseTick.C(),
                [&] {
                  if (lease_) lease_->Refresh();
                })
          .Recv(decay.C(), [&] { limiter_.decayScore(); })
          .Recv(exit_, [&] { done = true; })
          .Wait();
    }
    decay.Stop();
    tick.Stop();
    wd.Stop();
    leaseTick.Stop();
  }

  void FlushListeners() {
    FlushClosedConnections();
    if (lease_) {
      lease_->Flush();
    } else {
      tcpCounts_.Flush();
    }
    udsCounts_.Flush();
    pipeCounts_.Flush();
  }

  // The connections the receiver closed itself since the last flush, by
  // reason, when not 0.
  void FlushClosedConnections() {
    const uint64_t evicted = conns_.GetStats().evicted;
    const std::pair<const char*, int64_t> counts[] = {
        {"reason:evicted", static_cast<int64_t>(evicted - std::exchange(evictedFlushed_, evicted))},
        {"reason:head_timeout", closedHeadTimeout_.exchange(0, std::memory_order_relaxed)},
        {"reason:idle", closedIdle_.exchange(0, std::memory_order_relaxed)},
    };
    for (const auto& [tag, n] : counts) {
      if (n > 0) metrics::Count("kelvane.spanhub.receiver.closed_connections", n, {tag}, 1);
    }
    if (const int64_t held = acceptsHeldBack_.exchange(0, std::memory_order_relaxed); held > 0) {
      metrics::Count("kelvane.spanhub.receiver.accepts_held_back", held, {}, 1);
    }
  }

  // Once a burst is over (nothing accepted for a tick, nothing in flight),
  // the memory it left free in the heaps and in the span pool goes back to
  // the system.
  void ReleaseAfterBurst(int64_t& lastAccepted, int64_t& releasedAt) {
    const int64_t accepted = info::Intake().PayloadsAccepted.load(std::memory_order_relaxed);
    if (accepted == lastAccepted && accepted != releasedAt && InflightBytes() == 0) {
      pb::ReleasePooledSpans();
      bodies_->Release();
      util::ReleaseFreeHeapMemory();
      releasedAt = accepted;
    }
    lastAccepted = accepted;
  }

  void watchdog() {
    const uint64_t heap = HeapInUse();
    const auto now = std::chrono::steady_clock::now();
    const double user = UserCPUSeconds();
    if (lastCPUTime_ && now - *lastCPUTime_ >= std::chrono::seconds(20)) {
      const double secs = std::chrono::duration<double>(now - *lastCPUTime_).count();
      cpu_ = secs > 0 ? (user - lastCPUUser_) / secs : cpu_;
      lastCPUTime_ = now;
      lastCPUUser_ = user;
    } else if (!lastCPUTime_) {
      lastCPUTime_ = now;
      lastCPUUser_ = user;
    }
    double memRate = 1, cpuRate = 1;
    if (cfg_.MaxMemory > 0) {
      if (static_cast<double>(heap) > 1.5 * cfg_.MaxMemory) {
        metrics::Count("kelvane.spanhub.receiver.oom_kill", 1, {}, 1);
        metrics::Flush();
        (void)log::Criticalf("Killing process. Memory threshold exceeded: %.2fM / %.2fM",
                             static_cast<double>(heap) / 1048576, 1.5 * cfg_.MaxMemory / 1048576);
        osutil::Exitf("OOM");
      }
      memRate = computeRateLimitingRate(cfg_.MaxMemory, static_cast<double>(heap), limiter_.RealRate());
      if (memRate < 1) {
        (void)log::Warnf("Memory threshold exceeded (apm_config.max_memory: %.0f bytes): %d", cfg_.MaxMemory, heap);
      }
    }
    if (cfg_.MaxCPU > 0) {
      cpuRate = computeRateLimitingRate(cfg_.MaxCPU, cpu_, limiter_.RealRate());
      if (cpuRate < 1) {
        (void)log::Warnf("CPU threshold exceeded (apm_config.max_cpu_percent: %.0f): %.0f", cfg_.MaxCPU * 100,
                         cpu_ * 100);
      }
    }
    limiter_.SetTargetRate(std::min(cpuRate, memRate));
    const auto st = limiter_.Stats();
    info::UpdateRateLimiter(st);
    info::UpdateWatchdogInfo(info::WatchdogInfo{cpu_, heap});
    metrics::Gauge("kelvane.spanhub.heap_alloc", static_cast<double>(heap), {}, 1);
    metrics::Gauge("kelvane.spanhub.cpu_percent", cpu_ * 100, {}, 1);
    metrics::Gauge("kelvane.spanhub.receiver.ratelimit", st.TargetRate, {}, 1);
  }

  // Its own copy: the receiver outlives the settings it was made with
  // wherever its caller keeps them for less long.
  const config::AgentConfig cfg_;
  util::Chan<std::unique_ptr<Payload>>* out_;
  StatsProcessor* statsProcessor_;
  ConfigSubscriber configSubscriber_;
  RatesFunc rates_;
  const int64_t maxInflightBytes_;
  const std::shared_ptr<std::atomic<int64_t>> inflight_ = std::make_shared<std::atomic<int64_t>>(0);
  // Trace bodies the heap would map on their own, given back by the
  // workers once decoded: the next bodies are read into them.
  const std::shared_ptr<util::BufferPool> bodies_ =
      std::make_shared<util::BufferPool>(8 << 20, util::kHeapMmapThreshold, kReusedBodyBytes);
  info::ReceiverStats stats_;
  rateLimiter limiter_;
  int rateLimiterResponse_ = 200;
  std::vector<Endpoint> endpoints_;
  std::string guiPort_;
  std::chrono::seconds timeout_{5};
  // A new connection's grace at the bound (GraceOf the read time).
  std::chrono::milliseconds grace_{500};
  std::string infoBody_;
  std::string stateDigest_;
  int port_ = 0;

  // Every open connection of the listeners, and those the receiver closed.
  // The open connections and who makes room for a new one.
  asioutil::ConnLimiter conns_;
  std::atomic<int64_t> acceptsHeldBack_{0};
  uint64_t evictedFlushed_ = 0;  // by FlushClosedConnections
  std::atomic<int64_t> closedHeadTimeout_{0};
  std::atomic<int64_t> closedIdle_{0};

  ListenerCounts tcpCounts_{"tcp_connections"};
  ListenerCounts udsCounts_{"uds_connections"};
  ListenerCounts pipeCounts_{"pipe_connections"};
  std::unique_ptr<ConnectionLease> lease_;
  logutil::ThrottledLogger serverErrors_{5, std::chrono::seconds(10)};

  // The I/O loops; the first also runs the listeners.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  asio::io_context& io_;
  std::atomic<size_t> nextLoop_{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Where slow pages are made.
  asio::thread_pool aside_{1};
  std::unique_ptr<IntakeProxies> proxies_;
  tcp::acceptor tcpAcceptor_;
  local::acceptor unixAcceptor_;
  local::acceptor pipeAcceptor_;
  std::vector<std::thread> ioThreads_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<int> active_{0};
  std::mutex activeMu_;
  std::condition_variable activeCv_;

  std::mutex handoffMu_;
  std::condition_variable handoffCv_;
  std::deque<std::unique_ptr<Payload>> handoff_;
  std::deque<size_t> handoffSizes_;
  // Payloads in the FIFO or in the loop's hand, and their body bytes:
  // changed under handoffMu_, read without it.
  std::atomic<size_t> handoffWaiting_{0};
  std::atomic<size_t> handoffBytes_{0};
  bool handoffStop_ = false;
  std::thread handoffThread_;

  util::Chan<util::Signal> exit_;
  std::thread loopThread_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};

  // Watchdog CPU sample (refreshed at most every 20 seconds).
  std::optional<std::chrono::steady_clock::time_point> lastCPUTime_;
  double lastCPUUser_ = 0;
  double cpu_ = 0;
};

}  // namespace

std::unique_ptr<HTTPReceiver> NewHTTPReceiver(const config::AgentConfig& cfg, util::Chan<std::unique_ptr<Payload>>* out,
                                              StatsProcessor* stats, RatesFunc rates, int64_t maxInflightBytes) {
  return std::make_unique<Receiver>(cfg, out, stats, std::move(rates), maxInflightBytes);
}

}  // namespace kelvane::trace::api
