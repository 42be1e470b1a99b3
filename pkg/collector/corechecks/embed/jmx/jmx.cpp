/*
 * Turns a JMX instance into a check whose run publishes its configuration for the shared fetcher
 * and then blocks until Stop. Load configures the fetcher and derives the check's ID from a
 * reduced, single-instance configuration. Run starts the fetcher if that is enabled and still to
 * be done, then schedules the configuration under that ID; Stop takes it out again. One
 * process-wide State holds the fetcher, the set and the lock that orders these steps. Making a
 * loader replaces the fetcher record, so it comes before the loads that configure it.
 */
#include "pkg/collector/corechecks/embed/jmx/jmx.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "pkg/beanpoll/beanpoll.h"
#include "pkg/collector/loaders/loaders.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/status/status.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/chan.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::embed::jmx {
namespace {

// The shared fetcher: one record per process, started by the first JMX run.
struct Runner {
  std::unique_ptr<beanpoll::Beanpoll> beanpoll;
  // Turns true only after Start has succeeded, so a run that follows a failed start tries again.
  bool started = false;
};

struct State {
  cache::BasicCache scheduledConfigs;
  util::Mutex lock;  // serialises scheduling, unscheduling and the first start
  Runner runner GUARDED_BY(lock);
  // Atomic because SetRunnerEnabled writes it without taking the lock.
  std::atomic<bool> runnerEnabled{true};
};
State& S() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

// Drops the earlier fetcher record together with what instances had configured on it, and makes
// the next enabled run start the new one.
void initRunner() {
  util::MutexLock lock(S().lock);
  S().runner.beanpoll = std::make_unique<beanpoll::Beanpoll>();
  S().runner.beanpoll->LogLevel = config::Global().GetString("log_level");
  S().runner.started = false;
}

// Every instance configures the same fetcher object. An error from the instance returns before
// init_config is applied, and Load then makes no check.
util::Error configureRunner(const integration::Data& instance, const integration::Data& initConfig) {
  util::MutexLock lock(S().lock);
  if (!S().runner.beanpoll) S().runner.beanpoll = std::make_unique<beanpoll::Beanpoll>();
  if (util::Error err = S().runner.beanpoll->ConfigureFromInstance(instance)) return err;
  return S().runner.beanpoll->ConfigureFromInitConfig(initConfig);
}

// The caller holds the lock. A failure is both returned and recorded in the JMX status with the
// current Unix time; a success does not clear an earlier record.
util::Error startRunner() REQUIRES(S().lock) {
  Runner& r = S().runner;
  if (!r.beanpoll) r.beanpoll = std::make_unique<beanpoll::Beanpoll>();
  if (util::Error err = r.beanpoll->Start(true)) {
    status::SetJMXStartupError({err.message(), static_cast<int64_t>(std::time(nullptr))});
    return err;
  }
  r.started = true;
  return {};
}

void addScheduledConfig(const std::string& key, const integration::Config& c) {
  // The stored type must match the any_cast in GetScheduledConfigs exactly, const included, or the
  // entry would be silently left out there.
  S().scheduledConfigs.Add(key, std::make_shared<const integration::Config>(c));
}

class JMXCheck final : public check::Check {
 public:
  JMXCheck(std::string id, std::string name, integration::Config config, std::string source, bool telemetry)
      : id_(std::move(id)), name_(std::move(name)), config_(std::move(config)), source_(std::move(source)),
        telemetry_(telemetry) {}

  void Cancel() override {}
  std::string ConfigSource() const override { return source_; }
  util::Error Configure(const integration::Data&, const integration::Data&, const std::string&) override { return {}; }
  std::expected<check::SenderStats, util::Error> GetSenderStats() override { return check::SenderStats{}; }
  std::vector<util::Error> GetWarnings() override { return {}; }
  check::ID ID() const override { return id_; }
  util::Duration Interval() const override { return util::Duration::zero(); }
  bool IsTelemetryEnabled() const override { return telemetry_; }

  // Nothing is ever sent on stop_, so the receive ends only when Stop closes the channel. A failed
  // start returns at once with nothing scheduled.
  util::Error Run() override {
    if (util::Error err = scheduleCheck()) return err;
    (void)stop_.Recv();
    log::Infof("jmx check %s stopped", name_);
    return {};
  }

  void Stop() override {
    // The exchange lets a single caller through, so the channel is closed once however often Stop
    // is called.
    if (stopOnce_.exchange(true)) return;
    // Closing comes before locking. A scheduleCheck that already holds the lock may still add the
    // entry, and the Remove below deletes it; one that gets the lock later sees the closed channel
    // and adds nothing. Removing first would let an entry slip in and stay.
    stop_.Close();
    util::MutexLock lock(S().lock);
    S().scheduledConfigs.Remove(id_);
  }

  std::string String() const override { return name_; }
  std::string Version() const override { return ""; }

 private:
  util::Error scheduleCheck() {
    // Held through the start and its retries, so two first runs cannot both start the fetcher.
    // Stop and other runs wait meanwhile.
    util::MutexLock lock(S().lock);
    if (S().runnerEnabled.load() && !S().runner.started) {
      util::Error err = check::Retry(
          std::chrono::seconds(5), 3,
          []() {
            // The lambda is analysed on its own, so this tells the thread-safety analysis that the
            // lock startRunner requires is held.
            S().lock.AssertHeld();
            return startRunner();
          },
          "beanpoll");
      if (err) return err;
    }
    // A check stopped before its run leaves nothing scheduled.
    if (!stop_.Closed()) addScheduledConfig(id_, config_);
    return {};
  }

  std::string id_, name_;
  integration::Config config_;
  std::string source_;
  bool telemetry_;
  util::Chan<bool> stop_;
  std::atomic<bool> stopOnce_{false};
};

class JMXCheckLoader final : public check::Loader {
 public:
  check::LoadResult Load(const integration::Config& config, const integration::Data& instance) override {
    if (!check::IsJMXInstance(config.Name, instance, config.InitConfig)) {
      return {nullptr, util::Error("check is not a jmx check, or unable to determine if it's so")};
    }
    if (util::Error err = configureRunner(instance, config.InitConfig)) {
      (void)log::Errorf("jmx.loader: could not configure check: %s", err);
      return {nullptr, err};
    }
    // Unreadable common options do not refuse the check. The error is kept and returned beside it,
    // so callers must look at both fields of the result.
    util::Error remembered;
    if (auto common = integration::ParseCommonInstanceConfig(instance); !common) {
      log::Debugf("jmx.loader: invalid instance for check %s: %s", config.Name, common.error());
      remembered = common.error();
    }
    // Only these fields enter the key and the scheduled set. Source is left out and handed to the
    // check separately.
    integration::Config one;
    one.Name = config.Name;
    one.Instances = {instance};
    one.InitConfig = config.InitConfig;
    one.MetricConfig = config.MetricConfig;
    one.LogsConfig = config.LogsConfig;
    one.ADIdentifiers = config.ADIdentifiers;
    one.Provider = config.Provider;
    one.Entity = config.Entity;
    // Computed before one is moved into the check. It serves as the check's ID and as its key in
    // the scheduled set, which is how Stop finds the entry.
    const std::string key = ConfigKey(one);
    auto chk = std::make_shared<JMXCheck>(key, config.Name, std::move(one), config.Source,
                                          ::kelvane::utils::IsCheckEnabled(config::Global(), "jmx"));
    return {chk, remembered};
  }
  std::string Name() const override { return "jmx"; }
  std::string String() const override { return "JMX Check Loader"; }
};

}  // namespace

check::LoaderPtr NewJMXCheckLoader() {
  initRunner();
  return std::make_shared<JMXCheckLoader>();
}

void RegisterLoader() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The lambda puts off NewJMXCheckLoader, and with it the reset of the runner, until the
    // factory is called.
    loaders::RegisterLoader(10, [] { return loaders::LoaderFactoryResult{NewJMXCheckLoader(), {}}; });
  });
}

// Read when a check is scheduled, so it affects later runs only and does not stop a fetcher that
// is already going.
void SetRunnerEnabled(bool on) { S().runnerEnabled.store(on); }

std::string ConfigKey(const integration::Config& config) { return util::Sprintf("%v_%v", config.Name, config.Digest()); }

void AddScheduledConfig(const integration::Config& config) { addScheduledConfig(ConfigKey(config), config); }

std::map<std::string, integration::Config> GetScheduledConfigs() {
  std::map<std::string, integration::Config> out;
  // Each configuration is copied out, so the caller's map stays valid after a check removes its
  // entry.
  for (auto& [k, v] : S().scheduledConfigs.Items()) {
    if (auto* p = std::any_cast<std::shared_ptr<const integration::Config>>(&v)) out.emplace(k, **p);
  }
  return out;
}

int64_t GetScheduledConfigsModificationTimestamp() { return S().scheduledConfigs.GetModified(); }

void StopBeanpoll() {
  // Carried out of the locked block so that the logging happens after the lock is released.
  util::Error err;
  {
    util::MutexLock lock(S().lock);
    Runner& r = S().runner;
    if (!r.beanpoll || !r.started) return;
    err = r.beanpoll->Stop();
  }
  if (err) (void)log::Errorf("failure to kill beanpoll process: %s", err);
}

}  // namespace kelvane::collector::corechecks::embed::jmx
