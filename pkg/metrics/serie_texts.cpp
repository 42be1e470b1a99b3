#include "pkg/metrics/serie_texts.h"

#include <algorithm>

#include "pkg/metrics/internal/label_pool.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::metrics {

namespace {

// The texts of every series' labels, each held once. Never destroyed: a
// series may go after the process's static objects did.
struct LabelPool {
  util::Mutex mu;
  TextPool texts GUARDED_BY(mu);
  size_t internsSincePurge GUARDED_BY(mu) = 0;
  size_t keptByLastPurge GUARDED_BY(mu) = 0;
};

LabelPool& Labels() {
  static auto* pool = new LabelPool();
  return *pool;
}

// Interns between two purges at least. A purge reads every text: it comes
// once as many interns came as the last one kept texts, so that each
// intern pays for reading two at most, and the texts no label holds any
// more are never more than those held and this many.
constexpr size_t kMinInternsPerPurge = 256;

}  // namespace

TextPool::Handle SerieLabel::Intern(std::string_view s) {
  if (s.empty()) return nullptr;
  LabelPool& labels = Labels();
  util::MutexLock lock(labels.mu);
  if (++labels.internsSincePurge > std::max(kMinInternsPerPurge, labels.keptByLastPurge)) {
    labels.texts.Purge();
    labels.internsSincePurge = 0;
    labels.keptByLastPurge = labels.texts.size();
  }
  return labels.texts.Intern(s);
}

size_t internal::LabelPoolSizeForTest() {
  LabelPool& labels = Labels();
  util::MutexLock lock(labels.mu);
  return labels.texts.size();
}

}  // namespace kelvane::metrics
