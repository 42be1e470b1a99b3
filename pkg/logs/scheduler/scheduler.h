// The logs scheduler: the autodiscovery scheduler of the logs pipeline.
// Configurations with a `logs` section become log sources in the sources
// registry; container services become services for the container
// launchers.
//
//   auto s = scheduler::CreateScheduler(sources, services);   // the current one
//   meta.Register("logs", s.get());
//   s->Schedule(configs);
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/autodiscovery/scheduler/scheduler.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/service/services.h"

namespace kelvane::logs::scheduler {

class Scheduler final : public ::kelvane::scheduler::Scheduler {
 public:
  Scheduler(std::shared_ptr<config::LogSources> sources, std::shared_ptr<service::Services> services)
      : sources_(std::move(sources)), services_(std::move(services)) {}
  void Schedule(const std::vector<integration::Config>& configs) override;
  void Unschedule(const std::vector<integration::Config>& configs) override;
  // Clears the current logs scheduler.
  void Stop() override;
  // The first source whose configured `source` is `name`.
  std::shared_ptr<config::LogSource> GetSourceFromName(const std::string& name) const;

 private:
  std::shared_ptr<config::LogSources> sources_;
  std::shared_ptr<service::Services> services_;
};

// Makes the scheduler and the process-wide current one.
std::shared_ptr<Scheduler> CreateScheduler(std::shared_ptr<config::LogSources> sources,
                                           std::shared_ptr<service::Services> services);
std::shared_ptr<Scheduler> GetScheduler();
// Forgets the current one.
void ClearScheduler();

// Internals, for tests.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, util::Error> parseEntity(const std::string& entity);
[[nodiscard]] std::expected<std::vector<std::shared_ptr<config::LogSource>>, util::Error> toSources(
    const integration::Config& cfg);
[[nodiscard]] std::expected<std::shared_ptr<service::Service>, util::Error> toService(const integration::Config& cfg);
std::string configName(const integration::Config& cfg);

}  // namespace kelvane::logs::scheduler
