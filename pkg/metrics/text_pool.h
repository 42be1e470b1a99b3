// One copy of each text (name, host, tag) the contexts of one resolver
// hold: a context keeps handles to the pool's texts instead of its own
// strings, so that the texts many contexts share (a namespace, a node, a
// cluster name) are held once.
//
//   TextPool pool;
//   TextPool::Handle h = pool.Intern("kube_namespace:default");  // one reference more
//   const std::string& text = h->text;
//   TextPool::Release(h);                                        // one reference less
//   pool.Purge();                                                // frees the unreferenced texts
//
// Intern and Purge are for the pool's owner (under its lock); Release may
// run on any thread, at any time before the pool is destroyed: a text
// whose last reference goes stays in the pool until the next Purge, and is
// taken again if it is interned meanwhile.
//
// A TextList holds a list of a pool's texts (a record's host and tags):
//   TextList l(pool, host, tags);  l[0] == host;  l.size() == tags.size() + 1;
// Its handles are its own, or in room its holder gives (that outlives it):
//   TextList l(pool, host, tags, room);  TextList moved(std::move(l), other);
//
// A ContextTexts holds a metric context's name, host and tags; its owner
// (a context resolver) holds it through a ContextPtr, and a series made of
// the context may hold it too (Share, Unshare) until it is sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane::metrics {

class TextPool {
 public:
  struct Entry {
    std::string text;
    mutable std::atomic<uint32_t> refs{0};
    TextPool* pool = nullptr;
  };
  using Handle = const Entry*;

  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;
  ~TextPool();

  // The pool's text equal to `text` (added when missing), with one
  // reference more.
  Handle Intern(std::string_view text);
  // One reference less. The entry is not read once its count is down:
  // the owner's Purge may free it at once.
  static void Release(Handle h) {
    TextPool* pool = h->pool;
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && pool != nullptr) {
      pool->unreferenced_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Frees the texts no handle refers to, when a reference went since the
  // last purge.
  void Purge();

  size_t size() const { return byText_.size(); }
  // The bytes the texts and their bookkeeping hold.
  size_t bytes() const { return bytes_; }
  // What one text counts for in bytes().
  static size_t TextBytes(std::string_view text);

 private:
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> byText_;  // views of the entries' texts
  size_t bytes_ = 0;
  std::atomic<size_t> unreferenced_{0};
};

// A list of a pool's texts, holding a reference to each until it goes.
// Move-only; the pool must outlive it.
class TextList {
 public:
  TextList() = default;
  // `first`, then `rest`.
  TextList(TextPool& pool, std::string_view first, std::span<const std::string> rest);
  // The same, the handles in `room` (rest.size() + 1 of them).
  TextList(TextPool& pool, std::string_view first, std::span<const std::string> rest, TextPool::Handle* room);
  // The texts of `o` (its references taken over), the handles in `room`
  // (o.size() of them); `o` is left empty.
  TextList(TextList&& o, TextPool::Handle* room) noexcept;
  TextList(TextList&& o) noexcept
      : handles_(std::exchange(o.handles_, nullptr)), size_(std::exchange(o.size_, 0)), owned_(o.owned_) {}
  TextList& operator=(TextList&& o) noexcept {
    if (this != &o) {
      clear();
      handles_ = std::exchange(o.handles_, nullptr);
      size_ = std::exchange(o.size_, 0);
      owned_ = o.owned_;
    }
    return *this;
  }
  ~TextList() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](size_t i) const { return handles_[i]->text; }
  TextPool::Handle handle(size_t i) const { return handles_[i]; }
  // Asks ahead for the handles (see ContextTexts::Prefetch).
  [[gnu::always_inline]] void PrefetchHandles() const {
    const char* p = reinterpret_cast<const char*>(handles_);
    for (size_t at = 0; at < size_t{size_} * sizeof(TextPool::Handle); at += 64) __builtin_prefetch(p + at);
  }
  // The same texts of the same pool, in the same order.
  bool operator==(const TextList& o) const;
  // A hash of the texts (of their handles).
  uint64_t Hash() const;
  void clear();

 private:
  TextPool::Handle* handles_ = nullptr;
  uint32_t size_ = 0;
  bool owned_ = true;  // handles_ is the list's (else the room it was given)
};

class ContextTexts;
// Drops the owner's reference to a context.
struct ContextRelease {
  void operator()(const ContextTexts* c) const;
};
using ContextPtr = std::unique_ptr<ContextTexts, ContextRelease>;

// The name, host and de-duplicated tags of one metric context, as handles
// to a pool's texts (one allocation: the handles follow the record).
// Counted references: its owner's (the ContextPtr) and one per Share; the
// last to go frees it and releases its texts, on whatever thread. Whoever
// shares it keeps the pool alive until after Unshare.
class ContextTexts {
 public:
  // A context of `tags` (views valid for the call) whose texts are `pool`'s.
  static ContextPtr Make(TextPool& pool, std::string_view name, std::span<const std::string_view> tags,
                         std::string_view host);
  // A context whose host and tags are those of `list` (the host, then the
  // tags), which `owner` keeps alive: held, not copied. Only the name is
  // the pool's.
  static ContextPtr MakeBorrowing(TextPool& pool, std::string_view name, const TextList& list,
                                  std::shared_ptr<const void> owner);
  ContextTexts(const ContextTexts&) = delete;
  ContextTexts& operator=(const ContextTexts&) = delete;

  const std::string& Name() const { return name_->text; }
  const std::string& Host() const { return borrowing_ ? (*borrowed())[0] : host_->text; }
  size_t TagCount() const { return count_; }
  const std::string& Tag(size_t i) const { return borrowing_ ? (*borrowed())[i + 1] : handles()[i]->text; }
  // Whether the host and tags are a list's held by the context.
  bool Borrowing() const { return borrowing_; }
  // The tags as a list of their own.
  std::vector<std::string> Tags() const;
  // Whether the context's texts are these, the tags in the same order.
  bool SameTexts(std::string_view name, std::string_view host, std::span<const std::string> tags) const;

  // Asks ahead, without waiting, for what reading the context's texts
  // loads, one step at a time: each step reads only what the step before
  // asked for (0: the record; 1: the list a borrowing one holds; 2: the
  // handles; 3: the texts' entries; 4: the texts). A reader of many
  // contexts in turn takes step k for the context 5 - k places ahead, so
  // that their cache misses overlap instead of following each other.
  // Inlined always: a call to a function that only prefetches has no
  // effect the compiler keeps, and is dropped.
  [[gnu::always_inline]] void Prefetch(int step) const {
    switch (step) {
      case 0:
        __builtin_prefetch(this);
        __builtin_prefetch(reinterpret_cast<const char*>(this) + 63);
        return;
      case 1:
        if (borrowing_) __builtin_prefetch(borrowed());
        return;
      case 2:
        if (borrowing_) {
          borrowed()->PrefetchHandles();
        } else {
          const char* p = reinterpret_cast<const char*>(handles());
          for (size_t at = 64; at < size_t{count_} * sizeof(TextPool::Handle); at += 64) __builtin_prefetch(p + at);
        }
        return;
      case 3:
        __builtin_prefetch(name_);
        __builtin_prefetch(hostHandle());
        for (size_t i = 0; i < count_; ++i) __builtin_prefetch(tagHandle(i));
        return;
      case 4:
        __builtin_prefetch(name_->text.data());
        __builtin_prefetch(hostHandle()->text.data());
        for (size_t i = 0; i < count_; ++i) __builtin_prefetch(tagHandle(i)->text.data());
        return;
      default:
        return;
    }
  }

  // One reference more, one less (the last frees the context).
  void Share() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unshare() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(this);
  }

 private:
  ContextTexts() = default;
  ~ContextTexts();
  static void Destroy(const ContextTexts* c);
  static void* operator new(size_t size, uint32_t count);
  static void operator delete(void* p) { ::operator delete(p); }
  static void operator delete(void* p, uint32_t count) {
    (void)count;
    ::operator delete(p);
  }
  TextPool::Handle* handles() { return reinterpret_cast<TextPool::Handle*>(this + 1); }
  const TextPool::Handle* handles() const { return reinterpret_cast<const TextPool::Handle*>(this + 1); }
  // A borrowing context's list holder, in place of the handles.
  std::shared_ptr<const void>* owner() { return reinterpret_cast<std::shared_ptr<const void>*>(this + 1); }
  const std::shared_ptr<const void>* owner() const {
    return reinterpret_cast<const std::shared_ptr<const void>*>(this + 1);
  }
  const TextList* borrowed() const { return static_cast<const TextList*>(owner()->get()); }
  TextPool::Handle hostHandle() const { return borrowing_ ? borrowed()->handle(0) : host_; }
  TextPool::Handle tagHandle(size_t i) const { return borrowing_ ? borrowed()->handle(i + 1) : handles()[i]; }

  TextPool::Handle name_ = nullptr;
  TextPool::Handle host_ = nullptr;  // null for a borrowing context
  uint32_t count_ : 31 = 0;
  uint32_t borrowing_ : 1 = 0;
  mutable std::atomic<uint32_t> refs_{1};
};
static_assert(sizeof(ContextTexts) % alignof(TextPool::Handle) == 0);
static_assert(sizeof(ContextTexts) == 24);

inline void ContextRelease::operator()(const ContextTexts* c) const { c->Unshare(); }

}  // namespace kelvane::metrics
