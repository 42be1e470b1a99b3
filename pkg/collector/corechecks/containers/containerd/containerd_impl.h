// The containerd check's record, its event subscriber and the client seam
// the tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

class subscriber {
 public:
  subscriber(std::string name, std::string ns, std::vector<std::string> filters, int64_t collectionTimestamp);
  ~subscriber();
  subscriber(const subscriber&) = delete;
  subscriber& operator=(const subscriber&) = delete;

  void SetFilters(std::vector<std::string> filters);
  // Starts the event task over the client's subscription and returns.
  void CheckEvents(Client& client);
  bool IsRunning() const;
  std::vector<containerdEvent> Flush(int64_t nowSeconds);
  // Ends the event task (its subscription) and waits for it.
  void Stop();
  int64_t CollectionTimestamp() const;

 private:
  void addEvents(containerdEvent ev);
  void listen(std::shared_ptr<cd::Subscription> sub, std::shared_ptr<util::Chan<util::Signal>> stop);

  mutable util::Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  std::vector<std::string> filters_ GUARDED_BY(mu_);
  std::vector<containerdEvent> events_ GUARDED_BY(mu_);
  std::string namespace_ GUARDED_BY(mu_);
  int64_t collectionTimestamp_ GUARDED_BY(mu_) = 0;
  bool isRunning_ GUARDED_BY(mu_) = false;
  util::Mutex taskMu_ ACQUIRED_BEFORE(mu_);  // serialises starts and stops
  std::shared_ptr<util::Chan<util::Signal>> stop_ GUARDED_BY(taskMu_);
  std::thread task_ GUARDED_BY(taskMu_);
};

void computeEvents(const std::vector<containerdEvent>& events, aggregator::Sender& sender,
                   const ::kelvane::containers::Filter* filter);

class ContainerdCheck final : public CheckBase {
 public:
  explicit ContainerdCheck(ClientGetter client = UtilClient);
  ~ContainerdCheck() override;

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;
  void Cancel() override;

  subscriber& sub() { return sub_; }
  const ContainerdConfig& instance() const { return instance_; }
  void SetTopologyCollectorForTest(topology::ContainerTopologyCollector c) { topologyCollector_ = std::move(c); }

 private:
  void computeMetrics(aggregator::Sender& sender, Client& client);
  bool isExcluded(const cd::Container& c) const;

  ClientGetter client_;
  ContainerdConfig instance_;
  subscriber sub_;
  std::shared_ptr<const ::kelvane::containers::Filter> filters_;
  topology::ContainerTopologyCollector topologyCollector_;
};

}  // namespace kelvane::collector::corechecks::containers::containerd
