#include "pkg/api/healthprobe/healthprobe.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/api/healthprobe/healthprobe_impl.h"
#include "pkg/config/keys.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"
#include "pkg/util/nlohmann/json.h"
#include "pkg/util/stackdump/stackdump.h"
#include "pkg/util/thread.h"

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

// Logs every thread's stack when asked, at most once an interval, on its
// own thread: Ask never waits for a dump. The asks that find a dump taken
// within the interval (or one still running) are counted, and the count is
// logged in one line once the interval is over.
class StackLogger {
 public:
  StackLogger(std::chrono::milliseconds interval, std::function<std::string()> dump, ThreadStarter start)
      : interval_(interval), dumps_(interval), dump_(std::move(dump)), start_(std::move(start)) {}
  ~StackLogger() { Stop(); }

  void Ask() {
    std::optional<util::Error> failed;
    {
      util::MutexLock lock(mu_);
      if (stopping_) return;
      if (wanted_) {
        skipped_++;  // the dump asked for is still to be taken
        cv_.NotifyAll();
        return;
      }
      const auto due = dumps_.Due();
      if (!due) {
        cv_.NotifyAll();  // the count is due at the interval's end
        return;
      }
      skipped_ += due.turnedDown;
      wanted_ = true;
      if (!thread_.joinable()) {
        auto t = start_ ? start_([this] { Run(); }) : util::TryStartThread("health-dump", [this] { Run(); });
        if (t) {
          thread_ = std::move(*t);
        } else {
          // No thread to be had (a limit on the process's tasks): no dump
          // this interval; the first ask after it tries again.
          wanted_ = false;
          failed = t.error();
        }
      }
      cv_.NotifyAll();
    }
    if (failed) log::Warnf("Could not start the thread that logs the stacks of all threads: %v", *failed);
  }

  void Stop() {
    std::thread t;
    {
      util::MutexLock lock(mu_);
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.NotifyAll();
    if (t.joinable()) t.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Run() {
    util::MutexLock lock(mu_);
    for (;;) {
      const auto due = dumps_.IntervalEnd().value_or(Clock::now());
      auto called = [&]() REQUIRES(mu_) { return stopping_ || wanted_; };
      auto skipping = [&]() REQUIRES(mu_) { return skipped_ > 0 || dumps_.TurnedDown() > 0; };
      if (skipping()) {
        cv_.WaitUntil(lock, due, called);
      } else {
        cv_.Wait(lock, [&]() REQUIRES(mu_) { return called() || skipping(); });
      }
      const bool stopping = stopping_;
      const bool asked = std::exchange(wanted_, false);
      const bool dump = asked && !stopping;
      if (asked && stopping) skipped_++;  // the stop came before the dump
      uint64_t skipped = 0;
      if (skipping() && (stopping || dump || Clock::now() >= due)) {
        skipped = std::exchange(skipped_, 0) + dumps_.TakeTurnedDown();
      }
      // The log is written without the lock: a probe never waits for it.
      lock.Unlock();
      if (skipped > 0) {
        log::Infof("%d more unhealthy answers in the last %v logged no stack dump (one every %v at most)", skipped,
                   interval_, interval_);
      }
      if (dump) log::Infof("Goroutines stack: \n%s\n", dump_ ? dump_() : stackdump::AllThreads());
      if (stopping) return;
      lock.Lock();
    }
  }

  const std::chrono::milliseconds interval_;
  // A dump once an interval at most; the asks it turns down are counted.
  log::Throttle dumps_;
  const std::function<std::string()> dump_;
  const ThreadStarter start_;
  util::Mutex mu_;
  util::CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t skipped_ GUARDED_BY(mu_) = 0;  // asks that found a dump still to be taken, and the turned down
  std::thread thread_ GUARDED_BY(mu_);
};

// "Healthcheck failed on: %v", logged at most once an interval for the same
// unhealthy components (any client that reaches the port can ask for it);
// a change of the list is logged at once. The answers that logged no line
// are counted in one line before the next.
class FailureLog {
 public:
  explicit FailureLog(std::chrono::milliseconds interval) : interval_(interval), lines_(interval) {}

  void Add(const std::vector<std::string>& unhealthy) {
    log::Throttle::Verdict due;
    {
      util::MutexLock lock(mu_);
      due = unhealthy == logged_ ? lines_.Due() : lines_.Claim();
      if (!due) return;
      logged_ = unhealthy;
    }
    if (due.turnedDown > 0) {
      log::Infof("%d more unhealthy answers logged no line (one every %v at most for the same components)",
                 due.turnedDown, interval_);
    }
    log::Infof("Healthcheck failed on: %v", unhealthy);
  }

 private:
  const std::chrono::milliseconds interval_;
  util::Mutex mu_;
  log::Throttle lines_ GUARDED_BY(mu_);
  std::vector<std::string> logged_ GUARDED_BY(mu_);
};

// The shared small server ("health-probe" its thread): "/ready" and every
// other path, for every method, one request per connection.
class ProbeImpl final : public Probe {
 public:
  explicit ProbeImpl(Options o)
      : opts_(std::move(o)), failures_(opts_.dumpInterval), stacks_(opts_.dumpInterval, opts_.dumpStacks, opts_.startDumpThread) {
    handlers_.Handle("/ready", [this](const httpserver::Request&) { return Status(opts_.ready); });
    handlers_.HandleOther([this](const httpserver::Request&) { return Status(opts_.live); });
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
    stacks_.Stop();
  }

 private:
  httpserver::Response Status(const Getter& get) {
    auto st = get();
    if (!st) return httpserver::Response{500, "text/plain; charset=utf-8", st.error().message() + "\n"};
    httpserver::Response a{200, "application/json", {}};
    if (!st->Unhealthy.empty()) {
      a.status = 500;
      failures_.Add(st->Unhealthy);
      if (opts_.logStacks && opts_.logStacks()) stacks_.Ask();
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

  Options opts_;
  FailureLog failures_;
  StackLogger stacks_;             // outlives the server's handlers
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
