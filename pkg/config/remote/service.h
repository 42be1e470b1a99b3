// The remote-configuration service: polls "<endpoint>/configurations" every
// refresh interval (at least 5 s) for the products its subscribers want,
// verifies the answer against the director and config repositories, hands
// each product's configuration to its due subscribers and keeps it in the
// store ("remote-config.db" in `run_path`).
//
//   auto svc = Service::New(cfg, {});                // fails without both trusted roots
//   (*svc)->Start();                                // thread "rc-refresh"
//   auto sub = std::make_shared<Subscriber>(Subscriber{.product = "APM_SAMPLING", .callback = cb});
//   (*svc)->RegisterSubscriber(sub);
//   ...
//   (*svc)->Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/remote/messages.h"
#include "pkg/config/remote/store.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::http {
class Transport;
}

namespace kelvane::config::remote {

namespace tuf {
class Client;
}
class MetaStores;

struct Opts {
  std::string URL;
  std::string APIKey;
  std::string RemoteConfigurationKey;
  std::string Hostname;
  std::string DBPath;
  std::chrono::nanoseconds RefreshInterval{0};
  int MaxBucketSize = 0;
  bool ReadOnly = false;
  // Trusted roots; empty: `remote_configuration.config_root` / `director_root`.
  std::string ConfigRoot;
  std::string DirectorRoot;
  // Bound on one exchange with the backend.
  std::chrono::nanoseconds FetchTimeout = std::chrono::seconds(30);
};

using SubscriberCallback = std::function<util::Error(const pbgo::ConfigResponse&)>;

struct Subscriber {
  std::string product;
  std::chrono::nanoseconds refreshRate = std::chrono::seconds(1);
  SubscriberCallback callback;

  // Deliveries to one subscriber happen one at a time.
  util::Mutex mu;
  util::Time lastUpdate GUARDED_BY(mu){};
  uint64_t lastVersion GUARDED_BY(mu) = 0;
};

// The backend.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::expected<pbgo::LatestConfigsResponse, util::Error> Fetch(const util::Context& ctx,
                                                                        const pbgo::ClientLatestConfigsRequest& req) = 0;
};

class HTTPClient final : public Client {
 public:
  HTTPClient(std::string baseURL, std::string apiKey, std::string appKey, std::shared_ptr<http::Transport> transport,
             std::chrono::nanoseconds timeout);
  std::expected<pbgo::LatestConfigsResponse, util::Error> Fetch(const util::Context& ctx,
                                                                const pbgo::ClientLatestConfigsRequest& req) override;

 private:
  std::string baseURL_;
  std::vector<std::pair<std::string, std::string>> header_;
  std::shared_ptr<http::Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// The product of a target path ("2/APM_SAMPLING/x/config" -> "APM_SAMPLING").
std::expected<std::string, util::Error> getTargetProduct(const std::string& path);
// The path without the hash prefix of its file name.
std::string TrimHash(const std::string& path);

class Service {
 public:
  // Fills the options' empty fields from `cfg` and opens the store; the
  // backend is not contacted.
  static std::expected<std::unique_ptr<Service>, util::Error> New(const config::Config& cfg, Opts opts);
  ~Service();

  // The refresh task: one refresh every interval, the first one interval after.
  void Start();
  // Ends the task (a fetch in flight is cancelled) and joins it. Idempotent.
  void Stop();

  void RegisterSubscriber(const std::shared_ptr<Subscriber>& s);
  void UnregisterSubscriber(const std::shared_ptr<Subscriber>& s);
  std::expected<std::vector<pbgo::ConfigResponse>, util::Error> GetConfigs(const std::string& product);
  Store& GetStore() { return *store_; }
  const Opts& Options() const { return opts_; }

  // One refresh (the task's step; tests call it directly).
  void Refresh();
  // Replaces the backend (tests).
  void SetClient(std::unique_ptr<Client> c) { client_ = std::move(c); }
  // The clock verification uses (tests).
  void SetNow(std::function<util::Time()> now) { now_ = std::move(now); }

 private:
  Service() = default;
  util::Error verifyResponseMetadata(const pbgo::LatestConfigsResponse& resp);
  util::Error verifyTargetFiles(const pbgo::LatestConfigsResponse& resp);
  static util::Error notifySubscriber(Subscriber& s, const pbgo::ConfigResponse& c);

  Opts opts_;
  std::string orgID_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<MetaStores> metas_;
  std::unique_ptr<tuf::Client> director_;
  std::unique_ptr<tuf::Client> config_;
  std::function<util::Time()> now_;

  util::SharedMutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(mu_);
  // Touched by the refresh alone.
  uint64_t configSnapshotVersion_ = 0;
  uint64_t configRootVersion_ = 0;
  uint64_t directorRootVersion_ = 0;

  util::Context ctx_;
  util::CancelFunc cancel_;
  util::Mutex runMu_;
  util::CondVar runCv_;
  bool stopping_ GUARDED_BY(runMu_) = false;
  std::thread thread_;
};

}  // namespace kelvane::config::remote
