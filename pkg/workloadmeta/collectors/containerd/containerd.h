// The workload collector "containerd": every container of the configured
// namespace in one batch at start (pause containers left out), then the
// container and task events (source "containerd"). When containerd breaks
// the event stream (a restart), it subscribes again with back-off (1 s
// doubling to 5 min) and lists again: what the listing lacks is unset,
// what is new is set.
//
//   workloadmeta::collectors::containerd::Register();   // at process start
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/status/health/health.h"
#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containers/filter.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::workloadmeta::collectors::containerd {

inline constexpr std::string_view kCollectorName = "containerd";
inline constexpr std::string_view kComponentName = "workloadmeta-containerd";

// The nine topic filters ("topic==\"/containers/create\"", ...).
const std::vector<std::string>& TopicFilters();

using ClientGetter = std::function<std::expected<kelvane::containerd::ContainerdUtil*, util::Error>()>;

class Collector final : public workloadmeta::Collector {
 public:
  // `liveness`: the catalog of its liveness handle (null: the process's).
  explicit Collector(ClientGetter getter = nullptr, bool needFeature = true,
                     util::Duration firstBackoff = std::chrono::seconds(1), health::Catalog* liveness = nullptr);
  ~Collector() override;
  util::Error Start(const util::Context& ctx, Store& store) override;
  util::Error Pull(const util::Context&) override { return {}; }
  void Stop() override;

  std::expected<CollectorEvent, util::Error> buildCollectorEvent(const util::Context& ctx,
                                                                 const kelvane::containerd::Envelope& ev);
  std::expected<bool, util::Error> ignoreEvent(const util::Context& ctx, const kelvane::containerd::Envelope& ev);
  // Tests: the heartbeats of the liveness handle taken so far.
  int HeartbeatsForTest() const { return heartbeats_.load(); }

 private:
  util::Error generateEventsFromContainerList(const util::Context& ctx, bool resync);
  util::Error handleEvent(const util::Context& ctx, const kelvane::containerd::Envelope& ev);
  std::expected<CollectorEvent, util::Error> createSetEvent(const util::Context& ctx, const std::string& id);
  void stream(util::Context ctx);
  // Subscribes again after a break, taking the heartbeats of `h` while it
  // waits; false when the context ended first.
  bool resubscribe(const util::Context& ctx, const health::Handle& h);

  ClientGetter getter_;
  bool needFeature_;
  util::Duration firstBackoff_;
  health::Catalog* liveness_;
  Store* store_ = nullptr;
  kelvane::containerd::ContainerdUtil* client_ = nullptr;
  std::shared_ptr<const containers::Filter> pause_;
  std::unique_ptr<kelvane::containerd::Subscription> sub_;
  std::set<std::string> known_;
  std::atomic<int> heartbeats_{0};
  util::CancelFunc cancel_ = [] {};
  std::thread thread_;
};

void Register();

}  // namespace kelvane::workloadmeta::collectors::containerd
