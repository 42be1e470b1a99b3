// The Windows-side entries of the flare, from this host's stand-ins: the
// performance counters of platform/pdh (their paths and instances, and the
// index/name table), our event-log sources' entries from the journal, and
// the service table of platform/service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "pkg/flare/flare_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "platform/pdh/pdh.h"
#include "platform/service/service.h"

extern char** environ;

namespace kelvane::flare {
namespace fs = std::filesystem;

namespace {

// Every external command of these entries is bounded by this.
constexpr auto kFlareCommandTimeout = std::chrono::seconds(30);

// Runs `argv` with standard output gathered (standard error discarded)
// within kFlareCommandTimeout; the output gathered so far is kept in `out`
// whatever the outcome.
util::Error RunCommand(const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return util::Errorf("exec: \"%s\": %s", argv[0], std::strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + kFlareCommandTimeout;
  bool timedOut = false;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timedOut) return util::Error("signal: killed (the command ran longer than 30s)");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return util::Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return util::Errorf("signal: %s", std::string(strsignal(WTERMSIG(status))));
  return {};
}

const char* const kCounterObjects[] = {"Processor", "Processor Information", "Memory",
                                       "System",    "LogicalDisk",           "Process"};

std::expected<std::string, util::Error> LinuxCounterList() {
  auto p = platform::pdh::NewLinuxPdh();
  std::string out;
  for (const char* object : kCounterObjects) {
    std::vector<std::string> counters, instances;
    if (uint32_t rc = p->EnumObjectItems(object, &counters, &instances); rc != platform::pdh::ERROR_SUCCESS) {
      continue;
    }
    for (const auto& counter : counters) {
      if (instances.empty()) {
        out += platform::pdh::MakePath({.object = object, .counter = counter}) + "\n";
        continue;
      }
      for (const auto& instance : instances) {
        out += platform::pdh::MakePath({.object = object, .instance = instance, .counter = counter}) + "\n";
      }
    }
  }
  if (out.empty()) return std::unexpected(util::Error("no performance counter is available"));
  return out;
}

std::expected<std::vector<std::string>, util::Error> LinuxCounterStrings() {
  auto p = platform::pdh::NewLinuxPdh();
  std::vector<std::string> texts;
  if (uint32_t rc = p->ReadEnglishNames(&texts); rc != platform::pdh::ERROR_SUCCESS) {
    return std::unexpected(util::Errorf("cannot read the counter names: status 0x%08X", rc));
  }
  return texts;
}

std::expected<std::string, util::Error> LinuxCounterConfig() {
  auto texts = LinuxCounterStrings();
  if (!texts) return std::unexpected(texts.error());
  std::string out = "Performance counter names (index, name):\n";
  for (size_t i = 0; i + 1 < texts->size(); i += 2) out += (*texts)[i] + "\t" + (*texts)[i + 1] + "\n";
  return out;
}

std::expected<std::string, util::Error> JournalExport(const std::string& ident) {
  std::string out;
  util::Error err = RunCommand({"journalctl", "-o", "export", "--no-pager", "-q", "-t", ident}, out);
  if (err) return std::unexpected(err);
  if (out.empty()) return std::unexpected(util::Errorf("no entry of %s in the journal", ident));
  return out;
}

std::string StateName(uint32_t state) {
  switch (state) {
    case 1:
      return "Stopped";
    case 2:
      return "StartPending";
    case 3:
      return "StopPending";
    case 4:
      return "Running";
    default:
      return util::Sprintf("%d", state);
  }
}

std::expected<std::string, util::Error> LinuxServiceStates() {
  auto m = platform::service::Manager::Connect();
  if (!m) return std::unexpected(m.error());
  std::string out;
  for (const std::string& name : m->ListServices()) {
    auto svc = m->OpenService(name);
    if (!svc) continue;
    std::string display = name;
    if (auto c = svc->Config()) display = c->DisplayName;
    std::string state = "Unknown";
    if (auto st = svc->Query()) state = StateName(st->DwCurrentState);
    out += util::Sprintf("Name        : %s\nDisplayName : %s\nStatus      : %s\n\n", name, display, state);
  }
  return out;
}

template <class F, class D>
auto Call(const F& hook, D fallback) {
  return hook ? hook() : fallback();
}

}  // namespace

util::Error Entries::ZipTypeperfData() {
  auto list = Call(HooksForTest().counterList, LinuxCounterList);
  if (!list) return list.error();
  return WriteText("typeperf.txt", *list, nullptr);
}

util::Error Entries::ZipLodctrOutput() {
  auto text = Call(HooksForTest().counterConfig, LinuxCounterConfig);
  std::string out;
  if (!text) {
    (void)log::Warnf("Error running lodctr command %v", text.error());
  } else {
    out = *text;
  }
  if (util::Error err = WriteText("lodctr.txt", out, nullptr)) {
    (void)log::Warnf("Error writing file %v", err);
    return err;
  }
  return {};
}

util::Error Entries::ZipCounterStrings() {
  auto texts = Call(HooksForTest().counterStrings, LinuxCounterStrings);
  if (!texts) return texts.error();
  std::string out;
  for (const auto& t : *texts) out += t + "\r\n";
  return WriteText("counter_strings.txt", out, nullptr);
}

// Our event-log sources write to the system journal; their entries are
// exported in its export format, one file per source.
util::Error Entries::ZipEventLogs() {
  util::Error last;
  for (const char* source : {"KelvaneAgent", "zephrel-spanhub"}) {
    const std::string target = std::string("eventlog/") + source + ".export";
    auto text = HooksForTest().journalExport ? HooksForTest().journalExport(source) : JournalExport(source);
    if (!text) {
      (void)log::Warnf("could not export event log %v, error: %v", source, text.error());
      last = text.error();
      continue;
    }
    if (util::Error err = WriteText(target, *text, nullptr)) {
      (void)log::Warnf("could not export event log %v, error: %v", source, err);
      last = err;
      continue;
    }
    log::Infof("successfully exported event channel %v to %v", source, target);
  }
  return last;
}

util::Error Entries::ZipServiceStatus() {
  auto states = Call(HooksForTest().serviceStates, LinuxServiceStates);
  std::string out;
  if (!states) {
    (void)log::Warnf("Error running powershell command %v", states.error());
  } else {
    out = *states;
  }
  // The network driver has no counterpart here: its file is looked for in
  // the installation folder all the same, and its absence said.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path install = ec ? fs::path("/opt/kelvane") : exe.parent_path().parent_path();
  const std::string driver = (install / "bin" / "agent" / "driver" / "zrnpm.sys").string();
  struct stat st {};
  if (::stat(driver.c_str(), &st) != 0) {
    out +=
        util::Sprintf("Failed to stat file %v %v\n", driver, util::Errorf("stat %s: %s", driver, std::strerror(errno)));
  } else {
    char when[64];
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Z %Y", &tm);
    out += util::Sprintf("Driver last modification time : %v\n", std::string(when));
  }
  if (util::Error err = WriteText("servicestatus.txt", out, nullptr)) {
    (void)log::Warnf("Error writing file %v", err);
    return err;
  }
  return {};
}

}  // namespace kelvane::flare
