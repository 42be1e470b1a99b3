/*
 * Reports input and output figures for each disk that passes the drive filter. Configure reads the
 * options, then opens one multi-instance counter set per entry of the counter table, with IsDrive
 * as the filter. Run reads the sets one after another, and Report scales each value and tags it by
 * instance, using a tag cache that lives for one run. The sets and metric names share the counter
 * name as key. A failed read ends the run without a commit.
 */
#include "pkg/collector/corechecks/system/disk/disk.h"

#include <re2/re2.h>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/system/disk/disk_impl.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::system::disk {
namespace {

using platform::hostfacts::DriveType;

struct CounterDef {
  const char* counter;
  const char* metric;
  double factor;
};
// The factor turns the counter's unit into the metric's: 2048 bytes per second are sent as 2, and
// a latency of 0.004 seconds as 4 milliseconds.
constexpr CounterDef kCounters[] = {
    {"Disk Write Bytes/sec", "system.io.wkb_s", 1.0 / 1024}, {"Disk Writes/sec", "system.io.w_s", 1},
    {"Disk Read Bytes/sec", "system.io.rkb_s", 1.0 / 1024},  {"Disk Reads/sec", "system.io.r_s", 1},
    {"Current Disk Queue Length", "system.io.avg_q_sz", 1},  {"Avg. Disk sec/Read", "system.io.r_await", 1000},
    {"Avg. Disk sec/Write", "system.io.w_await", 1000},
};

const RE2& DrivePattern() {
  static const RE2 re("[A-Za-z]:");
  return re;
}
const RE2& VolumePattern() {
  static const RE2 re("HarddiskVolume([0-9])+");
  return re;
}

double Factor(const std::string& counter) {
  for (const auto& c : kCounters) {
    if (counter == c.counter) return c.factor;
  }
  return 1;
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool IsDrive(std::string_view instance, const DriveTypeFunc& driveType) {
  // The volume test comes first and does not ask for the drive type. It is a partial match, so a
  // name that merely contains "HarddiskVolume" and a digit passes.
  if (RE2::PartialMatch(instance, VolumePattern())) return true;
  if (instance == "_Total") return false;
  // The type is asked for the root, so "C:" is looked up as "C:\".
  if (RE2::PartialMatch(instance, DrivePattern())) return driveType(std::string(instance) + "\\") == DriveType::Fixed;
  return driveType(instance) == DriveType::Fixed;
}

IOCheck::IOCheck() : CheckBase(kCheckName) {}

IOCheck::~IOCheck() = default;

// Reads the instance part first, then init_config. A pattern that does not compile is held back
// until the end, so lowercase_device_tag is still applied before the error is returned.
util::Error IOCheck::CommonConfigureIO(const integration::Data& instance, const integration::Data& initConfig,
                                       const std::string& source) {
  if (auto err = CommonConfigure(instance, source)) return err;
  auto doc = util::ParseYaml(initConfig.str());
  if (!doc) return doc.error();
  const util::YamlNode* pattern = nullptr;
  if (doc->IsMap()) {
    // The presence of the key decides, not its value: an empty device_exclude_re still hides
    // device_blacklist_re and means no exclusion.
    pattern = doc->Find("device_exclude_re");
    if (!pattern) {
      pattern = doc->Find("device_blacklist_re");
      if (pattern) log::Warnf("'device_blacklist_re' has been deprecated, use 'device_exclude_re' instead");
    }
  }
  util::Error compileErr;
  // Drops the pattern of an earlier Configure, which would otherwise stay in force when the new
  // options have none.
  blacklist_.reset();
  // Only a non-empty text is a pattern; anything else means no exclusion.
  if (pattern && pattern->IsScalar() && ResolveYamlScalar(*pattern).type == util::YamlScalar::Type::String &&
      !pattern->scalar().empty()) {
    auto re = std::make_unique<RE2>(pattern->scalar(), RE2::Quiet);
    if (re->ok()) {
      blacklist_ = std::move(re);
    } else {
      compileErr = util::Errorf("error parsing regexp: %s: `%s`", re->error(), pattern->scalar());
    }
  }
  if (const util::YamlNode* lower = doc->IsMap() ? doc->Find("lowercase_device_tag") : nullptr) {
    auto v = lower->IsScalar() ? ResolveYamlScalar(*lower) : util::YamlScalar{};
    if (lower->IsScalar() && v.type == util::YamlScalar::Type::Bool) {
      lowercaseDeviceTag_ = v.b;
    } else {
      // A value that is no boolean is only logged, and the flag keeps the value it had, which is
      // false on a new check.
      log::Warnf("Can't cast value of 'lowercase_device_tag' option to boolean: %v",
                 lower->IsScalar() ? lower->scalar() : util::EmitSortedYaml(*lower));
    }
  }
  return compileErr;
}

util::Error IOCheck::Configure(const integration::Data& instance, const integration::Data& initConfig,
                               const std::string& source) {
  if (auto err = CommonConfigureIO(instance, initConfig, source)) return err;
  counternames_.clear();
  counters_.clear();
  for (const auto& c : kCounters) counternames_[c.counter] = c.metric;
  DriveTypeFunc driveType = driveType_;
  if (!driveType) {
    // The host's tree, worked out once for the instances' filter.
    driveType = [roots = config::ContainerRoots(config::Global())](std::string_view name) {
      return platform::hostfacts::GetDriveType(name, roots);
    };
  }
  // Captures driveType by value, so the filter does not depend on a local variable of this method.
  auto filter = [driveType](std::string_view name) { return IsDrive(name, driveType); };
  // The map is sorted by counter name, so sets are opened in that order and not in the table's.
  // The first one that fails ends Configure.
  for (const auto& [counter, metric] : counternames_) {
    auto set = pdhutil::GetMultiInstanceCounter("LogicalDisk", counter, nullptr, filter);
    if (!set) return set.error();
    counters_.emplace(counter, std::move(*set));
  }
  return {};
}

// Excluded instances are cached too, as an empty optional, so the pattern runs once per instance
// and run. The returned reference stays valid while more entries are added, because an
// unordered_map does not move its elements.
const std::optional<std::vector<std::string>>& IOCheck::TagsOf(const std::string& instance, TagCache& cache) const {
  auto it = cache.find(instance);
  if (it != cache.end()) return it->second;
  std::optional<std::vector<std::string>> tags;
  // Matched against the name as the counter gives it, before any lowercasing: the pattern
  // "HarddiskVolume" works with lowercase_device_tag on, and "harddiskvolume" does not match.
  if (blacklist_ && RE2::PartialMatch(instance, *blacklist_)) {
    log::Debugf("matched drive %s against blacklist; skipping", instance);
  } else {
    const std::string tagName = lowercaseDeviceTag_ ? Lower(instance) : instance;
    tags.emplace(std::vector<std::string>{"device:" + tagName});
    // A drive letter gets the device tag alone; "sda" gets both "device:sda" and
    // "device_name:sda".
    if (!RE2::PartialMatch(tagName, DrivePattern())) tags->push_back("device_name:" + tagName);
  }
  return cache.emplace(instance, std::move(tags)).first->second;
}

void IOCheck::Report(aggregator::Sender& s, const std::string& counter, const std::map<std::string, double>& values,
                     TagCache& cache) {
  const std::string& metric = counternames_[counter];
  const double factor = Factor(counter);
  for (const auto& [instance, value] : values) {
    const auto& tags = TagsOf(instance, cache);
    if (!tags) continue;
    s.Gauge(metric, value * factor, "", *tags);
  }
}

util::Error IOCheck::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  TagCache cache;  // the instances' tags, worked out once per run
  for (auto& [counter, set] : counters_) {
    auto read = set.GetAllValues();
    if (read.err) {
      // Logged, never printed: standard output belongs to `agent check`.
      log::Errorf("Error getting values %v", read.err);
      // Leaves before the commit, although gauges of the counters read earlier may already have
      // been handed to the sender.
      return read.err;
    }
    Report(**sender, counter, read.values, cache);
  }
  (*sender)->Commit();
  return {};
}

check::CheckPtr New() { return std::make_shared<IOCheck>(); }

void Register() { RegisterCheck(kCheckName, New); }

}  // namespace kelvane::collector::corechecks::system::disk
