// The workload metadata store: the process-wide registry of containers,
// pods and ECS tasks. Collectors report batches of events; the store keeps
// every source's report apart, merges them on demand (sources in
// alphabetical order, the first wins every conflict) and pushes merged views
// to subscribers, one at a time, waiting up to a second for each to
// acknowledge its bundle.
//
//   workloadmeta::Store& store = workloadmeta::GetGlobalStore();
//   store.Start(ctx);                                   // before the tagger
//   auto ch = store.Subscribe("tagger-workloadmeta", std::nullopt);
//   while (auto b = ch->Recv()) { ...; b->Acknowledge(); }
//   store.Unsubscribe(ch);
//   auto c = store.GetContainer("3f2a");               // merged view, or "\"3f2a\" not found"
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/workloadmeta/dump.h"
#include "pkg/workloadmeta/types.h"

namespace kelvane::workloadmeta {

class Store;

// A workload collector of the catalog.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual util::Error Pull(const util::Context& ctx) = 0;
  // No error: it runs; a will-retry error: try again later; any other: it
  // cannot run here.
  virtual util::Error Start(const util::Context& ctx, Store& store) = 0;
  // Ends and joins what Start started (the store's Stop calls it after
  // cancelling the context Start was given).
  virtual void Stop() {}
};

using CollectorFactory = std::function<std::unique_ptr<Collector>()>;
using CollectorCatalog = std::map<std::string, CollectorFactory>;
// The process-wide catalog, filled during process start.
CollectorCatalog& DefaultCatalog();

class Filter {
 public:
  Filter() = default;
  // Empty lists place no restriction.
  static Filter NewFilter(const std::vector<std::string>& kinds, const std::vector<std::string>& sources);

  bool MatchKind(std::string_view kind) const;
  // The listed sources the filter holds, in order, and whether any matched.
  std::pair<std::vector<std::string>, bool> SelectSources(const std::vector<std::string>& sources) const;
  bool MatchSource(std::string_view source) const;
  bool Match(const CollectorEvent& ev) const;

 private:
  std::optional<std::set<std::string, std::less<>>> kinds_;
  std::optional<std::set<std::string, std::less<>>> sources_;
};

using BundleChan = util::Chan<EventBundle>;
using Subscription = std::shared_ptr<BundleChan>;

class Store {
 public:
  virtual ~Store() = default;
  virtual WorkloadDumpResponse Dump(bool verbose) = 0;
  virtual std::expected<std::shared_ptr<Container>, util::Error> GetContainer(std::string_view id) = 0;
  virtual std::expected<std::shared_ptr<ECSTask>, util::Error> GetECSTask(std::string_view id) = 0;
  virtual std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPod(std::string_view id) = 0;
  virtual std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPodForContainer(
      std::string_view containerID) = 0;
  virtual std::expected<std::vector<std::shared_ptr<Container>>, util::Error> ListContainers() = 0;
  // Queues a batch (waits while 50 are queued); an empty batch is ignored.
  virtual void Notify(std::vector<CollectorEvent> events) = 0;
  // Starts the loop and the puller and tries every collector once.
  virtual void Start(const util::Context& ctx) = 0;
  // Ends the store's tasks and joins them.
  virtual void Stop() = 0;
  virtual Subscription Subscribe(const std::string& name, std::optional<Filter> filter) = 0;
  virtual void Unsubscribe(const Subscription& ch) = 0;
};

// A store over `catalog`; nothing runs until Start. `clock` drives the
// timers (nullptr: real).
std::unique_ptr<Store> NewStore(const CollectorCatalog& catalog, util::Clock* clock = nullptr);

// The process-wide store, made on first use over DefaultCatalog().
Store& GetGlobalStore();

}  // namespace kelvane::workloadmeta
