// PythonCheck: one configured instance of a Python check, run through
// runbridge; and the finaliser task that drops its scripting references.
#include <yaml-cpp/yaml.h>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/cascara/codecs.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::python {
namespace {

// The interval a check holds from construction until Configure reads a positive one from the
// instance section.
inline constexpr util::Duration kDefaultInterval = std::chrono::seconds(40);

// ---- The finaliser task ----------------------------------------------------------

struct Release {
  std::string checkID;
  runbridge_pyobject_s* cls;
  // Null when Configure never built an instance; Run then drops the class reference alone.
  runbridge_pyobject_s* instance;
};

// Background thread that drops the references queued by check destructors, so a destructor does
// not wait for the interpreter lock itself. stopping_ refuses new work while the queue drains, and
// busy_ covers a release that has been popped but not finished. Both Loop and WaitIdle sleep on
// cv_, so every state change uses NotifyAll: waking one waiter could pick the wrong one.
class Finalizer {
 public:
  // A process that ends without Destroy still joins the task.
  ~Finalizer() { Stop(); }

  // Does nothing while the task runs. After a completed Stop it launches a fresh thread, which is
  // why stopping_ is cleared here.
  void Start() {
    util::MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = util::StartThread("python-release", [this] { Loop(); });
  }

  // Runs what is queued, then ends the task.
  void Stop() {
    std::thread t;
    {
      util::MutexLock lock(mu_);
      if (!running_) return;
      stopping_ = true;
      cv_.NotifyAll();
      // Moved out so that the join can happen without mu_. Loop needs that mutex to drain the
      // queue, so joining while holding it would deadlock.
      t = std::move(thread_);
    }
    t.join();
    util::MutexLock lock(mu_);
    // Cleared only after the join: until the old thread has ended, Start still sees a running task
    // and does not launch a second one.
    running_ = false;
  }

  // False when no task runs: the references are then left to the
  // runtime's teardown.
  bool Enqueue(Release r) {
    util::MutexLock lock(mu_);
    // Once stopping_ is set, the loop may already have found the queue empty and returned, and an
    // entry pushed then would never run.
    if (!running_ || stopping_) return false;
    queue_.push_back(std::move(r));
    cv_.NotifyAll();
    return true;
  }

  // Blocks until the queue is empty and no release is in progress; returns at once if that already
  // holds.
  void WaitIdle() {
    util::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
  }

 private:
  void Loop() {
    for (;;) {
      Release r;
      {
        util::MutexLock lock(mu_);
        // A stop request wakes the loop but does not end it while work remains. With three entries
        // queued at Stop, three passes run them and the fourth finds the queue empty and returns.
        cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        r = std::move(queue_.front());
        queue_.pop_front();
        // Set in the same critical section as the pop; otherwise WaitIdle could see an empty queue
        // while this release is still running.
        busy_ = true;
      }
      // Called without mu_, so Enqueue does not block while this thread waits for the interpreter
      // lock.
      Run(r);
      util::MutexLock lock(mu_);
      busy_ = false;
      cv_.NotifyAll();
    }
  }

  // Reference counts may only change under the interpreter lock. If it cannot be taken, both
  // references stay as they are and only a warning is logged.
  static void Run(const Release& r) {
    log::Debugf("Running finalizer for check %s", r.checkID);
    auto glock = newStickyLock();
    if (!glock) {
      (void)log::Warnf("Could not finalize check %s: %s", r.checkID, glock.error().message());
      return;
    }
    runbridge_s* rb = glock->runtime();
    runbridge_decref(rb, r.cls);
    if (r.instance != nullptr) runbridge_decref(rb, r.instance);
  }

  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Release> queue_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

Finalizer& TheFinalizer() {
  static Finalizer f;
  return f;
}

void LogSenderError(const check::ID& id, const util::Error& err) {
  log::Errorf("failed to retrieve a sender for check %s: %s", id, err.message());
}

}  // namespace

void StartFinalizer() { TheFinalizer().Start(); }
void StopFinalizer() { TheFinalizer().Stop(); }
void WaitFinalizersForTest() { TheFinalizer().WaitIdle(); }

// The caller gives up both references here, whether or not the task accepts them.
void EnqueueFinalizer(std::string checkID, runbridge_pyobject_s* cls, runbridge_pyobject_s* instance) {
  if (!TheFinalizer().Enqueue(Release{std::move(checkID), cls, instance})) {
    log::Debugf("no finalizer task: the references of check %s go with the runtime", checkID);
  }
}

// ---- PythonCheck -------------------------------------------------------------------

std::expected<std::shared_ptr<PythonCheck>, util::Error> NewPythonCheck(const std::string& name,
                                                                        runbridge_pyobject_s* cls) {
  {
    auto glock = newStickyLock();
    if (!glock) return std::unexpected(glock.error());
    // This reference belongs to the new check, and its destructor hands it to the finaliser. The
    // lock covers only the increment and is released before the configuration is read.
    runbridge_incref(glock->runtime(), cls);
  }
  bool telemetry = utils::IsCheckEnabled(config::Global(), name);
  return std::make_shared<PythonCheck>(name, cls, telemetry);
}

PythonCheck::PythonCheck(std::string name, runbridge_pyobject_s* cls, bool telemetry)
    : ModuleName(std::move(name)), class_(cls), interval_(kDefaultInterval), telemetry_(telemetry) {}

// A check that was never configured has no id, so the module name stands in for it in the
// finaliser's messages.
PythonCheck::~PythonCheck() { EnqueueFinalizer(id_.empty() ? ModuleName : id_, class_, instance_); }

// Returns the instance YAML with collection_interval set to the given seconds, replacing any value
// already there. For example, "host: a" with 15 becomes "host: a" followed by
// "collection_interval: 15" and a newline. Parse errors come back as an error, not as an
// exception.
std::expected<std::string, util::Error> setCollectionIntervalToInstanceData(const std::string& instance,
                                                                            int64_t seconds) {
  try {
    YAML::Node doc = YAML::Load(instance);
    // An empty instance section parses to null; it becomes an empty map so the key below can be
    // added.
    if (!doc || doc.IsNull()) doc = YAML::Node(YAML::NodeType::Map);
    if (!doc.IsMap()) return std::unexpected(util::Error("yaml: instance is not a mapping"));
    doc["collection_interval"] = seconds;
    YAML::Emitter out;
    out << doc;
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return std::unexpected(util::Error(std::string("yaml: ") + e.what()));
  }
}

// Fills in the check from its two YAML sections and builds the Python instance. Bad sections or a
// failed constructor end it with an error; a missing sender is only logged, and the sender
// settings are then skipped.
util::Error PythonCheck::Configure(const integration::Data& instance, const integration::Data& initConfig,
                                   const std::string& source) {
  // Comes first because the sender lookups, the log messages and the Python constructor below all
  // use id_.
  id_ = check::Identify(*this, instance, initConfig);

  auto global = integration::ParseCommonGlobalConfig(initConfig);
  if (!global) {
    log::Errorf("invalid init_config section for check %s: %s", id_, global.error().message());
    return global.error();
  }
  if (!global->Service.empty()) {
    if (auto s = aggregator::GetSender(id_)) {
      (*s)->SetCheckService(global->Service);
    } else {
      LogSenderError(id_, s.error());
    }
  }
  auto common = integration::ParseCommonInstanceConfig(instance);
  if (!common) {
    log::Errorf("invalid instance section for check %s: %s", id_, common.error().message());
    return common.error();
  }
  // Zero or less leaves interval_ as it was, so a new check with no setting keeps 40 seconds.
  if (common->GetCollectionInterval() > 0) interval_ = std::chrono::seconds(common->GetCollectionInterval());
  if (common->EmptyDefaultHostname || !common->Service.empty()) {
    if (auto s = aggregator::GetSender(id_)) {
      if (common->EmptyDefaultHostname) (*s)->DisableDefaultHostname(true);
      // Runs after the init_config service was set, so a service named in the instance section is
      // the later of the two calls.
      if (!common->Service.empty()) (*s)->SetCheckService(common->Service);
    } else {
      LogSenderError(id_, s.error());
    }
  }
  // The Python side receives the interval actually in effect: 15 if the instance says 15, or 40 if
  // it says nothing.
  auto rewritten = setCollectionIntervalToInstanceData(
      instance.str(), std::chrono::duration_cast<std::chrono::seconds>(interval_).count());
  if (!rewritten) return rewritten.error();
  if (util::Error err = configureInstance(*rewritten, initConfig.str())) return err;
  source_ = source;
  if (auto s = aggregator::GetSender(id_)) {
    (*s)->FinalizeCheckServiceTag();
  } else {
    LogSenderError(id_, s.error());
  }
  log::Debugf("python check configure done %s", ModuleName);
  return {};
}

// Builds the check instance in the runtime: the current constructor, else
// the deprecated one that also takes the agent configuration.
util::Error PythonCheck::configureInstance(const std::string& instance, const std::string& initConfig) {
  runbridge_s* rb = RuntimeHandle();
  if (rb == nullptr) return util::Error("python is not initialized");
  // Named locals keep the C strings alive across both constructor attempts; they are released when
  // the function returns.
  CText cInit = Tracked(initConfig), cInstance = Tracked(instance), cID = Tracked(id_), cName = Tracked(ModuleName);
  runbridge_pyobject_s* obj = nullptr;
  if (get_check(rb, class_, cInit.get(), cInstance.get(), cID.get(), cName.get(), &obj) == 1) {
    instance_ = obj;
    return {};
  }
  // Read before the second attempt, so the final message can show both failures.
  util::Error first = getRunbridgeError(rb);
  (void)log::Warnf("could not get a '%s' check instance with the new api: %s", ModuleName, first.message());
  (void)log::Warnf("trying to instantiate the check with the old api, passing agentConfig to the constructor");
  auto agentConfig = cascara::WriteYamlDocument(config::Global().AllSettings());
  if (!agentConfig) {
    log::Errorf("error serializing agent config: %s", agentConfig.error().message());
    return agentConfig.error();
  }
  CText cAgent = Tracked(*agentConfig);
  if (get_check_deprecated(rb, class_, cInit.get(), cInstance.get(), cAgent.get(), cID.get(), cName.get(), &obj) != 1) {
    util::Error second = getRunbridgeError(rb);
    if (first) {
      return util::Error("could not invoke '" + ModuleName +
                         "' python check constructor. New constructor API returned:\n" + first.message() +
                         "Deprecated constructor API returned:\n" + second.message());
    }
    return util::Error("could not invoke '" + ModuleName + "' python check constructor: " + second.message());
  }
  (void)log::Warnf(
      "passing `agentConfig` to the constructor is deprecated, please use the `get_config` function from the "
      "'zephrel_agent' package (%s).",
      ModuleName);
  // Assigned only after a constructor reported success; on the failure paths above instance_ is
  // left untouched.
  instance_ = obj;
  return {};
}

// A worker running Python checks one after the other keeps the
// interpreter lock between them (see BetweenPythonRuns): handing it to
// another waiting worker after every run, and waiting to get it back for
// the next, cost each run two thread switches.
namespace {

// Both variables are per thread, since a kept lock may only be reused by the worker that took it.
// The flag is set by BetweenPythonRuns and read at the end of runCheck.
thread_local bool keepLockAfterRun = false;
thread_local std::optional<stickyLock> keptLock;

std::expected<stickyLock, util::Error> takeRunLock() {
  if (keptLock) {
    // Moving from an optional leaves it engaged, so keptLock needs the explicit reset. If the
    // runtime no longer matches, kept is destroyed at the end of this block, before a new lock is
    // requested.
    std::optional<stickyLock> kept = std::move(keptLock);
    keptLock.reset();
    // Kept across a Destroy: let it go, the run fails as without it.
    if (kept->runtime() == RuntimeHandle()) return std::move(*kept);
  }
  return newStickyLock();
}

}  // namespace

// Call it on the worker thread before each run, and with null once there is no further check. For
// two Python checks A and B: the call for A sets the flag, A's run stores its lock, the call for B
// leaves it stored, B's run reuses it, and the call with null releases it.
void BetweenPythonRuns(const check::Check* next) {
  keepLockAfterRun = next != nullptr && dynamic_cast<const PythonCheck*>(next) != nullptr;
  if (!keepLockAfterRun) keptLock.reset();
}

util::Error PythonCheck::runCheck(bool commit) {
  auto glock = takeRunLock();
  if (!glock) return glock.error();
  // The lock's runtime: Destroy may run meanwhile (the agent stopping) and
  // then leaves it in place for this run.
  util::Error err = runCheckLocked(glock->runtime(), commit);
  // Reached after failed runs too, so an error from one check does not give up the lock.
  if (keepLockAfterRun) keptLock.emplace(std::move(*glock));
  return err;
}

util::Error PythonCheck::runCheckLocked(runbridge_s* rb, bool commit) {
  log::Debugf("Running python check %s (version: '%s', id: '%s')", ModuleName, version_, id_);
  // Three outcomes: null means the call itself failed, an empty string means success, and other
  // text is the check's own error message.
  char* result = run_check(rb, instance_);
  if (result == nullptr) {
    if (util::Error err = getRunbridgeError(rb)) return err;
    return util::Error("An error occurred while running python check " + ModuleName);
  }
  CText owned(result, &_free);
  if (auto manager = check::handler::GetCheckManager()) {
    if (auto h = manager->GetCheckHandler(id_)) h->SubmitComplete();
  }
  if (commit) {
    auto s = aggregator::GetSender(id_);
    if (!s) return util::Error("Failed to retrieve a Sender instance: " + s.error().message());
    (*s)->Commit();
  }
  // Collected before the result text is examined, so a check that reports an error still delivers
  // its warnings.
  lastWarnings_ = getPythonWarnings(rb);
  if (result[0] != '\0') return util::Error(std::string(result));
  return {};
}

std::vector<util::Error> PythonCheck::getPythonWarnings(runbridge_s* rb) {
  std::vector<util::Error> warnings;
  // The array ends with a null entry. The entries and the array are separate allocations; each
  // text is copied before it is freed, and the array goes last.
  char** array = get_checks_warnings(rb, instance_);
  if (array == nullptr) {
    if (util::Error err = getRunbridgeError(rb)) {
      log::Errorf("error while collecting python check's warnings: %s", err.message());
    }
    return warnings;
  }
  for (uint32_t i = 0; array[i] != nullptr; i++) {
    warnings.emplace_back(std::string(array[i]));
    runbridge_free(rb, array[i]);
  }
  runbridge_free(rb, array);
  return warnings;
}

std::vector<util::Error> PythonCheck::GetWarnings() {
  std::vector<util::Error> out;
  // Hands over the warnings and leaves the list empty, so a second call before the next run
  // returns nothing.
  out.swap(lastWarnings_);
  return out;
}

void PythonCheck::Cancel() {
  {
    auto glock = newStickyLock();
    if (!glock) {
      (void)log::Warnf("failed to cancel check %s: %s", id_, glock.error().message());
      return;
    }
    cancel_check(glock->runtime(), instance_);
    if (util::Error err = getRunbridgeError(glock->runtime())) (void)log::Warnf("failed to cancel check %s: %s", id_, err.message());
    // Still inside the lock's scope, so the sender is removed before this thread gives up the
    // interpreter lock.
    aggregator::DestroySender(id_);
  }
}

std::expected<check::SenderStats, util::Error> PythonCheck::GetSenderStats() {
  auto s = aggregator::GetSender(id_);
  if (!s) return std::unexpected(util::Error("Failed to retrieve a Sender instance: " + s.error().message()));
  return (*s)->GetSenderStats();
}

}  // namespace kelvane::collector::python
