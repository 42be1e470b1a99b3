/*
 * Turns the labels of known containers into configurations. The first Collect subscribes to the
 * store and starts a task that turns events into changes of the cache, either directly or through
 * timers. Each change clears upToDate_, which a poll reports as a reason to collect again, and
 * Collect then generates from the whole cache. Callers, the task and the timer callbacks share the
 * cache, the flags and the timers under mu_.
 */
#include "pkg/autodiscovery/providers/container.h"

#include "pkg/autodiscovery/providers/templates.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::providers {

namespace wm = workloadmeta;

namespace {

std::string LabelsEntityName(const std::string& runtime, const std::string& id) {
  if (runtime.empty() || id.empty()) return {};
  return runtime + "://" + id;
}

}  // namespace

ContainerConfigProvider::ContainerConfigProvider(wm::Store& store, util::Clock& clock, util::Duration delay)
    : store_(store), clock_(clock), delay_(delay) {}

// The order matters: unsubscribing makes the task leave its loop, joining it ends the source of
// new timers, and after that the pending ones are taken out and stopped. The lock is released
// before Stop, as the callbacks take it too.
ContainerConfigProvider::~ContainerConfigProvider() {
  if (sub_) store_.Unsubscribe(sub_);
  if (task_.joinable()) task_.join();
  std::map<uint64_t, util::TimerTask> timers;
  {
    util::MutexLock lock(mu_);
    closing_ = true;
    timers.swap(timers_);
  }
  for (auto& [seq, t] : timers) t.Stop();  // a callback in progress sees closing_ and does nothing
}

std::expected<std::vector<integration::Config>, util::Error> ContainerConfigProvider::Collect(const util::Context&) {
  std::call_once(once_, [this] {
    // Subscribed before the thread starts, since the thread reads sub_.
    sub_ = store_.Subscribe("ad-containerprovider",
                            wm::Filter::NewFilter({std::string(wm::KindContainer)},
                                                  {std::string(wm::SourceDocker), std::string(wm::SourceContainerd),
                                                   std::string(wm::SourceECSFargate)}));
    task_ = util::StartThread("ad-container-pr", [this] { listen(); });
  });
  {
    util::MutexLock lock(mu_);
    // Set before generating: a change that lands in between clears it again and leads to another
    // Collect, whereas setting it afterwards would hide that change.
    upToDate_ = true;
  }
  return generateConfigs();
}

std::expected<bool, util::Error> ContainerConfigProvider::IsUpToDate(const util::Context&) {
  util::MutexLock lock(mu_);
  // False until the task runs, even right after a Collect.
  return streaming_ && upToDate_;
}

void ContainerConfigProvider::listen() {
  health::Handle h = health::RegisterLiveness("ad-containerprovider");
  {
    util::MutexLock lock(mu_);
    streaming_ = true;
  }
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(*h.C(), [] {})
        .Recv(*sub_,
              [&](std::optional<wm::EventBundle> b) {
                if (!b) {
                  done = true;  // unsubscribed: the provider is going away
                  return;
                }
                processEvents(*b);
              })
        .Wait();
  }
  if (util::Error err = health::Deregister(h)) log::Warnf("error de-registering health check: %s", err);
}

void ContainerConfigProvider::processEvents(const wm::EventBundle& bundle) {
  // Acknowledged before handling, so the sender does not wait for the cache.
  bundle.Acknowledge();
  for (const auto& ev : bundle.Events) {
    if (!ev.Entity) continue;
    const std::string id = ev.Entity->GetID().ID;
    if (ev.Type == wm::EventTypeSet) {
      auto c = std::dynamic_pointer_cast<const wm::Container>(ev.Entity);
      if (!c) continue;  // the subscription lets containers only through
      bool known = false;
      {
        util::MutexLock lock(mu_);
        // A container whose removal is pending still counts as known, so a new set event for it is
        // delayed as well and not stored at once just to be erased by that removal.
        known = containerCache_.contains(id);
      }
      if (known) {
        later([this, c] { store(c); });
      } else {
        store(std::move(c));
      }
    } else if (ev.Type == wm::EventTypeUnset) {
      later([this, id] { remove(id); });
    } else {
      (void)log::Errorf("cannot handle event of type %d", static_cast<int>(ev.Type));
    }
  }
}

void ContainerConfigProvider::store(std::shared_ptr<const wm::Container> c) {
  util::MutexLock lock(mu_);
  if (closing_) return;
  containerCache_[c->ID] = std::move(c);
  upToDate_ = false;
}

void ContainerConfigProvider::remove(const std::string& id) {
  util::MutexLock lock(mu_);
  if (closing_) return;
  containerCache_.erase(id);
  upToDate_ = false;
}

void ContainerConfigProvider::later(std::function<void()> fn) {
  util::MutexLock lock(mu_);
  if (closing_) return;
  // Timers that are no longer active are dropped here, or the map would grow with every delayed
  // change.
  std::erase_if(timers_, [](const auto& kv) { return !kv.second.Active(); });
  timers_.emplace(nextTimer_++, util::Timers().After(clock_, delay_, std::move(fn)));
}

std::vector<integration::Config> ContainerConfigProvider::generateConfigs() {
  util::MutexLock lock(mu_);
  std::vector<integration::Config> out;
  const std::string prefix(kContainerADLabelPrefix);
  for (const auto& [id, c] : containerCache_) {
    const std::string entity = LabelsEntityName(c->Runtime, c->ID);
    auto [configs, errs] = extractTemplatesFromMap(entity, c->Labels, prefix);
    // A template that cannot be parsed is logged; the configurations that were extracted are still
    // used.
    for (const auto& e : errs) (void)log::Errorf("Can't parse template for container %s: %s", c->ID, e);
    for (auto& cfg : configs) {
      cfg.Source = "container:" + entity;
      out.push_back(std::move(cfg));
    }
  }
  return out;
}

void RegisterContainerProvider() {
  RegisterProvider(
      "container",
      [](const config::ConfigurationProviders&) -> std::expected<ConfigProviderPtr, util::Error> {
        return std::make_shared<ContainerConfigProvider>(wm::GetGlobalStore());
      },
      false);
}

}  // namespace kelvane::providers
