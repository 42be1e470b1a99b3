/*
 * Keeps the exact summary and the inherited bins in step, and estimates quantiles from both.
 * InsertMany and Merge update the two side by side, while Quantile finds a bin by rank and takes
 * the outer edges from the summary. A sketch does not store its configuration, so inserts, merges
 * and queries must agree on gamma and bias for its keys to keep their meaning.
 */
#include "pkg/quantile/sketch.h"

#include <cmath>

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::quantile {

namespace {

// A byte size in decimal units: "512 B", "4.2 kB", "17 MB".
std::string DecimalBytes(uint64_t n) {
  if (n < 1000) return util::Sprintf("%d B", n);
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n) / 1000;
  size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(kUnits)) {
    v /= 1000;
    ++u;
  }
  return v < 10 ? util::Sprintf("%.1f %s", v, kUnits[u]) : util::Sprintf("%.0f %s", v, kUnits[u]);
}

}  // namespace

void Sketch::InsertMany(const Config& c, std::span<const double> values) {
  // Borrows a pooled buffer that arrives empty and goes back when this object is destroyed, after
  // insert has read the keys. The keys can be gathered in any order because insert sorts them.
  ScratchKeys scratch;
  std::vector<Key>& keys = *scratch;
  for (double v : values) {
    Basic.Insert(v);
    keys.push_back(c.key(v));
  }
  insert(c, keys);
}

void Sketch::Merge(const Config& c, const Sketch& o) {
  Basic.Merge(o.Basic);
  merge(c, o);
}

double Sketch::Quantile(const Config& c, double q) const {
  if (count == 0) return 0;
  if (q <= 0) return Basic.Min;
  if (q >= 1) return Basic.Max;

  // A zero-based position among count values, with halves going to the even rank: 0.25 over three
  // values gives 0.5, so rank 0.
  const double rank = std::nearbyint(q * static_cast<double>(count - 1));
  int64_t n = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    n += bins[i].n;
    // n is the running total up to this bin, so the first bin where it exceeds the rank holds the
    // wanted value.
    if (static_cast<double>(n) <= rank) continue;
    // The share of this bin's values from the rank onwards. With 4 values in the bin, 10 before it
    // and rank 11, it is (14 - 11) / 4 = 0.75, so the result lies a quarter of the way from low to
    // high.
    const double weight = (static_cast<double>(n) - rank) / static_cast<double>(bins[i].n);
    double low = c.f64(bins[i].k);
    double high;
    // Tested before the first-bin case, so a sketch with a single bin interpolates from the bin's
    // value, not Min, up to Max.
    if (i == bins.size() - 1) {
      high = Basic.Max;
    } else {
      high = low * c.gamma.v;
      if (i == 0) low = Basic.Min;
    }
    return low * weight + high * (1 - weight);
  }
  // The bins hold fewer values than the count says: the rank lies beyond
  // the highest bin, so the answer is the largest value seen.
  return Basic.Max;
}

void Sketch::Reset() {
  // The qualified name reaches the store's version; a plain Reset() would call this method again
  // without end.
  sparseStore::Reset();
  Basic.Reset();
}

Sketch Sketch::Copy() const {
  Sketch s;
  CopyTo(s);
  return s;
}

void Sketch::CopyTo(Sketch& target) const {
  // vector::assign must not be given iterators into the vector it changes, so copying onto itself
  // has to stop here.
  if (&target == this) return;
  target.bins.assign(bins.begin(), bins.end());
  target.count = count;
  target.Basic = Basic;
}

bool Sketch::Equals(const Sketch& o) const { return Basic == o.Basic && count == o.count && bins == o.bins; }

bool Sketch::ApproxEquals(const Sketch& o, double e) const {
  if (std::fabs(Basic.Sum - o.Basic.Sum) > e) return false;
  if (std::fabs(Basic.Avg - o.Basic.Avg) > e) return false;
  if (Basic.Min != o.Basic.Min || Basic.Max != o.Basic.Max || Basic.Cnt != o.Basic.Cnt) return false;
  if (count != o.count) return false;
  return bins == o.bins;
}

std::pair<std::vector<int32_t>, std::vector<uint32_t>> Sketch::Cols() const {
  std::pair<std::vector<int32_t>, std::vector<uint32_t>> cols;
  cols.first.reserve(bins.size());
  cols.second.reserve(bins.size());
  for (const bin& b : bins) {
    cols.first.push_back(b.k);
    cols.second.push_back(b.n);
  }
  return cols;
}

std::pair<int64_t, std::string> Sketch::GetRawBins() const {
  std::string out;
  for (size_t i = 0; i < bins.size(); ++i) {
    if (i > 0) out += ' ';
    out += util::Sprintf("%d:%d", bins[i].k, bins[i].n);
  }
  return {count, std::move(out)};
}

std::pair<size_t, size_t> Sketch::MemSize() const {
  // Hides the store's version so that the record size includes the summary.
  return {sizeof(Sketch) + sizeof(bin) * bins.size(), sizeof(Sketch) + sizeof(bin) * bins.capacity()};
}

std::string Sketch::String() const {
  // The percentiles below are read with the default mapping, since no configuration is passed in.
  auto c = NewConfig(0, 0, 0);
  const Config& config = c ? *c : Default();

  std::string out = "sketch:\n  bins:\n";
  const std::string list = BinListString(bins);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    // BinListString puts a newline before every row, the first included, so the empty piece at the
    // start is skipped.
    if (end > pos) out += "    " + list.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }

  const auto [used, allocated] = MemSize();
  out += "  size:\n";
  // allocated includes the record itself, so the division never meets zero, even with no bins.
  out += util::Sprintf("    used=%s allocated=%s %3.2f%%\n", DecimalBytes(used), DecimalBytes(allocated),
                       static_cast<double>(used) / static_cast<double>(allocated) * 100);
  out += util::Sprintf("    len=%d cap=%d\n", bins.size(), bins.capacity());

  out += "  stats:\n    ";
  bool first = true;
  for (double p : {1.0, 50.0, 75.0, 90.0, 95.0, 99.0}) {
    if (!first) out += ' ';
    first = false;
    out += util::Sprintf("%02g=%.2f", p, Quantile(config, p / 100));
  }
  out += "\n    " + Basic.String() + "\n";
  return out;
}

void Sketch::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("summary");
  Basic.WriteJson(w);
  w.EndObject();
}

}  // namespace kelvane::quantile
