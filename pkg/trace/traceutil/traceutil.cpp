/*
 * Cleans the texts of spans and works out facts about whole traces. Names and tags first pass a
 * table-driven scan that accepts already normal text; the rest goes through the full rules, and
 * service names build on the tag rules with a per-language fallback. The trace functions look up
 * parents by span ID, skip null entries and, when an ID repeats, take the last span carrying it as
 * the parent. Top-level marks are ordinary metrics, written and read through the span accessors at
 * the end. State that outlives a call is the resource limit, the fallback name memo and a
 * per-thread work list.
 */
#include "pkg/trace/traceutil/traceutil.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/trace/features/features.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::traceutil {

namespace {

const Reason kEmpty{"empty"};
const Reason kTooLong{"too long"};
const Reason kInvalid{"invalid"};

// Holds the default until InitResourceLimit runs. Relaxed access is enough because no other data
// is published along with this value.
std::atomic<size_t> resourceLimit{kDefaultResourceLimit};

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlphaNum(unsigned char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// Decodes the character at s[i]; a byte that does not begin a valid
// sequence is one character of width 1 (code point -1).
std::pair<int32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could turn negative and pass for
  // ASCII.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Width 1 on failure guarantees that a scanning caller moves forward.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

bool IsLetter(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

// The name rules: leading non-letters dropped, runs of other bytes become
// "_", a "_" before a dot becomes the dot. False when nothing usable is left.
bool NormMetricNameParse(std::string_view name, std::string& out) {
  if (name.empty() || name.size() > kMaxNameLen) return false;
  size_t i = 0;
  while (i < name.size() && !IsAlpha(static_cast<unsigned char>(name[i]))) ++i;
  if (i == name.size()) return false;
  out.clear();
  out.reserve(name.size() - i);
  for (; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (IsAlphaNum(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '.') {
      // "foo_.bar" becomes "foo.bar": the "_" already written is overwritten.
      if (!out.empty() && out.back() == '_') {
        out.back() = '.';
      } else {
        out.push_back('.');
      }
    } else if (out.empty() || (out.back() != '.' && out.back() != '_')) {
      // An illegal byte after "." or "_" adds nothing, so "a._b" becomes "a.b". Bytes are judged
      // one at a time: the two bytes of the "é" in "café" give a single "_", which the trailing
      // trim then removes, leaving "caf".
      out.push_back('_');
    }
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return true;
}

// Fallback service names by tracer language. Bounded: tracers name their
// language freely, and each distinct text would otherwise stay for the
// life of the process.
class FallbackMemo {
 public:
  std::string Get(std::string_view language) {
    {
      // Known languages need only the shared lock. The name is returned by value, so nothing
      // refers into the map once the lock is gone.
      util::ReaderLock lock(mu_);
      auto it = names_.find(std::string(language));
      if (it != names_.end()) return it->second;
    }
    std::string name = "unnamed-" + std::string(language) + "-service";
    util::WriterLock lock(mu_);
    // Two threads may both miss and get here with the same language; emplace keeps the first entry
    // and both return equal text. Once 256 names are stored, new ones are still built and
    // returned, just not kept.
    if (names_.size() < kMaxFallbackMemo) names_.emplace(std::string(language), name);
    return name;
  }

 private:
  util::SharedMutex mu_;
  std::unordered_map<std::string, std::string> names_ GUARDED_BY(mu_);
};

FallbackMemo& Memo() {
  static FallbackMemo* memo = new FallbackMemo();  // process-wide, never destroyed
  return *memo;
}

// An empty language bypasses the memo; otherwise the result would be "unnamed--service".
std::string FallbackService(std::string_view language) {
  if (language.empty()) return std::string(kDefaultServiceName);
  return Memo().Get(language);
}

}  // namespace

const Reason* ReasonEmpty() { return &kEmpty; }
const Reason* ReasonTooLong() { return &kTooLong; }
const Reason* ReasonInvalid() { return &kInvalid; }

void InitResourceLimit() {
  resourceLimit.store(features::Has("big_resource") ? kBigResourceLimit : kDefaultResourceLimit,
                      std::memory_order_relaxed);
}
size_t ResourceLimit() { return resourceLimit.load(std::memory_order_relaxed); }

std::string_view TruncateUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Only a character that starts within the last three bytes before the
  // cut can straddle it.
  for (size_t k = 1; k <= 3 && k <= n; ++k) {
    // The k <= n bound keeps this subtraction from wrapping when n is below 3.
    const size_t p = n - k;
    const auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) break;
    if (b < 0xC0) continue;  // a continuation byte: look further back
    // Decodes from the full text, not the prefix, to learn the character's true width. For "añb"
    // cut at 2, "ñ" starts at 1 with width 2, and 1 + 2 > 2 gives "a"; cut at 3 it fits and stays.
    // An invalid sequence has code point -1 and may be cut anywhere.
    auto [cp, w] = DecodeAt(s, p);
    if (cp >= 0 && p + w > n) return s.substr(0, p);
    break;
  }
  return s.substr(0, n);
}

std::pair<std::string_view, bool> TruncateResource(std::string_view resource) {
  // Read once, so the cut and the flag are based on the same limit.
  const size_t limit = ResourceLimit();
  return {TruncateUTF8(resource, limit), resource.size() <= limit};
}

namespace {

// Byte classes of the quick checks below.
enum : uint8_t { kOther = 0, kTagChar = 1, kTagFirst = 2, kNameChar = 4, kNameFirst = 8 };

// "_" has no class, and "." is no name character, because whether they are allowed depends on
// their neighbours; the scans handle them separately. Bytes from 0x80 up stay kOther, which sends
// non-ASCII text to the full rules.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kTagChar | kTagFirst | kNameChar | kNameFirst;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameChar | kNameFirst;
  for (int c = '0'; c <= '9'; ++c) t[c] = kTagChar | kNameChar;
  t[':'] = kTagChar | kTagFirst;
  t['.'] = kTagChar;
  t['/'] = kTagChar;
  t['-'] = kTagChar;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

}  // namespace

// False means only that the full rules must decide: "é" fails here, yet they keep it unchanged.
// True must be exact, since the caller then returns the text as it is.
bool IsNormalizedTag(std::string_view v) {
  // ASCII lower-case letters, digits and ":./-", starting with a letter or
  // ":"; a "_" stands alone and does not end the text. Longer texts may be
  // cut: they take the full path.
  if (v.size() > kMaxTagChars) return false;
  if (v.empty()) return true;
  if ((ClassOf(v[0]) & kTagFirst) == 0) return false;
  char prev = v[0];
  for (size_t i = 1; i < v.size(); ++i) {
    const char b = v[i];
    if ((ClassOf(b) & kTagChar) == 0 && (b != '_' || prev == '_')) return false;
    prev = b;
  }
  return prev != '_';
}

bool IsNormalizedName(std::string_view name) {
  // A letter first, then letters, digits, "." and "_", where a "_" neither
  // follows "." or "_" nor comes before "." or at the end.
  if (name.empty() || name.size() > kMaxNameLen || (ClassOf(name[0]) & kNameFirst) == 0) return false;
  char prev = name[0];
  for (size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if ((ClassOf(c) & kNameChar) == 0) {
      // Dots may repeat and may end the name, as in "db.query..", but "_." must fail because the
      // full rules would drop the "_".
      if (c == '.') {
        if (prev == '_') return false;
      } else if (c != '_' || prev == '.' || prev == '_') {
        return false;
      }
    }
    prev = c;
  }
  return prev != '_';
}

Normalized NormalizeName(std::string_view name) {
  if (IsNormalizedName(name)) return {std::string(name), nullptr};
  return detail::NormalizeNameFully(name);
}

Normalized detail::NormalizeNameFully(std::string_view name) {
  if (name.empty()) return {std::string(kDefaultSpanName), &kEmpty};
  const Reason* reason = nullptr;
  // The cut comes before parsing, which refuses anything longer than the limit. Leading characters
  // that are dropped later still use up the 500 bytes, and 501 digits end as "invalid" rather than
  // "too long".
  if (name.size() > kMaxNameLen) {
    name = TruncateUTF8(name, kMaxNameLen);
    reason = &kTooLong;
  }
  Normalized out;
  if (!NormMetricNameParse(name, out.value)) return {std::string(kDefaultSpanName), &kInvalid};
  // Replaced characters give no reason: "GET /users/list" becomes "GET_users_list" with null. A
  // null reason therefore does not prove that the text is unchanged.
  out.reason = reason;
  return out;
}

Normalized NormalizeService(std::string_view service, std::string_view language) {
  if (service.empty()) return {FallbackService(language), &kEmpty};
  const Reason* reason = nullptr;
  if (service.size() > kMaxServiceLen) {
    service = TruncateUTF8(service, kMaxServiceLen);
    reason = &kTooLong;
  }
  std::string s = NormalizeTag(service);
  if (s.empty()) return {FallbackService(language), &kInvalid};
  return {std::move(s), reason};
}

std::string NormalizeTag(std::string_view v) {
  if (IsNormalizedTag(v)) return std::string(v);
  return detail::NormalizeTagFully(v);
}

// Works in two passes over one copy. The scan lower-cases in place and notes the byte ranges to
// replace; the compaction then closes the gaps. `trim` is the count of leading bytes to drop,
// `chars` the number of characters kept so far, and `end` the first byte not scanned.
std::string detail::NormalizeTagFully(std::string_view v) {
  if (v.empty()) return {};
  struct Cut {
    size_t start;
    size_t end;
  };
  std::string tag(v);
  std::vector<Cut> cuts;
  size_t trim = 0;
  size_t chars = 0;
  size_t end = 0;
  // Adjoining ranges merge, so the "!!" in "a!!b" is one cut {1, 3} and yields a single "_".
  auto cut = [&](size_t i, size_t w) {
    if (!cuts.empty() && cuts.back().end >= i) {
      cuts.back().end += w;
    } else {
      cuts.push_back({i, i + w});
    }
  };
  for (size_t i = 0; i < tag.size();) {
    const auto b = static_cast<unsigned char>(tag[i]);
    size_t w = 1;
    if (b < 0x80) {
      if ((b >= 'a' && b <= 'z') || b == ':') {
        ++chars;
      } else if (b >= 'A' && b <= 'Z') {
        tag[i] = static_cast<char>(b + ('a' - 'A'));
        ++chars;
      } else if (chars == 0) {
        trim = i + 1;
      } else if ((b >= '0' && b <= '9') || b == '.' || b == '/' || b == '-') {
        ++chars;
      } else {
        cut(i, 1);
      }
    } else {
      auto [cp, width] = DecodeAt(tag, i);
      w = width;
      // Invalid bytes get the unassigned category, so they are handled like any other illegal
      // character.
      auto cat = cp >= 0 ? utf8proc_category(cp) : UTF8PROC_CATEGORY_CN;
      if (cat == UTF8PROC_CATEGORY_LU) {
        // Lower-case in place only when the width stays the same.
        const utf8proc_int32_t lower = utf8proc_tolower(cp);
        utf8proc_uint8_t buf[4];
        const auto lw = utf8proc_encode_char(lower, buf);
        // Equal width keeps the scan position and the text after it in place. "À" and "à" both
        // take two bytes, so it is replaced; the Kelvin sign takes three bytes but its lower case
        // takes one, so it stays.
        if (lower != cp && static_cast<size_t>(lw) == w) {
          tag.replace(i, w, reinterpret_cast<const char*>(buf), w);
          cp = lower;
          cat = utf8proc_category(cp);
        }
      }
      if (IsLetter(cat)) {
        ++chars;
      } else if (chars == 0) {
        trim = i + w;
      } else if (cat == UTF8PROC_CATEGORY_ND) {
        ++chars;
      } else {
        cut(i, w);
      }
    }
    i += w;
    end = i;
    // The byte bound also stops long illegal runs, which do not raise `chars`: "a" followed by
    // 2000 "!" is scanned for 1000 bytes and gives "a".
    if (i >= kMaxTagScanBytes || chars >= kMaxTagChars) break;
  }
  if (cuts.empty()) {
    if (trim == 0 && end == tag.size()) return tag;
    // When the whole scanned part was trimmed, the length is 0 and the result is empty.
    return tag.substr(trim, end > trim ? end - trim : 0);
  }
  // Compact in place: every cut becomes one "_"; a cut reaching the end is
  // dropped whole.
  char* d = tag.data();
  size_t wi = trim;
  size_t ri = trim;
  bool tail = true;
  // For "__a__b__", trim is 2, the cuts are {3, 5} and {6, 8}, and end is 8. "a" stays at 2, "_"
  // goes to 3 and "b" moves to 4; the second cut reaches the end and writes nothing. Cutting to 5
  // bytes and erasing the first 2 leaves "a_b". Source and target can overlap, hence memmove.
  for (const Cut& c : cuts) {
    std::memmove(d + wi, d + ri, c.start - ri);
    wi += c.start - ri;
    if (c.end >= end) {
      ri = end;
      tail = false;
      break;
    }
    d[wi++] = '_';
    ri = c.end;
  }
  if (tail && end > ri) {
    std::memmove(d + wi, d + ri, end - ri);
    wi += end - ri;
  }
  // Resize before erase: `wi` still counts the trimmed prefix.
  tag.resize(wi);
  tag.erase(0, trim);
  return tag;
}

pb::Span* GetRoot(const pb::Trace& trace) {
  if (trace.empty()) return nullptr;
  // The common case: a span without a parent, searched from the end.
  for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
    if (*it && (*it)->ParentID == 0) return it->get();
  }
  std::unordered_map<uint64_t, const pb::Span*> childOf;
  std::unordered_set<uint64_t> ids;
  childOf.reserve(trace.size());
  ids.reserve(trace.size());
  for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
    if (!*it) continue;
    // Walking backwards lets spans nearer the front overwrite later ones, so each parent ID ends
    // up with its first child in trace order.
    childOf[(*it)->ParentID] = it->get();
    ids.insert((*it)->SpanID);
  }
  pb::Span* found = nullptr;
  size_t candidates = 0;
  for (const auto& s : trace) {
    if (!s || ids.contains(s->ParentID)) continue;
    auto it = childOf.find(s->ParentID);
    // Counts one candidate per missing parent: spans 6 and 7, both under absent parent 50, give
    // only span 6.
    if (it == childOf.end() || it->second != s.get()) continue;
    if (found == nullptr) found = s.get();
    ++candidates;
  }
  // Zero candidates (a cycle) or several are only logged; the first orphan, or else the last
  // non-null span, is still returned.
  if (candidates != 1) {
    log::Debugf("Didn't reliably find the root span for traceID:%v", trace.front() ? trace.front()->TraceID : 0);
  }
  if (found != nullptr) return found;
  for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
    if (*it) return it->get();
  }
  return nullptr;
}

std::string GetEnv(const pb::Trace& trace) {
  for (const auto& s : trace) {
    if (!s || !s->Meta) continue;
    if (const std::string* v = s->Meta->Find("env")) return *v;
  }
  return {};
}

void ComputeTopLevel(const pb::Trace& trace) {
  // The parent of a span is the last span with its parent ID. Small chunks
  // are searched linearly from the end; larger ones through a list sorted by
  // span ID, kept per thread so that no chunk allocates.
  constexpr size_t kLinear = 16;
  auto parentOf = [&](const pb::Span& s) -> const pb::Span* {
    for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
      if (*it && (*it)->SpanID == s.ParentID) return it->get();
    }
    return nullptr;
  };
  using ByID = std::pair<uint64_t, const pb::Span*>;
  // Keeps its capacity between calls, along with pointers to the spans of an earlier chunk. These
  // must not be read, so the list is cleared before refilling and used only when this call has
  // filled it.
  thread_local std::vector<ByID> sorted;
  const bool linear = trace.size() <= kLinear;
  if (!linear) {
    sorted.clear();
    for (const auto& s : trace) {
      if (s) sorted.emplace_back(s->SpanID, s.get());
    }
    // Stability keeps equal span IDs in trace order, so the entry just before upper_bound is the
    // last such span, the same one the linear search finds.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ByID& a, const ByID& b) { return a.first < b.first; });
  }
  for (const auto& s : trace) {
    if (!s) continue;
    if (s->ParentID != 0) {
      const pb::Span* parent = nullptr;
      if (linear) {
        parent = parentOf(*s);
      } else {
        auto it = std::upper_bound(sorted.begin(), sorted.end(), s->ParentID,
                                   [](uint64_t id, const ByID& e) { return id < e.first; });
        if (it != sorted.begin() && std::prev(it)->first == s->ParentID) parent = std::prev(it)->second;
      }
      // Services are compared as they stand, so a change made afterwards does not update the
      // marks. A span with a missing parent falls through and is marked. Spans skipped here are
      // left untouched; a mark they already carry stays.
      if (parent != nullptr && parent->Service == s->Service) continue;
    }
    SetTopLevel(*s);
  }
}

// The view points at the string held in the span's meta, so it must not be used after that entry
// is changed or removed.
std::optional<std::string_view> GetMeta(const pb::Span& s, std::string_view key) {
  if (!s.Meta) return std::nullopt;
  const std::string* v = s.Meta->Find(key);
  if (v == nullptr) return std::nullopt;
  return std::string_view(*v);
}

// The result may be a view of `fallback` itself, whose text must then outlive it.
std::string_view GetMetaDefault(const pb::Span& s, std::string_view key, std::string_view fallback) {
  auto v = GetMeta(s, key);
  return v ? *v : fallback;
}

void SetMeta(pb::Span& s, std::string_view key, std::string_view value) {
  // The map is created on first write, so spans without meta carry none.
  if (!s.Meta) s.Meta.emplace();
  s.Meta->Set(key, std::string(value));
}

std::optional<double> GetMetric(const pb::Span& s, std::string_view key) {
  if (!s.Metrics) return std::nullopt;
  const double* v = s.Metrics->Find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

void SetMetric(pb::Span& s, std::string_view key, double value) {
  if (!s.Metrics) s.Metrics.emplace();
  s.Metrics->Set(key, value);
}

void DeleteMetric(pb::Span& s, std::string_view key) {
  if (s.Metrics) (void)s.Metrics->Erase(key);  // absent is fine
}

// Only exactly 1 counts; a missing metric compares unequal and gives false, and so does a value of
// 2.
bool HasTopLevel(const pb::Span& s) { return GetMetric(s, kTopLevelKey) == 1.0; }
bool IsMeasured(const pb::Span& s) { return GetMetric(s, kMeasuredKey) == 1.0; }
void SetTopLevel(pb::Span& s) { SetMetric(s, kTopLevelKey, 1); }
// Copies the tracer's own mark when it is 1 and otherwise leaves an existing mark alone.
void UpdateTracerTopLevel(pb::Span& s) {
  if (GetMetric(s, kTracerTopLevelKey) == 1.0) SetTopLevel(s);
}

}  // namespace kelvane::trace::traceutil
