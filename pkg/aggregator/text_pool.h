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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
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

}  // namespace kelvane::aggregator
