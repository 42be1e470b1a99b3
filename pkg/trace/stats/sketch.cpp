/*
 * Counts values in logarithmic bins and converts the result to and from a tagged binary form. A
 * sketch keeps one store for positive values, one for the magnitudes of negative ones and a
 * separate count of zeros. A store is a contiguous run of bins limited in length; when the range
 * grows too wide, the lowest bins are merged and the total count is kept. Decoding fills a plain
 * structure and not a live sketch.
 */
#include "pkg/trace/stats/sketch.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "relaypack/wire.h"

namespace kelvane::trace::stats {

namespace wire = relaypack::wire;

namespace {
// Dividing a natural logarithm by this gives the logarithm to base kSketchGamma.
const double kLogGamma = std::log(kSketchGamma);
// Values whose index would not fit comfortably in 32 bits are refused.
constexpr double kMaxIndex = static_cast<double>(std::numeric_limits<int32_t>::max() / 2);
}  // namespace

double DenseStore::Total() const { return std::accumulate(bins_.begin(), bins_.end(), 0.0); }

// bins_[i] holds the count of index offset_ + i, and there are at most kSketchMaxBins of them.
// offset_ has meaning only once a bin exists.
void DenseStore::Add(int32_t index, double count) {
  if (bins_.empty()) {
    bins_.assign(1, count);
    offset_ = index;
    return;
  }
  const int64_t maxIndex = offset_ + static_cast<int64_t>(bins_.size()) - 1;
  if (index > maxIndex) {
    // Room at the top is made by giving up the bottom. With a budget of 4 and bins 10 to 13,
    // adding 15 moves the minimum to 12, and the counts of 10 and 11 are folded into 12. The
    // 64-bit arithmetic avoids overflow at extreme indexes.
    const int64_t newMin = std::max<int64_t>(offset_, int64_t{index} - static_cast<int64_t>(kSketchMaxBins) + 1);
    if (newMin > offset_) {
      // Collapse the lowest bins into the lowest kept one.
      const size_t drop = static_cast<size_t>(std::min<int64_t>(newMin - offset_, static_cast<int64_t>(bins_.size())));
      const double folded = std::accumulate(bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(drop), 0.0);
      bins_.erase(bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(drop));
      offset_ = static_cast<int32_t>(newMin);
      // A jump far upward can drop all bins, and front() on an empty vector is undefined. In the
      // same example, adding 30 leaves one bin at 27 that takes all old counts.
      if (bins_.empty()) bins_.push_back(0);
      bins_.front() += folded;
    }
    // Fills the gap up to the new index with zeros, which leaves the new index as the last bin.
    bins_.resize(static_cast<size_t>(index - offset_ + 1), 0.0);
    bins_.back() += count;
    return;
  }
  if (index < offset_) {
    // Below the range: extend down, but never past the bin budget.
    const int64_t lowest = std::max<int64_t>(index, maxIndex - static_cast<int64_t>(kSketchMaxBins) + 1);
    // With a budget of 4 and bins 12 and 13, adding 5 extends down to 10 and counts there. If bins
    // 10 to 13 are already in use, nothing is inserted and bin 10 takes the count.
    if (lowest < offset_) {
      bins_.insert(bins_.begin(), static_cast<size_t>(offset_ - lowest), 0.0);
      offset_ = static_cast<int32_t>(lowest);
    }
    bins_.front() += count;
    return;
  }
  bins_[static_cast<size_t>(index - offset_)] += count;
}

// Bin i covers values from gamma^i up to, but not including, gamma^(i+1). v must be finite and
// above 0, since the logarithm of 0 has no index.
int32_t LatencySketch::Index(double v) { return static_cast<int32_t>(std::floor(std::log(v) / kLogGamma)); }

// Returns false and changes nothing when the value is not finite or its index is out of range.
bool LatencySketch::Add(double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    zeroCount_ += 1;
    return true;
  }
  const double a = std::fabs(v);
  const double idx = std::floor(std::log(a) / kLogGamma);
  // Checked while the index is still a double, because converting one that does not fit in int32_t
  // is undefined.
  if (!(std::fabs(idx) < kMaxIndex)) return false;
  (v > 0 ? positive_ : negative_).Add(static_cast<int32_t>(idx), 1);
  return true;
}

namespace {
std::string EncodeStore(const DenseStore& s) {
  std::string out;
  if (s.Empty()) return out;
  // The length is written ahead of the values, 8 bytes for each bin, including the empty bins
  // between used ones.
  wire::AppendBytesHead(out, 2, s.Bins().size() * 8);
  for (double c : s.Bins()) wire::AppendDouble(out, c);
  // Values below 1 have negative indexes; zigzag coding keeps small ones short, mapping -1 to 1
  // and 1 to 2. Index 0 is left out, and DecodeStore then leaves its offset as the caller set it.
  if (s.MinIndex() != 0) {
    wire::AppendTag(out, 3, wire::kVarint);
    wire::AppendVarint(out, wire::ZigZag32(s.MinIndex()));
  }
  return out;
}
}  // namespace

std::string LatencySketch::Encode() const {
  std::string mapping;
  wire::AppendDoubleField(mapping, 1, kSketchGamma);  // indexOffset 0 and interpolation NONE are defaults
  std::string out;
  wire::AppendBytesFieldAlways(out, 1, mapping);
  wire::AppendBytesFieldAlways(out, 2, EncodeStore(positive_));
  wire::AppendBytesFieldAlways(out, 3, EncodeStore(negative_));
  wire::AppendDoubleField(out, 4, zeroCount_);
  return out;
}

namespace {
// Appends to counts, so a repeated field 2 adds bins, while a repeated field 3 replaces the
// offset. A known field with another wire type is skipped like an unknown one. After an error the
// outputs may be partly filled.
util::Error DecodeStore(std::string_view in, std::vector<double>& counts, int32_t& offset) {
  wire::Reader r(in, "Store");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    if (field == 2 && wt == wire::kBytes) {
      std::string_view packed;
      if (auto err = r.ReadBytes(packed)) return err;
      if (auto err = wire::ReadPackedFixed64(packed, [&](uint64_t v) { counts.push_back(std::bit_cast<double>(v)); }))
        return err;
    } else if (field == 3 && wt == wire::kVarint) {
      uint64_t v = 0;
      if (auto err = r.ReadVarint(v)) return err;
      offset = wire::UnZigZag32(static_cast<uint32_t>(v));
    } else if (auto err = r.Skip(wt)) {
      return err;
    }
  }
  return {};
}
}  // namespace

// Fails as a whole: an error at any level returns the error and drops what was read so far.
// Numbers are copied out, so the result does not refer to the input bytes.
std::expected<DecodedSketch, util::Error> DecodeZRSketch(std::string_view bytes) {
  DecodedSketch d;
  wire::Reader r(bytes, "ZRSketch");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return std::unexpected(err);
    if (field == 1 && wt == wire::kBytes) {
      std::string_view m;
      if (auto err = r.ReadBytes(m)) return std::unexpected(err);
      // The nested reader is given just this field's bytes, so a damaged mapping cannot run on
      // into the stores that follow.
      wire::Reader mr(m, "IndexMapping");
      while (!mr.Done()) {
        int32_t f = 0;
        int w = 0;
        if (auto err = mr.NextField(f, w)) return std::unexpected(err);
        uint64_t v = 0;
        if ((f == 1 || f == 2) && w == wire::kFixed64) {
          if (auto err = mr.ReadFixed64(v)) return std::unexpected(err);
          (f == 1 ? d.gamma : d.indexOffset) = std::bit_cast<double>(v);
        } else if (f == 3 && w == wire::kVarint) {
          if (auto err = mr.ReadVarint(v)) return std::unexpected(err);
          d.interpolation = static_cast<int>(v);
        } else if (auto err = mr.Skip(w)) {
          return std::unexpected(err);
        }
      }
    } else if ((field == 2 || field == 3) && wt == wire::kBytes) {
      std::string_view s;
      if (auto err = r.ReadBytes(s)) return std::unexpected(err);
      auto err = field == 2 ? DecodeStore(s, d.positiveCounts, d.positiveOffset)
                            : DecodeStore(s, d.negativeCounts, d.negativeOffset);
      if (err) return std::unexpected(err);
    } else if (field == 4 && wt == wire::kFixed64) {
      uint64_t v = 0;
      if (auto err = r.ReadFixed64(v)) return std::unexpected(err);
      d.zeroCount = std::bit_cast<double>(v);
    } else if (auto err = r.Skip(wt)) {
      return std::unexpected(err);
    }
  }
  return d;
}

}  // namespace kelvane::trace::stats
