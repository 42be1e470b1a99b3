#include "pkg/quantile/summary/summary.h"

#include <algorithm>
#include <cmath>

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::summary {

namespace {
// Largest whole weight taken by InsertN; keeps the conversion to an integer
// count defined for absurd weights.
constexpr double kMaxWeight = 9007199254740992.0;  // 2^53
}  // namespace

void Summary::Insert(double v) {
  if (v > Max || Cnt == 0) Max = v;
  if (v < Min || Cnt == 0) Min = v;
  Cnt += 1;
  Sum += v;
  Avg += (v - Avg) / static_cast<double>(Cnt);
}

void Summary::InsertN(double v, double n) {
  if (!(n >= 1)) return;  // below one whole value, or NaN
  const double whole = std::trunc(std::min(n, kMaxWeight));
  Summary o;
  o.Min = v;
  o.Max = v;
  o.Sum = v * whole;
  o.Avg = v;
  o.Cnt = static_cast<int64_t>(whole);
  Merge(o);
}

void Summary::Merge(const Summary& other) {
  const Summary o = other;  // `other` may be this summary
  if (Cnt == 0) {
    *this = o;
    return;
  }
  if (o.Cnt == 0) return;
  if (o.Max > Max) Max = o.Max;
  if (o.Min < Min) Min = o.Min;
  Cnt += o.Cnt;
  Sum += o.Sum;
  Avg = Avg + (o.Avg - Avg) * static_cast<double>(o.Cnt) / static_cast<double>(Cnt);
}

void Summary::Reset() { *this = Summary{}; }

std::string Summary::String() const {
  return util::Sprintf("min=%.4f max=%.4f avg=%.4f sum=%.4f cnt=%d", Min, Max, Avg, Sum, Cnt);
}

void Summary::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Field("Min", Min);
  w.Field("Max", Max);
  w.Field("Sum", Sum);
  w.Field("Avg", Avg);
  w.Field("Cnt", Cnt);
  w.EndObject();
}

}  // namespace kelvane::summary
