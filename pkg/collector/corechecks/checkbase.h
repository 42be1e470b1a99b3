// The base of every built-in check: identity, interval, common instance
// options, sender options, warnings and cancel. A built-in check derives
// from CheckBase, implements Run, and registers a factory under its name.
//
//   class CPUCheck : public corechecks::CheckBase {
//    public:
//     CPUCheck() : CheckBase("cpu") {}
//     util::Error Run() override { ... Warnf("no data for %s", dev); ... }
//   };
//   corechecks::RegisterCheck("cpu", [] { return std::make_shared<CPUCheck>(); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks {

inline constexpr util::Duration kDefaultCheckInterval = std::chrono::seconds(40);

class CheckBase : public check::Check {
 public:
  explicit CheckBase(std::string name);  // NewCheckBase
  CheckBase(std::string name, util::Duration interval);  // NewCheckBaseWithInterval

  // Removes the check's sender from the aggregator.
  void Cancel() override;
  std::string ConfigSource() const override;
  // For checks that read no options of their own: init_config "service",
  // then CommonConfigure, then the sender's service tag.
  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  // "failed to retrieve a sender: %v" when there is none.
  [[nodiscard]] std::expected<check::SenderStats, util::Error> GetSenderStats() override;
  std::vector<util::Error> GetWarnings() override;
  ::kelvane::collector::check::ID ID() const override;
  util::Duration Interval() const override;
  bool IsTelemetryEnabled() const override { return telemetry_; }
  void Stop() override {}
  std::string String() const override { return checkName_; }
  std::string Version() const override { return {}; }

  // Sets the ID from the check name, the instance and the init_config. A
  // check that supports several instances calls it from its Configure
  // before CommonConfigure.
  void BuildID(const integration::Data& instance, const integration::Data& initConfig);
  // The common instance options: interval, empty_default_hostname, tags,
  // service; records the source.
  util::Error CommonConfigure(const integration::Data& instance, const std::string& source);
  void CommonCancel();

  // Log a warning and keep it for the next GetWarnings. Like the log's
  // own results, the returned error may be dropped.
  template <class... A>
  log::LoggedError Warn(log::ValueAt first, const A&... rest) {
    return log::LoggedError(keep(log::Warn(std::move(first), rest...)));
  }
  template <class... A>
  log::LoggedError Warnf(log::TextAt format, const A&... values) {
    return log::LoggedError(keep(log::Warnf(format, values...)));
  }

 private:
  util::Error keep(util::Error err);

  const std::string checkName_;
  mutable std::mutex mu_;  // checkID_, interval and source may be read by other tasks
  check::ID checkID_;
  std::vector<util::Error> latestWarnings_;
  util::Duration checkInterval_;
  std::string source_;
  bool telemetry_ = false;
};

// A function returning a new, unconfigured check.
using CheckFactory = std::function<check::CheckPtr()>;

// Stores the factory under the name (a later registration replaces it).
void RegisterCheck(const std::string& name, CheckFactory factory);
// The registered names, in no particular order.
std::vector<std::string> GetRegisteredFactoryKeys();
// The factory of a name, or none.
CheckFactory GetCheckFactory(const std::string& name);

// The loader of built-in checks: "core", "Core Check Loader". It is
// registered with the loader catalog at priority 30 at process start.
class GoCheckLoader : public check::Loader {
 public:
  // "Check %s not found in Catalog"; "Could not configure check %s: %s"
  // (the created check is returned with it).
  check::LoadResult Load(const integration::Config& config, const integration::Data& instance) override;
  std::string Name() const override { return "core"; }
  std::string String() const override { return "Core Check Loader"; }
};

}  // namespace kelvane::collector::corechecks
