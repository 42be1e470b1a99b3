/*
 * Sums event weights into a published counter and, once a second, moves the sum into Aggregated
 * and starts again from zero. StatEvent only queues; Process alone adds to the counter and resets
 * it, and Update copies finished counts into a target. Both loops run until Stop closes stopped_.
 */
#include "pkg/util/stats/stats.h"

#include <chrono>

#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::stats {

Stats::Stats(uint32_t size, std::shared_ptr<expvar::Int> valExpvar, util::Clock& clock)
    : size_(size), valExpvar_(std::move(valExpvar)), last_(clock.Now()), incoming_(size), clock_(clock) {}

void Stats::StatEvent(int64_t value) {
  if (!incoming_.TrySend(value)) log::Debug("dropping last second stats, buffer full");
}

void Stats::Process() {
  util::Ticker t = clock_.NewTicker(std::chrono::seconds(1));
  for (bool run = true; run;) {
    util::Select()
        .Recv(stopped_, [&] { run = false; })
        .Recv(t.C(),
              [&] {
                // last_ is still the start of the second that just ended, so it may move on only
                // after this send.
                if (!Aggregated.TrySend(Stat{valExpvar_->Value(), last_})) {
                  log::Debug("dropping last second stats, buffer full");
                }
                // Reset even when the send found no room, so a dropped second is not added to the
                // next.
                valExpvar_->Set(0);
                last_ = clock_.Now();
              })
        .Recv(incoming_, [&](std::optional<int64_t> v) { valExpvar_->Add(*v); })
        .Wait();
  }
  t.Stop();
}

void Stats::Update(expvar::Int* target) {
  util::Ticker t = clock_.NewTicker(std::chrono::seconds(1));
  for (bool run = true; run;) {
    util::Select()
        .Recv(stopped_, [&] { run = false; })
        .Recv(t.C(),
              [&] {
                // After a tick the count may not be there yet; listening to stopped_ as well keeps
                // this wait from outlasting Stop.
                util::Select()
                    .Recv(Aggregated, [&](std::optional<Stat> s) { target->Set(s->Val); })
                    .Recv(stopped_, [&] { run = false; })
                    .Wait();
              })
        .Wait();
  }
}

void Stats::Stop() { stopped_.Close(); }

std::expected<std::unique_ptr<Stats>, util::Error> NewStats(uint32_t size, util::Clock& clock,
                                                            expvar::Registry& registry) {
  auto pktsec = std::make_shared<expvar::Int>();
  if (util::Error err = registry.Publish("pktsec", pktsec)) return std::unexpected(err);
  return std::make_unique<Stats>(size, std::move(pktsec), clock);
}

}  // namespace kelvane::stats
