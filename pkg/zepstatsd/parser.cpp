/*
 * Turns the text of one zepstatsd message into a metric sample, an event or a service check, and
 * holds the strict number conversions they share. A parser fills a caller's struct in place: it
 * announces the message to the interner, resets the struct, then cuts fields at '|' and converts
 * them. Sample names and tags are not copied per message but refer to the interner's text blocks,
 * which live in generations. In front of the interner, a cache of whole tags fields compares
 * generation numbers, so an interner reset makes its entries stale. Lists of values come from a
 * pool behind a lock and go back to it when a sample is reset.
 */
#include "pkg/zepstatsd/parser.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdlib>
#include <limits>
#include <locale.h>  // NOLINT: newlocale / strtod_l
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/config/keys.h"
#include "pkg/tagset/tagset.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/log/log.h"
#include "pkg/util/murmur3.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/log_limit.h"

namespace kelvane::zepstatsd {

namespace {

constexpr char kFieldSeparator = '|';
constexpr char kColonSeparator = ':';
constexpr char kCommaSeparator = ',';
constexpr std::string_view kTagsPrefix = "#";
constexpr std::string_view kSampleRatePrefix = "@";

// Optional fields are told apart by these leading characters alone. No prefix begins another one,
// so the order of the tests in parseEvent does not change the result.
constexpr std::string_view kEventTimestampPrefix = "d:";
constexpr std::string_view kEventHostnamePrefix = "h:";
constexpr std::string_view kEventAggregationKeyPrefix = "k:";
constexpr std::string_view kEventPriorityPrefix = "p:";
constexpr std::string_view kEventSourceTypePrefix = "s:";
constexpr std::string_view kEventAlertTypePrefix = "t:";

constexpr std::string_view kServiceCheckTimestampPrefix = "d:";
constexpr std::string_view kServiceCheckHostnamePrefix = "h:";
constexpr std::string_view kServiceCheckMessagePrefix = "m:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, so the outcome does not depend on the process locale; bytes outside ASCII
// must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The index of the first `c` in `s` at or after `from`, or npos. Inline,
// sixteen bytes at a time (eight without SSE2): the fields searched are
// short, where a library call costs more than the scan.
inline size_t FindByte(std::string_view s, char c, size_t from = 0) {
  // `from` may equal the size, as it does when a caller continues after a match on the last byte:
  // no loop runs and npos comes back. The wide loads run only while 16 or 8 whole bytes remain, so
  // nothing is read past the end.
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i pattern16 = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first match:
    // a match at byte 5 gives 0x20, and the index is i + 5.
    const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, pattern16)));
    if (hit != 0) return i + static_cast<size_t>(__builtin_ctz(hit));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t pattern = kOnes * static_cast<uint8_t>(c);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Bytes equal to c become zero. Subtracting one from each byte then sets the high bit of a
    // zero byte; a borrow can mark only bytes above a true match, so the lowest mark is right. A
    // match at byte 2 sets bit 23, and 23 >> 3 is 2. Taking the lowest byte as the first relies on
    // a little-endian load.
    const uint64_t x = w ^ pattern;
    // The lowest set high bit marks the first byte equal to c.
    const uint64_t hit = (x - kOnes) & ~x & kHighs;
    if (hit != 0) return i + (static_cast<size_t>(__builtin_ctzll(hit)) >> 3);
  }
  for (; i < n; i++) {
    if (p[i] == c) return i;
  }
  return std::string_view::npos;
}

// Texts of equal length, compared inline for the short lengths of tags
// and names.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  // Both texts must hold n bytes. For n = 11 the loop compares bytes 0 to 7 and the final load
  // bytes 3 to 10. Below 8 such a load would begin before the text, hence the byte loop further
  // down.
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    // The last eight bytes (overlapping those compared).
    uint64_t x, y;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Powers of ten exactly representable as doubles.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals ("12", "-0.25"): at most 15 digits in all, at least one
// before a point and one after it. Their value is an exact integer divided
// by an exact power of ten, so one division gives the correctly rounded
// double, the same as the general conversion. False for anything else.
inline bool ParseSimpleDecimal(std::string_view s, double& out) {
  // "-0.25" goes through as m = 25, one digit before the point and two after it: 25 / 100, then
  // negated. `out` is written only on success.
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  uint64_t m = 0;
  size_t digits = 0;
  const size_t intStart = i;
  // A very long run of digits wraps m, which is defined for unsigned numbers and harmless: the
  // digit count below rejects it before m is used.
  for (; i < s.size() && IsDigit(s[i]); i++, digits++) m = m * 10 + static_cast<uint64_t>(s[i] - '0');
  if (i == intStart || digits > 15) return false;
  size_t frac = 0;
  if (i < s.size()) {
    if (s[i] != '.') return false;
    i++;
    for (; i < s.size() && IsDigit(s[i]); i++, frac++) m = m * 10 + static_cast<uint64_t>(s[i] - '0');
    // With at least one digit before the point, frac is at most 14 here, which also keeps the
    // index into kExactPow10 in range.
    if (frac == 0 || i != s.size() || digits + frac > 15) return false;
  }
  // Fifteen digits stay below 2^53, so the conversion of m is exact and the division is the only
  // rounding.
  const double v = frac == 0 ? static_cast<double>(m) : static_cast<double>(m) / kExactPow10[frac];
  out = negative ? -v : v;
  return true;
}

util::Error FloatSyntaxError(std::string_view s) { return util::Errorf("invalid number %q", s); }
util::Error FloatRangeError(std::string_view s) { return util::Errorf("number %q out of range", s); }

// Digits (of the given kind) with at most one point and at least one digit,
// from `i`; returns the index after them, or npos on a syntax error.
size_t ScanMantissa(std::string_view s, size_t i, bool hex) {
  // "5." and ".5" both pass, "." alone does not. A second point ends the scan without an error:
  // "1.2.3" returns 3, and parseFloat64 rejects it because text is left over.
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (hex ? IsHexDigit(c) : IsDigit(c)) {
      digits++;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return digits == 0 ? std::string_view::npos : i;
}

// An exponent introduced by one of `marks`: the mark, an optional sign and
// at least one decimal digit. Returns the index after it, or npos.
size_t ScanExponent(std::string_view s, size_t i) {
  // `i` must be the index of the mark itself. In "1e5" it is 1 and the result is 3; "1e+" has no
  // digit after the sign and gives npos.
  i++;  // the mark
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  const size_t start = i;
  while (i < s.size() && IsDigit(s[i])) i++;
  return i == start ? std::string_view::npos : i;
}

// Converts a well-formed number that from_chars reported out of range: an
// overflow is an error, an underflow gives the nearest value (0 or a
// subnormal), as the C library rounds it.
std::expected<double, util::Error> ConvertOutOfRange(std::string_view original) {
  // Made once, on first use, and kept for the life of the process. Naming the "C" locale keeps the
  // decimal point a '.' whatever locale the process has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating zero, which a view into a message does not have.
  std::string copy(original);
  char* end = nullptr;
  const double v = strtod_l(copy.c_str(), &end, c_locale);
  // The words for infinity were handled before the conversion, so an infinite result here can only
  // be an overflow. The text still carries its sign and any "0x", both of which strtod_l reads, so
  // the caller must not negate the result again.
  if (std::isinf(v)) return std::unexpected(FloatRangeError(original));
  return v;
}

}  // namespace

// ---- Numbers -----------------------------------------------------------------------

std::expected<double, util::Error> parseFloat64(std::string_view s) {
  // Tried first because it needs neither the grammar check nor the general conversion. "1e3",
  // "5.", ".5" and the empty text are not simple decimals and continue below.
  if (double v; ParseSimpleDecimal(s, v)) return v;
  if (s.empty()) return std::unexpected(FloatSyntaxError(s));
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  // The words, in any case; a sign only before the infinities.
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Looked for after the sign, so "-0x1p4" is hexadecimal and gives -16. "0x" with nothing behind
  // it fails in ScanMantissa.
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  size_t j = hex ? 2 : 0;
  // The whole grammar is checked before from_chars, which would stop at the first unsuitable
  // character and still report success for what came before. It also takes a minus sign itself:
  // "+-5" is refused here because the body may not begin with a second sign.
  j = ScanMantissa(body, j, hex);
  if (j == std::string_view::npos) return std::unexpected(FloatSyntaxError(s));
  if (j < body.size()) {
    const char mark = body[j];
    if (hex ? (mark == 'p' || mark == 'P') : (mark == 'e' || mark == 'E')) {
      j = ScanExponent(body, j);
      if (j == std::string_view::npos) return std::unexpected(FloatSyntaxError(s));
    }
  }
  if (j != body.size()) return std::unexpected(FloatSyntaxError(s));

  double v = 0;
  // from_chars does not accept the "0x" prefix in its hex format, so it is cut off here.
  const std::string_view digits = hex ? body.substr(2) : body;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars leaves v untouched when the value is out of range and does not say whether it was
  // too large or too small. The second conversion settles that, starting again from the full text
  // with its sign.
  if (res.ec == std::errc::result_out_of_range) {
    auto r = ConvertOutOfRange(s);
    if (!r) return r;
    return *r;
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return std::unexpected(FloatSyntaxError(s));
  }
  return negative ? -v : v;
}

// Accepts one optional sign and decimal digits, nothing else: spaces, points and an empty text are
// errors.
std::expected<int64_t, util::Error> parseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(util::Errorf("invalid integer %q", s));
  // This must run before the plus sign is dropped: "+-5" would otherwise reach from_chars as "-5"
  // and be read as a valid number.
  for (char c : digits) {
    if (!IsDigit(c)) return std::unexpected(util::Errorf("invalid integer %q", s));
  }
  // from_chars takes the minus sign itself, so the most negative value
  // reads; a plus sign is skipped.
  const std::string_view conv = (!s.empty() && s[0] == '+') ? s.substr(1) : s;
  int64_t v = 0;
  const auto res = std::from_chars(conv.data(), conv.data() + conv.size(), v, 10);
  // "9223372036854775808" ends here, while the same digits with a minus sign are the lowest
  // int64_t and still fit.
  if (res.ec == std::errc::result_out_of_range) {
    return std::unexpected(util::Errorf("integer %q out of range", s));
  }
  if (res.ec != std::errc() || res.ptr != conv.data() + conv.size()) {
    return std::unexpected(util::Errorf("invalid integer %q", s));
  }
  return v;
}

// ---- Interner and pool -----------------------------------------------------------------

namespace {

// A per-process seed, so that senders cannot craft texts that all land in
// one run of the interner's table.
uint64_t HashSeed() {
  // Drawn once, with thread-safe initialization. It must not change afterwards: slots keep the
  // hash of their text, and both Probe and Grow rely on it matching a later HashText of the same
  // text.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

using util::murmur3_detail::FMix64;

uint64_t HashText(std::string_view s, uint64_t seed) {
  // The length goes in first because the single-byte tail alone cannot tell "a" from a zero byte
  // followed by "a": both fold to 0x61.
  uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last bytes: one 8-byte load ending at the text's end when the
    // text is long enough (overlapping bytes already mixed), else two
    // overlapping 4-byte loads or single bytes.
    uint64_t w = 0;
    // An 11-byte text mixes bytes 0 to 7 in the loop and loads bytes 3 to 10 here. A 6-byte text
    // takes bytes 0 to 3 and 2 to 5 in the next branch.
    if (s.size() >= 8) {
      std::memcpy(&w, s.data() + s.size() - 8, 8);
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = (static_cast<uint64_t>(hi) << 32) | lo;
    } else {
      for (size_t k = 0; k < n; k++) w = (w << 8) | static_cast<unsigned char>(p[k]);
    }
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  // The table index is taken from the low bits, so the final mix has to spread every input bit
  // down to them.
  return FMix64(h);
}

// Must be a power of two: slots are picked with size - 1 as a mask, and Grow only doubles.
constexpr size_t kInitialSlots = 64;
// The interner's text blocks; a longer text gets a block of its own.
constexpr size_t kBlockSize = 16 * 1024;
// The most bytes of text one generation holds: long texts reset the table
// sooner, so that the interner's memory stays bounded whatever arrives.
constexpr size_t kMaxGenerationBytes = 1024 * 1024;

}  // namespace

// No table is allocated here; LoadOrStore makes it for the first text. `maxSize` limits the number
// of texts in one generation, not their bytes.
stringInterner::stringInterner(int64_t maxSize, bool tlmEnabled) : maxSize_(maxSize), tlmEnabled_(tlmEnabled) {}

// Returns the slot that holds the key or, if there is none, the empty slot where it belongs; a
// null `data` tells the caller which. The table must not be empty, since the mask would be
// meaningless. The search ends because LoadOrStore keeps at least half of the slots free.
size_t stringInterner::Probe(uint64_t hash, std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].data != nullptr) {
    const Slot& e = slots_[i];
    // The hash and the size rule out nearly all other texts cheaply, but equal hashes prove
    // nothing, so the bytes decide.
    if (e.hash == hash && e.size == key.size() && SameBytes(e.data, key.data(), key.size())) return i;
    i = (i + 1) & mask;
  }
  return i;
}

// Makes the first table or doubles the present one. Slot indexes found earlier are wrong
// afterwards, so callers must probe again; texts already handed out are unaffected, because they
// point into the blocks and not into the slots.
void stringInterner::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kInitialSlots : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& e : old) {
    if (e.data == nullptr) continue;
    // The stored hash saves reading the text again, and no comparison is needed because the old
    // table held each text once.
    size_t i = e.hash & mask;
    while (slots_[i].data != nullptr) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

// Copies the text behind the last one in the newest block. `used_` describes that block only, so
// when a text does not fit, the rest of the block stays unused. Blocks are not resized, and moving
// a Block moves only the owner of its memory, so returned addresses hold until the block is freed
// or reused.
const char* stringInterner::Store(std::string_view key) {
  if (blocks_.empty() || blocks_.back().size - used_ < key.size()) {
    Block b;
    if (key.size() <= kBlockSize && !free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    } else {
      // A text of 20000 bytes gets a block of exactly that size, which is then full, so the next
      // non-empty text opens another block.
      b.size = std::max(kBlockSize, key.size());
      b.mem.reset(new char[b.size]);
    }
    blocks_.push_back(std::move(b));
    used_ = 0;
  }
  // An empty key still gets a non-null address. That matters because a null `data` marks a free
  // slot.
  char* at = blocks_.back().mem.get() + used_;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  used_ += key.size();
  generationBytes_ += key.size();
  return at;
}

// Starts a new generation, keeping the table at its present size. The new number is what makes the
// parser's cached tag lists stale, since their tags point into the blocks retired here.
void stringInterner::Reset() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  count_ = 0;
  generation_++;
  // The texts already handed out stay readable until the next message.
  for (Block& b : blocks_) retired_.push_back(std::move(b));
  blocks_.clear();
  used_ = 0;
  generationBytes_ = 0;
  log::Debug("clearing the string interner cache");
  Expvars().StringInternerResets->Add(1);
  if (tlmEnabled_) Telemetry().stringInternerResets->Inc();
}

// Counts whole blocks, including the unused part at their end, and the retired and spare ones as
// well as those in use.
size_t stringInterner::HeldBytes() const {
  size_t bytes = slots_.capacity() * sizeof(Slot);
  for (const std::vector<Block>* list : {&blocks_, &retired_, &free_}) {
    for (const Block& b : *list) bytes += b.size;
  }
  return bytes;
}

// Unlike Reset this frees the text blocks at once, so no InternedString handed out earlier may be
// read after it. The interner stays usable: the next LoadOrStore builds a new table.
size_t stringInterner::Release() {
  const size_t bytes = HeldBytes();
  // Swapping with a temporary returns the memory; clear would keep the capacity.
  std::vector<Slot>().swap(slots_);
  std::vector<Block>().swap(blocks_);
  std::vector<Block>().swap(retired_);
  std::vector<Block>().swap(free_);
  count_ = 0;
  used_ = 0;
  generationBytes_ = 0;
  generation_++;
  return bytes;
}

// Ends the life of texts from earlier generations: their blocks are overwritten later or freed
// here. The spare list holds at most 1 MiB / 16 KiB = 64 blocks; those not moved to it are freed
// by the clear.
void stringInterner::ReleaseRetired() {
  for (Block& b : retired_) {
    // Blocks of the standard size are kept for the next generations (never
    // more than the most ever in use at once); one made for a single long
    // text is freed.
    if (b.size == kBlockSize && free_.size() < kMaxGenerationBytes / kBlockSize) free_.push_back(std::move(b));
  }
  retired_.clear();
}

// Only a hint to the processor, with no change to the table. The check for an empty table is
// needed because both the mask and the slot address depend on its size.
void stringInterner::Prefetch(std::string_view key) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[HashText(key, HashSeed()) & (slots_.size() - 1)]);
}

// Returns the one stored copy of the text with its tag hash, which is computed when the text is
// first stored and reused on each later hit.
InternedString stringInterner::LoadOrStore(std::string_view key) {
  if (slots_.empty()) Grow();
  const uint64_t hash = HashText(key, HashSeed());
  size_t i = Probe(hash, key);
  if (slots_[i].data != nullptr) return InternedString(slots_[i].data, slots_[i].size, slots_[i].tagHash);

  // Checked only for a text that is not in the table, so known texts do not cause a reset. With
  // maxSize_ = 2 and two texts held, a third one clears the table and becomes the first of the
  // next generation. A single text above the byte limit resets too and is then stored in a block
  // of its own.
  if (static_cast<int64_t>(count_) >= maxSize_ || generationBytes_ + key.size() > kMaxGenerationBytes) {
    Reset();
    // The table has just been emptied, so the first slot for this hash is free and no probe is
    // needed.
    i = hash & (slots_.size() - 1);
  } else if ((count_ + 1) * 2 > slots_.size()) {
    // Keeps the table at most half full: with 64 slots, the 33rd text doubles it to 128.
    Grow();
    i = Probe(hash, key);
  }
  // Store has to come after the possible Reset; a text stored earlier would lie in a retired block
  // while the new table pointed to it.
  const Slot e{hash, tagset::HashTag(key), Store(key), key.size()};
  slots_[i] = e;
  count_++;
  return InternedString(e.data, e.size, e.tagHash);
}

float64ListPool::float64ListPool(bool tlmEnabled) : tlmEnabled_(tlmEnabled) {}

// The list is empty but may carry capacity from earlier use; when the pool has none, a plain
// vector without memory is returned.
std::vector<double> float64ListPool::get() {
  if (tlmEnabled_) {
    Telemetry().float64ListPoolGet->Inc();
    Telemetry().float64ListPool->Inc();
  }
  util::MutexLock lock(mu_);
  if (free_.empty()) return {};
  std::vector<double> list = std::move(free_.back());
  free_.pop_back();
  return list;
}

void float64ListPool::put(std::vector<double> list) {
  if (tlmEnabled_) {
    Telemetry().float64ListPoolPut->Inc();
    Telemetry().float64ListPool->Dec();
  }
  // Drops the values and keeps the capacity, which is the point of pooling.
  list.clear();
  util::MutexLock lock(mu_);
  free_.push_back(std::move(list));
}

// Gives up the idle lists beyond the first `keep`. They are moved to a vector declared outside the
// locked block, so their memory is freed after the lock is released and get and put do not wait
// for it. The result counts the freed capacity in bytes.
size_t float64ListPool::TrimIdle(size_t keep) {
  std::vector<std::vector<double>> unused;
  {
    util::MutexLock lock(mu_);
    if (free_.size() <= keep) return 0;
    unused.assign(std::make_move_iterator(free_.begin() + static_cast<std::ptrdiff_t>(keep)),
                  std::make_move_iterator(free_.end()));
    free_.resize(keep);
    free_.shrink_to_fit();
  }
  size_t bytes = 0;
  for (const std::vector<double>& l : unused) bytes += l.capacity() * sizeof(double);
  return bytes;
}

// ---- Message kinds and fields ----------------------------------------------------------

MessageType findMessageType(std::string_view message) {
  // Only the header is looked at. Whatever matches neither header is treated as a metric sample,
  // and a malformed one is rejected later by the sample parser.
  if (message.starts_with("_e{")) return MessageType::EventType;
  // Only the service-check header itself ("_sc" and its field separator)
  // makes a service check: metric names such as "_scale" stay metrics.
  if (message.starts_with("_sc|")) return MessageType::ServiceCheckType;
  return MessageType::MetricSampleType;
}

// `hasRest` separates "a|" from "a": in both the rest is empty, but the first still has an empty
// field to come. Loops must therefore test `hasRest`, not the length of the rest.
FieldSplit nextField(std::string_view message) {
  const size_t sep = FindByte(message, kFieldSeparator);
  if (sep == std::string_view::npos) return {message, {}, false};
  return {message.substr(0, sep), message.substr(sep + 1), true};
}

// ---- Metric samples -------------------------------------------------------------------

bool hasMetricSampleFormat(std::string_view message) {
  // Accepts one to three separators: "a:1|c" has one, and the two optional fields bring it to
  // three. The scan stops at the fourth.
  size_t separators = 0;
  for (size_t at = FindByte(message, kFieldSeparator); at != std::string_view::npos;
       at = FindByte(message, kFieldSeparator, at + 1)) {
    if (++separators > 3) return false;
  }
  return separators >= 1;
}

std::expected<parsedMetricType, util::Error> parseMetricSampleMetricType(std::string_view field) {
  // The match is exact and case-sensitive, so "G" and an empty field both end in the error.
  if (field.size() == 1) {
    switch (field[0]) {
      case 'g':
        return parsedMetricType::gaugeType;
      case 'c':
        return parsedMetricType::countType;
      case 'd':
        return parsedMetricType::distributionType;
      case 'h':
        return parsedMetricType::histogramType;
      case 's':
        return parsedMetricType::setType;
      default:
        break;
    }
  } else if (field == "ms") {
    return parsedMetricType::timingType;
  }
  return std::unexpected(util::Errorf("invalid metric type: %q", field));
}

std::expected<double, util::Error> parseMetricSampleSampleRate(std::string_view field) {
  // The caller must have seen the leading "@": substr throws on an empty field. The error names
  // the whole field instead of the number parser's reason.
  auto v = parseFloat64(field.substr(kSampleRatePrefix.size()));
  if (!v) return std::unexpected(util::Errorf("could not parse zepstatsd sample rate %q", field));
  return *v;
}

// Only the address of the pool is kept, so the pool must outlive the parser.
parser::parser(float64ListPool& pool, int64_t internerSize, bool tlmEnabled)
    : interner_(internerSize, tlmEnabled), float64List_(&pool) {}

// Adds capacities, not sizes, because buffers reused between messages hold their memory even while
// empty.
size_t parser::HeldBytes() const {
  size_t bytes = interner_.HeldBytes();
  for (const TagListEntry& e : tagLists_) {
    bytes += sizeof(TagListEntry) + e.text.capacity() + e.tags.capacity() * sizeof(InternedString);
  }
  return bytes + sampleScratch_.tags.capacity() * sizeof(InternedString) + sampleScratch_.setValue.capacity() +
         eventScratch_.text.capacity() + eventScratch_.title.capacity();
}

size_t parser::Release() {
  // Measured first, since everything counted is gone after the next steps.
  const size_t bytes = HeldBytes();
  interner_.Release();
  std::vector<TagListEntry>().swap(tagLists_);  // made again by the next tags field
  // It points to a memo inside an entry of tagLists_, so it has to go together with the entries.
  // The scratch structs are replaced for a similar reason: their tags refer to text blocks the
  // interner has just freed.
  lastTagList_ = nullptr;
  sampleScratch_ = parsedMetricSample{};
  eventScratch_ = parsedEvent{};
  serviceCheckScratch_ = parsedServiceCheck{};
  return bytes;
}

parser newParser(float64ListPool& pool) {
  auto& cfg = config::Global();
  return parser(pool, cfg.GetInt("zepstatsd_string_interner_size"), utils::IsEnabled(cfg));
}

namespace {

// Must be a power of two, since TagListIndex masks with it, and even, since parseTags uses the
// entries in pairs.
constexpr size_t kTagListEntries = 1024;
// Longer tag fields, or with more tags, are cut every time (which bounds
// the memory of the entries).
constexpr size_t kTagListMaxText = 512;
constexpr size_t kTagListMaxTags = 32;

}  // namespace

// The result depends on the bytes and the length alone. The four lanes do not depend on each other
// within a 32-byte step, so their multiplications can overlap. For 45 bytes, one step takes bytes
// 0 to 31, the next loop bytes 32 to 39, and the tail loads bytes 37 to 44.
uint64_t HashBytes(std::string_view raw) {
  constexpr uint64_t k0 = 0x9E3779B97F4A7C15ull, k1 = 0xC2B2AE3D27D4EB4Full, k2 = 0x165667B19E3779F9ull,
                     k3 = 0xBF58476D1CE4E5B9ull;
  const char* p = raw.data();
  const size_t n = raw.size();
  uint64_t l0 = n, l1 = 0, l2 = 0, l3 = 0;
  size_t i = 0;
  const auto word = [p](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  for (; i + 32 <= n; i += 32) {
    l0 = (l0 ^ word(i)) * k0;
    l1 = (l1 ^ word(i + 8)) * k1;
    l2 = (l2 ^ word(i + 16)) * k2;
    l3 = (l3 ^ word(i + 24)) * k3;
  }
  for (; i + 8 <= n; i += 8) l0 = (l0 ^ word(i)) * k1;
  if (i < n) {
    // The last bytes: the final word of the field when it is long enough.
    uint64_t w = 0;
    if (n >= 8) {
      w = word(n - 8);
    } else {
      for (; i < n; i++) w = (w << 8) | static_cast<unsigned char>(p[i]);
    }
    l1 = (l1 ^ w) * k2;
  }
  // Joins the lanes. The shifted copies bring high bits down, because a multiplication carries
  // changes only upwards and callers may mask out the low bits.
  uint64_t h = l0 ^ (l1 >> 7) ^ (l2 >> 13) ^ (l3 >> 19) ^ l1 ^ l2 ^ l3;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

namespace {

// Picks a tag-list entry from every byte of the field (a clash only costs
// a miss in the direct-mapped cache).
size_t TagListIndex(std::string_view raw) { return HashBytes(raw) & (kTagListEntries - 1); }

}  // namespace

namespace {

// A field of more than kMaxTagsPerMessage tags has at least that many
// commas: shorter ones need no count.
bool MayHaveTooManyTags(std::string_view field) { return field.size() > kMaxTagsPerMessage; }

}  // namespace

// Counts as cutTags cuts: empty pieces are tags too, so "a,b," has three. An empty field has none,
// as in parseTags.
size_t CountTags(std::string_view raw) {
  if (raw.empty()) return 0;
  size_t n = 1;
  for (size_t at = FindByte(raw, kCommaSeparator); at != std::string_view::npos;
       at = FindByte(raw, kCommaSeparator, at + 1)) {
    n++;
  }
  return n;
}

util::Error TooManyTags() { return util::Errorf("too many tags: more than %d in one message", kMaxTagsPerMessage); }

// Replaces the content of `out` with the tags of this field. A field seen before in the same
// interner generation is copied from the cache without hashing each tag; otherwise it is cut and,
// if small enough, remembered.
void parser::parseTags(std::string_view raw, std::vector<InternedString>& out) {
  out.clear();
  // The last tags field of a message gives its tags: a memo of an earlier
  // field must not outlive it, whether or not this one is cached.
  lastTagList_ = nullptr;
  if (raw.empty()) return;
  if (raw.size() > kTagListMaxText) {
    cutTags(raw, out);
    return;
  }
  // Made on first use, and again after Release. The vector is not resized in between, so pointers
  // to its memos stay valid.
  if (tagLists_.empty()) tagLists_.resize(kTagListEntries);
  // Sets of two entries, the latest first.
  const size_t set = TagListIndex(raw) & ~size_t{1};
  // Read before cutting, because interning a new tag may reset the interner and change the number.
  // The set is the index with its lowest bit cleared: index 7 means entries 6 and 7.
  const uint64_t generation = interner_.generation();
  for (size_t i : {set, set + 1}) {
    TagListEntry& e = tagLists_[i];
    // The generation must match as well as the text: the tags of an older generation point into
    // blocks that may since have been reused. Comparing the whole text means that a hash clash
    // cannot return the wrong tags.
    if (e.generation == generation && std::string_view(e.text) == raw) {
      out.assign(e.tags.begin(), e.tags.end());
      // The memo stays with the entry, so what was kept in it for this field is found again on the
      // next hit.
      lastTagList_ = &e.memo;
      return;
    }
  }
  cutTags(raw, out);
  // Kept only when the interner was not reset meanwhile: all the tags are
  // then of the current generation. The set's older entry goes.
  if (interner_.generation() == generation && out.size() <= kTagListMaxTags) {
    // With A and B in the set and C to be added, the swap gives B, A and then C overwrites B,
    // leaving C, A. A hit does not reorder the pair, so the entry added first goes, even if it was
    // used last. The overwritten entry's buffers are reused.
    std::swap(tagLists_[set], tagLists_[set + 1]);
    TagListEntry& e = tagLists_[set];
    e.generation = generation;
    e.text.assign(raw);
    e.tags.assign(out.begin(), out.end());
    // The old memo belonged to the text just overwritten.
    e.memo = TagListMemo{};
    lastTagList_ = &e.memo;
  }
}

// Appends to `out` and leaves clearing it to the caller. Empty pieces are kept: "a,,b" gives three
// tags, and a trailing comma adds an empty one because the loop runs once more on the empty rest.
void parser::cutTags(std::string_view raw, std::vector<InternedString>& out) {
  while (true) {
    const size_t comma = FindByte(raw, kCommaSeparator);
    if (comma == std::string_view::npos) {
      out.push_back(interner_.LoadOrStore(raw));
      return;
    }
    out.push_back(interner_.LoadOrStore(raw.substr(0, comma)));
    raw.remove_prefix(comma + 1);
  }
}

// Empty items are skipped, so "1::2:" gives 1 and 2, while ":" alone gives an error. On success
// the list belongs to the caller; on both error paths it goes back to the pool so that its
// capacity is not lost.
std::expected<std::vector<double>, util::Error> parser::parseFloat64List(std::string_view raw) {
  std::vector<double> values = float64List_->get();
  while (!raw.empty()) {
    const size_t colon = FindByte(raw, kColonSeparator);
    // When no colon is left, `colon` is npos and substr takes the whole rest.
    const std::string_view item = raw.substr(0, colon);
    raw = colon == std::string_view::npos ? std::string_view() : raw.substr(colon + 1);
    if (item.empty()) continue;
    auto v = parseFloat64(item);
    if (!v) {
      float64List_->put(std::move(values));
      return std::unexpected(v.error());
    }
    values.push_back(*v);
  }
  if (values.empty()) {
    float64List_->put(std::move(values));
    return std::unexpected(util::MakeError("no value found"));
  }
  return values;
}

namespace {

void ResetSample(parsedMetricSample& s, float64ListPool& pool) {
  // A list without capacity would bring the pool nothing, so it is not handed back.
  if (s.values.capacity() != 0) pool.put(std::move(s.values));
  s.values = {};
  s.name = InternedString();
  s.value = 0;
  s.setValue.clear();
  s.metricType = parsedMetricType::gaugeType;
  // A sample without an "@" field keeps this rate of 1.
  s.sampleRate = 1;
  s.tags.clear();
}

}  // namespace

// BeginMessage must come before any text of this message is interned. On failure the sample is
// reset a second time, so the caller does not see half of one and a list of values already taken
// returns to the pool.
util::Error parser::parseMetricSample(std::string_view message, parsedMetricSample& out) {
  interner_.BeginMessage();
  lastTagList_ = nullptr;
  ResetSample(out, *float64List_);
  util::Error err = fillMetricSample(message, out);
  if (err) ResetSample(out, *float64List_);
  return err;
}

util::Error parser::fillMetricSample(std::string_view message, parsedMetricSample& out) {
  // The field separators, found in one pass (hasMetricSampleFormat: one
  // to three of them).
  size_t seps[3];
  size_t nSeps = 0;
  for (size_t at = FindByte(message, kFieldSeparator); at != std::string_view::npos;
       at = FindByte(message, kFieldSeparator, at + 1)) {
    // Besides rejecting the message, this keeps the write below inside `seps`.
    if (nSeps == 3) return util::MakeError("invalid zepstatsd message format");
    seps[nSeps++] = at;
  }
  if (nSeps == 0) return util::MakeError("invalid zepstatsd message format");
  // Field k lies between separator k-1 and separator k.
  const auto field = [&](size_t k) {
    // In "a:1|c|#x" the separators are at 3 and 5, so field 1 is "c" and field 2 runs from 6 to
    // the end. `k` may be at most nSeps.
    const size_t begin = k == 0 ? 0 : seps[k - 1] + 1;
    const size_t end = k < nSeps ? seps[k] : message.size();
    return message.substr(begin, end - begin);
  };

  const std::string_view nameAndValue = field(0);
  const size_t colon = FindByte(nameAndValue, kColonSeparator);
  // The first colon ends the name, so "m:1:2" is the name "m" with the value "1:2". An empty name
  // and an empty value are both errors.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == nameAndValue.size()) {
    return util::Errorf("invalid name and value: %q", nameAndValue);
  }
  const std::string_view name = nameAndValue.substr(0, colon);
  const std::string_view rawValue = nameAndValue.substr(colon + 1);

  // The type has to be known before the value is read, because it decides whether the value is a
  // number at all.
  auto type = parseMetricSampleMetricType(field(1));
  if (!type) return type.error();
  out.metricType = *type;

  if (*type == parsedMetricType::setType) {
    // A set's value is kept as text, colons included: "b:c" is one value here and not a list.
    out.setValue.assign(rawValue);
  } else if (FindByte(rawValue, kColonSeparator) == std::string_view::npos) {
    auto v = parseFloat64(rawValue);
    if (!v) return util::Errorf("could not parse zepstatsd metric values: %w", v.error());
    // A single number goes into `value` and leaves `values` empty, so no list is taken from the
    // pool and its lock is not needed.
    out.value = *v;
  } else {
    auto values = parseFloat64List(rawValue);
    if (!values) return util::Errorf("could not parse zepstatsd metric values: %w", values.error());
    out.values = std::move(*values);
  }

  // Fields with another prefix are ignored, and a repeated field replaces the earlier one.
  for (size_t k = 2; k <= nSeps; k++) {
    const std::string_view f = field(k);
    if (f.starts_with(kTagsPrefix)) {
      // Counted before cutting, so that a field over the limit puts none of its tags into the
      // interner.
      if (MayHaveTooManyTags(f) && CountTags(f.substr(kTagsPrefix.size())) > kMaxTagsPerMessage) {
        return TooManyTags();
      }
      parseTags(f.substr(kTagsPrefix.size()), out.tags);
    } else if (f.starts_with(kSampleRatePrefix)) {
      auto rate = parseMetricSampleSampleRate(f);
      if (!rate) return rate.error();
      out.sampleRate = *rate;
    }
  }

  // Interned last, so a message rejected above does not use up room for its name. If this call
  // resets the interner, the tags already in `out` stay readable, since their blocks are only
  // retired.
  out.name = interner_.LoadOrStore(name);
  return {};
}

// The sample returned still refers to the interner's texts for its name and tags, so it must be
// used before they are dropped. Its list of values leaves the pool with it.
std::expected<parsedMetricSample, util::Error> parser::parseMetricSample(std::string_view message) {
  parsedMetricSample out;
  if (auto err = parseMetricSample(message, out)) return std::unexpected(err);
  return out;
}

// ---- Events --------------------------------------------------------------------------

std::expected<eventPriority, util::Error> parseEventPriority(std::string_view raw) {
  if (raw == "normal") return eventPriority::priorityNormal;
  if (raw == "low") return eventPriority::priorityLow;
  return std::unexpected(util::Errorf("invalid event priority: %q", raw));
}

std::expected<eventAlertType, util::Error> parseEventAlertType(std::string_view raw) {
  if (raw == "error") return eventAlertType::alertTypeError;
  if (raw == "warning") return eventAlertType::alertTypeWarning;
  if (raw == "info") return eventAlertType::alertTypeInfo;
  if (raw == "success") return eventAlertType::alertTypeSuccess;
  return std::unexpected(util::Errorf("invalid alert type: %q", raw));
}

namespace {

// These are the values an event keeps for optional fields that are absent or faulty. The strings
// are cleared, not replaced, so an event that is reused can keep their capacity.
void ResetEvent(parsedEvent& e) {
  e.title.clear();
  e.text.clear();
  e.timestamp = 0;
  e.hostname.clear();
  e.aggregationKey.clear();
  e.priority = eventPriority::priorityNormal;
  e.sourceType.clear();
  e.alertType = eventAlertType::alertTypeInfo;
  e.tags.clear();
}

// Copies `in` into `out`, each backslash-n pair becoming a line feed.
void CopyUnescaped(std::string_view in, std::string& out) {
  // The result is not longer than the input, so one reserve is enough. A backslash before anything
  // but 'n', or at the very end, is copied as it stands; two backslashes and an 'n' give a
  // backslash and a line feed.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == 'n') {
      out.push_back('\n');
      i++;
    } else {
      out.push_back(in[i]);
    }
  }
}

// Lengths in bytes as sent, before CopyUnescaped shortens the text. parseHeader returns only
// values of zero or more.
struct EventHeader {
  int64_t titleLength;
  int64_t textLength;
};

std::expected<EventHeader, util::Error> parseHeader(std::string_view header) {
  const auto fault = [&] { return std::unexpected(util::Errorf("invalid event header: %q", header)); };
  // The shortest header is "_e{1,1}", seven bytes. The check also keeps the subtraction of 4 below
  // from wrapping.
  if (header.size() < 7) return fault();
  // Between "_e{" and the closing byte, which is not examined.
  const std::string_view lengths = header.substr(3, header.size() - 4);
  const size_t comma = lengths.find(kCommaSeparator);
  if (comma == std::string_view::npos) return fault();
  auto title = parseInt64(lengths.substr(0, comma));
  // Refusing negative lengths here is what allows parseEvent to convert them to unsigned.
  if (!title || *title < 0) return fault();
  auto text = parseInt64(lengths.substr(comma + 1));
  if (!text || *text < 0) return fault();
  return EventHeader{*title, *text};
}

}  // namespace

// A fault in the header or the lengths, or too many tags, rejects the event and leaves `out` in
// its reset state. A fault in a timestamp, priority or alert type is only logged, and the event
// keeps its default there.
util::Error parser::parseEvent(std::string_view message, parsedEvent& out) {
  interner_.BeginMessage();
  ResetEvent(out);
  // splitHeaderEvent
  const size_t colon = message.find(kColonSeparator);
  if (colon == std::string_view::npos) return util::Errorf("invalid event: %q", message);
  const std::string_view header = message.substr(0, colon);
  const std::string_view body = message.substr(colon + 1);

  auto lengths = parseHeader(header);
  if (!lengths) return lengths.error();
  if (lengths->titleLength == 0) return util::MakeError("invalid event: empty title");

  // title + 1 + text must fit in the body, checked without any sum that
  // could overflow.
  const uint64_t bodyLen = body.size();
  const uint64_t titleLen = static_cast<uint64_t>(lengths->titleLength);
  const uint64_t textLen = static_cast<uint64_t>(lengths->textLength);
  // The first test guards the subtraction in the second. For the body "hello|you" with lengths 5
  // and 3, 5 < 9 and 3 <= 9 - 5 - 1 hold; a text length of 4 would fail.
  if (titleLen >= bodyLen || textLen > bodyLen - titleLen - 1) return util::MakeError("invalid event");

  // Cut by length and not by separator, so a '|' inside the title or the text is ordinary content.
  CopyUnescaped(body.substr(0, titleLen), out.title);
  CopyUnescaped(body.substr(titleLen + 1, textLen), out.text);

  const uint64_t used = titleLen + 1 + textLen;
  if (bodyLen > used) {
    // One more separator byte, not examined, then the optional fields.
    FieldSplit f{{}, body.substr(used + 1), true};
    // `f` starts with an empty field and everything still to be read as its rest, so the first
    // turn cuts the first optional field. If the body ends right after the separator byte, one
    // empty field is read and matches no prefix.
    while (f.hasRest) {
      f = nextField(f.rest);
      const std::string_view field = f.field;
      util::Error err;
      if (field.starts_with(kEventTimestampPrefix)) {
        auto ts = parseInt64(field.substr(kEventTimestampPrefix.size()));
        if (ts) {
          out.timestamp = *ts;
        } else {
          err = ts.error();
        }
      } else if (field.starts_with(kEventHostnamePrefix)) {
        out.hostname.assign(field.substr(kEventHostnamePrefix.size()));
      } else if (field.starts_with(kEventAggregationKeyPrefix)) {
        out.aggregationKey.assign(field.substr(kEventAggregationKeyPrefix.size()));
      } else if (field.starts_with(kEventPriorityPrefix)) {
        auto p = parseEventPriority(field.substr(kEventPriorityPrefix.size()));
        if (p) {
          out.priority = *p;
        } else {
          err = p.error();
        }
      } else if (field.starts_with(kEventSourceTypePrefix)) {
        out.sourceType.assign(field.substr(kEventSourceTypePrefix.size()));
      } else if (field.starts_with(kEventAlertTypePrefix)) {
        auto t = parseEventAlertType(field.substr(kEventAlertTypePrefix.size()));
        if (t) {
          out.alertType = *t;
        } else {
          err = t.error();
        }
      } else if (field.starts_with(kTagsPrefix)) {
        if (MayHaveTooManyTags(field) && CountTags(field.substr(kTagsPrefix.size())) > kMaxTagsPerMessage) {
          // The title and text are already filled in at this point, so they have to be cleared
          // before the event is refused.
          ResetEvent(out);
          return TooManyTags();
        }
        parseTags(field.substr(kTagsPrefix.size()), out.tags);
      }
      if (err) {
        int64_t skipped = 0;
        if (ParseErrorLogLimiter().Allow(&skipped)) {
          log::Warnf("invalid event optional field: %s%s", CutForLog(err.message()), SkippedNote(skipped));
        }
      }
    }
  }
  return {};
}

std::expected<parsedEvent, util::Error> parser::parseEvent(std::string_view message) {
  parsedEvent out;
  if (auto err = parseEvent(message, out)) return std::unexpected(err);
  return out;
}

// ---- Service checks ------------------------------------------------------------------

bool hasServiceCheckFormat(std::string_view message) {
  // parseServiceCheck skips four bytes with substr, which throws on a shorter message. The two
  // separators are those after the header and after the name, as in "_sc|db|0".
  if (message.size() < 4) return false;
  size_t separators = 0;
  for (char c : message) {
    if (c == kFieldSeparator && ++separators >= 2) return true;
  }
  return false;
}

std::expected<serviceCheckStatus, util::Error> parseServiceCheckStatus(std::string_view field) {
  if (field.size() == 1) {
    switch (field[0]) {
      case '0':
        return serviceCheckStatus::serviceCheckStatusOK;
      case '1':
        return serviceCheckStatus::serviceCheckStatusWarning;
      case '2':
        return serviceCheckStatus::serviceCheckStatusCritical;
      case '3':
        return serviceCheckStatus::serviceCheckStatusUnknown;
      default:
        break;
    }
  }
  return std::unexpected(util::Errorf("invalid zepstatsd service check status: %q", field));
}

namespace {

// The status starts as unknown, so a rejected check does not read as OK.
void ResetServiceCheck(parsedServiceCheck& c) {
  c.name.clear();
  c.status = serviceCheckStatus::serviceCheckStatusUnknown;
  c.timestamp = 0;
  c.hostname.clear();
  c.message.clear();
  c.tags.clear();
}

}  // namespace

// For "_sc|db|0|h:x" the cuts give "db", "0" and then the optional field "h:x". As with events, a
// bad timestamp is only logged, while a bad name or status or too many tags reject the check.
util::Error parser::parseServiceCheck(std::string_view message, parsedServiceCheck& out) {
  interner_.BeginMessage();
  ResetServiceCheck(out);
  if (!hasServiceCheckFormat(message)) return util::MakeError("invalid zepstatsd service check format");
  // "_sc" and the separator after it, not examined.
  FieldSplit f = nextField(message.substr(4));
  if (f.field.empty()) return util::MakeError("invalid zepstatsd service check name: empty name");
  // A view into the message itself, so it stays valid when `f` is replaced on the next line.
  const std::string_view name = f.field;
  f = nextField(f.rest);
  auto status = parseServiceCheckStatus(f.field);
  if (!status) return status.error();
  // Written only once the status has been accepted, so the errors above leave `out` reset.
  out.name.assign(name);
  out.status = *status;

  while (f.hasRest) {
    f = nextField(f.rest);
    const std::string_view field = f.field;
    if (field.starts_with(kServiceCheckTimestampPrefix)) {
      auto ts = parseInt64(field.substr(kServiceCheckTimestampPrefix.size()));
      if (ts) {
        out.timestamp = *ts;
      } else {
        int64_t skipped = 0;
        if (ParseErrorLogLimiter().Allow(&skipped)) {
          log::Warnf("invalid service check optional field: %s%s", CutForLog(ts.error().message()),
                     SkippedNote(skipped));
        }
      }
    } else if (field.starts_with(kServiceCheckHostnamePrefix)) {
      out.hostname.assign(field.substr(kServiceCheckHostnamePrefix.size()));
    } else if (field.starts_with(kTagsPrefix)) {
      if (MayHaveTooManyTags(field) && CountTags(field.substr(kTagsPrefix.size())) > kMaxTagsPerMessage) {
        ResetServiceCheck(out);
        return TooManyTags();
      }
      parseTags(field.substr(kTagsPrefix.size()), out.tags);
    } else if (field.starts_with(kServiceCheckMessagePrefix)) {
      // The message text ends at the next '|' like any other field, and backslash pairs in it are
      // copied unchanged, unlike those in event texts.
      out.message.assign(field.substr(kServiceCheckMessagePrefix.size()));
    }
  }
  return {};
}

std::expected<parsedServiceCheck, util::Error> parser::parseServiceCheck(std::string_view message) {
  parsedServiceCheck out;
  if (auto err = parseServiceCheck(message, out)) return std::unexpected(err);
  return out;
}

}  // namespace kelvane::zepstatsd
