// What a schedulable check instance is, how it is named and how loaders
// build it.
//
//   check::ID id = check::BuildID("http", instance, initConfig);  // "http:foo:781c6e9e1f57d56c"
//   check::IDToCheckName(id);                                    // "http"
//   if (check::IsJMXInstance(name, instance, initConfig)) ...
//
//   auto err = check::Retry(std::chrono::seconds(5), 3, [&]() -> util::Error {
//     if (auto e = connect()) return check::NewRetryableError(e);   // try again
//     return {};
//   }, "connection");
//
// Checks are shared: the collector, the scheduler's buckets, the runner's
// tracker and the worker running one all hold a std::shared_ptr<Check>.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/collector/check/sender_stats.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::collector::check {

// The identity of one check instance; the collector holds at most one
// running check per ID.
using ID = std::string;

class Check {
 public:
  virtual ~Check() = default;

  // Releases what the instance holds after it has been unscheduled.
  virtual void Cancel() = 0;
  // The source text given to Configure.
  virtual std::string ConfigSource() const = 0;
  // Parses the instance and init_config documents; sets the ID, interval
  // and sender options.
  virtual util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                                const std::string& source) = 0;
  // What the check's sender counted during its last run.
  [[nodiscard]] virtual std::expected<SenderStats, util::Error> GetSenderStats() = 0;
  // The warnings raised since the previous call; the call empties the list.
  virtual std::vector<util::Error> GetWarnings() = 0;
  virtual ::kelvane::collector::check::ID ID() const = 0;
  // The collection interval; 0 marks a check that runs once.
  virtual util::Duration Interval() const = 0;
  virtual bool IsTelemetryEnabled() const = 0;
  // One run; a set error is the run's failure.
  virtual util::Error Run() = 0;
  // Asks a running check to return.
  virtual void Stop() = 0;
  // The check name, such as "cpu".
  virtual std::string String() const = 0;
  // Empty for built-in checks.
  virtual std::string Version() const = 0;
};

using CheckPtr = std::shared_ptr<Check>;

// Told on a worker's thread what the worker does next: `next` is the check
// it is about to run, null when it is about to wait for work or stop. A
// runtime that keeps something between consecutive runs of its own checks
// on one thread (the scripting runtime keeps its interpreter lock) lets go
// of it here unless `next` is one of its checks. One hook at a time; null
// removes it.
using BetweenRunsHook = void (*)(const Check* next);
void SetBetweenRunsHook(BetweenRunsHook hook);
// Calls the hook, if one is set.
void BetweenRuns(const Check* next);

// A check built by a loader, possibly together with an error (a JMX loader
// returns both when the instance's common options do not parse).
struct LoadResult {
  CheckPtr check;
  util::Error err;
};

class Loader {
 public:
  virtual ~Loader() = default;
  virtual LoadResult Load(const integration::Config& config, const integration::Data& instance) = 0;
  // The name a configuration's `loader` key selects: "jmx", "python", "core".
  virtual std::string Name() const = 0;
  // "JMX Check Loader", "Python Check Loader", "Core Check Loader".
  virtual std::string String() const = 0;
};

using LoaderPtr = std::shared_ptr<Loader>;

// The error a Retry callback returns to ask for another attempt. Its text
// is the text of Err.
class RetryableError final : public util::ErrorNode {
 public:
  explicit RetryableError(util::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.message(); }
  util::Error Err;
};
inline util::Error NewRetryableError(util::Error err) { return util::Error::Make<RetryableError>(std::move(err)); }

// check name, then "name" or "namespace" of the instance when there is
// one, then the FNV-1 64 hash of the instance bytes followed by the
// init_config bytes, in lower-case hexadecimal without leading zeros,
// joined by ":".
ID BuildID(std::string_view checkName, const integration::Data& instance, const integration::Data& initConfig);
// BuildID with the check's String as name.
ID Identify(const Check& check, const integration::Data& instance, const integration::Data& initConfig);
// The part of the ID before the first ":", or the whole ID.
std::string IDToCheckName(std::string_view id);

// The standard JMX integration names.
const std::vector<std::string>& JMXIntegrationNames();
bool IsJMXInstance(std::string_view checkName, const integration::Data& instance,
                   const integration::Data& initConfig);
// True when any instance of the config is a JMX instance.
bool IsJMXConfig(const integration::Config& config);
// IsJMXConfig, and the init_config holds `collect_default_metrics: true`
// (a boolean).
bool CollectDefaultMetrics(const integration::Config& config);

// Calls `callback` until it succeeds, returns an error that is not a
// RetryableError, or has failed `retries` times in a row, each attempt
// faster than `retryDuration` (a slow failure starts the count again).
// Then: "bail out from %s, max retries reached, last error: %v".
util::Error Retry(util::Duration retryDuration, int retries, const std::function<util::Error()>& callback,
                  std::string_view friendlyName);

}  // namespace kelvane::collector::check
