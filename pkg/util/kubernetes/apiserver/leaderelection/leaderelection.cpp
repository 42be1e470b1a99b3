/*
 * Runs one shared leader election and tells the rest of the program who leads.
 * GetCustomLeaderEngine creates the engine and has its init, set up with a backoff retry, prepare
 * the client, the ConfigMap and the Elector. EnsureLeaderElectionRuns then starts a thread that
 * runs the Elector again after each loss, and waits for a leader to be known. The Elector's
 * callbacks, called on that thread, update the identity behind GetLeader, the metric and, on a
 * win, the subscribers. Stop ends the thread for good.
 */
#include "pkg/util/kubernetes/apiserver/leaderelection/leaderelection.h"

#include <unistd.h>

#include "pkg/util/nlohmann/json.h"

#include <charconv>

#include "pkg/config/keys.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/apiserver/common/namespace.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::leaderelection {

// Falls back to 60s when the value is empty, not a number, too large for the type or below 1: "0"
// and "-5" give 60s. Parsing ends at the first character that is no digit, so "45s" gives 45s.
util::Duration LeaseFromConfig() {
  std::string v = config::Global().GetString("leader_lease_duration");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n < 1) return std::chrono::seconds(60);
  return std::chrono::seconds(n);
}

LeaderEngine::LeaderEngine() {
  LeaderNamespace = common::GetResourcesNamespace();
  ServiceName = config::Global().GetString("fleetward.kubernetes_service_name");
  auto g = telemetry::NewGaugeWithOpts("leader_election", "is_leader", {"join_leader", "is_leader"},
                                       "The label is_leader is true if the reporting pod is leader, equals false otherwise.",
                                       telemetry::Options{.NoExtraSeparator = true});
  leaderMetric_ = g ? *g : telemetry::NoOpGauge();
}

LeaderEngine::~LeaderEngine() { Stop(); }

// Cancels the election and waits for its thread. stopped_ is set even if nothing ran, so a later
// start does nothing, and moving the thread out leaves a second call nothing to join. It must not
// be called from an election callback, as the thread would then join itself.
void LeaderEngine::Stop() {
  std::thread t;
  {
    util::MutexLock lock(runMu_);
    stopped_ = true;
    if (stop_) stop_();
    t = std::move(election_);
  }
  if (t.joinable()) t.join();
}

// A lease of 60s gives a renew deadline of 30s and a retry period of 15s. The deadline has to stay
// below the lease, so that a leader which cannot renew steps down before others may take the lock.
Timings LeaderEngine::timings() const { return {LeaseDuration, LeaseDuration / 2, LeaseDuration / 4}; }

namespace {
std::mutex& engineMu() {
  static std::mutex mu;
  return mu;
}
LeaderEngine*& engine() {
  static LeaderEngine* e = nullptr;  // never freed: its task runs for the process's life
  return e;
}
}  // namespace

std::expected<LeaderEngine*, util::Error> GetCustomLeaderEngine(const std::string& holderIdentity,
                                                                util::Duration ttl) {
  LeaderEngine* e;
  {
    std::lock_guard lock(engineMu());
    // Only the first call's identity counts; later calls get the same engine and theirs is
    // ignored.
    if (!engine()) {
      engine() = new LeaderEngine();
      engine()->HolderIdentity = holderIdentity;
      engine()->LeaseDuration = ttl;
      retry::Config rc{.Name = "leaderElection",
                       .AttemptMethod = [raw = engine()] { return raw->init(); },
                       .Strategy = retry::Strategy::Backoff,
                       .InitialRetryDelay = std::chrono::seconds(1),
                       .MaxRetryDelay = std::chrono::seconds(300)};
      (void)engine()->initRetry.SetupRetrier(rc);
    }
    e = engine();
  }
  // Runs outside the engine lock, since an attempt makes API requests.
  if (auto err = e->initRetry.TriggerRetry()) {
    log::Debugf("Leader Election init error: %s", err);
    return std::unexpected(err);
  }
  return e;
}

std::expected<LeaderEngine*, util::Error> GetLeaderEngine() { return GetCustomLeaderEngine("", std::chrono::seconds(60)); }

void StopLeaderElection() {
  LeaderEngine* e;
  {
    std::lock_guard lock(engineMu());
    e = engine();
  }
  if (e) e->Stop();
}

util::Error LeaderEngine::init() {
  static std::mutex attemptMu;  // one attempt at a time
  std::lock_guard lock(attemptMu);
  // The elector is built last, so its presence marks a finished init; a failed attempt leaves it
  // null and the next one goes through the steps again.
  if (leaderElector_) return {};
  if (HolderIdentity.empty()) {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) {
      auto err = util::Errorf("%s", std::string(strerror(errno)));
      log::Debugf("cannot get hostname: %s", err);
      return err;
    }
    HolderIdentity = buf;
  }
  log::Debugf("Init LeaderEngine with HolderIdentity: %q", HolderIdentity);
  // Has to precede newElection(), which passes the timings derived from it to the Elector.
  LeaseDuration = LeaseFromConfig();
  log::Debugf("LeaderLeaseDuration: %s", LeaseDuration);
  auto cl = apiserver::GetAPIClient();
  if (!cl) {
    log::Errorf("Not Able to set up a client for the Leader Election: %s", cl.error());
    return cl.error();
  }
  coreClient_ = (*cl)->Cl;
  auto cm = coreClient_->Get(apiserver::kConfigMaps, LeaderNamespace, LeaseName);
  // A ConfigMap that does not exist is fine here, as newElection() creates it.
  if (!cm && !apiserver::IsNotFound(cm.error())) {
    log::Errorf("Cannot retrieve ConfigMap from the %s namespace: %s", LeaderNamespace, cm.error());
    return cm.error();
  }
  if (auto err = newElection()) {
    log::Errorf("Could not initialize the Leader Election process: %s", err);
    return err;
  }
  log::Debugf("Leader Engine for %q successfully initialized", HolderIdentity);
  return {};
}

// An empty name with the ConfigMap means that no holder is recorded; a record that does not parse
// is an error instead.
std::expected<std::pair<std::string, apiserver::Object>, util::Error> LeaderEngine::getCurrentLeader() {
  auto cm = coreClient_->Get(apiserver::kConfigMaps, LeaderNamespace, LeaseName);
  if (!cm) return std::unexpected(cm.error());
  std::string raw;
  if (auto m = cm->find("metadata"); m != cm->end() && m->is_object()) {
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) {
      if (auto v = a->find(kLeaderAnnotation); v != a->end() && v->is_string()) raw = v->get<std::string>();
    }
  }
  if (raw.empty()) {
    log::Debugf("The configmap/%s in the namespace %s doesn't have the annotation %q: no one is leading yet", LeaseName,
                LeaderNamespace, std::string(kLeaderAnnotation));
    return std::pair<std::string, apiserver::Object>{"", std::move(*cm)};
  }
  auto rec = LeaderElectionRecord::Parse(raw);
  if (!rec) return std::unexpected(rec.error());
  return std::pair<std::string, apiserver::Object>{rec->holderIdentity, std::move(*cm)};
}

util::Error LeaderEngine::newElection() {
  auto cm = coreClient_->Get(apiserver::kConfigMaps, LeaderNamespace, LeaseName);
  if (!cm) {
    if (!apiserver::IsNotFound(cm.error())) return cm.error();
    apiserver::Object fresh = {
        {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", LeaseName}, {"namespace", LeaderNamespace}}}};
    auto made = coreClient_->Create(apiserver::kConfigMaps, LeaderNamespace, fresh);
    // Another candidate may create the ConfigMap between the read and this call; it then exists,
    // which is all that is needed.
    if (!made && !apiserver::IsConflict(made.error()) && apiserver::ReasonForError(made.error()) != "AlreadyExists") {
      return made.error();
    }
  }
  auto current = getCurrentLeader();
  if (!current) return current.error();
  log::Debugf("Current registered leader is %q, building leader elector %q as candidate", current->first,
              HolderIdentity);
  Callbacks cb{
      .onStartedLeading =
          [this] {
            // The identity is set before notify(), which needs m_: EnsureLeaderElectionRuns() may
            // hold m_ while it polls GetLeader(), and lets go early only once it sees a leader.
            updateLeaderIdentity(HolderIdentity);
            reportLeaderMetric(true);
            notify();
            log::Infof("Started leading as %q...", HolderIdentity);
          },
      .onStoppedLeading =
          [this] {
            updateLeaderIdentity("");
            reportLeaderMetric(false);
            log::Infof("Stopped leading %q", HolderIdentity);
          },
      .onNewLeader =
          [this](const std::string& id) {
            // The Elector also reports its own identity for a take that came too late to lead, so
            // this must not count as leading.
            if (id == HolderIdentity) return;  // the started-leading callback reports it
            updateLeaderIdentity(id);
            reportLeaderMetric(false);
            log::Infof("New leader %q", id);
          },
  };
  leaderElector_ = std::make_unique<Elector>(coreClient_, LeaderNamespace, LeaseName, HolderIdentity, timings(), cb);
  return {};
}

void LeaderEngine::StartLeaderElectionRun() {
  util::MutexLock lock(runMu_);
  if (started_ || stopped_) return;
  started_ = true;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  stop_ = cancel;
  election_ = util::StartThread("leader-election", [this, ctx] {
    // Run returns when the leadership is lost; the loop makes this process a candidate again
    // unless the context was cancelled.
    while (!ctx.Err()) {
      log::Infof("Starting leader election process for %q...", HolderIdentity);
      leaderElector_->Run(ctx);
      if (ctx.Err()) break;
      log::Info("Leader election lost");
    }
  });
}

// Succeeds once a leader is known, be it this process or another. After a timeout the thread keeps
// running, and the next call only polls again.
util::Error LeaderEngine::EnsureLeaderElectionRuns() {
  util::MutexLock lock(m_);
  if (running_) {
    log::Debugf("Currently Leader: %t. Leader identity: %q", GetLeader() == HolderIdentity, GetLeader());
    return {};
  }
  StartLeaderElectionRun();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    log::Trace("Waiting for new leader identity...");
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Checks come a second apart. After about nine of them the next would fall past the 10s mark,
    // so the rest is slept out and the call fails.
    if (next > deadline) {
      std::this_thread::sleep_until(deadline);
      return util::Errorf("leader election still not running, timeout after %s", util::Duration(std::chrono::seconds(10)));
    }
    std::this_thread::sleep_until(next);
    std::string leader = GetLeader();
    if (!leader.empty()) {
      log::Infof("Leader election running, current leader is %q", leader);
      running_ = true;
      return {};
    }
  }
}

std::string LeaderEngine::GetLeader() const {
  util::ReaderLock lock(leaderIdentityMutex_);
  return leaderIdentity_;
}

void LeaderEngine::updateLeaderIdentity(const std::string& id) {
  util::WriterLock lock(leaderIdentityMutex_);
  leaderIdentity_ = id;
}

void LeaderEngine::reportLeaderMetric(bool isLeader) {
  // Both label sets are removed first, so that a change of role does not leave the old series
  // beside the new one.
  leaderMetric_->Delete({"true", "false"});
  leaderMetric_->Delete({"true", "true"});
  leaderMetric_->Set(1.0, {"true", isLeader ? "true" : "false"});
}

std::shared_ptr<util::Chan<util::Signal>> LeaderEngine::Subscribe() {
  util::MutexLock lock(m_);
  auto c = std::make_shared<util::Chan<util::Signal>>(5);
  subscribers_.push_back(c);
  return c;
}

// Called on gaining the leadership, not on losing it.
void LeaderEngine::notify() {
  util::MutexLock lock(m_);
  for (auto& s : subscribers_) (void)s->Send(util::Signal{});
}

}  // namespace kelvane::leaderelection
