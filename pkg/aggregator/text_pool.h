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

namespace kelvane::aggregator {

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
  // One reference less.
  static void Release(Handle h) {
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && h->pool != nullptr) {
      h->pool->unreferenced_.fetch_add(1, std::memory_order_relaxed);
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
  TextList(TextList&& o) noexcept : handles_(std::move(o.handles_)), size_(std::exchange(o.size_, 0)) {}
  TextList& operator=(TextList&& o) noexcept {
    if (this != &o) {
      clear();
      handles_ = std::move(o.handles_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~TextList() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](size_t i) const { return handles_[i]->text; }
  TextPool::Handle handle(size_t i) const { return handles_[i]; }
  // The same texts of the same pool, in the same order.
  bool operator==(const TextList& o) const;
  // A hash of the texts (of their handles).
  uint64_t Hash() const;
  void clear();

 private:
  std::unique_ptr<TextPool::Handle[]> handles_;
  uint32_t size_ = 0;
};

}  // namespace kelvane::aggregator
