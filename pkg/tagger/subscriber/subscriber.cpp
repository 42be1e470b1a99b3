/*
 * Fans batches of entity changes out to bounded queues, cutting each batch to the cardinality its
 * queue registered with. Registering, removing and sending all take the same writer lock, so a new
 * queue gets its initial batch before any later Notify batch.
 */
#include "pkg/tagger/subscriber/subscriber.h"

#include <vector>

#include "pkg/tagger/telemetry/telemetry.h"
#include "pkg/util/log/log.h"

namespace kelvane::tagger::subscriber {

Queue Subscriber::Subscribe(collectors::TagCardinality cardinality, const types::EntityEventBatch& initial) {
  auto q = std::make_shared<util::Chan<types::EntityEventBatch>>(kBufferSize);
  util::WriterLock lock(mu_);
  subscribers_[q] = cardinality;
  telemetry::Subscribers().Inc();
  if (!initial.empty()) notifyLocked(q, cardinality, initial);
  return q;
}

void Subscriber::Unsubscribe(const Queue& q) {
  util::WriterLock lock(mu_);
  // Notify may have dropped this queue already; returning here keeps the queue from being closed
  // twice and the subscriber gauge from falling twice for one subscription.
  if (subscribers_.erase(q) == 0) return;
  q->Close();
  telemetry::Subscribers().Dec();
}

void Subscriber::Notify(const types::EntityEventBatch& events) {
  if (events.empty()) return;
  util::WriterLock lock(mu_);
  // Full queues are collected first and erased after the loop, because erasing from the map inside
  // the range-for would invalidate its iterator.
  std::vector<Queue> full;
  for (const auto& [q, card] : subscribers_) {
    if (q->Len() >= kBufferSize) {
      log::Info("channel full, canceling subscription");
      full.push_back(q);
      continue;
    }
    notifyLocked(q, card, events);
  }
  for (const Queue& q : full) {
    subscribers_.erase(q);
    q->Close();
    telemetry::Subscribers().Dec();
  }
}

void Subscriber::notifyLocked(const Queue& q, collectors::TagCardinality card, const types::EntityEventBatch& events) {
  types::EntityEventBatch out;
  out.reserve(events.size());
  for (const auto& ev : events) {
    types::EntityEvent e{.EventType = ev.EventType};
    if (ev.EventType == types::EventTypeDeleted) {
      // A deletion carries just the ID; there are no tags left to filter by cardinality.
      e.Entity.ID = ev.Entity.ID;
    } else {
      e.Entity = ev.Entity.Copy(card);
    }
    out.push_back(std::move(e));
  }
  telemetry::Sends().Add(1);
  telemetry::Events().Add(static_cast<double>(out.size()), {collectors::TagCardinalityToString(card)});
  // Every sender holds this lock and the queue holds fewer than 100
  // batches, so this never fails for want of room.
  (void)q->TrySend(std::move(out));
}

size_t Subscriber::CountForTest() {
  util::ReaderLock lock(mu_);
  return subscribers_.size();
}

}  // namespace kelvane::tagger::subscriber
