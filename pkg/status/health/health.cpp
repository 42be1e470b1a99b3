#include "pkg/status/health/health.h"

#include <mutex>


namespace kelvane::health {

struct component {
  std::string name;
  util::Chan<util::Time> healthChan{kBufferSize};
  bool healthy = false;
};

util::Chan<util::Time>* Handle::C() const { return c_ ? &c_->healthChan : nullptr; }

util::Error Handle::Deregister() const { return health::Deregister(*this); }

Catalog::Catalog(util::Clock& clock) : clock_(clock), latestRun_(clock.Now()) {}

Catalog::~Catalog() {
  util::TimerTask task;
  {
    std::unique_lock lk(mu_);
    task = std::move(task_);
  }
  task.Stop();
}

Handle Catalog::Register(const std::string& name) {
  std::unique_lock lk(mu_);
  if (components_.empty() && !running_) {
    // The previous task (if any) has ended its last pass: it stopped
    // itself under the lock and no longer needs it.
    running_ = true;
    task_ = util::Timers().Every(clock_, kPingFrequency, [this] { pingComponents(clock_.Now() + 2 * kPingFrequency); });
  }
  auto c = std::make_shared<component>();
  c->name = name;
  const util::Time first = clock_.Now() + kPingFrequency;
  for (size_t i = 0; i < kBufferSize; ++i) c->healthChan.TrySend(first);
  components_[c.get()] = c;
  return Handle(c);
}

util::Error Catalog::Deregister(const Handle& h) {
  std::unique_lock lk(mu_);
  auto it = h.c_ ? components_.find(h.c_.get()) : components_.end();
  if (it == components_.end()) return util::Error("component not registered");
  it->second->healthChan.Close();
  components_.erase(it);
  return {};
}

void Catalog::pingComponents(util::Time deadline) {
  std::unique_lock lk(mu_);
  for (auto& [_, c] : components_) c->healthy = c->healthChan.TrySend(deadline);
  latestRun_ = clock_.Now();
  if (components_.empty()) {
    running_ = false;
    task_.Stop();  // from inside the call: returns at once
  }
}

Status Catalog::GetStatus() const {
  std::shared_lock lk(mu_);
  return statusLocked();
}

std::optional<Status> Catalog::GetStatusFor(util::Duration limit) const {
  std::shared_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(limit)) return std::nullopt;
  return statusLocked();
}

Status Catalog::statusLocked() const {
  Status s;
  if (components_.empty()) return s;
  if (clock_.Now() > latestRun_ + 2 * kPingFrequency) {
    s.Unhealthy.push_back("healthcheck");
  } else {
    s.Healthy.push_back("healthcheck");
  }
  for (const auto& [_, c] : components_) (c->healthy ? s.Healthy : s.Unhealthy).push_back(c->name);
  return s;
}

namespace {

// The process-wide catalogs are never destroyed: their task may still be
// starting (taking a ticker from the clock) while the process exits, and
// a catalog torn down under it would crash the exit.
Catalog& Liveness() {
  static Catalog* c = new Catalog(util::RealClock());
  return *c;
}
Catalog& Readiness() {
  static Catalog* c = new Catalog(util::RealClock());
  return *c;
}

constexpr util::Duration kStatusLimit = std::chrono::milliseconds(500);

std::unexpected<util::Error> TimedOut() { return std::unexpected(util::Error("timeout when getting health status")); }

}  // namespace

Handle RegisterLiveness(const std::string& name) { return Liveness().Register(name); }
Handle RegisterReadiness(const std::string& name) { return Readiness().Register(name); }

util::Error Deregister(const Handle& h) {
  if (!Liveness().Deregister(h)) return {};
  return Readiness().Deregister(h);
}

Status GetLive() { return Liveness().GetStatus(); }

Status GetReady() {
  Status s = Liveness().GetStatus();
  Status r = Readiness().GetStatus();
  s.Healthy.insert(s.Healthy.end(), r.Healthy.begin(), r.Healthy.end());
  s.Unhealthy.insert(s.Unhealthy.end(), r.Unhealthy.begin(), r.Unhealthy.end());
  return s;
}

// The status is read under the catalogs' locks only: the bound is the wait
// for those locks, so no task is left behind when the limit passes.
std::expected<Status, util::Error> GetLiveNonBlocking() {
  auto s = Liveness().GetStatusFor(kStatusLimit);
  if (!s) return TimedOut();
  return std::move(*s);
}

std::expected<Status, util::Error> GetReadyNonBlocking() {
  const auto start = std::chrono::steady_clock::now();
  auto s = Liveness().GetStatusFor(kStatusLimit);
  if (!s) return TimedOut();
  const auto left = kStatusLimit - (std::chrono::steady_clock::now() - start);
  auto r = Readiness().GetStatusFor(std::max<util::Duration>(left, util::Duration::zero()));
  if (!r) return TimedOut();
  s->Healthy.insert(s->Healthy.end(), r->Healthy.begin(), r->Healthy.end());
  s->Unhealthy.insert(s->Unhealthy.end(), r->Unhealthy.begin(), r->Unhealthy.end());
  return std::move(*s);
}

}  // namespace kelvane::health
