/*
 * Lists the processes under a proc root and gives each one a cached command line and executable
 * path, so that argument vectors needn't be read on each call. One table for the whole program
 * holds the reader, the cache by pid and a call counter, all behind a mutex held for the full
 * call. The counter decides when the cache is emptied and read anew; between refreshes, entries
 * change only as processes start, end or have their pid reused.
 */
#include "pkg/taskwatch/checks/procs.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/taskwatch/checks/text.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::taskwatch::checks {
namespace {

// The creation time belongs to the key in effect: a pid whose time differs is another process.
struct Cached {
  int64_t createTime = 0;
  std::string executablePath;
  std::vector<std::string> args;
};

struct Table {
  ::kelvane::util::Mutex mu;
  std::unique_ptr<sysinfo::process::Reader> reader GUARDED_BY(mu);
  std::unordered_map<int32_t, Cached> cache GUARDED_BY(mu);
  // Advances only once the proc root was found readable, so a failed call uses up neither the
  // first refresh nor the first-call log lines.
  uint64_t counter GUARDED_BY(mu) = 0;
  bool warnedMissingArgs GUARDED_BY(mu) = false;
};

Table& T() {
  static Table t;
  return t;
}

// From the argument vector: the exe link (else the kernel's name), the
// vector as it is (else the path alone).
Cached FromProc(const platform::procfs::Proc& proc, const FilledProcess& p) {
  Cached c;
  c.createTime = p.CreateTime;
  c.executablePath = proc.Exe(p.Pid);
  if (c.executablePath.empty()) c.executablePath = p.Name;
  c.args = proc.Cmdline(p.Pid);
  // Kernel threads and zombies have no arguments, so the path stands in and the vector has at
  // least one element.
  if (c.args.empty()) c.args = {c.executablePath};
  return c;
}

// From the process entry alone: its kernel name.
Cached FromEntry(const FilledProcess& p) {
  Cached c;
  c.createTime = p.CreateTime;
  c.executablePath = p.Name;
  c.args = SplitBlanks(p.Name);
  return c;
}

}  // namespace

void SetProcRootForTest(const std::string& root) {
  Table& t = T();
  ::kelvane::util::MutexLock lock(t.mu);
  // Must happen under the lock, since a running GetAllProcesses keeps a reference to the reader.
  t.reader = std::make_unique<sysinfo::process::Reader>(root);
  t.cache.clear();
  t.counter = 0;
  t.warnedMissingArgs = false;
}

std::expected<ProcessMap, ::kelvane::util::Error> GetAllProcesses(const config::AgentConfig& cfg) {
  Table& t = T();
  ::kelvane::util::MutexLock lock(t.mu);
  // In the agent's container the host's process table (`container_proc_root`
  // or HOST_PROC), the one the system information and the containers are read in.
  if (!t.reader) {
    t.reader =
        std::make_unique<sysinfo::process::Reader>(::kelvane::config::ContainerRoots(::kelvane::config::Global()).proc);
  }
  auto& reader = *t.reader;
  const auto& proc = reader.proc();
  if (!proc.Readable()) return std::unexpected(::kelvane::util::Errorf("open %s: no such directory", proc.root()));

  const int interval = cfg.Windows.ArgsRefreshInterval;
  // Both 0 and -1 turn arguments off. Other negative values count by size: -3 refreshes like 3.
  const bool argsOn = interval != 0 && interval != -1;
  const bool first = t.counter == 0;
  if (interval == 0 && first) {
    (void)log::Warnf(
        "invalid configuration: windows_refresh_interval was set to 0.  disabling argument collection");
  }
  bool rebuild = false;
  if (argsOn) {
    // Call 0 divides evenly by any interval, so the first call reads all arguments; with 3, calls
    // 3 and 6 follow.
    if (t.counter % static_cast<uint64_t>(interval < 0 ? -interval : interval) == 0) {
      log::Debugf("Rebuilding process table");
      t.cache.clear();
      rebuild = true;
    }
    if (first) {
      log::Infof("windows process arg tracking enabled, will be refreshed every %d checks", interval);
      if (cfg.Windows.AddNewArgs) {
        log::Infof("will collect new process args immediately");
      } else {
        (void)log::Warnf("will add process arguments only upon refresh");
      }
    }
  } else if (first) {
    (void)log::Warnf("process arguments disabled; processes will be reported without arguments");
  }
  t.counter++;

  // Starts with every cached pid; those read below are struck off, and what is left has ended. A
  // process that vanishes before its read stays in the set, so its entry goes too.
  std::unordered_set<int32_t> stale;
  stale.reserve(t.cache.size());
  for (const auto& [pid, _] : t.cache) stale.insert(pid);

  ProcessMap out;
  for (int32_t pid : proc.Pids()) {
    auto p = reader.Read(pid);
    if (!p) continue;  // ended between the listing and its reads
    auto it = t.cache.find(pid);
    if (it != t.cache.end() && it->second.createTime != p->CreateTime) {
      t.cache.erase(it);  // the ID was reused
      it = t.cache.end();
    }
    if (it == t.cache.end()) {
      Cached c;
      // A refresh has emptied the cache, so each process gets here. Otherwise only new or reused
      // pids do, and AddNewArgs decides whether they wait for the next refresh.
      if (argsOn && (cfg.Windows.AddNewArgs || rebuild)) {
        c = FromProc(proc, *p);
      } else {
        if (argsOn && !t.warnedMissingArgs) {
          (void)log::Warnf("process arguments will be missing until next scheduled refresh");
          t.warnedMissingArgs = true;
        }
        c = FromEntry(*p);
      }
      it = t.cache.emplace(pid, std::move(c)).first;
    }
    stale.erase(pid);
    p->Cmdline = it->second.args;
    p->Exe = it->second.executablePath;
    out.emplace(pid, std::move(*p));
  }
  // Walks its own copy of the pids, so erasing from the cache doesn't disturb the loop.
  for (int32_t pid : stale) {
    auto it = t.cache.find(pid);
    if (it == t.cache.end()) continue;
    log::Debugf("removing process %v %v", pid, it->second.executablePath);
    t.cache.erase(it);
  }
  return out;
}

}  // namespace kelvane::taskwatch::checks
