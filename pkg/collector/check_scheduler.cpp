/*
 * Builds checks from configurations, hands them to the collector and keeps their IDs under the
 * configuration's digest, so that Unschedule can find and stop them later. Load and run failures
 * go to one process-wide error store, which has its own lock and outlives any scheduler. Where
 * locks nest, the order is processMu, then the scheduler's m_, then the error store's m. Calls to
 * the collector are made without holding m_.
 */
#include "pkg/collector/check_scheduler.h"

#include <cctype>
#include <mutex>

#include "pkg/collector/loaders/loaders.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector {

namespace {

// Loader errors are dropped when a check of that name loads. A run error stays until a newer text
// for the same ID replaces it or ResetErrorsForTest clears the maps.
struct CollectorErrors {
  LoaderErrors loader;
  std::map<check::ID, std::string> run;
  std::shared_mutex m;

  // The published functions go through GetLoaderErrors and GetRunErrors, so each reading works on
  // a copy taken under the lock. Both call errors(), so neither may run in this thread before the
  // constructor returns: re-entering the initialisation of a local static is undefined.
  CollectorErrors() {
    auto page = std::make_shared<expvar::Map>();
    page->Set("LoaderErrors", std::make_shared<expvar::Func>([] {
      std::string out;
      util::JsonWriter w(out);
      w.Value(GetLoaderErrors());
      // Finish returns an error when writing failed; the reader then gets an empty object instead
      // of partial text.
      return w.Finish() ? std::string("{}") : out;
    }));
    page->Set("RunErrors", std::make_shared<expvar::Func>([] {
      std::string out;
      util::JsonWriter w(out);
      w.Value(GetRunErrors());
      return w.Finish() ? std::string("{}") : out;
    }));
    // A failed publication is only logged; errors are still recorded and can be read through the
    // getters.
    if (auto err = expvar::Publish("CheckScheduler", page)) log::Warnf("%v", err);
  }

  void setLoaderError(const std::string& checkName, const std::string& loaderName, const std::string& text) {
    std::unique_lock lk(m);
    loader[checkName][loaderName] = text;
  }
  void removeLoaderErrors(const std::string& checkName) {
    std::unique_lock lk(m);
    loader.erase(checkName);
  }
  void setRunError(const check::ID& id, const std::string& text) {
    std::unique_lock lk(m);
    run[id] = text;
  }
};

CollectorErrors& errors() {
  static CollectorErrors e;
  return e;
}

// Guards the pointer that ProcessScheduler returns by reference, so take it before calling that
// function.
std::mutex processMu;
CheckSchedulerPtr& ProcessScheduler() {
  static CheckSchedulerPtr s;
  return s;
}

// Bytes from 0x80 up count as word characters, so a multi-byte UTF-8 letter does not start a new
// word. The unsigned parameter matters, as isalnum is undefined for negative values.
bool WordChar(unsigned char ch) { return ch >= 0x80 || std::isalnum(ch) || ch == '_'; }

// ntp -> NtpCheck, ibm.mq -> Ibm.MqCheck, my_check -> My_checkCheck.
std::string AlternativeName(const std::string& name) {
  std::string out = name;
  // True at the first byte and after each non-word byte. In "ibm.mq" the dot sets it again, so
  // both i and m are raised; in "my_check" the underscore is a word character and c stays small.
  bool start = true;
  for (auto& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    if (start && u < 0x80 && std::islower(u)) ch = static_cast<char>(std::toupper(u));
    start = !WordChar(u);
  }
  return out + "Check";
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Touching the error store here publishes its page even if nothing has failed yet.
CheckScheduler::CheckScheduler(CollectorPtr collector) : collector_(std::move(collector)) { errors(); }

void CheckScheduler::AddLoader(check::LoaderPtr loader) {
  std::unique_lock lk(m_);
  // Compares pointers, not names, so two loaders may share a name. The order of addition is the
  // order in which getChecks tries them.
  for (const auto& l : loaders_) {
    if (l == loader) {
      log::Warnf("Loader %s was already added, skipping...", loader->String());
      return;
    }
  }
  loaders_.push_back(std::move(loader));
}

size_t CheckScheduler::LoaderCount() const {
  std::shared_lock lk(m_);
  return loaders_.size();
}

// The caller must hold m_, since this reads loaders_ without locking and m_ cannot be taken twice
// by one thread. An init_config that does not parse rejects the whole configuration, while a bad
// instance costs only itself.
std::expected<std::vector<check::CheckPtr>, util::Error> CheckScheduler::getChecks(const integration::Config& config) {
  auto initLoader = integration::ReadTextKey(config.InitConfig, "loader");
  if (!initLoader) return std::unexpected(initLoader.error());

  std::vector<check::CheckPtr> checks;
  for (const auto& instance : config.Instances) {
    auto instanceLoader = integration::ReadTextKey(instance, "loader");
    if (!instanceLoader) {
      log::Warnf("Unable to parse instance config for check `%s`: %v", config.Name, instance.str());
      continue;
    }
    // The instance's choice wins over the one in init_config; if both are empty, the loaders are
    // tried in turn until one delivers.
    const std::string selected = !instanceLoader->empty() ? *instanceLoader : *initLoader;
    if (!selected.empty()) {
      log::Debugf("Loading check instance for check '%s' using loader %s (init_config loader: %s, instance loader: %s)",
                  config.Name, selected, *initLoader, *instanceLoader);
    } else {
      log::Debugf("Loading check instance for check '%s' using default loaders", config.Name);
    }

    std::vector<std::string> failures;
    for (const auto& loader : loaders_) {
      if (!selected.empty() && selected != loader->Name()) {
        log::Debugf("Loader name %v does not match, skip loader %v for check %v", selected, loader->Name(),
                    config.Name);
        continue;
      }
      auto r = loader->Load(config, instance);
      if (!r.err && r.check) {
        log::Debugf("%v: successfully loaded check '%s'", loader->String(), config.Name);
        // Also erases what earlier loaders recorded in this same loop: once the check is loaded,
        // their failures no longer matter.
        errors().removeLoaderErrors(config.Name);
        checks.push_back(std::move(r.check));
        break;
      }
      util::Error err = r.err ? r.err : util::Error("the loader returned no check");
      // For a JMX instance a check that came with an error is kept and ends the search, with the
      // error left on record. For others the check is dropped and the next loader gets its turn.
      if (r.check && check::IsJMXInstance(config.Name, instance, config.InitConfig)) {
        log::Debugf("%v: loading issue for JMX check '%s', the agent will still attempt to schedule it",
                    loader->String(), config.Name);
        errors().setLoaderError(config.Name, loader->String(), err.message());
        checks.push_back(std::move(r.check));
        break;
      }
      errors().setLoaderError(config.Name, loader->String(), err.message());
      failures.push_back(util::Sprintf("%v: %s", loader->String(), err));
    }
    // Skipped loaders add no failure, so the sizes match only when each loader was tried and
    // failed. With three loaders and one selected, a failure gives 1 against 3 and this line is
    // not logged.
    if (!failures.empty() && failures.size() == loaders_.size()) {
      log::Errorf("Unable to load a check from instance of config '%s': %s", config.Name, Join(failures, "; "));
    }
  }
  // Partial success is success: one loaded instance is enough to avoid the error.
  if (checks.empty()) return std::unexpected(util::Errorf("unable to load any check from config '%s'", config.Name));
  return checks;
}

std::vector<check::CheckPtr> CheckScheduler::GetChecksFromConfigs(const std::vector<integration::Config>& configs,
                                                                  bool populateCache) {
  // Held exclusively while the loaders run, so a loader must not call back into a method of this
  // scheduler that locks m_.
  std::unique_lock lk(m_);
  std::vector<check::CheckPtr> all;
  for (const auto& config : configs) {
    if (!config.IsCheckConfig()) continue;
    if (config.HasFilter("MetricsFilter")) {
      log::Debugf("Config %s is filtered out for metrics collection, ignoring it", config.Name);
      continue;
    }
    const std::string digest = config.Digest();
    auto checks = getChecks(config);
    if (!checks) {
      log::Errorf("Unable to load the check: %v", checks.error());
      continue;
    }
    for (auto& c : *checks) {
      // The ID has to be read before the move on the next line empties c.
      if (populateCache) configToChecks_[digest].push_back(c->ID());
      all.push_back(std::move(c));
    }
  }
  return all;
}

void CheckScheduler::Schedule(const std::vector<integration::Config>& configs) {
  // The IDs are recorded before any check runs, and m_ is free again by the time RunCheck is
  // called. A check that the collector refuses therefore stays listed under its digest.
  for (const auto& c : GetChecksFromConfigs(configs, true)) {
    auto id = collector_->RunCheck(c);
    if (!id) {
      log::Errorf("Unable to run Check %s: %v", c->String(), id.error());
      errors().setRunError(c->ID(), id.error().message());
    }
  }
}

void CheckScheduler::Unschedule(const std::vector<integration::Config>& configs) {
  for (const auto& config : configs) {
    // The same conditions as in GetChecksFromConfigs: configurations skipped there have no
    // recorded IDs.
    if (!config.IsCheckConfig() || config.HasFilter("MetricsFilter")) continue;
    const std::string digest = config.Digest();
    std::vector<check::ID> ids;
    {
      // Copies the IDs and lets go of the lock, so stopping a check does not block other users of
      // the scheduler.
      std::shared_lock lk(m_);
      auto it = configToChecks_.find(digest);
      if (it == configToChecks_.end()) continue;
      ids = it->second;
    }
    std::vector<check::ID> remaining;
    for (const auto& id : ids) {
      if (auto err = collector_->StopCheck(id)) {
        log::Errorf("Error stopping check %s: %s", id, err);
        errors().setRunError(id, err.message());
        remaining.push_back(id);
      }
    }
    std::unique_lock lk(m_);
    // IDs that could not be stopped stay listed, and a later Unschedule tries them again. If a
    // stops and b fails, the entry shrinks from a, b to b.
    if (remaining.empty()) {
      configToChecks_.erase(digest);
    } else {
      configToChecks_[digest] = std::move(remaining);
    }
  }
}

void CheckScheduler::Stop() {
  if (collector_) collector_->Stop();
}

std::vector<check::ID> CheckScheduler::IDsForDigest(const std::string& digest) const {
  std::shared_lock lk(m_);
  auto it = configToChecks_.find(digest);
  return it == configToChecks_.end() ? std::vector<check::ID>{} : it->second;
}

CheckSchedulerPtr InitCheckScheduler(CollectorPtr collector) {
  std::lock_guard lk(processMu);
  auto& s = ProcessScheduler();
  // A later call gets the existing scheduler, and the collector it passed is not used.
  if (s) return s;
  s = std::make_shared<CheckScheduler>(std::move(collector));
  // processMu is still held here, so GetCheckScheduler cannot hand out a scheduler whose loaders
  // are only partly added.
  for (const auto& loader : loaders::LoaderCatalog()) {
    s->AddLoader(loader);
    log::Debugf("Added %s to Check Scheduler", loader->String());
  }
  return s;
}

CheckSchedulerPtr GetCheckScheduler() {
  std::lock_guard lk(processMu);
  return ProcessScheduler();
}

void ResetCheckSchedulerForTest() {
  std::lock_guard lk(processMu);
  ProcessScheduler().reset();
}

std::vector<check::CheckPtr> GetChecksByNameForConfigs(const std::string& checkName,
                                                       const std::vector<integration::Config>& configs) {
  // This shared pointer keeps the scheduler alive during the load even if the process-wide one is
  // reset meanwhile.
  auto s = GetCheckScheduler();
  if (!s) return {};
  const std::string alt = AlternativeName(checkName);
  std::vector<check::CheckPtr> out;
  // Passing false leaves the ID map alone, but loading still records and clears loader errors as
  // usual.
  for (auto& c : s->GetChecksFromConfigs(configs, false)) {
    const std::string name = c->String();
    if (name == checkName || name == alt) out.push_back(std::move(c));
  }
  return out;
}

LoaderErrors GetLoaderErrors() {
  auto& e = errors();
  std::shared_lock lk(e.m);
  return e.loader;
}

std::map<check::ID, std::string> GetRunErrors() {
  auto& e = errors();
  std::shared_lock lk(e.m);
  return e.run;
}

void ResetErrorsForTest() {
  auto& e = errors();
  std::unique_lock lk(e.m);
  e.loader.clear();
  e.run.clear();
}

}  // namespace kelvane::collector
