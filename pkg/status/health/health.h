// The health catalog: which long-running components are alive.
//
//   health::Handle h = health::RegisterLiveness("collector-queue-15s");
//   ... in the component's loop: read h.C() (one value at least every 15 s)
//   health::Deregister(h);          // when the component stops
//
// The catalog (a task on the shared timer service) puts a heartbeat deadline into each component's queue
// (capacity 2, full at registration) every 15 seconds without waiting; a
// component whose queue is found full is unhealthy.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/timer_service.h"

namespace kelvane::health {

inline constexpr util::Duration kPingFrequency = std::chrono::seconds(15);
inline constexpr size_t kBufferSize = 2;

struct component;

// A registration. Copies share it; two handles are the same registration
// when they compare equal.
class Handle {
 public:
  Handle() = default;
  // The queue of heartbeat deadlines; closed at deregistration. Never null
  // for a registered handle.
  util::Chan<util::Time>* C() const;
  // Deregister(*this).
  util::Error Deregister() const;
  explicit operator bool() const { return c_ != nullptr; }
  friend bool operator==(const Handle& a, const Handle& b) { return a.c_ == b.c_; }

 private:
  friend class Catalog;
  explicit Handle(std::shared_ptr<component> c) : c_(std::move(c)) {}
  std::shared_ptr<component> c_;
};

struct Status {
  std::vector<std::string> Healthy;
  std::vector<std::string> Unhealthy;
};

// One catalog. The process has two (liveness and readiness); tests may
// make their own over a fake clock.
class Catalog {
 public:
  explicit Catalog(util::Clock& clock);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  Handle Register(const std::string& name);
  // "component not registered" when the handle is not held.
  util::Error Deregister(const Handle& h);
  Status GetStatus() const;
  // GetStatus, giving up when the catalog's lock is not had within `limit`.
  std::optional<Status> GetStatusFor(util::Duration limit) const;

 private:
  // One heartbeat pass; the task stops itself when the catalog is empty.
  void pingComponents(util::Time deadline);
  Status statusLocked() const;

  util::Clock& clock_;
  mutable std::shared_timed_mutex mu_;
  std::map<component*, std::shared_ptr<component>> components_;
  util::Time latestRun_;
  bool running_ = false;
  util::TimerTask task_;  // on the shared timer service
};

Handle RegisterLiveness(const std::string& name);
Handle RegisterReadiness(const std::string& name);
// From the liveness catalog, else the readiness catalog; else
// "component not registered".
util::Error Deregister(const Handle& h);
Status GetLive();
Status GetReady();
// The same bounded to 500 ms: "timeout when getting health status" when
// the read takes longer.
[[nodiscard]] std::expected<Status, util::Error> GetLiveNonBlocking();
[[nodiscard]] std::expected<Status, util::Error> GetReadyNonBlocking();

}  // namespace kelvane::health
