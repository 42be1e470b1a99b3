// The span pool. Each thread keeps records at hand (a payload's worth on a
// thread that decodes into recycled records, two batches on others); a
// thread that frees more gives a batch to the shared pool, and a thread
// that runs out takes one, so a record changes threads with one lock per
// batch and no heap call. A worker that decodes, processes and frees its
// payloads thus refills the records it freed itself, still in its own
// processor's caches. Records are emptied when given back, keeping the
// storage of their texts and maps.
#include <mutex>
#include <vector>

#include "pkg/trace/pb/internal/span_pool.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::pb {
namespace {

using internal::kDecoderHandSpans;
using internal::kMaxPooledSpanBytes;
using internal::kMaxSpanBatches;
using internal::kSpanBatch;

using Batch = std::vector<Span*>;

void DeleteAll(const Batch& b) {
  for (Span* s : b) delete s;
}

struct SharedPool {
  util::Mutex mu;
  std::vector<Batch> batches GUARDED_BY(mu);
};
SharedPool& Shared() {
  static SharedPool* p = new SharedPool();  // lives for the process: threads give back records until they end
  return *p;
}

// Gives a full batch to the shared pool; false when it is full.
bool GiveBatch(Batch& b) {
  SharedPool& p = Shared();
  util::MutexLock lock(p.mu);
  if (p.batches.size() >= kMaxSpanBatches) return false;
  p.batches.push_back(std::move(b));
  return true;
}

// Swaps an empty batch for one from the shared pool; false when it has none.
bool TakeBatch(Batch& b) {
  SharedPool& p = Shared();
  util::MutexLock lock(p.mu);
  if (p.batches.empty()) return false;
  b.swap(p.batches.back());
  p.batches.pop_back();
  return true;
}

// Set once a thread's records at hand are gone (the thread is ending); it
// frees and allocates as if there were no pool from then on.
thread_local bool handClosed = false;
// Set on threads whose decoders make new records.
thread_local bool takesNew = false;
// Set once a thread decodes into recycled records: it keeps a payload's
// worth of what it frees at hand.
thread_local bool recycles = false;

struct AtHand {
  Batch spans;
  ~AtHand() {
    handClosed = true;
    while (spans.size() >= kSpanBatch) {
      Batch b(spans.end() - kSpanBatch, spans.end());
      spans.resize(spans.size() - kSpanBatch);
      if (!GiveBatch(b)) DeleteAll(b);
    }
    DeleteAll(spans);
  }
};
thread_local AtHand hand;

size_t HeapBytes(const Span& s) {
  using Texts = StringMap;
  size_t n =
      Texts::TextHeap(s.Service) + Texts::TextHeap(s.Name) + Texts::TextHeap(s.Resource) + Texts::TextHeap(s.Type);
  if (s.Meta) n += s.Meta->StorageBytes();
  if (s.Metrics) n += s.Metrics->StorageBytes();
  return n;
}

}  // namespace

namespace internal {

void EmptySpan(Span& s) {
  s.Service.clear();
  s.Name.clear();
  s.Resource.clear();
  s.TraceID = 0;
  s.SpanID = 0;
  s.ParentID = 0;
  s.Start = 0;
  s.Duration = 0;
  s.Error = 0;
  if (s.Meta) s.Meta->clear();
  if (s.Metrics) s.Metrics->clear();
  s.Type.clear();
}

}  // namespace internal

void SpanDeleter::operator()(Span* s) const noexcept {
  if (s == nullptr) return;
  if (handClosed || HeapBytes(*s) > kMaxPooledSpanBytes) {
    delete s;
    return;
  }
  Batch& spans = hand.spans;
  if (spans.size() >= (recycles ? kDecoderHandSpans : 2 * kSpanBatch)) {
    // The records freed longest ago go: the ones kept are the warmest.
    Batch b(spans.begin(), spans.begin() + kSpanBatch);
    spans.erase(spans.begin(), spans.begin() + kSpanBatch);
    if (!GiveBatch(b)) DeleteAll(b);
  }
  spans.push_back(s);
}

namespace internal {

SpanPtr PooledSpan() {
  if (handClosed || takesNew) return SpanPtr(new Span());
  recycles = true;
  Batch& spans = hand.spans;
  if (spans.empty() && !TakeBatch(spans)) return SpanPtr(new Span());
  Span* s = spans.back();
  spans.pop_back();
  internal::EmptySpan(*s);
  return SpanPtr(s);
}

}  // namespace internal

void ReleasePooledSpans() {
  std::vector<Batch> all;
  {
    SharedPool& p = Shared();
    util::MutexLock lock(p.mu);
    all.swap(p.batches);
  }
  for (const Batch& b : all) DeleteAll(b);
  ReleaseSpansAtHand();
}

void ReleaseSpansAtHand() {
  if (handClosed) return;
  DeleteAll(hand.spans);
  Batch().swap(hand.spans);
}

void DecodeIntoNewSpansOnThisThread() { takesNew = true; }

size_t PooledSpans() {
  SharedPool& p = Shared();
  util::MutexLock lock(p.mu);
  size_t n = 0;
  for (const Batch& b : p.batches) n += b.size();
  return n;
}

}  // namespace kelvane::trace::pb
