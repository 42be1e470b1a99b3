// The Windows-side entries of the flare, from this host's stand-ins: the
// performance counters of platform/pdh (their paths and instances, and the
// index/name table), our event-log sources' entries from the journal, and
// the service table of platform/service.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "pkg/flare/flare_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "platform/eventlog/eventlog.h"
#include "platform/pdh/pdh.h"
#include "platform/service/service.h"

namespace kelvane::flare {
namespace fs = std::filesystem;

namespace {

// Every external command of these entries is bounded by this.
constexpr auto kFlareCommandTimeout = std::chrono::seconds(30);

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
    auto text = HooksForTest().journalExport ? HooksForTest().journalExport(source)
                                             : platform::eventlog::Export(source, kFlareCommandTimeout);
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
