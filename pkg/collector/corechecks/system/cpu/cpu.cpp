/*
 * Reports the processor times of the "_Total" instance as gauges, along with the number of logical
 * processors. Configure looks up the processor count and opens the counters, and Run reads those
 * stored counters, so Run needs a Configure that succeeded. Four counters are required and make
 * Configure fail when they cannot be opened; three more may be missing and are then sent as 0. A
 * read that fails in Run costs only its own metric, and the rest are still committed.
 */
#include "pkg/collector/corechecks/system/cpu/cpu.h"

#include <charconv>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/system/cpu/cpu_impl.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "platform/hostfacts/hostfacts.h"

namespace kelvane::collector::corechecks::system::cpu {
namespace {

// The counter on "Processor Information", else on "Processor"; the second
// attempt's result and error stand.
std::expected<pdhutil::PdhSingleInstanceCounterSet, util::Error> GetProcessorPDHCounter(std::string_view counter,
                                                                                        std::string_view instance) {
  auto info = pdhutil::GetUnlocalizedCounter("Processor Information", counter, instance);
  if (!info.err) return std::move(info.set);
  auto plain = pdhutil::GetUnlocalizedCounter("Processor", counter, instance);
  if (plain.err) return std::unexpected(plain.err);
  return std::move(plain.set);
}

// A missing key and a text that is not a number from end to end both give 0, so a bad count does
// not make Configure fail: "8" gives 8, while "four" and "8 cores" give 0.
double ParseFloat(const std::map<std::string, std::string>& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end()) return 0;
  double v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

Check::Check()
    : CheckBase(kCheckName),
      cpuInfo_([] { return platform::hostfacts::GetCpuInfo(config::ContainerRoots(config::Global())); }) {}

util::Error Check::Configure(const integration::Data& instance, const integration::Data&, const std::string& source) {
  if (auto err = CommonConfigure(instance, source)) return err;
  auto info = cpuInfo_();
  if (!info) return util::Error("cpu.Check: could not query CPU info");
  nbCPU_ = ParseFloat(*info, "cpu_logical_processors");

  struct Opening {
    const char* counter;
    pdhutil::PdhSingleInstanceCounterSet* field;
    const char* message;
  };
  // Tried in this order, and the first counter that cannot be opened ends Configure with its own
  // message. The counters stored before it stay in the check and are released with it.
  const Opening openings[] = {
      {"% Interrupt Time", &interruptsCounter_, "cpu.Check could not establish interrupt time counter %v"},
      {"% Idle Time", &idleCounter_, "cpu.Check could not establish idle time counter %v"},
      {"% User Time", &userCounter_, "cpu.Check could not establish user time counter %v"},
      {"% Privileged Time", &privilegedCounter_, "cpu.Check could not establish system time counter %v"},
  };
  for (const auto& o : openings) {
    auto set = GetProcessorPDHCounter(o.counter, "_Total");
    if (!set) return util::Errorf(o.message, set.error());
    *o.field = std::move(*set);
  }
  const std::pair<const char*, std::optional<pdhutil::PdhSingleInstanceCounterSet>*> optional[] = {
      {"% I/O Wait Time", &iowaitCounter_},
      {"% Steal Time", &stolenCounter_},
      {"% Guest Time", &guestCounter_},
  };
  for (const auto& [counter, field] : optional) {
    // The error is dropped here: a counter that neither object offers leaves its field unset,
    // which Run turns into a gauge of 0.
    if (auto set = GetProcessorPDHCounter(counter, "_Total")) field->emplace(std::move(*set));
  }
  return {};
}

util::Error Check::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  auto& s = **sender;
  s.Gauge("system.cpu.num_cores", nbCPU_, "", {});
  struct Reading {
    const char* metric;
    pdhutil::PdhSingleInstanceCounterSet* counter;
  };
  // A counter the platform lacks reads as 0.
  auto optional = [](std::optional<pdhutil::PdhSingleInstanceCounterSet>& c) { return c ? &*c : nullptr; };
  // The gauges go out in this order, after the processor count.
  const Reading readings[] = {
      {"system.cpu.interrupt", &interruptsCounter_},
      {"system.cpu.idle", &idleCounter_},
      {"system.cpu.user", &userCounter_},
      {"system.cpu.system", &privilegedCounter_},
      {"system.cpu.iowait", optional(iowaitCounter_)},
      {"system.cpu.stolen", optional(stolenCounter_)},
      {"system.cpu.guest", optional(guestCounter_)},
  };
  for (const auto& r : readings) {
    if (r.counter == nullptr) {
      s.Gauge(r.metric, 0, "", {});
      continue;
    }
    auto v = r.counter->GetValue();
    // A failed read sends nothing for the metric, unlike a missing counter: a 0 here would look
    // like a measured value.
    if (!v) {
      log::Warnf("Error getting handle value %v", v.error());
      continue;
    }
    s.Gauge(r.metric, *v, "", {});
  }
  s.Commit();
  return {};
}

check::CheckPtr New() { return std::make_shared<Check>(); }

void Register() { RegisterCheck(kCheckName, New); }

}  // namespace kelvane::collector::corechecks::system::cpu
