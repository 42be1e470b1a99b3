#include <algorithm>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/metadata/metadata.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/timer_service.h"

namespace kelvane::metadata {

namespace {

util::Mutex catalogMu;
std::map<std::string, std::shared_ptr<Collector>>& catalog() {
  static std::map<std::string, std::shared_ptr<Collector>> c;
  return c;
}

struct DefaultCollector {
  const char* name;
  const char* os;
  util::Duration interval;
  util::Duration min;
  util::Duration max;
  bool ignoreError;
};

using std::chrono::hours;
using std::chrono::minutes;

// The platform this agent reports as; rows for another platform are not
// scheduled.
constexpr const char* kThisOS = "linux";

const std::vector<DefaultCollector>& defaultCollectorTable() {
  static const std::vector<DefaultCollector> t = {
      {"host", "*", minutes(30), minutes(5), hours(4), false},
      {"agent_checks", "*", minutes(10), {}, {}, false},
      // Nothing registers "resources": its failure to schedule is ignored.
      {"resources", "linux", minutes(5), {}, {}, true},
  };
  return t;
}

const DefaultCollector* findDefault(const std::string& name) {
  for (const auto& row : defaultCollectorTable()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

struct MetadataProviders {
  std::string Name;
  int64_t Interval = 0;
  template <class F>
  void DecodeFields(F& f) {
    f("name", Name);
    f("interval", Interval);
  }
};

// One scheduled collector. Its sends and its heartbeat reads are tasks of
// the shared timer service: no thread of its own waits between sends.
struct ScheduledCollector {
  std::string name;
  util::Duration interval{};
  std::shared_ptr<Collector> collector;
  health::Handle healthHandle;
  util::TimerTask heartbeat;  // reads the health queue; stopped by Stop

  util::Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  // The next send. A trigger or a firing replaces it: the generation tells a
  // replaced task's call that it is no longer the one.
  uint64_t generation GUARDED_BY(mu) = 0;
  util::TimerTask next GUARDED_BY(mu);
  // Replaced tasks, kept until they have ended (destroying one that runs
  // would wait for its send).
  std::vector<util::TimerTask> replaced GUARDED_BY(mu);
  bool sending GUARDED_BY(mu) = false;
  // Sends run under the deadline of the last heartbeat read.
  util::Context sendCtx GUARDED_BY(mu);
  util::CancelFunc sendCancel GUARDED_BY(mu);

  util::Mutex sendMu;  // one send at a time
};

// How often a collector's heartbeat queue is read between sends: within
// the catalog's period, so that its queue is never found full while the
// collector is not sending.
constexpr util::Duration kHeartbeatRead = std::chrono::seconds(10);

class SchedulerImpl final : public Scheduler {
 public:
  SchedulerImpl(serializer::MetricSerializer* srl, SchedulerOptions opts)
      : srl_(srl),
        clock_(opts.clock ? *opts.clock : util::RealClock()),
        liveness_(opts.liveness),
        cfg_(opts.cfg ? *opts.cfg : config::Global()) {}
  ~SchedulerImpl() override { Stop(); }

  util::Error AddCollector(const std::string& name, util::Duration interval) override {
    std::shared_ptr<Collector> c;
    if (util::Error err = schedule(name, interval, c)) return err;
    // Init may call back into the scheduler (the inventories task triggers
    // sends): it runs outside the lock.
    if (auto* wi = dynamic_cast<CollectorWithInit*>(c.get())) (void)wi->Init();
    return {};
  }

  util::Error schedule(const std::string& name, util::Duration interval, std::shared_ptr<Collector>& c) {
    util::MutexLock lock(mu_);
    if (stopped_) return util::Errorf("scheduler stopped, cannot schedule %s", name);
    if (collectors_.count(name)) return util::Errorf("trying to schedule %s twice", name);
    c = LookupCollector(name);
    if (!c) return util::Errorf("Unable to find metadata collector: %s", name);
    auto sc = std::make_shared<ScheduledCollector>();
    sc->name = name;
    sc->interval = interval;
    sc->collector = c;
    const std::string healthName = "metadata-" + name;
    sc->healthHandle = liveness_ ? liveness_->Register(healthName) : health::RegisterLiveness(healthName);
    {
      auto [ctx, cancel] = util::WithCancel(util::Background());
      util::MutexLock l(sc->mu);
      sc->sendCtx = ctx;
      sc->sendCancel = cancel;
      armLocked(*sc, interval);
    }
    std::weak_ptr<ScheduledCollector> weak = sc;
    sc->heartbeat = util::Timers().Every(clock_, util::Duration::zero(), kHeartbeatRead, [this, weak] {
      if (auto p = weak.lock()) readHeartbeats(*p);
    });
    collectors_.emplace(name, std::move(sc));
    return {};
  }

  bool IsScheduled(const std::string& name) const override {
    util::MutexLock lock(mu_);
    return collectors_.count(name) > 0;
  }

  void TriggerAndResetCollectorTimer(const std::string& name, util::Duration delay) override {
    std::shared_ptr<ScheduledCollector> sc;
    {
      util::MutexLock lock(mu_);
      auto it = collectors_.find(name);
      if (it == collectors_.end()) {
        log::Error("Unable to find '" + name + "' in the running metadata collectors!");
        return;
      }
      sc = it->second;
    }
    // The new delay replaces a firing not yet taken.
    std::vector<util::TimerTask> ended;
    {
      util::MutexLock l(sc->mu);
      if (sc->stopped) return;
      ended = armLocked(*sc, delay);
    }
  }

  void Stop() override {
    std::map<std::string, std::shared_ptr<ScheduledCollector>> collectors;
    {
      util::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      collectors.swap(collectors_);
    }
    for (auto& [name, sc] : collectors) {
      util::TimerTask next;
      std::vector<util::TimerTask> replaced;
      {
        util::MutexLock l(sc->mu);
        sc->stopped = true;
        sc->sendCancel();
        next = std::move(sc->next);
        replaced.swap(sc->replaced);
      }
      // Outside the lock: a send in progress ends (its context is
      // cancelled) and is waited for.
      next.Stop();
      for (auto& t : replaced) t.Stop();
      sc->heartbeat.Stop();
      if (liveness_) {
        (void)liveness_->Deregister(sc->healthHandle);
      } else {
        (void)health::Deregister(sc->healthHandle);
      }
    }
  }

  config::Config& Cfg() const override { return cfg_; }

  void firstRun(const std::function<void()>& errorStop) {
    std::shared_ptr<Collector> host = LookupCollector("host");
    if (!host) {
      log::Error("Unable to find 'host' metadata collector in the catalog!");
      if (errorStop) errorStop();
      return;
    }
    if (util::Error err = host->Send(util::Background(), srl_)) {
      log::Errorf("Unable to send host metadata at first run: %v", err);
    }
  }

 private:
  // Makes `delay` the time to the next send. Returns the replaced tasks
  // that have ended, for the caller to drop outside the lock.
  std::vector<util::TimerTask> armLocked(ScheduledCollector& sc, util::Duration delay) REQUIRES(sc.mu) {
    std::vector<util::TimerTask> ended;
    std::erase_if(sc.replaced, [&](util::TimerTask& t) {
      if (t.Active()) return false;
      ended.push_back(std::move(t));
      return true;
    });
    if (sc.next) sc.replaced.push_back(std::move(sc.next));
    const uint64_t generation = ++sc.generation;
    ScheduledCollector* raw = &sc;
    sc.next = util::Timers().After(clock_, delay, [this, raw, generation] { fire(*raw, generation); });
    return ended;
  }

  void fire(ScheduledCollector& sc, uint64_t generation) {
    util::Context ctx;
    std::vector<util::TimerTask> ended;
    {
      util::MutexLock l(sc.mu);
      if (sc.stopped || generation != sc.generation) return;
      // The next send is one interval after this firing, however long this
      // one takes.
      ended = armLocked(sc, sc.interval);
    }
    util::MutexLock one(sc.sendMu);
    {
      util::MutexLock l(sc.mu);
      if (sc.stopped) return;
      ctx = sc.sendCtx;
      sc.sending = true;
    }
    if (util::Error err = sc.collector->Send(ctx, srl_)) {
      log::Errorf("Unable to send '%s' metadata: %v", sc.name, err);
    }
    util::MutexLock l(sc.mu);
    sc.sending = false;
  }

  // Takes the heartbeats waiting in the collector's health queue while it
  // is not sending (a send that hangs leaves them, and the collector shows
  // unhealthy); the next sends run under the last one's deadline.
  void readHeartbeats(ScheduledCollector& sc) {
    util::MutexLock l(sc.mu);
    if (sc.stopped || sc.sending) return;
    while (auto deadline = sc.healthHandle.C()->TryRecv()) {
      sc.sendCancel();
      auto [ctx, cancel] = util::WithDeadline(util::Background(), *deadline, clock_);
      sc.sendCtx = ctx;
      sc.sendCancel = cancel;
    }
  }

  serializer::MetricSerializer* srl_;
  util::Clock& clock_;
  health::Catalog* liveness_;
  config::Config& cfg_;
  mutable util::Mutex mu_;
  std::map<std::string, std::shared_ptr<ScheduledCollector>> collectors_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A configured provider, checked against its default row's bounds.
util::Error addCollector(Scheduler& s, const std::string& name, util::Duration interval) {
  if (const DefaultCollector* row = findDefault(name)) {
    if ((row->min.count() != 0 && interval < row->min) || (row->max.count() != 0 && interval > row->max)) {
      return util::Errorf("Ignoring collector '%s': interval %v is outside of accepted values (min: %v, max: %v)", name,
                          interval, row->min, row->max);
    }
  }
  if (util::Error err = s.AddCollector(name, interval)) {
    return util::Errorf("Unable to add '%s' metadata provider: %v", name, err);
  }
  log::Infof("Scheduled metadata provider '%v' to run every %v", name, interval);
  return {};
}

util::Error addDefaultCollector(Scheduler& s, const std::string& name) {
  const DefaultCollector* row = findDefault(name);
  if (!row) return util::Errorf("Unknown default metadata provider '%s'", name);
  if (std::string_view(row->os) != "*" && std::string_view(row->os) != kThisOS) return {};
  if (util::Error err = s.AddCollector(name, row->interval)) {
    if (!row->ignoreError) {
      log::Warnf("Could not add metadata provider for %s: %v", name, err);
      return err;
    }
  }
  log::Debugf("Scheduled default metadata provider '%v' to run every %v", name, row->interval);
  return {};
}

}  // namespace

void RegisterCollector(const std::string& name, std::shared_ptr<Collector> c) {
  util::MutexLock lock(catalogMu);
  catalog()[name] = std::move(c);
}

std::shared_ptr<Collector> LookupCollector(const std::string& name) {
  util::MutexLock lock(catalogMu);
  auto it = catalog().find(name);
  return it == catalog().end() ? nullptr : it->second;
}

std::vector<std::string> DefaultCollectorNames() {
  std::vector<std::string> names;
  for (const auto& row : defaultCollectorTable()) names.emplace_back(row.name);
  return names;
}

bool HostCollectorRegistered();

std::unique_ptr<Scheduler> NewScheduler(serializer::MetricSerializer* srl, SchedulerOptions opts) {
  (void)HostCollectorRegistered();
  auto errorStop = opts.errorStop;
  auto s = std::make_unique<SchedulerImpl>(srl, std::move(opts));
  if (s->Cfg().GetBool("enable_metadata_collection")) s->firstRun(errorStop);
  return s;
}

util::Error SetupMetadataCollection(Scheduler& s, const std::vector<std::string>& names) {
  config::Config& cfg = s.Cfg();
  if (!cfg.GetBool("enable_metadata_collection")) {
    log::Warn("Metadata collection disabled, only do that if another agent/zepstatsd is running on this host");
    return {};
  }
  std::vector<std::string> configured;
  std::vector<MetadataProviders> providers;
  if (util::Error err = cfg.UnmarshalKey("metadata_providers", providers)) {
    log::Errorf("Unable to parse metadata_providers config: %v", err);
    providers.clear();
  } else {
    log::Debug("Adding configured providers to the metadata collector");
  }
  for (const auto& p : providers) {
    if (p.Interval == 0) {
      log::Infof("Interval of metadata provider '%v' set to 0, skipping provider", p.Name);
      continue;
    }
    if (util::Error err = addCollector(s, p.Name, std::chrono::seconds(p.Interval))) {
      log::Error(err.message());
      continue;
    }
    configured.push_back(p.Name);
  }
  for (const auto& name : names) {
    if (std::find(configured.begin(), configured.end(), name) != configured.end()) continue;
    if (util::Error err = addDefaultCollector(s, name)) return err;
  }
  return {};
}

}  // namespace kelvane::metadata
