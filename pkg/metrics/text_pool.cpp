/*
 * Keeps one reference-counted entry per text and builds lists and contexts out of pointers to
 * those entries. Intern takes a reference; a release that reaches zero only raises unreferenced_,
 * and Purge later does the freeing. Since equal texts of one pool share an entry, lists compare
 * and hash pointers instead of characters. A context is one block, with its handles, or the
 * shared_ptr to a borrowed list, directly behind the record.
 */
#include "pkg/metrics/text_pool.h"

#include <algorithm>
#include <utility>

namespace kelvane::metrics {

TextPool::~TextPool() {
  // A text still referred to (a holder that outlives the pool, which its
  // owner should not let happen) is left to its holders rather than freed
  // under them, and no longer counts for the pool.
  for (auto& [view, e] : byText_) {
    if (e->refs.load(std::memory_order_acquire) != 0) {
      e->pool = nullptr;
      (void)e.release();
    }
  }
}

size_t TextPool::TextBytes(std::string_view text) {
  // The entry, its node and, past the short-string room, the text itself.
  size_t n = sizeof(Entry) + sizeof(std::string_view) + 4 * sizeof(void*);
  // With a 32-byte std::string, 15 characters add nothing and 16 add 17. Intern adds this figure
  // and Purge subtracts it, so it must depend on the text alone or bytes_ would drift.
  if (text.size() >= sizeof(std::string) / 2) n += text.size() + 1;
  return n;
}

TextPool::Handle TextPool::Intern(std::string_view text) {
  auto it = byText_.find(text);
  if (it == byText_.end()) {
    auto e = std::make_unique<Entry>();
    e->text.assign(text);
    e->pool = this;
    // The key must view the entry's own text, since the caller's may go away. The entry is on the
    // heap, so moving its unique_ptr leaves the view valid even for a short string stored inside
    // the object.
    const std::string_view view(e->text);
    it = byText_.emplace(view, std::move(e)).first;
    bytes_ += TextBytes(text);
  }
  // May bring back an entry whose count had fallen to zero; unreferenced_ is not lowered for that,
  // so a later Purge may sweep and free nothing.
  it->second->refs.fetch_add(1, std::memory_order_relaxed);
  return it->second.get();
}

void TextPool::Purge() {
  // Reset before the sweep: a release that happens during it raises the counter again, and the
  // next Purge looks once more.
  if (unreferenced_.exchange(0, std::memory_order_relaxed) == 0) return;
  for (auto it = byText_.begin(); it != byText_.end();) {
    // The acquire pairs with the decrement in Release, so a holder's last reads are finished
    // before the entry is freed.
    if (it->second->refs.load(std::memory_order_acquire) == 0) {
      // Must come before the erase, because the key views the text that the erase frees.
      bytes_ -= TextBytes(it->first);
      it = byText_.erase(it);
    } else {
      ++it;
    }
  }
}

TextList::TextList(TextPool& pool, std::string_view first, std::span<const std::string> rest)
    : handles_(new TextPool::Handle[rest.size() + 1]), owned_(true) {
  handles_[0] = pool.Intern(first);
  size_ = 1;
  for (const std::string& t : rest) handles_[size_++] = pool.Intern(t);
}

TextList::TextList(TextPool& pool, std::string_view first, std::span<const std::string> rest, TextPool::Handle* room)
    : handles_(room), owned_(false) {
  handles_[0] = pool.Intern(first);
  size_ = 1;
  for (const std::string& t : rest) handles_[size_++] = pool.Intern(t);
}

TextList::TextList(TextList&& o, TextPool::Handle* room) noexcept : handles_(room), size_(o.size_), owned_(false) {
  std::copy_n(o.handles_, o.size_, handles_);
  // With the size at 0, the clear below frees only an array that o owns and does not release the
  // handles just copied.
  o.size_ = 0;  // the references are this list's now
  o.clear();
}

// Comparing pointers is enough only because both lists use the same pool.
bool TextList::operator==(const TextList& o) const {
  if (size_ != o.size_) return false;
  for (uint32_t i = 0; i < size_; ++i) {
    if (handles_[i] != o.handles_[i]) return false;
  }
  return true;
}

// Mixes in the handles' addresses, so the value depends on order and has no meaning for another
// pool or another run.
uint64_t TextList::Hash() const {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ size_;
  for (uint32_t i = 0; i < size_; ++i) {
    h ^= reinterpret_cast<uintptr_t>(handles_[i]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  }
  return h;
}

// Leaves size 0 and a null array, so clearing again, or destroying a moved-from list, does
// nothing.
void TextList::clear() {
  for (uint32_t i = 0; i < size_; ++i) TextPool::Release(handles_[i]);
  size_ = 0;
  if (owned_) delete[] handles_;
  handles_ = nullptr;
}

// ---- ContextTexts ------------------------------------------------------------

void* ContextTexts::operator new(size_t size, uint32_t count) {
  // Three handles of 8 bytes make one block of 24 + 24 = 48 bytes, and handles() finds them at
  // this + 1.
  return ::operator new(size + sizeof(TextPool::Handle) * count);
}

ContextPtr ContextTexts::Make(TextPool& pool, std::string_view name, std::span<const std::string_view> tags,
                              std::string_view host) {
  const auto count = static_cast<uint32_t>(tags.size());
  ContextPtr c(new (count) ContextTexts());
  c->name_ = pool.Intern(name);
  c->host_ = pool.Intern(host);
  TextPool::Handle* h = c->handles();
  for (std::string_view t : tags) {
    h[c->count_] = pool.Intern(t);
    c->count_++;  // counted as made: a throw above releases what was taken
  }
  return c;
}

// borrowed() casts the owner's pointer to a TextList, so owner must point at the list itself, not
// at an object around it. The list must hold at least its host, as the tag count is its size minus
// one.
ContextPtr ContextTexts::MakeBorrowing(TextPool& pool, std::string_view name, const TextList& list,
                                       std::shared_ptr<const void> owner) {
  static_assert(sizeof(std::shared_ptr<const void>) == 2 * sizeof(TextPool::Handle));
  static_assert(alignof(std::shared_ptr<const void>) <= alignof(TextPool::Handle));
  // Room for two handles, which is exactly what the shared_ptr takes up.
  ContextPtr c(new (2) ContextTexts());
  new (c->owner()) std::shared_ptr<const void>(std::move(owner));
  // Set only once the shared_ptr exists, because the destructor destroys it whenever this bit is
  // set, also when the Intern below throws.
  c->borrowing_ = 1;
  c->count_ = static_cast<uint32_t>(list.size() - 1) & 0x7fffffffu;
  c->name_ = pool.Intern(name);
  return c;
}

// Name and host may still be null when Make or MakeBorrowing failed part way. A borrowing context
// gives up its hold on the list and leaves the list's references to the list.
ContextTexts::~ContextTexts() {
  if (name_ != nullptr) TextPool::Release(name_);
  if (borrowing_) {
    owner()->~shared_ptr();
    return;
  }
  if (host_ != nullptr) TextPool::Release(host_);
  const TextPool::Handle* h = handles();
  for (uint32_t i = 0; i < count_; ++i) TextPool::Release(h[i]);
}

void ContextTexts::Destroy(const ContextTexts* c) { delete const_cast<ContextTexts*>(c); }

std::vector<std::string> ContextTexts::Tags() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (uint32_t i = 0; i < count_; ++i) out.push_back(Tag(i));
  return out;
}

// Compares characters, since the arguments are plain strings and not handles; the tag count goes
// first as the cheapest test and keeps the loop within tags.
bool ContextTexts::SameTexts(std::string_view name, std::string_view host, std::span<const std::string> tags) const {
  if (tags.size() != count_ || name_->text != name || Host() != host) return false;
  for (uint32_t i = 0; i < count_; ++i) {
    if (Tag(i) != tags[i]) return false;
  }
  return true;
}

}  // namespace kelvane::metrics
