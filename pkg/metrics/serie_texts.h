// The texts of a flushed series (Serie, series.h): its name and host
// (SerieText), its tags (SerieTags) and its labels (SerieLabel: the device,
// the source type, the name suffix). A flush holds a series for each
// context of a check at once, so they are small: a text or the tags are
// either the series' own or those of the context the series was made from,
// shared with it (no copy) until the series goes; a label is one word, a
// text of the process's label pool. With them a Serie is 184 bytes
// (series.h asserts it).
//
//   SerieText name(ctx, SerieText::kName, owner);  // the context's name, shared
//   name += ".max";                                // now a string of its own
//   SerieTags tags(ctx, owner);                    // the context's tags, shared
//   tags.push_back("a:b");                         // copied, then changed
//   SerieLabel source("System");                   // every series' "System" is one text
//
// Each reads as a const std::string (the tags as a list of them) whatever
// its form; whoever changes a shared one gets its own copy first (Own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/metrics/text_pool.h"

namespace kelvane::metrics {

// A series' hold on the context it was made from: a counted reference to
// the context's texts, and what keeps their pool alive (its resolver's).
// Copies count once more; a move takes the hold along.
class ContextShare {
 public:
  ContextShare() = default;
  ContextShare(const ContextTexts& ctx, std::shared_ptr<const void> owner) : ctx_(&ctx), owner_(std::move(owner)) {
    ctx.Share();
  }
  ContextShare(const ContextShare& o) : ctx_(o.ctx_), owner_(o.owner_) {
    if (ctx_ != nullptr) ctx_->Share();
  }
  ContextShare(ContextShare&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), owner_(std::move(o.owner_)) {}
  ContextShare& operator=(const ContextShare& o) {
    if (this != &o) *this = ContextShare(o);
    return *this;
  }
  ContextShare& operator=(ContextShare&& o) noexcept {
    if (this != &o) {
      reset();
      ctx_ = std::exchange(o.ctx_, nullptr);
      owner_ = std::move(o.owner_);
    }
    return *this;
  }
  ~ContextShare() { reset(); }

  const ContextTexts* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  void reset() {
    // The context first: its texts go back to a pool the owner keeps.
    if (ctx_ != nullptr) std::exchange(ctx_, nullptr)->Unshare();
    owner_.reset();
  }

 private:
  const ContextTexts* ctx_ = nullptr;
  std::shared_ptr<const void> owner_;
};
static_assert(sizeof(ContextShare) == 24);

// A text of a series (its name, its host): a string of its own, or the
// name or host of the context the series was made from, shared.
class SerieText {
 public:
  // Which text of a context.
  enum Of : uint8_t { kName, kHost };

  SerieText() = default;
  SerieText(std::string s) : text_(std::in_place_type<std::string>, std::move(s)) {}  // NOLINT: implicit by design
  SerieText(const char* s) : text_(std::in_place_type<std::string>, s) {}             // NOLINT
  SerieText(std::string_view s) : text_(std::in_place_type<std::string>, s) {}        // NOLINT
  // The name or the host of `ctx`, shared (read when read, not when
  // made); `owner` keeps the context's texts alive.
  SerieText(const ContextTexts& ctx, Of of, std::shared_ptr<const void> owner)
      : text_(std::in_place_type<Shared>, ContextShare(ctx, std::move(owner)), of) {}
  SerieText& operator=(std::string s) {
    Own() = std::move(s);
    return *this;
  }
  SerieText& operator=(std::string_view s) {
    Own().assign(s);
    return *this;
  }
  SerieText& operator=(const char* s) { return *this = std::string_view(s); }

  const std::string& str() const {
    if (const auto* own = std::get_if<std::string>(&text_)) return *own;
    const Shared& s = *std::get_if<Shared>(&text_);
    return s.of == kName ? s.share.get()->Name() : s.share.get()->Host();
  }
  operator const std::string&() const { return str(); }  // NOLINT: implicit by design
  operator std::string_view() const { return str(); }    // NOLINT
  // Whether the text is shared with a context.
  bool shared() const { return std::holds_alternative<Shared>(text_); }

  size_t size() const { return str().size(); }
  size_t length() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  bool starts_with(std::string_view p) const { return str().starts_with(p); }
  bool ends_with(std::string_view p) const { return str().ends_with(p); }
  size_t find(std::string_view p, size_t at = 0) const { return str().find(p, at); }
  std::string substr(size_t at, size_t n = std::string::npos) const { return str().substr(at, n); }

  // The string of its own, the shared text copied into it first.
  std::string& Own() {
    if (shared()) {
      std::string copy = str();
      return text_.emplace<std::string>(std::move(copy));
    }
    return *std::get_if<std::string>(&text_);
  }
  SerieText& operator+=(std::string_view s) {
    Own().append(s);
    return *this;
  }
  void clear() { Own().clear(); }

  friend bool operator==(const SerieText& a, const SerieText& b) { return a.str() == b.str(); }
  friend bool operator==(const SerieText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SerieText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SerieText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const SerieText& a, const SerieText& b) { return a.str() <=> b.str(); }
  friend auto operator<=>(const SerieText& a, std::string_view b) { return std::string_view(a.str()) <=> b; }
  friend std::string operator+(const SerieText& a, std::string_view b) {
    std::string r;
    r.reserve(a.size() + b.size());
    r.append(a.str()).append(b);
    return r;
  }
  friend std::string operator+(std::string_view a, const SerieText& b) {
    std::string r;
    r.reserve(a.size() + b.size());
    r.append(a).append(b.str());
    return r;
  }
  friend std::string operator+(const std::string& a, const SerieText& b) { return std::string_view(a) + b; }
  friend std::string operator+(const char* a, const SerieText& b) { return std::string_view(a) + b; }
  friend std::ostream& operator<<(std::ostream& os, const SerieText& t) { return os << t.str(); }

 private:
  struct Shared {
    Shared(ContextShare s, Of o) : share(std::move(s)), of(o) {}
    ContextShare share;
    Of of;
  };
  std::variant<std::string, Shared> text_;
};
static_assert(sizeof(SerieText) == 40);

// A text of a series that is mostly empty, or one of a few that many
// series carry (a check's source type, a histogram's name suffix, a
// device), in one word: empty, or a text of the process's label pool,
// where each text is held once for all the series that carry it (and
// freed some time after the last one goes).
class SerieLabel {
 public:
  SerieLabel() = default;
  SerieLabel(std::string_view s) : text_(Intern(s)) {}                   // NOLINT: implicit by design
  SerieLabel(const std::string& s) : SerieLabel(std::string_view(s)) {}  // NOLINT
  SerieLabel(const char* s) : SerieLabel(std::string_view(s)) {}         // NOLINT
  SerieLabel(const SerieLabel& o) : text_(o.text_) {
    // Held by `o`: the pool keeps it.
    if (text_ != nullptr) text_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SerieLabel(SerieLabel&& o) noexcept : text_(std::exchange(o.text_, nullptr)) {}
  SerieLabel& operator=(const SerieLabel& o) {
    SerieLabel copy(o);
    std::swap(text_, copy.text_);
    return *this;
  }
  SerieLabel& operator=(SerieLabel&& o) noexcept {
    SerieLabel taken(std::move(o));
    std::swap(text_, taken.text_);
    return *this;
  }
  // (`s` may be a part of the label's text: it is interned first.)
  SerieLabel& operator=(std::string_view s) { return *this = SerieLabel(s); }
  SerieLabel& operator=(const std::string& s) { return *this = std::string_view(s); }
  SerieLabel& operator=(const char* s) { return *this = std::string_view(s); }
  ~SerieLabel() { clear(); }

  const std::string& str() const { return text_ != nullptr ? text_->text : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT: implicit by design
  operator std::string_view() const { return str(); }    // NOLINT
  size_t size() const { return str().size(); }
  bool empty() const { return text_ == nullptr; }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  void clear() {
    if (text_ != nullptr) TextPool::Release(std::exchange(text_, nullptr));
  }

  friend bool operator==(const SerieLabel& a, const SerieLabel& b) { return a.str() == b.str(); }
  friend bool operator==(const SerieLabel& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SerieLabel& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SerieLabel& a, const char* b) { return a.str() == b; }
  friend std::string operator+(std::string_view a, const SerieLabel& b) {
    std::string r;
    r.reserve(a.size() + b.size());
    r.append(a).append(b.str());
    return r;
  }
  friend std::string operator+(const std::string& a, const SerieLabel& b) { return std::string_view(a) + b; }
  friend std::string operator+(const char* a, const SerieLabel& b) { return std::string_view(a) + b; }
  friend std::ostream& operator<<(std::ostream& os, const SerieLabel& t) { return os << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string* empty = new std::string();
    return *empty;
  }
  // The label pool's text `s`, with one reference more; null for "".
  static TextPool::Handle Intern(std::string_view s);

  TextPool::Handle text_ = nullptr;  // null: empty
};
static_assert(sizeof(SerieLabel) == sizeof(void*));

// The tags of a series: a list of its own, or the tags of the context the
// series was made from, shared.
class SerieTags {
 public:
  using value_type = std::string;
  using size_type = size_t;
  using const_reference = const std::string&;
  using reference = const std::string&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const SerieTags* l, size_t i) : l_(l), i_(i) {}
    reference operator*() const { return (*l_)[i_]; }
    pointer operator->() const { return &(*l_)[i_]; }
    reference operator[](difference_type n) const { return (*l_)[i_ + static_cast<size_t>(n)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    const_iterator& operator+=(difference_type n) {
      i_ += static_cast<size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      i_ -= static_cast<size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const SerieTags* l_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  SerieTags() = default;
  SerieTags(std::vector<std::string> tags)  // NOLINT: implicit by design
      : tags_(std::in_place_type<std::vector<std::string>>, std::move(tags)) {}
  SerieTags(std::initializer_list<std::string> tags) : tags_(std::in_place_type<std::vector<std::string>>, tags) {}
  // The tags of `ctx`, shared; `owner` keeps the context's texts alive.
  SerieTags(const ContextTexts& ctx, std::shared_ptr<const void> owner)
      : tags_(std::in_place_type<ContextShare>, ctx, std::move(owner)) {}
  SerieTags& operator=(std::vector<std::string> tags) {
    Own() = std::move(tags);
    return *this;
  }
  SerieTags& operator=(std::initializer_list<std::string> tags) {
    Own() = tags;
    return *this;
  }

  size_t size() const {
    if (const auto* s = std::get_if<ContextShare>(&tags_)) return s->get()->TagCount();
    return std::get_if<std::vector<std::string>>(&tags_)->size();
  }
  bool empty() const { return size() == 0; }
  const std::string& operator[](size_t i) const {
    if (const auto* s = std::get_if<ContextShare>(&tags_)) return s->get()->Tag(i);
    return (*std::get_if<std::vector<std::string>>(&tags_))[i];
  }
  const std::string& front() const { return (*this)[0]; }
  const std::string& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Whether the tags are shared with a context.
  bool shared() const { return std::holds_alternative<ContextShare>(tags_); }
  // Asks ahead for the shared context's texts (ContextTexts::Prefetch).
  [[gnu::always_inline]] void Prefetch(int step) const {
    if (const auto* s = std::get_if<ContextShare>(&tags_)) s->get()->Prefetch(step);
  }

  // The list of its own, the shared tags copied into it first.
  std::vector<std::string>& Own() {
    if (const auto* s = std::get_if<ContextShare>(&tags_)) {
      std::vector<std::string> copy = s->get()->Tags();
      return tags_.emplace<std::vector<std::string>>(std::move(copy));
    }
    return *std::get_if<std::vector<std::string>>(&tags_);
  }
  std::vector<std::string> ToVector() const {
    if (const auto* s = std::get_if<ContextShare>(&tags_)) return s->get()->Tags();
    return *std::get_if<std::vector<std::string>>(&tags_);
  }
  // A copy as a plain list (for readers that want one; it copies).
  operator std::vector<std::string>() const { return ToVector(); }  // NOLINT: implicit by design
  void push_back(std::string t) { Own().push_back(std::move(t)); }
  template <class... A>
  std::string& emplace_back(A&&... a) {
    return Own().emplace_back(std::forward<A>(a)...);
  }
  void reserve(size_t n) { Own().reserve(n); }
  void clear() { Own().clear(); }

  friend bool operator==(const SerieTags& a, const SerieTags& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  friend bool operator==(const SerieTags& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  std::variant<std::vector<std::string>, ContextShare> tags_;
};
static_assert(sizeof(SerieTags) == 32);

}  // namespace kelvane::metrics
