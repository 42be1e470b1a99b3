// The container labels provider ("container"): check and log templates
// from the "com.kelvane.ad.check_names", ".init_configs", ".instances" and
// ".logs" labels of the containers the workload store knows (Docker,
// containerd, ECS Fargate). Each template is bound to its container alone:
// its one AD identifier is the container's entity name, its source
// "container:<entity>". A listening task keeps the containers; a change is
// taken in at once for a new container and 5 s later for an update or a
// removal. Labels are written by whoever starts a container: the provider
// is registered as not trusted.
//
//   providers::RegisterContainerProvider();      // "container" in the catalog
//   auto p = std::make_shared<providers::ContainerConfigProvider>(workloadmeta::GetGlobalStore());
//   auto configs = p->Collect(ctx);              // the first call starts the listening task
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/timer_service.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::providers {

// "com.kelvane.ad." followed by check_names, init_configs, instances, logs.
inline constexpr std::string_view kContainerADLabelPrefix = "com.kelvane.ad.";

class ContainerConfigProvider final : public ConfigProvider {
 public:
  // `delay`: how long an update or a removal waits before it is taken in.
  explicit ContainerConfigProvider(workloadmeta::Store& store, util::Clock& clock = util::RealClock(),
                                   util::Duration delay = std::chrono::seconds(5));
  // Ends the listening task and drops pending changes.
  ~ContainerConfigProvider() override;

  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) override;
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override { return {}; }
  std::expected<bool, util::Error> IsUpToDate(const util::Context& ctx) override;
  std::string String() const override { return "container"; }

  // The handling of one bundle and the generation (tests).
  void processEvents(const workloadmeta::EventBundle& bundle);
  std::vector<integration::Config> generateConfigs();

 private:
  void listen();
  void store(std::shared_ptr<const workloadmeta::Container> c);
  void remove(const std::string& id);
  void later(std::function<void()> fn);

  workloadmeta::Store& store_;
  util::Clock& clock_;
  const util::Duration delay_;
  util::Mutex mu_;
  std::map<std::string, std::shared_ptr<const workloadmeta::Container>> containerCache_ GUARDED_BY(mu_);
  bool upToDate_ GUARDED_BY(mu_) = false;
  bool streaming_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  // Pending delayed changes by sequence number.
  uint64_t nextTimer_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, util::TimerTask> timers_ GUARDED_BY(mu_);
  std::once_flag once_;
  workloadmeta::Subscription sub_;
  std::thread task_;
};

// Registers "container" (templates from workloads: not trusted).
void RegisterContainerProvider();

}  // namespace kelvane::providers
