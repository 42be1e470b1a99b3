// The compressing writer of 0.5-generation zstd frames.
//
// A frame is the magic number, one byte of window size and blocks of at
// most 128 KiB of content. A compressed block holds a literals section
// (stored, one repeated byte, or Huffman coded in one or four streams) and
// a sequences section: the count, the coding mode of the three symbol
// kinds (literal-length, offset and match-length codes, each stored with
// fixed bits, one repeated symbol or a finite-state table), the bytes of
// lengths too long for their code, the tables, then one bit stream that
// the reader takes from its end. A block that does not get smaller is
// stored raw.
//
// The matcher is a hash-chain search with one step of lazy evaluation:
// at each place it takes the repeat offset or the best of a few earlier
// places with the same eight bytes (else a near place with the same four),
// looks one byte further for a better match, and extends the match
// backwards over equal literals.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/schema/zstd.h"

namespace kelvane::schema {
namespace {

constexpr size_t kBlock = kZstd05MaxBlock;
constexpr uint32_t kMinMatch = 4;
// A match starts at least this far before the end of its block: the
// reader copies literals eight bytes at a time.
constexpr size_t kTailLiterals = 8;
// The count of sequences in a block is written in at most 15 bits.
constexpr size_t kMaxSequences = 32767;
// Codes at or past these carry their length in the block's extra length bytes.
constexpr uint32_t kLLCodeMax = 63;
constexpr uint32_t kMLCodeMax = 127;
// Symbol kinds: largest symbol, bits of a stored symbol, largest table log.
constexpr int kLLMaxSym = 63, kLLRawBits = 6, kLLMaxLog = 10;
constexpr int kOffMaxSym = 31, kOffRawBits = 5, kOffMaxLog = 9;
constexpr int kMLMaxSym = 127, kMLRawBits = 7, kMLMaxLog = 10;
constexpr int kMinTableLog = 5;
constexpr int kHufMaxBits = 11;
// Weights of a Huffman table stored as nibbles: at most this many.
constexpr int kMaxDirectWeights = 114;
// Window sizes (as powers of two) the frame announces.
constexpr int kMinWindowLog = 17, kMaxWindowLog = 20;
// The search: places tried per position, and how fast the step grows over
// data without matches.
constexpr int kSearchDepth = 8;
// Places are found by their first bytes: a match of the hash table is at
// least this long (a repeat offset, four bytes).
constexpr size_t kHashBytes = 8;
// When they find nothing, the last place with the same first four bytes is
// tried if it is this close: nearer short matches pay, further ones break
// the runs of long matches at one offset.
constexpr size_t kShortReach = 4096;
constexpr int kSkipLog = 8;

// Section and block types.
enum : uint8_t { kLitHuffman = 0, kLitRaw = 2, kLitRle = 3 };
enum : uint8_t { kTableRaw = 0, kTableRle = 1, kTableFse = 3 };
enum : uint8_t { kBlockCompressed = 0, kBlockRaw = 1, kBlockEnd = 3 };

int HighBit(uint32_t v) { return 31 - std::countl_zero(v); }

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void PutByte(std::string& out, uint32_t b) { out.push_back(static_cast<char>(b)); }

// Bits packed from the least significant end, flushed little-endian. Close
// adds the end mark the reader of a backward stream looks for.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}

  // value < 2^n, n <= 32.
  void Add(uint32_t value, int n) {
    acc_ |= uint64_t{value} << count_;
    count_ += n;
    if (count_ >= 32) {
      char b[4] = {static_cast<char>(acc_), static_cast<char>(acc_ >> 8), static_cast<char>(acc_ >> 16),
                   static_cast<char>(acc_ >> 24)};
      out_.append(b, 4);
      acc_ >>= 32;
      count_ -= 32;
    }
  }

  void Pad() {
    for (; count_ > 0; count_ -= 8) {
      PutByte(out_, static_cast<uint32_t>(acc_));
      acc_ >>= 8;
    }
    acc_ = 0;
    count_ = 0;
  }

  void Close() {
    Add(1, 1);
    Pad();
  }

 private:
  std::string& out_;
  uint64_t acc_ = 0;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Finite-state tables.

// A table as the reader builds it from normalised counts (or a stored or a
// single-symbol table), with each symbol's cells in order for the writer.
struct FseTable {
  uint8_t mode = kTableRaw;
  int tableLog = 0;
  int maxSym = 0;
  std::array<int16_t, 128> norm{};
  std::array<uint16_t, 129> first{};
  std::vector<uint16_t> cells;
  bool hasLarge = false;  // a symbol holds half the table or more

  // Moves the writer from the state the reader reaches after the symbol
  // back to the cell the reader decodes it from, writing the bits the
  // reader takes on the way.
  void Encode(uint32_t sym, uint32_t& state, BitWriter& bw, int* bitsOut = nullptr) const {
    switch (mode) {
      case kTableRaw:
        bw.Add(state, tableLog);
        if (bitsOut) *bitsOut = tableLog;
        state = sym;
        return;
      case kTableRle:
        if (bitsOut) *bitsOut = 0;
        state = 0;
        return;
      default: {
        const uint32_t c = static_cast<uint32_t>(norm[sym]);
        const uint32_t v = state + (1u << tableLog);
        int nb = tableLog - HighBit(c);
        if ((v >> nb) < c) --nb;
        bw.Add(v & ((1u << nb) - 1), nb);
        if (bitsOut) *bitsOut = nb;
        state = cells[first[sym] + (v >> nb) - c];
        return;
      }
    }
  }
};

// Spreads the symbols over the cells as the reader does.
void BuildCells(FseTable& t) {
  const uint32_t size = 1u << t.tableLog;
  const uint32_t mask = size - 1;
  const uint32_t step = (size >> 1) + (size >> 3) + 3;
  std::vector<uint8_t> symbolAt(size);
  uint32_t pos = 0;
  t.hasLarge = false;
  for (int s = 0; s <= t.maxSym; ++s) {
    if (t.norm[s] >= static_cast<int>(size >> 1)) t.hasLarge = true;
    for (int i = 0; i < t.norm[s]; ++i) {
      symbolAt[pos] = static_cast<uint8_t>(s);
      pos = (pos + step) & mask;
    }
  }
  uint32_t at = 0;
  for (int s = 0; s <= t.maxSym; ++s) {
    t.first[s] = static_cast<uint16_t>(at);
    at += t.norm[s];
  }
  t.cells.assign(size, 0);
  std::array<uint16_t, 128> seen{};
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t s = symbolAt[i];
    t.cells[t.first[s] + seen[s]++] = static_cast<uint16_t>(i);
  }
}

// Scales counts to a sum of 2^tableLog, every present symbol keeping at
// least one cell. False when there are more symbols than cells.
bool Normalize(const uint32_t* count, int maxSym, uint32_t total, int tableLog, int16_t* norm) {
  const int64_t size = int64_t{1} << tableLog;
  int present = 0;
  for (int s = 0; s <= maxSym; ++s) present += count[s] != 0;
  if (present > size) return false;
  int64_t sum = 0;
  int largest = 0;
  for (int s = 0; s <= maxSym; ++s) {
    if (count[s] == 0) {
      norm[s] = 0;
      continue;
    }
    const int64_t v = std::max<int64_t>(1, (int64_t{count[s]} * size + total / 2) / total);
    norm[s] = static_cast<int16_t>(v);
    sum += v;
    if (count[s] > count[largest]) largest = s;
  }
  int64_t diff = size - sum;
  if (diff > 0) {
    norm[largest] = static_cast<int16_t>(norm[largest] + diff);
    return true;
  }
  while (diff < 0) {
    int s = 0;
    for (int i = 1; i <= maxSym; ++i) {
      if (norm[i] > norm[s]) s = i;
    }
    const int64_t take = std::min<int64_t>(-diff, norm[s] - 1);
    norm[s] = static_cast<int16_t>(norm[s] - take);
    diff += take;
  }
  return true;
}

// The table's header: its log, then each symbol's count in as few bits as
// what is left allows, runs of absent symbols as two-bit repeat counts.
void WriteNCount(std::string& out, const FseTable& t) {
  BitWriter bw(out);
  bw.Add(static_cast<uint32_t>(t.tableLog - kMinTableLog), 4);
  const int size = 1 << t.tableLog;
  int remaining = size + 1;
  int threshold = size;
  int nbBits = t.tableLog + 1;
  int s = 0;
  bool previous0 = false;
  while (remaining > 1) {
    if (previous0) {
      int start = s;
      while (t.norm[s] == 0) ++s;
      while (s >= start + 24) {
        start += 24;
        bw.Add(0xFFFF, 16);
      }
      while (s >= start + 3) {
        start += 3;
        bw.Add(3, 2);
      }
      bw.Add(static_cast<uint32_t>(s - start), 2);
    }
    int count = t.norm[s++];
    const int max = (2 * threshold - 1) - remaining;
    remaining -= count;
    ++count;
    if (count >= threshold) count += max;
    bw.Add(static_cast<uint32_t>(count), count < max ? nbBits - 1 : nbBits);
    previous0 = count == 1;
    while (remaining < threshold) {
      --nbBits;
      threshold >>= 1;
    }
  }
  bw.Pad();
}

// Bits of a symbol of a table of this log holding norm cells of it.
double SymbolBits(int tableLog, int norm) { return tableLog - std::log2(static_cast<double>(norm)); }

// Picks the cheapest way to write the symbols of one kind: a single symbol
// repeated, fixed bits, or a table of the log that costs fewest bits, its
// header included.
FseTable ChooseTable(const uint32_t* count, int maxSymAllowed, int rawBits, int maxLog, size_t n, bool allowFse) {
  FseTable t;
  int maxSym = 0, distinct = 0;
  for (int s = 0; s <= maxSymAllowed; ++s) {
    if (count[s]) {
      maxSym = s;
      ++distinct;
    }
  }
  if (distinct == 1) {
    t.mode = kTableRle;
    t.maxSym = maxSym;
    return t;
  }
  t.mode = kTableRaw;
  t.tableLog = rawBits;
  double best = static_cast<double>(n) * rawBits;
  if (!allowFse) return t;
  std::string header;
  for (int log = kMinTableLog; log <= maxLog; ++log) {
    FseTable c;
    c.mode = kTableFse;
    c.tableLog = log;
    c.maxSym = maxSym;
    if (!Normalize(count, maxSym, static_cast<uint32_t>(n), log, c.norm.data())) continue;
    header.clear();
    WriteNCount(header, c);
    double cost = 8.0 * header.size();
    for (int s = 0; s <= maxSym; ++s) {
      if (count[s]) cost += count[s] * SymbolBits(log, c.norm[s]);
    }
    if (cost < best) {
      best = cost;
      t = c;
    }
  }
  if (t.mode == kTableFse) BuildCells(t);
  return t;
}

// ---------------------------------------------------------------------------
// Huffman coding of literals.

struct HufCode {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> bits{};
  std::array<uint8_t, 256> weight{};
  int tableLog = 0;
  int maxSym = 0;
};

// Code lengths of at most kHufMaxBits bits that fill the code space
// exactly; false for fewer than two symbols.
bool HufLengths(const uint32_t* freq, std::array<uint8_t, 256>& len) {
  std::array<int, 256> syms;
  int n = 0;
  for (int s = 0; s < 256; ++s) {
    len[s] = 0;
    if (freq[s]) syms[n++] = s;
  }
  if (n < 2) return false;
  std::sort(syms.begin(), syms.begin() + n,
            [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
  std::array<uint64_t, 512> w;
  std::array<int, 512> parent;
  for (int i = 0; i < n; ++i) w[i] = freq[syms[i]];
  int leaf = 0, node = n, next = n;
  auto pick = [&] { return (leaf < n && (node >= next || w[leaf] <= w[node])) ? leaf++ : node++; };
  while (next < 2 * n - 1) {
    const int a = pick();
    const int b = pick();
    w[next] = w[a] + w[b];
    parent[a] = parent[b] = next;
    ++next;
  }
  std::array<uint8_t, 512> depth;
  depth[2 * n - 2] = 0;
  int deepest = 0;
  for (int i = 2 * n - 3; i >= 0; --i) {
    depth[i] = static_cast<uint8_t>(std::min(depth[parent[i]] + 1, 255));
    if (i < n) deepest = std::max<int>(deepest, depth[i]);
  }
  for (int i = 0; i < n; ++i) len[syms[i]] = depth[i];
  if (deepest <= kHufMaxBits) return true;

  // Too deep: cut to the limit, then lengthen the least frequent of the
  // deepest codes below it until the code space is no longer overfull, and
  // shorten the most frequent of the deepest codes while it is underfull.
  constexpr int64_t kFull = int64_t{1} << kHufMaxBits;
  int64_t kraft = 0;
  for (int i = 0; i < n; ++i) {
    const int s = syms[i];
    len[s] = static_cast<uint8_t>(std::min<int>(len[s], kHufMaxBits));
    kraft += kFull >> len[s];
  }
  // syms is sorted by increasing frequency.
  while (kraft > kFull) {
    int pickIdx = -1;
    for (int i = 0; i < n; ++i) {
      const int l = len[syms[i]];
      if (l < kHufMaxBits && (pickIdx < 0 || l > len[syms[pickIdx]])) pickIdx = i;
    }
    const int s = syms[pickIdx];
    kraft -= kFull >> (len[s] + 1);
    ++len[s];
  }
  while (kraft < kFull) {
    int pickIdx = -1;
    for (int i = n - 1; i >= 0; --i) {
      const int l = len[syms[i]];
      if (l > 1 && (kFull >> l) <= kFull - kraft && (pickIdx < 0 || l > len[syms[pickIdx]])) pickIdx = i;
    }
    const int s = syms[pickIdx];
    kraft += kFull >> len[s];
    --len[s];
  }
  return true;
}

// Canonical codes in the reader's order: weight by weight from the longest
// codes, symbols in order within a weight.
bool BuildHuf(const uint32_t* freq, HufCode& h) {
  std::array<uint8_t, 256> len;
  if (!HufLengths(freq, len)) return false;
  h.tableLog = 0;
  h.maxSym = 0;
  for (int s = 0; s < 256; ++s) {
    if (len[s]) {
      h.tableLog = std::max<int>(h.tableLog, len[s]);
      h.maxSym = s;
    }
  }
  std::array<uint32_t, 16> rankCount{};
  for (int s = 0; s < 256; ++s) {
    h.weight[s] = len[s] ? static_cast<uint8_t>(h.tableLog + 1 - len[s]) : 0;
    h.bits[s] = len[s];
    rankCount[h.weight[s]]++;
  }
  std::array<uint32_t, 16> next{};
  uint32_t start = 0;
  for (int w = 1; w <= h.tableLog; ++w) {
    next[w] = start;
    start += rankCount[w] << (w - 1);
  }
  for (int s = 0; s < 256; ++s) {
    const int w = h.weight[s];
    if (!w) continue;
    h.code[s] = static_cast<uint16_t>(next[w] >> (w - 1));
    next[w] += 1u << (w - 1);
  }
  return true;
}

// The weights of symbols 0 .. maxSym-1 (the last one's is implied) coded
// with a finite-state table read by two alternating states. False when no
// such coding reads back (the reader stops early on a few tables) or it
// does not fit the header.
bool CompressWeights(const uint8_t* w, int n, std::string& out) {
  std::array<uint32_t, 16> count{};
  for (int i = 0; i < n; ++i) count[w[i]]++;
  int maxSym = 0, distinct = 0;
  for (int s = 0; s < 16; ++s) {
    if (count[s]) {
      maxSym = s;
      ++distinct;
    }
  }
  if (distinct < 2) return false;
  std::string best;
  for (int log = kMinTableLog; log <= 6; ++log) {
    FseTable t;
    t.mode = kTableFse;
    t.tableLog = log;
    t.maxSym = maxSym;
    if (!Normalize(count.data(), maxSym, static_cast<uint32_t>(n), log, t.norm.data())) continue;
    BuildCells(t);
    std::string enc;
    WriteNCount(enc, t);
    BitWriter bw(enc);
    uint32_t st[2] = {0, 0};
    std::array<uint16_t, 256> cell;
    std::array<uint8_t, 256> nb;
    for (int i = n - 1; i >= 0; --i) {
      int bits = 0;
      t.Encode(w[i], st[i & 1], bw, &bits);
      cell[i] = static_cast<uint16_t>(st[i & 1]);
      nb[i] = static_cast<uint8_t>(bits);
    }
    bw.Add(st[1], log);
    bw.Add(st[0], log);
    bw.Close();
    // The reader stops before a symbol once the stream is spent and (for a
    // table with a large symbol) that symbol's state is the first cell.
    bool ok = true;
    for (int i = n - 1; i >= 0 && nb[i] == 0; --i) {
      if (!t.hasLarge || cell[i] == 0) ok = false;
    }
    if (!ok || enc.size() < 4 || enc.size() >= 128) continue;
    if (best.empty() || enc.size() < best.size()) best = std::move(enc);
  }
  if (best.empty()) return false;
  PutByte(out, static_cast<uint32_t>(best.size()));
  out += best;
  return true;
}

// The table's description: the weights as nibbles or finite-state coded,
// whichever is shorter.
bool WriteHufTable(const HufCode& h, std::string& out) {
  const int n = h.maxSym;
  std::string direct;
  if (n <= kMaxDirectWeights) {
    PutByte(direct, static_cast<uint32_t>(127 + n));
    for (int i = 0; i < n; i += 2) {
      PutByte(direct, (h.weight[i] << 4) | (i + 1 < n ? h.weight[i + 1] : 0));
    }
  }
  std::string packed;
  const bool fse = CompressWeights(h.weight.data(), n, packed);
  if (fse && (direct.empty() || packed.size() < direct.size())) {
    out += packed;
    return true;
  }
  if (direct.empty()) return false;
  out += direct;
  return true;
}

void HufStream(const HufCode& h, const uint8_t* p, size_t n, std::string& out) {
  BitWriter bw(out);
  for (size_t i = n; i-- > 0;) bw.Add(h.code[p[i]], h.bits[p[i]]);
  bw.Close();
}

void WriteRawLiterals(std::string& out, const uint8_t* lit, size_t n, uint8_t type) {
  if (n < 32) {
    PutByte(out, (type << 6) | n);
  } else if (n < 4096) {
    PutByte(out, (type << 6) | (2 << 4) | (n >> 8));
    PutByte(out, n & 0xFF);
  } else {
    PutByte(out, (type << 6) | (3 << 4) | (n >> 16));
    PutByte(out, (n >> 8) & 0xFF);
    PutByte(out, n & 0xFF);
  }
  out.append(reinterpret_cast<const char*>(lit), type == kLitRle ? 1 : n);
}

// Huffman-coded literals: one stream below 1 KiB, else four streams of a
// quarter each behind a table of the first three's sizes. False when they
// would not be smaller than stored.
bool WriteHufLiterals(std::string& out, const uint8_t* lit, size_t n, const uint32_t* freq, std::string& scratch) {
  HufCode h;
  if (!BuildHuf(freq, h)) return false;
  uint64_t bits = 0;
  for (int s = 0; s <= h.maxSym; ++s) bits += uint64_t{freq[s]} * h.bits[s];
  if (bits / 8 + 8 >= n) return false;
  scratch.clear();
  if (!WriteHufTable(h, scratch)) return false;
  const bool single = n < 1024;
  if (single) {
    HufStream(h, lit, n, scratch);
  } else {
    const size_t seg = (n + 3) / 4;
    const size_t jump = scratch.size();
    scratch.append(6, '\0');
    size_t sizes[3];
    for (int k = 0; k < 4; ++k) {
      const size_t from = k * seg;
      const size_t to = k == 3 ? n : from + seg;
      const size_t before = scratch.size();
      HufStream(h, lit + from, to - from, scratch);
      if (k < 3) sizes[k] = scratch.size() - before;
    }
    for (int k = 0; k < 3; ++k) {
      if (sizes[k] > 0xFFFF) return false;
      scratch[jump + 2 * k] = static_cast<char>(sizes[k] & 0xFF);
      scratch[jump + 2 * k + 1] = static_cast<char>(sizes[k] >> 8);
    }
  }
  const size_t c = scratch.size();
  const size_t rawSize = (n < 32 ? 1 : n < 4096 ? 2 : 3) + n;
  if (single) {
    if (c + 3 >= rawSize) return false;
    PutByte(out, (kLitHuffman << 6) | (1 << 4) | (n >> 6));
    PutByte(out, ((n & 63) << 2) | (c >> 8));
    PutByte(out, c & 0xFF);
  } else if (n < 16384 && c < 16384) {
    if (c + 4 >= rawSize) return false;
    PutByte(out, (kLitHuffman << 6) | (2 << 4) | (n >> 10));
    PutByte(out, (n >> 2) & 0xFF);
    PutByte(out, ((n & 3) << 6) | (c >> 8));
    PutByte(out, c & 0xFF);
  } else {
    if (c + 5 >= rawSize) return false;
    PutByte(out, (kLitHuffman << 6) | (3 << 4) | (n >> 14));
    PutByte(out, (n >> 6) & 0xFF);
    PutByte(out, ((n & 63) << 2) | (c >> 16));
    PutByte(out, (c >> 8) & 0xFF);
    PutByte(out, c & 0xFF);
  }
  out += scratch;
  return true;
}

void WriteLiterals(std::string& out, const uint8_t* lit, size_t n, std::string& scratch) {
  std::array<uint32_t, 256> freq{};
  for (size_t i = 0; i < n; ++i) freq[lit[i]]++;
  int distinct = 0;
  for (uint32_t f : freq) distinct += f != 0;
  if (n >= 2 && distinct == 1) return WriteRawLiterals(out, lit, n, kLitRle);
  if (n >= 64 && WriteHufLiterals(out, lit, n, freq.data(), scratch)) return;
  WriteRawLiterals(out, lit, n, kLitRaw);
}

// ---------------------------------------------------------------------------
// Sequences.

struct Sequence {
  uint32_t litLength;
  uint32_t offset;
  uint32_t matchLength;
};

// The two most recent offsets of the block (0: none yet). Returns whether
// the offset is written as the repeat code: after literals it repeats the
// last offset, right after a match it takes the one before and swaps them.
bool Repeat(uint32_t rep[2], uint32_t litLength, uint32_t offset) {
  if (litLength > 0) {
    if (offset == rep[0]) return true;
  } else if (rep[1] != 0 && offset == rep[1]) {
    std::swap(rep[0], rep[1]);
    return true;
  }
  rep[1] = rep[0];
  rep[0] = offset;
  return false;
}

void PutExtraLength(std::string& dumps, uint32_t full, uint32_t base) {
  if (full - base < 255) {
    PutByte(dumps, full - base);
    return;
  }
  PutByte(dumps, 255);
  if (full < (1u << 15)) {
    PutByte(dumps, (full << 1) & 0xFF);
    PutByte(dumps, (full << 1) >> 8);
  } else {
    const uint32_t v = (full << 1) | 1;
    PutByte(dumps, v & 0xFF);
    PutByte(dumps, (v >> 8) & 0xFF);
    PutByte(dumps, (v >> 16) & 0xFF);
  }
}

struct SeqCodes {
  std::vector<uint8_t> ll, ml, of;
  std::vector<uint32_t> ofExtra;
  std::string dumps;
  std::array<uint32_t, 64> llCount{};
  std::array<uint32_t, 32> ofCount{};
  std::array<uint32_t, 128> mlCount{};
};

void CodeSequences(const std::vector<Sequence>& seqs, SeqCodes& c) {
  const size_t n = seqs.size();
  c.ll.resize(n);
  c.ml.resize(n);
  c.of.resize(n);
  c.ofExtra.resize(n);
  c.dumps.clear();
  c.llCount.fill(0);
  c.ofCount.fill(0);
  c.mlCount.fill(0);
  uint32_t rep[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    const Sequence& s = seqs[i];
    if (s.litLength >= kLLCodeMax) {
      c.ll[i] = kLLCodeMax;
      PutExtraLength(c.dumps, s.litLength, kLLCodeMax);
    } else {
      c.ll[i] = static_cast<uint8_t>(s.litLength);
    }
    const uint32_t ml = s.matchLength - kMinMatch;
    if (ml >= kMLCodeMax) {
      c.ml[i] = kMLCodeMax;
      PutExtraLength(c.dumps, ml, kMLCodeMax);
    } else {
      c.ml[i] = static_cast<uint8_t>(ml);
    }
    if (Repeat(rep, s.litLength, s.offset)) {
      c.of[i] = 0;
      c.ofExtra[i] = 0;
    } else {
      const int code = HighBit(s.offset) + 1;
      c.of[i] = static_cast<uint8_t>(code);
      c.ofExtra[i] = s.offset - (1u << (code - 1));
    }
    c.llCount[c.ll[i]]++;
    c.ofCount[c.of[i]]++;
    c.mlCount[c.ml[i]]++;
  }
}

void WriteTableHeader(std::string& out, const FseTable& t) {
  if (t.mode == kTableRle) PutByte(out, static_cast<uint32_t>(t.maxSym));
  if (t.mode == kTableFse) WriteNCount(out, t);
}

// The sequences section. A table header is read four bytes at a time, so
// a table whose header starts less than four bytes before the end of the
// block is written as fixed bits instead.
void WriteSequences(std::string& out, const std::vector<Sequence>& seqs, SeqCodes& c) {
  const size_t n = seqs.size();
  if (n < 128) {
    PutByte(out, static_cast<uint32_t>(n));
  } else {
    PutByte(out, 128 + (n >> 8));
    PutByte(out, n & 0xFF);
  }
  if (n == 0) return;
  CodeSequences(seqs, c);
  bool allow[3] = {true, true, true};
  const size_t sectionStart = out.size();
  for (;;) {
    out.resize(sectionStart);
    const FseTable ll = ChooseTable(c.llCount.data(), kLLMaxSym, kLLRawBits, kLLMaxLog, n, allow[0]);
    const FseTable of = ChooseTable(c.ofCount.data(), kOffMaxSym, kOffRawBits, kOffMaxLog, n, allow[1]);
    const FseTable ml = ChooseTable(c.mlCount.data(), kMLMaxSym, kMLRawBits, kMLMaxLog, n, allow[2]);
    const uint32_t modes = (ll.mode << 6) | (of.mode << 4) | (ml.mode << 2);
    const size_t d = c.dumps.size();
    if (d < 512) {
      PutByte(out, modes | (d >> 8));
      PutByte(out, d & 0xFF);
    } else {
      PutByte(out, modes | 2);
      PutByte(out, d >> 8);
      PutByte(out, d & 0xFF);
    }
    out += c.dumps;
    size_t headerAt[3];
    headerAt[0] = out.size();
    WriteTableHeader(out, ll);
    headerAt[1] = out.size();
    WriteTableHeader(out, of);
    headerAt[2] = out.size();
    WriteTableHeader(out, ml);

    BitWriter bw(out);
    uint32_t sLL = 0, sOf = 0, sML = 0;
    for (size_t i = n; i-- > 0;) {
      ml.Encode(c.ml[i], sML, bw);
      ll.Encode(c.ll[i], sLL, bw);
      of.Encode(c.of[i], sOf, bw);
      if (c.of[i] > 1) bw.Add(c.ofExtra[i], c.of[i] - 1);
    }
    bw.Add(sML, ml.mode == kTableRle ? 0 : ml.tableLog);
    bw.Add(sOf, of.mode == kTableRle ? 0 : of.tableLog);
    bw.Add(sLL, ll.mode == kTableRle ? 0 : ll.tableLog);
    bw.Close();

    const FseTable* tables[3] = {&ll, &of, &ml};
    bool again = false;
    for (int k = 0; k < 3; ++k) {
      if (tables[k]->mode == kTableFse && out.size() - headerAt[k] < 4) {
        allow[k] = false;
        again = true;
      }
    }
    if (!again) return;
  }
}

// ---------------------------------------------------------------------------
// Matching.

class MatchFinder {
 public:
  MatchFinder(const uint8_t* data, size_t n, size_t maxOffset) : data_(data), maxOffset_(maxOffset) {
    const int log = n > 1 ? std::bit_width(n - 1) : 1;
    hashLog_ = std::clamp(log + 1, 10, 17);
    chainLog_ = std::clamp(log, 10, 16);
    head_.assign(size_t{1} << hashLog_, 0);
    chain_.assign(size_t{1} << chainLog_, 0);
    short_.assign(size_t{1} << hashLog_, 0);
  }

  // The block [start, end) as sequences; what follows the last one is
  // literals.
  void Block(size_t start, size_t end, std::vector<Sequence>& seqs) {
    seqs.clear();
    if (end - start < kTailLiterals + kMinMatch) return;
    uint32_t rep[2] = {0, 0};
    const size_t ilimit = end - kTailLiterals;
    size_t anchor = start;
    size_t ip = start;
    while (ip <= ilimit && seqs.size() + 2 < kMaxSequences) {
      Match m = Find(ip, anchor, end, rep);
      if (m.len < kMinMatch) {
        ip += 1 + ((ip - anchor) >> kSkipLog);
        continue;
      }
      size_t at = ip;
      if (at + 1 <= ilimit && m.len < end - at) {
        Match next = Find(at + 1, anchor, end, rep);
        if (next.len >= kMinMatch && Gain(next) > Gain(m) + 4) {
          m = next;
          ++at;
        }
      }
      size_t from = at;
      while (from > anchor && from > m.off && data_[from - 1] == data_[from - 1 - m.off]) {
        --from;
        ++m.len;
      }
      Emit(seqs, rep, from - anchor, m.off, m.len);
      anchor = ip = from + m.len;
      // Right after a match, the offset before the last is the repeat.
      while (ip <= ilimit && seqs.size() + 2 < kMaxSequences && rep[1] != 0 && rep[1] <= ip) {
        const size_t len = Count(ip, ip - rep[1], end);
        if (len < kMinMatch) break;
        Emit(seqs, rep, 0, rep[1], len);
        anchor = ip = ip + len;
      }
    }
  }

 private:
  struct Match {
    size_t len = 0;
    size_t off = 0;
    bool repeat = false;
  };

  static int Gain(const Match& m) {
    return static_cast<int>(m.len * 4) - (m.repeat ? 0 : HighBit(static_cast<uint32_t>(m.off) + 1));
  }

  static void Emit(std::vector<Sequence>& seqs, uint32_t rep[2], size_t ll, size_t off, size_t len) {
    seqs.push_back({static_cast<uint32_t>(ll), static_cast<uint32_t>(off), static_cast<uint32_t>(len)});
    (void)Repeat(rep, static_cast<uint32_t>(ll), static_cast<uint32_t>(off));
  }

  uint32_t Hash(size_t p) const {
    return static_cast<uint32_t>(((Read64(data_ + p) << (64 - 8 * kHashBytes)) * 0xCF1BBCDCB7A56463ull) >>
                                 (64 - hashLog_));
  }

  uint32_t ShortHash(size_t p) const { return (Read32(data_ + p) * 2654435761u) >> (32 - hashLog_); }

  void InsertUpTo(size_t p) {
    const size_t mask = (size_t{1} << chainLog_) - 1;
    for (; next_ < p; ++next_) {
      const uint32_t h = Hash(next_);
      chain_[next_ & mask] = head_[h];
      head_[h] = static_cast<uint32_t>(next_ + 1);
      short_[ShortHash(next_)] = static_cast<uint32_t>(next_ + 1);
    }
  }

  // Equal bytes at a and b (b < a), stopping at end.
  size_t Count(size_t a, size_t b, size_t end) const {
    const size_t start = a;
    while (a + 8 <= end) {
      const uint64_t x = Read64(data_ + a) ^ Read64(data_ + b);
      if (x) return a - start + (std::countr_zero(x) >> 3);
      a += 8;
      b += 8;
    }
    while (a < end && data_[a] == data_[b]) {
      ++a;
      ++b;
    }
    return a - start;
  }

  Match Find(size_t ip, size_t anchor, size_t end, const uint32_t rep[2]) {
    Match best;
    const size_t r = ip > anchor ? rep[0] : rep[1];
    if (r != 0 && r <= ip) {
      const size_t len = Count(ip, ip - r, end);
      if (len >= kMinMatch) best = {len, r, true};
    }
    InsertUpTo(ip);
    const size_t low = ip > maxOffset_ ? ip - maxOffset_ : 0;
    // Chain entries older than this were written over by newer places.
    const size_t chainLow = ip > (size_t{1} << chainLog_) ? ip - (size_t{1} << chainLog_) : 0;
    const size_t mask = (size_t{1} << chainLog_) - 1;
    uint32_t cand = head_[Hash(ip)];
    for (int tries = 0; tries < kSearchDepth && cand != 0 && cand - 1 >= low; ++tries) {
      const size_t c = cand - 1;
      if (ip + best.len < end && data_[c + best.len] == data_[ip + best.len]) {
        const size_t len = Count(ip, c, end);
        if (len > best.len && len >= kHashBytes) {
          Match m{len, ip - c, ip - c == r};
          if (Gain(m) > Gain(best) || best.len == 0) best = m;
          if (ip + len == end) break;
        }
      }
      if (c < chainLow) break;
      cand = chain_[c & mask];
    }
    // The last place with the same first four bytes, for short matches.
    if (best.len == 0) {
      const uint32_t s = short_[ShortHash(ip)];
      if (s != 0 && s - 1 >= low && ip - (s - 1) < kShortReach) {
        const size_t c = s - 1;
        const size_t len = Count(ip, c, end);
        if (len >= kMinMatch) best = {len, ip - c, ip - c == r};
      }
    }
    return best;
  }

  const uint8_t* data_;
  size_t maxOffset_;
  int hashLog_ = 0;
  int chainLog_ = 0;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> chain_;
  std::vector<uint32_t> short_;
  size_t next_ = 0;
};

void PutBlockHeader(std::string& out, uint8_t type, size_t size) {
  PutByte(out, (type << 6) | (size >> 16));
  PutByte(out, (size >> 8) & 0xFF);
  PutByte(out, size & 0xFF);
}

}  // namespace

void AppendZstd05Frame(std::string& out, std::string_view input) {
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const size_t n = input.size();
  const int windowLog = std::clamp(n > 1 ? static_cast<int>(std::bit_width(n - 1)) : 0, kMinWindowLog, kMaxWindowLog);
  const size_t window = size_t{1} << windowLog;
  // A reader streaming through a window-sized buffer starts it over once a
  // block no longer fits behind the last: past the window, offsets stay a
  // block short of it.
  const size_t maxOffset = n <= window ? n : window - kBlock - 64;
  out += "\x25\xB5\x2F\xFD";
  PutByte(out, static_cast<uint32_t>(windowLog - 11));
  // Positions are 32-bit; a larger input is stored.
  const bool store = n > std::numeric_limits<uint32_t>::max() - kBlock;
  MatchFinder finder(data, store ? 0 : n, maxOffset);
  std::vector<Sequence> seqs;
  std::string lits, block, scratch;
  SeqCodes codes;
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t end = std::min(n, at + kBlock);
    block.clear();
    if (!store) {
      finder.Block(at, end, seqs);
      lits.clear();
      size_t p = at;
      for (const Sequence& s : seqs) {
        lits.append(input.data() + p, s.litLength);
        p += s.litLength + s.matchLength;
      }
      lits.append(input.data() + p, end - p);
      WriteLiterals(block, reinterpret_cast<const uint8_t*>(lits.data()), lits.size(), scratch);
      WriteSequences(block, seqs, codes);
    }
    if (!store && block.size() < end - at && block.size() < kBlock) {
      PutBlockHeader(out, kBlockCompressed, block.size());
      out += block;
    } else {
      PutBlockHeader(out, kBlockRaw, end - at);
      out.append(input.data() + at, end - at);
    }
  }
  PutBlockHeader(out, kBlockEnd, 0);
}

std::string Zstd05Frame(std::string_view data) {
  std::string out;
  AppendZstd05Frame(out, data);
  return out;
}

}  // namespace kelvane::schema
