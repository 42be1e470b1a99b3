// The exact summary kept beside every distribution sketch: minimum,
// maximum, sum, running average and count of the values inserted.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::util {
class JsonWriter;
}

namespace kelvane::summary {

// An empty summary has Cnt 0; its other fields are then overwritten by the
// next insertion or merge.
struct Summary {
  double Min = 0;
  double Max = 0;
  double Sum = 0;
  double Avg = 0;
  int64_t Cnt = 0;

  // Adds one value.
  void Insert(double v);
  // Adds the value v with weight n. Only whole values count: the weight is
  // truncated towards zero, and Sum grows by v times that whole weight so
  // that Sum, Cnt and Avg stay consistent with each other. A weight below 1
  // (or not a number) adds nothing.
  void InsertN(double v, double n);
  // Adds another summary.
  void Merge(const Summary& o);
  // Sets every field to zero.
  void Reset();

  // "min=%.4f max=%.4f avg=%.4f sum=%.4f cnt=%d"
  std::string String() const;
  // {"Min":..,"Max":..,"Sum":..,"Avg":..,"Cnt":..}
  void WriteJson(util::JsonWriter& w) const;

  // Field by field, with floating-point equality.
  bool operator==(const Summary&) const = default;
};

}  // namespace kelvane::summary
