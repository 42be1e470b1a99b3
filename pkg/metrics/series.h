// What the aggregator flushes: series of points and series of
// distribution sketches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/metrics/metric_type.h"
#include "pkg/metrics/text_pool.h"
#include "pkg/util/error.h"

namespace kelvane::quantile {
class Sketch;
}  // namespace kelvane::quantile

namespace kelvane::metrics {

struct Point {
  // Seconds since the Unix epoch.
  double Ts = 0;
  double Value = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The points of a series: a list like a vector's, that holds one point in
// place (nearly every series has one) and more on the heap.
class PointList {
 public:
  using value_type = Point;
  using size_type = size_t;
  using reference = Point&;
  using const_reference = const Point&;
  using iterator = Point*;
  using const_iterator = const Point*;

  PointList() = default;
  PointList(std::initializer_list<Point> points) { assign(points.begin(), points.end()); }
  PointList(const std::vector<Point>& points) { assign(points.data(), points.data() + points.size()); }  // NOLINT
  PointList(const PointList& o) { assign(o.begin(), o.end()); }
  PointList(PointList&& o) noexcept { take(o); }
  PointList& operator=(const PointList& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  PointList& operator=(PointList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  PointList& operator=(std::initializer_list<Point> points) {
    assign(points.begin(), points.end());
    return *this;
  }
  ~PointList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  Point* data() { return cap_ > 1 ? heap_ : &one_; }
  const Point* data() const { return cap_ > 1 ? heap_ : &one_; }
  Point* begin() { return data(); }
  Point* end() { return data() + size_; }
  const Point* begin() const { return data(); }
  const Point* end() const { return data() + size_; }
  Point& operator[](size_t i) { return data()[i]; }
  const Point& operator[](size_t i) const { return data()[i]; }
  Point& at(size_t i) { return data()[checked(i)]; }
  const Point& at(size_t i) const { return data()[checked(i)]; }
  Point& front() { return data()[0]; }
  const Point& front() const { return data()[0]; }
  Point& back() { return data()[size_ - 1]; }
  const Point& back() const { return data()[size_ - 1]; }

  void push_back(const Point& p) {
    if (size_ == cap_) grow(size_ + 1);
    data()[size_++] = p;
  }
  template <class... A>
  Point& emplace_back(A&&... a) {
    push_back(Point{std::forward<A>(a)...});
    return back();
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void clear() { size_ = 0; }

  // A copy as a plain list (for readers that want one; it copies).
  operator std::vector<Point>() const { return {begin(), end()}; }  // NOLINT: implicit by design

  friend bool operator==(const PointList& a, const PointList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const PointList& a, const std::vector<Point>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  size_t checked(size_t i) const {
    if (i >= size_) throw std::out_of_range("PointList::at");
    return i;
  }
  void assign(const Point* first, const Point* last) {
    const auto n = static_cast<size_t>(last - first);
    size_ = 0;
    reserve(n);
    std::copy(first, last, data());
    size_ = static_cast<uint32_t>(n);
  }
  void grow(size_t n) {
    const size_t cap = std::max<size_t>(n, size_t{cap_} * 2);
    auto* fresh = static_cast<Point*>(::operator new(cap * sizeof(Point)));
    std::copy(begin(), end(), fresh);
    release();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(cap);
  }
  void release() {
    if (cap_ > 1) ::operator delete(heap_);
    cap_ = 1;
  }
  // o's points, o left empty; this holds none on the heap.
  void take(PointList& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (o.cap_ > 1) {
      heap_ = o.heap_;
    } else {
      one_ = o.one_;
    }
    o.size_ = 0;
    o.cap_ = 1;
  }

  union {
    Point one_{};
    Point* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 1;  // above 1: the points are on the heap
};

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

// A text of a series (its name, its host): a string of its own, or the
// text of the context the series was made from, shared with it (no copy)
// until the series goes. Reads as a const std::string either way; whoever
// changes it gets a string of its own first (Own). The two forms share
// their room: a flush holds a series per context of a check at once.
class SerieText {
 public:
  SerieText() { new (&own_) std::string(); }
  SerieText(std::string s) { new (&own_) std::string(std::move(s)); }  // NOLINT: implicit by design
  SerieText(const char* s) { new (&own_) std::string(s); }             // NOLINT
  SerieText(std::string_view s) { new (&own_) std::string(s); }        // NOLINT
  // Which text of a context.
  enum Of : uint8_t { kName, kHost };
  // The name or the host of `ctx`, shared (read when read, not when
  // made); `owner` keeps the context's texts alive.
  SerieText(const ContextTexts& ctx, Of of, std::shared_ptr<const void> owner) : shared_(true), of_(of) {
    new (&share_) ContextShare(ctx, std::move(owner));
  }
  SerieText(const SerieText& o) : shared_(o.shared_), of_(o.of_) {
    if (shared_) {
      new (&share_) ContextShare(o.share_);
    } else {
      new (&own_) std::string(o.own_);
    }
  }
  SerieText(SerieText&& o) noexcept : shared_(o.shared_), of_(o.of_) {
    if (shared_) {
      new (&share_) ContextShare(std::move(o.share_));
    } else {
      new (&own_) std::string(std::move(o.own_));
    }
  }
  SerieText& operator=(const SerieText& o) {
    if (this != &o) *this = SerieText(o);
    return *this;
  }
  SerieText& operator=(SerieText&& o) noexcept {
    if (this != &o) {
      destroy();
      new (this) SerieText(std::move(o));
    }
    return *this;
  }
  SerieText& operator=(std::string s) {
    Own() = std::move(s);
    return *this;
  }
  SerieText& operator=(std::string_view s) {
    Own().assign(s);
    return *this;
  }
  SerieText& operator=(const char* s) { return *this = std::string_view(s); }
  ~SerieText() { destroy(); }

  const std::string& str() const {
    if (!shared_) return own_;
    return of_ == kName ? share_.get()->Name() : share_.get()->Host();
  }
  operator const std::string&() const { return str(); }  // NOLINT: implicit by design
  operator std::string_view() const { return str(); }    // NOLINT
  // Whether the text is shared with a context.
  bool shared() const { return shared_; }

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
    if (shared_) {
      std::string copy = str();
      share_.~ContextShare();
      shared_ = false;
      new (&own_) std::string(std::move(copy));
    }
    return own_;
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
  void destroy() {
    if (shared_) {
      share_.~ContextShare();
    } else {
      own_.~basic_string();
    }
  }
  union {
    std::string own_;
    ContextShare share_;
  };
  bool shared_ = false;
  Of of_ = kName;
};

// A text of a series that is mostly empty, or the same for every series
// of a kind (a check's source type), in one word: empty, the one copy of
// "System", or a string of its own on the heap. Reads as a const
// std::string.
class SerieLabel {
 public:
  SerieLabel() = default;
  SerieLabel(std::string_view s) { set(s); }                      // NOLINT: implicit by design
  SerieLabel(const std::string& s) { set(s); }                    // NOLINT
  SerieLabel(const char* s) { set(s); }                           // NOLINT
  SerieLabel(const SerieLabel& o) { set(o.str()); }
  SerieLabel(SerieLabel&& o) noexcept : text_(std::exchange(o.text_, nullptr)) {}
  SerieLabel& operator=(const SerieLabel& o) {
    if (this != &o) set(o.str());
    return *this;
  }
  SerieLabel& operator=(SerieLabel&& o) noexcept {
    if (this != &o) {
      reset();
      text_ = std::exchange(o.text_, nullptr);
    }
    return *this;
  }
  SerieLabel& operator=(std::string_view s) {
    set(s);
    return *this;
  }
  SerieLabel& operator=(const std::string& s) { return *this = std::string_view(s); }
  SerieLabel& operator=(const char* s) { return *this = std::string_view(s); }
  ~SerieLabel() { reset(); }

  const std::string& str() const { return text_ != nullptr ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT: implicit by design
  operator std::string_view() const { return str(); }    // NOLINT
  size_t size() const { return str().size(); }
  bool empty() const { return text_ == nullptr; }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  void clear() { reset(); }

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
  static std::string* System() {
    static std::string* system = new std::string("System");  // never changed
    return system;
  }
  bool owned() const { return text_ != nullptr && text_ != System(); }
  void set(std::string_view s) {
    if (s.empty()) {
      reset();
    } else if (s == "System") {
      reset();
      text_ = System();
    } else if (owned()) {
      text_->assign(s.data(), s.size());  // `s` may be a part of it
    } else {
      text_ = new std::string(s);
    }
  }
  void reset() {
    if (owned()) delete text_;
    text_ = nullptr;
  }
  // Null: empty; System(): "System"; otherwise the label's own.
  std::string* text_ = nullptr;
};

// The tags of a series: a list of its own, or the tags of the context the
// series was made from, shared with it (no copy) until the series goes.
// Reads the same either way; whoever changes the tags gets a list of its
// own first (Own).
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
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += static_cast<size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= static_cast<size_t>(n); return *this; }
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

  SerieTags() { new (&own_) std::vector<std::string>(); }
  SerieTags(std::vector<std::string> tags) {  // NOLINT: implicit by design
    new (&own_) std::vector<std::string>(std::move(tags));
  }
  SerieTags(std::initializer_list<std::string> tags) { new (&own_) std::vector<std::string>(tags); }
  // The tags of `ctx`, shared; `owner` keeps the context's texts alive.
  SerieTags(const ContextTexts& ctx, std::shared_ptr<const void> owner) : shared_(true) {
    new (&share_) ContextShare(ctx, std::move(owner));
  }
  SerieTags(const SerieTags& o) : shared_(o.shared_) {
    if (shared_) {
      new (&share_) ContextShare(o.share_);
    } else {
      new (&own_) std::vector<std::string>(o.own_);
    }
  }
  SerieTags(SerieTags&& o) noexcept : shared_(o.shared_) {
    if (shared_) {
      new (&share_) ContextShare(std::move(o.share_));
    } else {
      new (&own_) std::vector<std::string>(std::move(o.own_));
    }
  }
  SerieTags& operator=(const SerieTags& o) {
    if (this != &o) *this = SerieTags(o);
    return *this;
  }
  SerieTags& operator=(SerieTags&& o) noexcept {
    if (this != &o) {
      destroy();
      new (this) SerieTags(std::move(o));
    }
    return *this;
  }
  SerieTags& operator=(std::vector<std::string> tags) {
    Own() = std::move(tags);
    return *this;
  }
  SerieTags& operator=(std::initializer_list<std::string> tags) {
    Own() = tags;
    return *this;
  }
  ~SerieTags() { destroy(); }

  size_t size() const { return shared_ ? share_.get()->TagCount() : own_.size(); }
  bool empty() const { return size() == 0; }
  const std::string& operator[](size_t i) const { return shared_ ? share_.get()->Tag(i) : own_[i]; }
  const std::string& front() const { return (*this)[0]; }
  const std::string& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Whether the tags are shared with a context.
  bool shared() const { return shared_; }
  // Asks ahead for the shared context's texts (ContextTexts::Prefetch).
  [[gnu::always_inline]] void Prefetch(int step) const {
    if (shared_) share_.get()->Prefetch(step);
  }

  // The list of its own, the shared tags copied into it first.
  std::vector<std::string>& Own() {
    if (shared_) {
      std::vector<std::string> copy = share_.get()->Tags();
      share_.~ContextShare();
      shared_ = false;
      new (&own_) std::vector<std::string>(std::move(copy));
    }
    return own_;
  }
  std::vector<std::string> ToVector() const { return shared_ ? share_.get()->Tags() : own_; }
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
  void destroy() {
    if (shared_) {
      share_.~ContextShare();
    } else {
      own_.~vector();
    }
  }
  union {
    std::vector<std::string> own_;
    ContextShare share_;
  };
  bool shared_ = false;
};

// One flushed time series.
struct Serie {
  // Full metric name: the context name plus NameSuffix.
  SerieText Name;
  PointList Points;
  SerieTags Tags;
  SerieText Host;
  SerieLabel Device;
  APIMetricType MType = APIMetricType::Gauge;
  // Seconds covered by one point (10 for statsd series, 0 for checks).
  int64_t Interval = 0;
  // "System" for series of checks.
  SerieLabel SourceTypeName;
  // The context the series belongs to; never serialised.
  ckey::ContextKey ContextKey = 0;
  // Suffix a histogram adds to the context name (".max"); never serialised.
  SerieLabel NameSuffix;

  // The record as JSON text ("metric", "points", "tags", "host", "device"
  // and "source_type_name" when not empty, "type", "interval"); the empty
  // text when it cannot be encoded.
  std::string String() const;
};

using Series = std::vector<Serie>;

// Lists of series whose room serves again: whoever is done with a large
// list (the serializer, once it sent it) gives it back, and the next list
// of about that size takes its room instead of a fresh large block (which
// the allocator has to find and the system to fault in, flush after flush).
// Keeps at most two lists, none with room for more than 8 MiB of series.
// Every list given back, large or small, ages the kept ones: a list two
// others were given back after, none taking it, is a burst's (a flood of
// statsd contexts that then expired) and is freed.
void RecycleSeries(Series&& list);
// An empty list with room for at least n series: a list given back, when
// one is that large, or a new one.
Series SeriesWithRoom(size_t n);

struct SketchPoint {
  std::shared_ptr<quantile::Sketch> Sketch;
  // Whole seconds.
  int64_t Ts = 0;
};

// One flushed distribution.
struct SketchSeries {
  std::string Name;
  std::vector<std::string> Tags;
  std::string Host;
  int64_t Interval = 0;
  std::vector<SketchPoint> Points;
  ckey::ContextKey ContextKey = 0;
};

using SketchSeriesList = std::vector<SketchSeries>;

// What a sampler returns from a flush when it has nothing to report; every
// flush drops it silently. Its text is "Not enough samples to generate
// points". Compare with util::Is or IsNoSerieError.
const util::Error& NoSerieError();
bool IsNoSerieError(const util::Error& err);

}  // namespace kelvane::metrics
