#include "pkg/quantile/agent.h"

#include <algorithm>
#include <cmath>

namespace kelvane::quantile {

void Agent::Insert(double v, double rate) {
  const Config& c = Default();
  const Key k = c.key(v);
  if (!(rate > 0 && rate <= 1)) rate = 1;  // NaN too
  if (rate == 1) {
    Sketch.Basic.Insert(v);
    if (Buf.capacity() == 0) Buf.reserve(kAgentBufferSize);
    Buf.push_back(k);
    if (Buf.size() >= kAgentBufferSize) flush();
    return;
  }
  // A tiny rate gives an enormous weight; one value never stands for more
  // than a full sketch's worth, which keeps the bins (and memory) bounded.
  const double max = static_cast<double>(c.MaxCount());
  const double weight = std::trunc(std::min(1 / rate, max));
  Sketch.Basic.InsertN(v, weight);
  CountBuf.push_back({k, static_cast<uint64_t>(weight)});
  flush();
}

void Agent::InsertInterpolate(double lower, double upper, uint64_t count) {
  const Config& c = Default();
  count = std::min(count, static_cast<uint64_t>(c.MaxCount()));

  // Walked in int so that the walk ends at the +Inf key instead of wrapping.
  const int first = c.key(lower);
  const int last = std::max<int>(first, c.key(upper));
  const double fcount = static_cast<double>(count);
  const double width = upper - lower;

  uint64_t left = count;
  int start = first;
  double low = c.f64(static_cast<Key>(first));
  double carry = 0;
  for (int k = first + 1; k <= last && left > 0; ++k) {
    const double high = c.f64(static_cast<Key>(k));
    const double share = (high - low) / width * fcount;
    // NaN and shares below one give no whole value.
    const double whole = share >= 1 ? std::trunc(share) : 0;
    if (share > 1 && std::isfinite(share)) carry += share - whole;
    uint64_t kn = whole >= static_cast<double>(left) ? left : static_cast<uint64_t>(whole);
    if (carry > 1) {
      kn += 1;
      carry -= 1;
    }
    if (kn > 0) {
      kn = std::min(kn, left);
      Sketch.Basic.InsertN(low, static_cast<double>(kn));
      CountBuf.push_back({static_cast<Key>(start), kn});
      left -= kn;
      start = k;
      low = high;
    }
  }
  if (left > 0) {
    Sketch.Basic.InsertN(c.f64(static_cast<Key>(start)), static_cast<double>(left));
    CountBuf.push_back({static_cast<Key>(start), left});
  }
  flush();
}

void Agent::flush() {
  const Config& c = Default();
  if (!Buf.empty()) {
    Sketch.insert(c, Buf);
    std::vector<Key>().swap(Buf);
  }
  if (!CountBuf.empty()) {
    Sketch.insertCounts(c, CountBuf);
    std::vector<KeyCount>().swap(CountBuf);
  }
}

std::optional<quantile::Sketch> Agent::Finish() {
  flush();
  if (IsEmpty()) return std::nullopt;
  return Sketch.Copy();
}

bool Agent::IsEmpty() const { return Sketch.Basic.Cnt == 0 && Buf.empty(); }

}  // namespace kelvane::quantile
