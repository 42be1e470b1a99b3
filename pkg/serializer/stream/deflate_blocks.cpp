#include "pkg/serializer/stream/deflate_blocks.h"

#include <cstdint>
#include <cstring>

namespace kelvane::stream {

namespace {

// Bits least significant first, refilled to at least 56 bits, so that one
// refill covers a length and a distance with their extra bits (48 bits).
// Past the end it reads zero bits; `next` tells how far it went.
class BitReader {
 public:
  BitReader(const unsigned char* p, size_t n) : p_(p), n_(n) {}

  void Refill() {
    if (next_ + 8 <= n_) {
      uint64_t v;
      std::memcpy(&v, p_ + next_, 8);
      buf_ |= v << bits_;
      const int bytes = (63 - bits_) >> 3;
      next_ += static_cast<size_t>(bytes);
      bits_ += bytes * 8;
      return;
    }
    while (bits_ <= 56) {
      buf_ |= static_cast<uint64_t>(next_ < n_ ? p_[next_] : 0) << bits_;
      ++next_;
      bits_ += 8;
    }
  }
  uint64_t Peek() const { return buf_; }
  void Drop(int k) {
    buf_ >>= k;
    bits_ -= k;
  }
  uint32_t Take(int k) {
    const auto v = static_cast<uint32_t>(buf_ & ((uint64_t{1} << k) - 1));
    Drop(k);
    return v;
  }
  // Bits consumed so far.
  size_t Consumed() const { return next_ * 8 - static_cast<size_t>(bits_); }
  // Far enough past the end that the stream cannot be complete.
  bool Overrun() const { return next_ > n_ + 8; }
  // Continues at byte `at` (after a stored block).
  void Seek(size_t at) {
    next_ = at;
    buf_ = 0;
    bits_ = 0;
  }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t next_ = 0;
  uint64_t buf_ = 0;
  int bits_ = 0;
};

// A canonical Huffman code: codes of up to kPrimary bits in one table
// lookup, longer ones (rare) bit by bit.
class Huffman {
 public:
  static constexpr int kPrimary = 10;

  // False for an over-subscribed code; an incomplete one is accepted (a
  // code that is not assigned fails when read).
  bool Build(const unsigned char* lens, int n) {
    std::memset(count_, 0, sizeof(count_));
    for (int s = 0; s < n; ++s) ++count_[lens[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = (left << 1) - count_[len];
      if (left < 0) return false;
    }
    uint16_t offs[16];
    offs[1] = 0;
    for (int len = 1; len < 15; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + count_[len]);
    for (int s = 0; s < n; ++s) {
      if (lens[s] != 0) symbol_[offs[lens[s]]++] = static_cast<uint16_t>(s);
    }
    std::memset(table_, 0, sizeof(table_));
    unsigned code = 0;
    int k = 0;
    for (int len = 1; len <= 15; ++len) {
      for (int i = 0; i < count_[len]; ++i, ++code) {
        const uint16_t sym = symbol_[k++];
        if (len > kPrimary) continue;
        unsigned rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        for (unsigned r = rev; r < (1u << kPrimary); r += 1u << len) {
          table_[r] = static_cast<uint16_t>((sym << 4) | len);
        }
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for a code that is not assigned.
  int Decode(BitReader& br) const {
    const uint64_t bits = br.Peek();
    const uint16_t e = table_[bits & ((1u << kPrimary) - 1)];
    if ((e & 15) != 0) {
      br.Drop(e & 15);
      return e >> 4;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int cnt = count_[len];
      if (code < first + cnt) {
        br.Drop(len);
        return symbol_[index + code - first];
      }
      index += cnt;
      first = (first + cnt) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  uint16_t table_[1u << kPrimary];
  uint16_t count_[16];
  uint16_t symbol_[320];
};

constexpr unsigned char kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct FixedCodes {
  Huffman lit, dist;
  FixedCodes() {
    unsigned char lens[288];
    for (int s = 0; s < 288; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    lit.Build(lens, 288);
    for (int s = 0; s < 32; ++s) lens[s] = 5;
    dist.Build(lens, 32);
  }
};

const FixedCodes& Fixed() {
  static const FixedCodes* f = new FixedCodes();
  return *f;
}

// The two tables of a dynamic block's header.
bool ReadDynamicCodes(BitReader& br, Huffman& lit, Huffman& dist) {
  br.Refill();
  const int nlit = static_cast<int>(br.Take(5)) + 257;
  const int ndist = static_cast<int>(br.Take(5)) + 1;
  const int ncode = static_cast<int>(br.Take(4)) + 4;
  if (nlit > 286 || ndist > 30) return false;
  unsigned char lens[286 + 30] = {};
  for (int i = 0; i < ncode; ++i) {
    if (i % 16 == 0) br.Refill();
    lens[kCodeLengthOrder[i]] = static_cast<unsigned char>(br.Take(3));
  }
  Huffman codeLengths;
  if (!codeLengths.Build(lens, 19)) return false;
  std::memset(lens, 0, 19);
  const int total = nlit + ndist;
  for (int i = 0; i < total;) {
    br.Refill();
    const int sym = codeLengths.Decode(br);
    if (sym < 0) return false;
    if (sym < 16) {
      lens[i++] = static_cast<unsigned char>(sym);
      continue;
    }
    unsigned char value = 0;
    int repeat;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + static_cast<int>(br.Take(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(br.Take(3));
    } else {
      repeat = 11 + static_cast<int>(br.Take(7));
    }
    if (i + repeat > total) return false;
    std::memset(lens + i, value, static_cast<size_t>(repeat));
    i += repeat;
  }
  if (lens[256] == 0) return false;  // no end of block
  return lit.Build(lens, nlit) && dist.Build(lens + nlit, ndist);
}

// Reads one block's symbols up to its end-of-block code.
bool SkipSymbols(BitReader& br, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    if (br.Overrun()) return false;
    br.Refill();
    const int sym = lit.Decode(br);
    if (sym < 256) {
      if (sym < 0) return false;
      continue;
    }
    if (sym == 256) return true;
    if (sym > 285) return false;
    const int s = sym - 257;
    br.Drop(s >= 8 && s < 28 ? (s - 4) >> 2 : 0);
    const int d = dist.Decode(br);
    if (d < 0 || d >= 30) return false;
    br.Drop(d < 4 ? 0 : (d - 2) >> 1);
  }
}

}  // namespace

std::optional<LastBlock> FindLastBlock(std::string_view seg) {
  const auto* p = reinterpret_cast<const unsigned char*>(seg.data());
  const size_t n = seg.size();
  if (n == 0) return std::nullopt;
  BitReader br(p, n);
  Huffman lit, dist;
  for (;;) {
    if (br.Overrun()) return std::nullopt;
    const size_t header = br.Consumed();
    br.Refill();
    const bool final = br.Take(1) != 0;
    const uint32_t type = br.Take(2);
    if (type == 0) {
      const size_t at = (br.Consumed() + 7) / 8;
      if (at + 4 > n) return std::nullopt;
      const unsigned len = p[at] | (p[at + 1] << 8);
      const unsigned nlen = p[at + 2] | (p[at + 3] << 8);
      if (len != (~nlen & 0xffffu) || at + 4 + len > n) return std::nullopt;
      br.Seek(at + 4 + len);
    } else if (type == 1) {
      if (!SkipSymbols(br, Fixed().lit, Fixed().dist)) return std::nullopt;
    } else if (type == 2) {
      if (!ReadDynamicCodes(br, lit, dist) || !SkipSymbols(br, lit, dist)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (!final) continue;
    const size_t end = br.Consumed();
    if (end > n * 8 || (end + 7) / 8 != n) return std::nullopt;
    return LastBlock{header, static_cast<int>((8 - end % 8) % 8)};
  }
}

}  // namespace kelvane::stream
