#include "relaypack/relaypack.h"

#include <string>

#include "relaypack/wire.h"

namespace kelvane::relaypack {

using namespace wire;  // NOLINT

namespace {

size_t PackedUint32Body(const std::vector<uint32_t>& v) {
  size_t n = 0;
  for (uint32_t x : v) n += SizeVarint(x);
  return n;
}
size_t PackedSint32Body(const std::vector<int32_t>& v) {
  size_t n = 0;
  for (int32_t x : v) n += SizeVarint(ZigZag32(x));
  return n;
}
size_t PackedUint32Size(int field, const std::vector<uint32_t>& v) {
  return v.empty() ? 0 : SizeBytesField(field, PackedUint32Body(v));
}
size_t PackedSint32Size(int field, const std::vector<int32_t>& v) {
  return v.empty() ? 0 : SizeBytesField(field, PackedSint32Body(v));
}
void AppendPackedUint32(std::string& out, int field, const std::vector<uint32_t>& v) {
  if (v.empty()) return;
  AppendBytesHead(out, field, PackedUint32Body(v));
  for (uint32_t x : v) AppendVarint(out, x);
}
void AppendPackedSint32(std::string& out, int field, const std::vector<int32_t>& v) {
  if (v.empty()) return;
  AppendBytesHead(out, field, PackedSint32Body(v));
  for (int32_t x : v) AppendVarint(out, ZigZag32(x));
}

}  // namespace

size_t ZepsketchSize(int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n) {
  return SizeInt64Field(1, ts) + SizeInt64Field(2, cnt) + SizeDoubleField(3, min) + SizeDoubleField(4, max) +
         SizeDoubleField(5, avg) + SizeDoubleField(6, sum) + PackedSint32Size(7, k) + PackedUint32Size(8, n);
}

void AppendZepsketch(std::string& out, int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n) {
  AppendInt64Field(out, 1, ts);
  AppendInt64Field(out, 2, cnt);
  AppendDoubleField(out, 3, min);
  AppendDoubleField(out, 4, max);
  AppendDoubleField(out, 5, avg);
  AppendDoubleField(out, 6, sum);
  AppendPackedSint32(out, 7, k);
  AppendPackedUint32(out, 8, n);
}

}  // namespace kelvane::relaypack
