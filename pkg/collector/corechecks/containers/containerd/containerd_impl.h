// The containerd check's record, its event subscriber and the client seam
// the tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/containers/topology/topology.h"
#include "pkg/util/chan.h"
#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::corechecks::containers::containerd {

namespace cd = ::kelvane::containerd;

struct ContainerdConfig {
  std::vector<std::string> ContainerdFilters;
  bool CollectEvents = false;
  bool CollectContainerTopology = true;
  util::Error Parse(const std::string& yaml);
};

// What the check asks of containerd; the production one is the client.
class Client : public topology::ContainerUtil {
 public:
  virtual util::Error Version() = 0;
  virtual std::expected<std::vector<cd::Container>, util::Error> Containers() = 0;
  virtual std::expected<cd::Metric, util::Error> TaskMetrics(const cd::Container& c) = 0;
  virtual std::expected<cd::Spec, util::Error> GetSpec(const cd::Container& c) = 0;
  virtual std::expected<int64_t, util::Error> ImageSize(const cd::Container& c) = 0;
  virtual std::expected<std::vector<cd::ProcessInfo>, util::Error> TaskPids(const cd::Container& c) = 0;
  virtual std::expected<std::string, util::Error> Status(const cd::Container& c) = 0;
  virtual std::unique_ptr<cd::Subscription> Subscribe(const std::vector<std::string>& filters) = 0;
  // Open descriptors of a process (the container provider's count).
  virtual std::expected<int, util::Error> NumFileDescriptors(int pid) = 0;
};
using ClientGetter = std::function<std::expected<std::shared_ptr<Client>, util::Error>()>;
std::expected<std::shared_ptr<Client>, util::Error> UtilClient();

struct containerdEvent {
  std::string ID;
  util::Time Timestamp{};
  std::string Topic;
  std::string Namespace;
  std::string Message;
  std::map<std::string, std::string> Extra;
};

// One envelope as a stored event; none for a topic that is not collected
// or a payload that does not decode (logged).
std::optional<containerdEvent> DecodeEnvelope(const cd::Envelope& env);

// The event subscriber. Its event task, once started, runs until its
// stream ends or reports an error: neither cancelling the check nor
// destroying it stops the task, which shares the collected events and its
// running flag with the subscriber and keeps them alive as long as it runs.
class subscriber {
 public:
  subscriber(std::string name, std::string ns, std::vector<std::string> filters, int64_t collectionTimestamp);
  subscriber(const subscriber&) = delete;
  subscriber& operator=(const subscriber&) = delete;

  void SetFilters(std::vector<std::string> filters);
  // Starts the event task over the client's subscription and returns.
  void CheckEvents(Client& client);
  bool IsRunning() const;
  std::vector<containerdEvent> Flush(int64_t nowSeconds);
  int64_t CollectionTimestamp() const;

 private:
  struct State {
    mutable util::Mutex mu;
    std::string name GUARDED_BY(mu);
    std::vector<std::string> filters GUARDED_BY(mu);
    std::vector<containerdEvent> events GUARDED_BY(mu);
    std::string ns GUARDED_BY(mu);
    int64_t collectionTimestamp GUARDED_BY(mu) = 0;
    bool isRunning GUARDED_BY(mu) = false;
  };
  static void listen(std::shared_ptr<State> st, std::shared_ptr<cd::Subscription> sub);

  util::Mutex taskMu_;  // serialises starts
  std::shared_ptr<State> st_;
};

void computeEvents(const std::vector<containerdEvent>& events, aggregator::Sender& sender,
                   const ::kelvane::containers::Filter* filter);

class ContainerdCheck final : public CheckBase {
 public:
  explicit ContainerdCheck(ClientGetter client = UtilClient);

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;

  subscriber& sub() { return sub_; }
  const ContainerdConfig& instance() const { return instance_; }
  void SetTopologyCollectorForTest(topology::ContainerTopologyCollector c) { topologyCollector_ = std::move(c); }

 private:
  void computeMetrics(aggregator::Sender& sender, Client& client);
  bool isExcluded(const cd::Container& c) const;
  // Decodes and sends one task's figures; false when its payload is of no
  // known type or does not decode.
  bool computePayload(aggregator::Sender& s, Client& client, const cd::Container& c, const cd::Metric& metric,
                      int64_t elapsedNs, const std::vector<std::string>& tags);

  ClientGetter client_;
  ContainerdConfig instance_;
  subscriber sub_;
  std::shared_ptr<const ::kelvane::containers::Filter> filters_;
  topology::ContainerTopologyCollector topologyCollector_;
  // Containers whose payload could not be converted, logged once each;
  // only those of the latest run are kept.
  std::set<std::string> undecodable_;
  // The host's block devices by "major:minor", read at most once a run.
  std::optional<std::map<std::string, std::string>> devices_;
};

}  // namespace kelvane::collector::corechecks::containers::containerd
