// The bridge between autodiscovery and the collector: it turns each
// instance of a configuration into a configured check through the
// catalog's loaders (tried in priority order), runs the checks on the
// collector, remembers which IDs came from which configuration, and records
// why a check failed to load or to run (published as "CheckScheduler").
//
//   auto cs = collector::InitCheckScheduler(coll);   // registered as "check"
//   cs->Schedule(configs);
//   cs->Unschedule(gone);
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/collector/check/check.h"
#include "pkg/collector/collector.h"

namespace kelvane::collector {

// check name -> (loader text -> error text)
using LoaderErrors = std::map<std::string, std::map<std::string, std::string>>;

class CheckScheduler {
 public:
  explicit CheckScheduler(CollectorPtr collector);

  // Appends the loader unless the same instance is already held ("Loader
  // %s was already added, skipping...").
  void AddLoader(check::LoaderPtr loader);
  void Schedule(const std::vector<integration::Config>& configs);
  void Unschedule(const std::vector<integration::Config>& configs);
  // Stops the collector, when there is one.
  void Stop();
  std::vector<check::CheckPtr> GetChecksFromConfigs(const std::vector<integration::Config>& configs,
                                                    bool populateCache);

  // The IDs recorded for a configuration digest (tests and status).
  std::vector<check::ID> IDsForDigest(const std::string& digest) const;
  size_t LoaderCount() const;

 private:
  [[nodiscard]] std::expected<std::vector<check::CheckPtr>, util::Error> getChecks(const integration::Config& config);

  std::map<std::string, std::vector<check::ID>> configToChecks_;
  std::vector<check::LoaderPtr> loaders_;
  CollectorPtr collector_;
  mutable std::shared_mutex m_;
};

using CheckSchedulerPtr = std::shared_ptr<CheckScheduler>;

// Creates the process-wide check scheduler with every loader of the
// catalog (once: later calls return the first one).
CheckSchedulerPtr InitCheckScheduler(CollectorPtr collector);
// The process-wide check scheduler, or null.
CheckSchedulerPtr GetCheckScheduler();
// Forgets the process-wide check scheduler (tests only).
void ResetCheckSchedulerForTest();

// Builds the checks of one check name (or its capitalised form followed by
// "Check") from the configs, without recording or running them. Nothing
// without a process-wide check scheduler.
std::vector<check::CheckPtr> GetChecksByNameForConfigs(const std::string& checkName,
                                                       const std::vector<integration::Config>& configs);

// A deep copy of the load errors.
LoaderErrors GetLoaderErrors();
// A copy of the run errors (check ID -> text).
std::map<check::ID, std::string> GetRunErrors();
// Forgets every recorded error (tests only).
void ResetErrorsForTest();

}  // namespace kelvane::collector
