/*
 * Completes the host record with platform facts, gathers the sections and writes them as JSON.
 * GetVitalisInfo runs the collectors one after another; a failure costs only its own section,
 * which stays unset and which MarshalInfo writes as null. GetPlatformInfo builds on GetArchInfo,
 * and DetectDocker0 helps decide whether the network is read at all.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "pkg/sysinfo/common/common.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/vitalis/vitalis.h"

namespace kelvane::vitalis {

namespace {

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
  // A failed listing leaves found false, and that answer then lasts for the life of the process.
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
  // The line end is required, so output cut off before it is an error. For "Python 3.11.2\n", at
  // is 0 and nl is 13, so 6 characters are taken from position 7. Text before "Python " is
  // ignored.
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
  // One byte less than the buffer is offered, so the last one stays zero and the name is
  // terminated even if cut short.
  s["hostname"] = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
  utsname u{};
  const bool haveUname = ::uname(&u) == 0;
  s["machine"] = haveUname ? u.machine : "";
  s["kernel_name"] = haveUname ? u.sysname : "";
  s["kernel_release"] = haveUname ? u.release : "";
  // The os-release of `roots.tree` (the host's where the agent runs in a
  // container), read as the host record reads it.
  std::string os;
  if (auto rel = sysinfo::host::GetOSInfo(roots)) {
    os = !rel->PrettyName.empty() ? rel->PrettyName : rel->Name;
  }
  s["os"] = os;
  s["family"] = OSNames::kFamily;
  return s;
}

std::expected<Section, util::Error> GetPlatformInfo(const platform::sysinfo::Roots& roots) {
  Section s = GetArchInfo(roots);
  s["goV"] = ToolchainVersion();
  // The only command run for the host facts, bounded by Invoke's limit.
  if (auto r = sysinfo::common::Invoke{}.Command("python", {"-V"}); !r.err) {
    if (auto v = ParsePythonVersion(r.output)) s["pythonV"] = *v;
  }
  s["GOOS"] = OSNames::kPlatform;
  s["GOOARCH"] = OSNames::kArch;
  return s;
}

Info GetVitalisInfo(const platform::sysinfo::Roots& roots) {
  Info info;
  CpuResult cpu = GetCpuInfo(roots);
  if (cpu.err) {
    // GetCpuInfo returns a full map of defaults even on failure. It is dropped here, so the record
    // shows null and not made-up zeros.
    log::Errorf("Failed to retrieve cpu metadata: %s", cpu.err);
  } else {
    info.cpu = std::move(cpu.facts);
  }
  // No list means the mount table could not be read; this is passed on without a log line.
  info.filesystem = GetFileSystemInfo(roots);
  if (auto mem = GetMemoryInfo(roots)) {
    info.memory = std::move(*mem);
  } else {
    log::Errorf("Failed to retrieve memory metadata: %s", mem.error());
  }
  // In a container without the host's network, the section stays empty.
  const char* inDocker = std::getenv("DOCKER_KEL_AGENT");
  // The interface check runs only when the variable is set and not empty. If it then finds no
  // "docker0", the network is skipped without an error.
  if (!inDocker || !*inDocker || DetectDocker0()) {
    auto ifaces = ListInterfaces();
    // A failed listing is carried over as the error of net, so both failures end in the one log
    // call below.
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
  // Both branches of the conditional must be void, hence the cast around Null().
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
    // Starting as true when there are no interfaces keeps the key out of the output altogether.
    bool wroteIfaces = info->network->interfaces.empty();
    for (const auto& [k, v] : info->network->top) {
      // The map yields its keys in order, so the array goes in before the first key that sorts
      // after it. With the keys CollectNetwork sets, that is "ipaddress", on the first pass.
      if (!wroteIfaces && k > "interfaces") {
        w.Key("interfaces").BeginArray();
        for (const auto& i : info->network->interfaces) WriteSection(w, i);
        w.EndArray();
        wroteIfaces = true;
      }
      w.Field(k, v);
    }
    // Reached when no top key sorts after "interfaces", as with an empty top.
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
  // If finishing reports an error, the text written so far is given up for a plain "null".
  if (w.Finish()) return "null";
  return out;
}

}  // namespace kelvane::vitalis
