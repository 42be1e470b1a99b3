// The tagger's subscriber list: queues of entity-change batches, each
// filtered to the cardinality its subscriber asked for. A queue that already
// holds 100 batches when the next is due is dropped (closed), so one slow
// subscriber never blocks the tag store.
//
//   subscriber::Subscriber subs;
//   subscriber::Queue q = subs.Subscribe(collectors::LowCardinality, initial);
//   subs.Notify(batch);                 // with the tag store's lock held
//   while (auto b = q->Recv()) { ... }  // nullopt once dropped or unsubscribed
//   subs.Unsubscribe(q);
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "pkg/tagger/types/types.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"

namespace kelvane::tagger::subscriber {

inline constexpr size_t kBufferSize = 100;

using Queue = std::shared_ptr<util::Chan<types::EntityEventBatch>>;

class Subscriber {
 public:
  Subscriber() = default;

  // A new registered queue; `initial` is sent on it when not empty.
  Queue Subscribe(collectors::TagCardinality cardinality, const types::EntityEventBatch& initial);
  // Removes and closes `q`; a queue no longer registered is left alone.
  void Unsubscribe(const Queue& q);
  // Delivers `events` to every subscriber; never blocks.
  void Notify(const types::EntityEventBatch& events);

  size_t CountForTest();

 private:
  void notifyLocked(const Queue& q, collectors::TagCardinality card, const types::EntityEventBatch& events)
      REQUIRES(mu_);

  util::SharedMutex mu_;
  std::map<Queue, collectors::TagCardinality> subscribers_ GUARDED_BY(mu_);
};

}  // namespace kelvane::tagger::subscriber
