/*
 * Competes for a lock stored as a JSON record in a ConfigMap annotation and keeps it while
 * renewals succeed. Run calls tryAcquireOrRenew at jittered intervals until a take succeeds in
 * time, reports the start, then renews until the deadline passes or the context ends. Each try
 * reads the ConfigMap, judges whether the lock may be taken and, if so, writes its own record
 * back. The last seen record and its time are kept between tries, which is how a record's age is
 * known.
 */
#include "pkg/util/kubernetes/apiserver/leaderelection/elector.h"

#include "pkg/util/nlohmann/json.h"

#include <random>

#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::leaderelection {

using Steady = std::chrono::steady_clock;

std::string LeaderElectionRecord::ToJSON() const {
  nlohmann::json j = {{"holderIdentity", holderIdentity}, {"leaseDurationSeconds", leaseDurationSeconds},
                      {"acquireTime", acquireTime},       {"renewTime", renewTime},
                      {"leaderTransitions", leaderTransitions}};
  return j.dump();
}

// Malformed text gives a discarded value instead of an exception, and the object check turns that
// into the error. A missing field or one of the wrong type does not fail: it reads as an empty
// string or 0, so "{}" parses as a lock nobody holds.
std::expected<LeaderElectionRecord, util::Error> LeaderElectionRecord::Parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected(util::MakeError("invalid leader election record: not a JSON object"));
  LeaderElectionRecord r;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  r.holderIdentity = str("holderIdentity");
  r.leaseDurationSeconds = num("leaseDurationSeconds");
  r.acquireTime = str("acquireTime");
  r.renewTime = str("renewTime");
  r.leaderTransitions = num("leaderTransitions");
  return r;
}

Elector::Elector(std::shared_ptr<apiserver::Client> client, std::string ns, std::string name, std::string identity,
                 Timings timings, Callbacks callbacks)
    : client_(std::move(client)),
      ns_(std::move(ns)),
      name_(std::move(name)),
      identity_(std::move(identity)),
      t_(timings),
      cb_(std::move(callbacks)) {}

bool Elector::IsLeader() const { return leading_; }

// Reports a holder once per change. An empty holder is remembered but not reported, so after A,
// empty, A the callback runs twice.
void Elector::observe(const std::string& holder) {
  if (holder != reportedLeader_) {
    reportedLeader_ = holder;
    if (!holder.empty() && cb_.onNewLeader) cb_.onNewLeader(holder);
  }
}

bool Elector::tryAcquireOrRenew() {
  const auto now = Steady::now();
  const std::string stamp = util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(util::Now()));
  auto cm = client_->Get(apiserver::kConfigMaps, ns_, name_, ctx_);
  LeaderElectionRecord rec{identity_, std::chrono::duration_cast<std::chrono::seconds>(t_.leaseDuration).count(),
                           stamp, stamp, 0};
  if (!cm) {
    if (!apiserver::IsNotFound(cm.error())) {
      log::Errorf("error retrieving resource lock %s/%s: %v", ns_, name_, cm.error());
      return false;
    }
    apiserver::Object fresh = {{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", name_}, {"namespace", ns_}, {"annotations", {{kLeaderAnnotation, rec.ToJSON()}}}}}};
    auto made = client_->Create(apiserver::kConfigMaps, ns_, fresh, ctx_);
    if (!made) {
      log::Errorf("error initially creating leader election record: %v", made.error());
      return false;
    }
    observedRaw_ = rec.ToJSON() + "@" + apiserver::ResourceVersionOf(*made);
    observedTime_ = now;
    observe(identity_);
    return true;
  }
  std::string raw;
  if (auto m = cm->find("metadata"); m != cm->end() && m->is_object()) {
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) {
      if (auto v = a->find(kLeaderAnnotation); v != a->end() && v->is_string()) raw = v->get<std::string>();
    }
  }
  // Without an annotation this stays the default record: an empty holder, which lets the take go
  // ahead, and 0 transitions.
  LeaderElectionRecord old;
  if (!raw.empty()) {
    auto parsed = LeaderElectionRecord::Parse(raw);
    if (!parsed) {
      log::Errorf("error reading the leader election record of %s/%s: %v", ns_, name_, parsed.error());
      return false;
    }
    old = *parsed;
  }
  // The record's age counts on this candidate's clock, from the moment it
  // saw the lock change: its record or, as two renewals within one second
  // write the same record, its resource version.
  const std::string seen = raw + "@" + apiserver::ResourceVersionOf(*cm);
  // On the first read observedRaw_ is empty while seen has at least the "@", so the wait starts
  // here, however old the record's renewTime is. With a lease of 60s, a record first seen at
  // second 100 and unchanged since blocks this candidate until second 160.
  if (seen != observedRaw_) {
    observedRaw_ = seen;
    observedTime_ = now;
  }
  observe(old.holderIdentity);
  // The wait uses this candidate's own lease, not the leaseDurationSeconds in the record.
  if (!old.holderIdentity.empty() && old.holderIdentity != identity_ && now < observedTime_ + t_.leaseDuration) {
    log::Tracef("lock is held by %v and has not yet expired", old.holderIdentity);
    return false;
  }
  // A renewal keeps acquireTime and the count. Taking over from another holder adds one, say 4 to
  // 5; taking a lock with an empty holder leaves the 4.
  if (old.holderIdentity == identity_) {
    rec.acquireTime = old.acquireTime;
    rec.leaderTransitions = old.leaderTransitions;
  } else {
    rec.leaderTransitions = old.leaderTransitions + (old.holderIdentity.empty() ? 0 : 1);
  }
  apiserver::Object updated = *cm;
  updated["metadata"]["annotations"][kLeaderAnnotation] = rec.ToJSON();
  // The resource version read stays in the object: a change in between
  // makes the server refuse this update with "Conflict".
  auto up = client_->Update(apiserver::kConfigMaps, ns_, updated, ctx_);
  if (!up) {
    if (apiserver::IsConflict(up.error())) {
      log::Debugf("the lock %s/%s changed while taking it: %v", ns_, name_, up.error());
    } else {
      log::Errorf("Failed to update lock: %v", up.error());
    }
    return false;
  }
  observedRaw_ = rec.ToJSON() + "@" + apiserver::ResourceVersionOf(*up);
  observedTime_ = now;
  observe(identity_);
  return true;
}

void Elector::Run(const util::Context& ctx) {
  ctx_ = ctx;
  std::mt19937_64 rng(std::random_device{}());
  // Stretches a wait by up to a fifth, so 15s becomes 15s to 18s and candidates do not all retry
  // in step.
  auto jittered = [&](util::Duration d) {
    std::uniform_real_distribution<double> u(0, 0.2);
    return std::chrono::duration_cast<util::Duration>(d * (1.0 + u(rng)));
  };
  // Candidate. A take that returns after the renew deadline (a pause)
  // does not start the leading: the next round looks again.
  auto acquiredAt = Steady::now();
  while (!ctx.Err()) {
    acquiredAt = Steady::now();
    if (tryAcquireOrRenew() && Steady::now() - acquiredAt <= t_.renewDeadline) break;
    (void)ctx.Done().RecvFor(jittered(t_.retryPeriod));
  }
  // A context that ended during the take returns here with neither the started nor the stopped
  // callback called.
  if (ctx.Err()) return;
  leading_ = true;
  log::Infof("successfully acquired lease %s/%s", ns_, name_);
  if (cb_.onStartedLeading) cb_.onStartedLeading();
  // Leader: renew every retry period; stop once no renewal succeeded for
  // the renew deadline, whatever the reason (a paused process included).
  // A renewal counts from the moment it was started: one that returns
  // after the deadline (its process was paused meanwhile) renews nothing.
  auto lastRenew = acquiredAt;
  auto renewed = [&] {
    const auto started = Steady::now();
    if (!tryAcquireOrRenew()) return false;
    if (Steady::now() - lastRenew > t_.renewDeadline) return false;
    lastRenew = started;
    return true;
  };
  while (!ctx.Err()) {
    (void)ctx.Done().RecvFor(t_.retryPeriod);
    if (ctx.Err()) break;
    if (Steady::now() - lastRenew > t_.renewDeadline) {
      log::Infof("failed to renew lease %s/%s: the renew deadline passed", ns_, name_);
      break;
    }
    if (renewed()) continue;
    // After a failed renewal the retries come four times as often, each wait capped by the time
    // left. With a deadline of 30s and a period of 15s, a failure 15s after the last renewal is
    // retried about every 3.75s until 30s is reached.
    while (!ctx.Err() && Steady::now() - lastRenew <= t_.renewDeadline) {
      auto left = t_.renewDeadline - (Steady::now() - lastRenew);
      (void)ctx.Done().RecvFor(std::min<util::Duration>(t_.retryPeriod / 4, std::chrono::duration_cast<util::Duration>(left)));
      if (Steady::now() - lastRenew > t_.renewDeadline) break;
      if (renewed()) break;
    }
    if (Steady::now() - lastRenew > t_.renewDeadline) {
      log::Infof("failed to renew lease %s/%s: timed out", ns_, name_);
      break;
    }
  }
  // The record is not cleared and still names this identity: others wait out the lease, while a
  // new Run under the same identity may retake it at once.
  leading_ = false;
  // Forgetting the reported holder makes the next Run announce whoever holds the lock, even if the
  // name is unchanged.
  reportedLeader_.clear();
  if (cb_.onStoppedLeading) cb_.onStoppedLeading();
}

}  // namespace kelvane::leaderelection
