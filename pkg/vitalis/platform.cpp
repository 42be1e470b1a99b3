#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/vitalis/vitalis.h"

extern char** environ;

namespace kelvane::vitalis {

namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(3);

// Runs `argv` through the search path with its standard output and error
// collected together; the child is killed when it outlasts `limit`.
std::expected<std::string, util::Error> RunCombined(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(util::Errorf("pipe: %s", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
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
    return std::unexpected(util::Errorf("exec: \"%s\": %s", argv[0], std::strerror(rc)));
  }
  std::string out;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 64 * 1024) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timedOut) return std::unexpected(util::Errorf("command %s timed out after %v", argv[0], limit));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(
        util::Errorf("command %s failed: exit status %d", argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return out;
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return util::Sprintf("%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return util::Sprintf("%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "0";
#endif
}

void WriteSection(util::JsonWriter& w, const Section& s) {
  w.BeginObject();
  for (const auto& [k, v] : s) w.Field(k, v);
  w.EndObject();
}

// Whether the host has a "docker0" interface, learnt once per process.
bool DetectDocker0() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    if (auto ifaces = ListInterfaces()) {
      for (const auto& i : *ifaces) found = found || i.name == "docker0";
    }
  });
  return found;
}

}  // namespace

std::expected<std::string, util::Error> ParsePythonVersion(std::string_view output) {
  const size_t at = output.find("Python ");
  const size_t nl = at == std::string_view::npos ? at : output.find('\n', at);
  if (nl == std::string_view::npos) return std::unexpected(util::Error("no python version in the output"));
  std::string_view v = output.substr(at + 7, nl - at - 7);
  while (!v.empty() && v.front() == '\r') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return std::string(v);
}

Section GetArchInfo(const platform::sysinfo::Roots& roots) {
  Section s;
  char host[256] = {};
  s["hostname"] = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
  utsname u{};
  const bool haveUname = ::uname(&u) == 0;
  s["machine"] = haveUname ? u.machine : "";
  s["kernel_name"] = haveUname ? u.sysname : "";
  s["kernel_release"] = haveUname ? u.release : "";
  std::string os;
  if (auto rel = platform::sysinfo::ReadOsRelease(roots)) {
    auto it = rel->find("PRETTY_NAME");
    if (it == rel->end()) it = rel->find("NAME");
    if (it != rel->end()) os = it->second;
  }
  s["os"] = os;
  s["family"] = OSNames::kFamily;
  return s;
}

std::expected<Section, util::Error> GetPlatformInfo(const platform::sysinfo::Roots& roots) {
  Section s = GetArchInfo(roots);
  s["goV"] = ToolchainVersion();
  if (auto out = RunCombined({"python", "-V"}, kCommandTimeout)) {
    if (auto v = ParsePythonVersion(*out)) s["pythonV"] = *v;
  }
  s["GOOS"] = OSNames::kPlatform;
  s["GOOARCH"] = OSNames::kArch;
  return s;
}

Info GetVitalisInfo(const platform::sysinfo::Roots& roots) {
  Info info;
  CpuResult cpu = GetCpuInfo(roots);
  if (cpu.err) {
    log::Errorf("Failed to retrieve cpu metadata: %s", cpu.err);
  } else {
    info.cpu = std::move(cpu.facts);
  }
  info.filesystem = GetFileSystemInfo(roots);
  if (auto mem = GetMemoryInfo(roots)) {
    info.memory = std::move(*mem);
  } else {
    log::Errorf("Failed to retrieve memory metadata: %s", mem.error());
  }
  // In a container without the host's network, the section stays empty.
  const char* inDocker = std::getenv("DOCKER_KEL_AGENT");
  if (!inDocker || !*inDocker || DetectDocker0()) {
    auto ifaces = ListInterfaces();
    auto net = ifaces ? CollectNetwork(*ifaces) : std::unexpected(ifaces.error());
    if (net) {
      info.network = std::move(*net);
    } else {
      log::Errorf("Failed to retrieve network metadata: %s", net.error());
    }
  }
  if (auto plat = GetPlatformInfo(roots)) {
    info.platform = std::move(*plat);
  } else {
    log::Errorf("Failed to retrieve platform metadata: %s", plat.error());
  }
  return info;
}

std::string MarshalInfo(const Info* info) {
  if (!info) return "null";
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("cpu");
  info->cpu ? WriteSection(w, *info->cpu) : void(w.Null());
  w.Key("filesystem");
  if (info->filesystem) {
    w.BeginArray();
    for (const auto& v : *info->filesystem) WriteSection(w, v);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("memory");
  info->memory ? WriteSection(w, *info->memory) : void(w.Null());
  w.Key("network");
  if (info->network) {
    // The top keys and "interfaces" in one object, keys in byte order.
    w.BeginObject();
    bool wroteIfaces = info->network->interfaces.empty();
    for (const auto& [k, v] : info->network->top) {
      if (!wroteIfaces && k > "interfaces") {
        w.Key("interfaces").BeginArray();
        for (const auto& i : info->network->interfaces) WriteSection(w, i);
        w.EndArray();
        wroteIfaces = true;
      }
      w.Field(k, v);
    }
    if (!wroteIfaces) {
      w.Key("interfaces").BeginArray();
      for (const auto& i : info->network->interfaces) WriteSection(w, i);
      w.EndArray();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("platform");
  info->platform ? WriteSection(w, *info->platform) : void(w.Null());
  w.EndObject();
  if (w.Finish()) return "null";
  return out;
}

}  // namespace kelvane::vitalis
