// The scripting diagnostics: the memory tracker, the lint report, the
// integration list and the psutil folder setting.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include "pkg/util/nlohmann/json.h"

#include "pkg/aggregator/aggregator.h"
#include "pkg/collector/python/python.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metrics/series.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/poll.h"
#include "pkg/util/stackdump/stackdump.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/version/version.h"

namespace kelvane::collector::python {

// The stats lock: the configure-error map (loader.cpp) and the lint
// findings.
extern util::SharedMutex statsMu;

namespace {

// ---- Memory tracker ----------------------------------------------------------

std::shared_ptr<telemetry::Counter> CounterOrNoOp(std::string_view name, std::string_view help) {
  // Falls back to a no-op counter, so users of the result need no null check.
  auto c = telemetry::NewCounter("runbridge", name, {}, help);
  return c ? *c : telemetry::NoOpCounter();
}

// Each quantity is kept twice, once as a telemetry instrument and once as an expvar integer.
// MemoryTracker must update both together, or the two outputs drift apart.
struct Totals {
  // The telemetry instruments (no-ops when their registration is refused).
  std::shared_ptr<telemetry::Counter> freedBytesTlm = CounterOrNoOp("freed_bytes", "Freed memory amount");
  std::shared_ptr<telemetry::Gauge> inuseBytesTlm = [] {
    auto g = telemetry::NewGauge("runbridge", "inuse_bytes", {}, "In-use memory");
    return g ? *g : telemetry::NoOpGauge();
  }();
  std::shared_ptr<telemetry::Counter> allocatedBytesTlm = CounterOrNoOp("allocated_bytes", "Allocated bytes amount");
  std::shared_ptr<telemetry::Counter> allocationsTlm = CounterOrNoOp("allocations", "Allocations count");
  std::shared_ptr<telemetry::Counter> freesTlm = CounterOrNoOp("frees", "Frees count");
  std::shared_ptr<telemetry::Counter> untrackedFreesTlm = CounterOrNoOp("untracked_frees", "Untracked frees count");

  std::shared_ptr<expvar::Int> inuseBytes = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> allocatedBytes = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> freedBytes = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> allocations = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> frees = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> untrackedFrees = std::make_shared<expvar::Int>();
};

Totals& TrackedTotals() {
  // Built once, on the first call, and never deleted, so memory events that arrive during process
  // exit still find valid counters.
  static Totals* t = [] {
    auto* totals = new Totals();
    auto m = std::make_shared<expvar::Map>();
    m->Set("InuseBytes", totals->inuseBytes);
    m->Set("AllocatedBytes", totals->allocatedBytes);
    m->Set("FreedBytes", totals->freedBytes);
    m->Set("Allocations", totals->allocations);
    m->Set("Frees", totals->frees);
    m->Set("UntrackedFrees", totals->untrackedFrees);
    (void)expvar::Publish("runbridge", m);  // best effort: the name is the package's own
    return totals;
  }();
  return *t;
}

std::string StackTrace() { return stackdump::Current(16 * 1024); }

// The allocation map, sharded so concurrent allocations rarely meet.
constexpr size_t kShards = 16;
// Recorded sizes of live allocations, keyed by address. An address maps to the same shard every
// time, so its free looks where its allocation was stored.
struct Shard {
  util::Mutex mu;
  std::unordered_map<void*, uint64_t> sizes GUARDED_BY(mu);
};
Shard shards[kShards];
// Drops the low four bits, which are zero for 16-byte aligned blocks and would otherwise send all
// of those to shard 0. For example, 0x1230 becomes 0x123 and lands in shard 3, while 0x1240 lands
// in shard 4.
Shard& ShardOf(void* p) { return shards[(reinterpret_cast<uintptr_t>(p) >> 4) % kShards]; }

// ---- Lint report --------------------------------------------------------------------

util::Mutex lintedMu;
// Names of checks whose lint has been claimed; reportPy3Warnings adds a name before it starts
// work.
std::set<std::string> linted GUARDED_BY(lintedMu);
// Held while the linter process runs, so lint threads take turns and at most one such process is
// started from reportPy3Warnings at a time.
util::Mutex linterMu;
std::map<std::string, std::vector<std::string>> py3Warnings GUARDED_BY(statsMu);

util::Mutex lintPythonMu;
std::string lintPythonForTest GUARDED_BY(lintPythonMu);

util::Mutex sinkMu;
RecurrentSeriesSink seriesSink GUARDED_BY(sinkMu);

// The running lints; a process that ends without Destroy still joins them.
struct LintTasks {
  ~LintTasks() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::thread> threads;
};
util::Mutex lintsMu;
// Defined after the linted set, the warning map and the sink. Statics in one source file are
// destroyed in reverse order, so the threads are joined while those objects still exist.
LintTasks lints GUARDED_BY(lintsMu);

const std::vector<std::string>& AgentVersionTags() {
  // Computed once. If the version cannot be obtained, the list stays empty for the life of the
  // process and the series goes out without version tags.
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> t;
    if (auto v = version::Agent()) {
      t.push_back("agent_version_major:" + std::to_string(v->Major));
      t.push_back("agent_version_minor:" + std::to_string(v->Minor));
      t.push_back("agent_version_patch:" + std::to_string(v->Patch));
    }
    return t;
  }();
  return tags;
}

// The test override wins; otherwise the path is bin/python3 under the embedded home, so a home of
// /opt/py gives /opt/py/bin/python3. An empty result means there is no interpreter, and
// validatePython3 reports that as a failure.
std::string LintPython() {
  {
    util::MutexLock lock(lintPythonMu);
    if (!lintPythonForTest.empty()) return lintPythonForTest;
  }
  const std::string home = EmbeddedPythonHome();
  return home.empty() ? "" : (std::filesystem::path(home) / "bin" / "python3").string();
}

struct CommandResult {
  // The raw wait status, to be read with the W* macros; -1 when no child was started.
  int status = -1;
  std::string out;
  std::string err;
  // Empty means the command ran and exited with 0. Callers test this field, not status.
  std::string failure;
};

// Runs `argv` with a deadline, its output and error captured.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  CommandResult r;
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of programs that other threads may start at the same
  // moment.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    r.failure = "pipe failed";
    return r;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    r.failure = "pipe failed";
    return r;
  }
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which outlive the call. execv takes non-const
  // pointers, hence the cast.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Made before the fork: the child may only make async-signal-safe calls.
  const std::string execFailed = "exec " + argv[0] + ": ";
  pid_t pid = fork();
  if (pid == 0) {
    // The duplicates do not inherit close-on-exec, so descriptors 1 and 2 stay open across execv
    // while the originals are closed.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    util::CloseOnExecFrom(3);  // the pipes' other ends among them
    execv(args[0], args.data());
    // Reached only if execv failed. The reason goes through the error pipe into r.err, and the
    // exit code makes the parent report "exit status 127".
    const char* why = strerrordesc_np(errno);  // a static text: no locale, no allocation
    if (why == nullptr) why = "exec failed";
    (void)!write(2, execFailed.data(), execFailed.size());
    (void)!write(2, why, std::strlen(why));
    // _exit skips exit handlers and static destructors, which belong to the parent; run here, they
    // would try to join threads that do not exist in the child.
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never reach the end of the stream even
  // after the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.failure = "fork failed";
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // To the end of the stream; a signal that interrupts a read is no end.
  const auto readAll = [](int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  };
  // Both pipes are drained at once. If standard output were read to its end first, a child with a
  // full error pipe would block and neither side would move on.
  std::thread errReader = util::StartThread("python-lint-err", [&] { readAll(errPipe[0], r.err); });
  bool timedOut = false;
  std::atomic<bool> done{false};
  // Checks the deadline every 20 ms. Killing the child closes its pipe ends, which is what lets
  // the blocking reads on the other threads finish.
  std::thread killer = util::StartThread("python-lint-kill", [&] {
    while (!done.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  readAll(outPipe[0], r.out);
  int status = 0;
  (void)util::WaitPid(pid, &status, 0);
  // Tells the killer that the child has been waited for; without it the thread would keep polling
  // until the deadline and delay the join.
  done.store(true);
  killer.join();
  errReader.join();
  close(outPipe[0]);
  close(errPipe[0]);
  // timedOut needs no atomic because it is read only after the killer was joined. It is tested
  // first, so a timeout is reported as "signal: killed" and not with a signal number.
  if (timedOut) {
    r.failure = "signal: killed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.failure = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.failure = "signal: " + std::to_string(WTERMSIG(status));
  }
  r.status = status;
  return r;
}

}  // namespace

// Sends a gauge to the aggregator, or to the test sink if one is set. The sink runs with sinkMu
// held, so it must not call this function or replace itself.
void AddRecurrentSeries(const std::string& name, double value, std::vector<std::string> tags) {
  {
    util::MutexLock lock(sinkMu);
    if (seriesSink) {
      seriesSink(name, value, tags);
      return;
    }
  }
  auto serie = std::make_shared<metrics::Serie>();
  serie->Name = name;
  serie->Points.push_back(metrics::Point{0, value});
  serie->Tags = std::move(tags);
  serie->MType = metrics::APIMetricType::Gauge;
  aggregator::AddRecurrentSeries(std::move(serie));
}

void SetRecurrentSeriesSinkForTest(RecurrentSeriesSink sink) {
  util::MutexLock lock(sinkMu);
  seriesSink = std::move(sink);
}

// ---- Memory tracker ----------------------------------------------------------

void MemoryTracker(void* ptr, size_t size, runbridge_mem_ops_t op) {
  log::Tracef("Memory Tracker - ptr: %v, sz: %v, op: %v", reinterpret_cast<uintptr_t>(ptr), size, op);
  Totals& t = TrackedTotals();
  if (op == RUNBRIDGE_MEM_ALLOC) {
    Shard& s = ShardOf(ptr);
    {
      util::MutexLock lock(s.mu);
      // Assignment, not insertion: if the address is already present, the newer size replaces the
      // old one.
      s.sizes[ptr] = size;
    }
    t.allocations->Add(1);
    t.allocationsTlm->Inc();
    t.allocatedBytes->Add(static_cast<int64_t>(size));
    t.allocatedBytesTlm->Add(static_cast<double>(size));
    t.inuseBytes->Add(static_cast<int64_t>(size));
    // The gauge is set from the running total rather than adjusted by a difference, so it follows
    // the expvar value.
    t.inuseBytesTlm->Set(static_cast<double>(t.inuseBytes->Value()));
    return;
  }
  if (op != RUNBRIDGE_MEM_FREE) return;
  // The size comes from the map and the size argument is not used for a free, so exactly what was
  // added is subtracted.
  uint64_t recorded = 0;
  bool found = false;
  {
    Shard& s = ShardOf(ptr);
    util::MutexLock lock(s.mu);
    if (auto it = s.sizes.find(ptr); it != s.sizes.end()) {
      recorded = it->second;
      found = true;
      // Erased so that a second free of the same address counts as untracked instead of lowering
      // the totals twice.
      s.sizes.erase(it);
    }
  }
  if (!found) {
    log::Debugf("untracked memory was attempted to be freed - set trace level for details");
    // The stack is captured only at trace level, which spares other levels the cost on every
    // untracked free.
    if (auto level = log::GetLogLevel(); level && *level == log::LogLevel::Trace) {
      log::Tracef("Memory Tracker - stacktrace: \n%s", StackTrace());
    }
    // An untracked free has no known size, so the byte totals and the normal free count stay
    // unchanged.
    t.untrackedFrees->Add(1);
    t.untrackedFreesTlm->Inc();
    return;
  }
  t.frees->Add(1);
  t.freesTlm->Inc();
  t.freedBytes->Add(static_cast<int64_t>(recorded));
  t.freedBytesTlm->Add(static_cast<double>(recorded));
  t.inuseBytes->Add(-static_cast<int64_t>(recorded));
  t.inuseBytesTlm->Set(static_cast<double>(t.inuseBytes->Value()));
}

MemoryTotals MemoryTotalsForTest() {
  Totals& t = TrackedTotals();
  return {t.inuseBytes->Value(),  t.allocatedBytes->Value(), t.freedBytes->Value(),
          t.allocations->Value(), t.frees->Value(),          t.untrackedFrees->Value()};
}

// ---- Lint report --------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> expvarPy3Warnings() {
  // Returns a copy made under the read lock, so the caller can walk it while lint threads add
  // entries.
  util::ReaderLock lock(statsMu);
  return py3Warnings;
}

void SetLintPythonForTest(std::string path) {
  util::MutexLock lock(lintPythonMu);
  lintPythonForTest = std::move(path);
}

void ResetLintedChecksForTest() {
  util::MutexLock lock(lintedMu);
  linted.clear();
}

// Runs pylint's Python 3 porting checks on one path and returns a text line per finding. An empty
// list means no findings; an error means the linter could not run or its output could not be
// parsed.
std::expected<std::vector<std::string>, util::Error> validatePython3(const std::string&, const std::string& path) {
  const std::string python = LintPython();
  // Zero or a negative setting is raised to one second, since such a deadline would have passed as
  // soon as the child started.
  const auto timeout = std::chrono::seconds(std::max<int64_t>(1, config::Global().GetInt("python3_linter_timeout")));
  CommandResult r;
  if (python.empty()) {
    r.failure = "no lint interpreter";
  } else {
    r = RunCommand(
        {python, "-m", "pylint", "-f", "json", "--py3k", "-d", "W1618", "--persistent", "no", "--exit-zero", path},
        timeout);
  }
  // With --exit-zero, pylint returns 0 even when it has findings, so a failure here concerns the
  // run itself and not the linted code.
  if (!r.failure.empty()) {
    return std::unexpected(util::Error("error running the linter on (" + r.failure + "): " + r.err));
  }
  if (r.out.empty()) return std::vector<std::string>{};
  std::vector<std::string> lines;
  try {
    auto doc = nlohmann::json::parse(r.out);
    for (const auto& w : doc) {
      std::string p = w.value("path", "");
      lines.push_back(std::filesystem::path(p).filename().string() + ":" + std::to_string(w.value("line", 0)) + ":" +
                      std::to_string(w.value("column", 0)) + " : " + w.value("message", "") + " (" +
                      w.value("symbol", "") + ", " + w.value("message-id", "") + ")");
    }
  } catch (const std::exception& e) {
    return std::unexpected(util::Error(std::string("could not Unmarshal warnings from Python3 linter: ") + e.what()));
  }
  return lines;
}

// Lints a check once and reports readiness as a series: "python3" and "ready" send 1, "not_ready"
// and "unknown" send 0. Unknown covers an empty path and a linter that failed.
void reportPy3Warnings(const std::string& checkName, const std::string& path) {
  {
    util::MutexLock lock(lintedMu);
    // Testing and claiming the name is one step, so two threads cannot lint the same check. The
    // claim stays even if the lint fails, so there is no second attempt.
    if (!linted.insert(checkName).second) return;
  }
  std::string status = "unknown";
  double value = 0;
  if (!path.empty()) {
    std::string file = path;
    // Points the linter at the source instead of the bytecode: foo.pyc becomes foo.py.
    if (file.size() > 3 && file.ends_with(".pyc")) file.pop_back();
    std::string version = config::Global().GetString("python_version");
    // Trims the setting, so " 3" followed by a newline compares equal to "3". For an all-blank
    // value the first erase empties the string, and the second gets npos + 1, which is 0, and does
    // nothing.
    version.erase(0, version.find_first_not_of(" \t\r\n"));
    version.erase(version.find_last_not_of(" \t\r\n") + 1);
    // With Python 3 already configured there is nothing to predict, so no linter process is
    // started.
    if (version == "3") {
      status = "python3";
      value = 1;
    } else {
      std::expected<std::vector<std::string>, util::Error> warnings;
      {
        util::MutexLock lock(linterMu);
        warnings = validatePython3(checkName, file);
      }
      if (!warnings) {
        (void)log::Warnf("Failed to validate Python 3 linting for check '%s': '%s'", checkName,
                         warnings.error().message());
      } else if (warnings->empty()) {
        status = "ready";
        value = 1;
      } else {
        (void)log::Warnf(
            "The Python 3 linter returned warnings for check '%s'. For more details, check the output of the "
            "'status' command or the status page of the Agent GUI).",
            checkName);
        // Taken after the linter has finished, so readers of the stats are not held up by the
        // external process. It is released before the series is sent.
        util::WriterLock lock(statsMu);
        for (const auto& line : *warnings) {
          log::Debugf("%s", line);
          py3Warnings[checkName].push_back(line);
        }
        status = "not_ready";
      }
    }
  }
  std::vector<std::string> tags{"status:" + status, "check_name:" + checkName};
  for (const auto& t : AgentVersionTags()) tags.push_back(t);
  AddRecurrentSeries("zephrel.agent.check_ready", value, std::move(tags));
}

// Returns without waiting for the lint. The finished thread stays in the list until StopLints or
// process exit joins it.
void StartLint(std::string checkName, std::string path) {
  util::MutexLock lock(lintsMu);
  lints.threads.push_back(util::StartThread("python-lint", [checkName = std::move(checkName), path = std::move(path)] {
    reportPy3Warnings(checkName, path);
  }));
}

void StopLints() {
  std::vector<std::thread> running;
  {
    util::MutexLock lock(lintsMu);
    // The threads are taken out under the lock and joined without it, so StartLint is not blocked
    // meanwhile. A lint started after the swap is not waited for by this call.
    running.swap(lints.threads);
  }
  for (auto& t : running) t.join();
}

void WaitLintsForTest() { StopLints(); }

// ---- Integration list and psutil -------------------------------------------------------

std::expected<std::vector<std::string>, util::Error> GetPythonIntegrationList() {
  auto lock = newStickyLock();
  if (!lock) return std::unexpected(lock.error());
  runbridge_s* rb = lock->runtime();
  // Returns a YAML list as text, or null on failure, in which case the reason is read from the
  // runtime.
  char* text = get_integration_list(rb);
  if (text == nullptr) {
    return std::unexpected(util::Error("Could not query integration list: " + getRunbridgeError(rb).message()));
  }
  // Declared after the lock, so the text is freed before the interpreter lock is released, on the
  // error paths too.
  std::unique_ptr<char, void (*)(void*)> owned(text, &_free);
  static const std::set<std::string> kExcluded{"checks_base", "checks_dev", "checks_test_helper", "a7"};
  std::vector<std::string> names;
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty document passes and yields no names. Any other non-list is thrown as a YAML error,
    // so it leaves through the same handler as a parse failure.
    if (doc && !doc.IsNull() && !doc.IsSequence()) throw YAML::Exception(YAML::Mark::null_mark(), "not a list");
    for (const auto& n : doc) {
      auto name = n.as<std::string>();
      if (!kExcluded.contains(name)) names.push_back(name);
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(util::Error(std::string("Could not Unmarshal integration list payload: ") + e.what()));
  }
  return names;
}

util::Error SetPythonPsutilProcPath(const std::string& folder) {
  // Set when the interpreter starts: asking for it does not start it.
  if (RuntimeInitialized() && DeferPsutilProcPath(folder)) return {};
  // Reached when the runtime is not initialised or the path could not be deferred; the attribute
  // is then set directly under the interpreter lock.
  auto lock = newStickyLock();
  if (!lock) return lock.error();
  std::unique_ptr<char, void (*)(void*)> module(TrackedCString("psutil"), &_free);
  std::unique_ptr<char, void (*)(void*)> attr(TrackedCString("PROCFS_PATH"), &_free);
  std::unique_ptr<char, void (*)(void*)> value(TrackedCString(folder), &_free);
  set_module_attr_string(lock->runtime(), module.get(), attr.get(), value.get());
  // Read while the lock is still held. The result is an empty error when the runtime reports none,
  // so this one line covers both success and failure.
  return getRunbridgeError(lock->runtime());
}

}  // namespace kelvane::collector::python
