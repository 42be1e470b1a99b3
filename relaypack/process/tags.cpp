#include "relaypack/process/tags.h"

namespace kelvane::relaypack::process {

namespace {

// Little-endian reads that fail instead of passing the end.
bool U16(std::string_view b, uint64_t at, uint32_t& v) {
  if (at > b.size() || b.size() - at < 2) return false;
  v = static_cast<uint8_t>(b[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
  return true;
}

bool U32(std::string_view b, uint64_t at, uint32_t& v) {
  if (at > b.size() || b.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return true;
}

// The tag entry at `at`: a 2-byte length and the text.
bool Entry(std::string_view b, uint64_t at, std::string_view& tag) {
  uint32_t len;
  if (!U16(b, at, len)) return false;
  if (b.size() - (at + 2) < len) return false;
  tag = b.substr(at + 2, len);
  return true;
}

void IterateV1(std::string_view b, uint64_t t, const TagCallback& cb) {
  uint32_t n;
  if (!U16(b, t, n)) return;
  uint64_t cur = t + 2;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view tag;
    if (!Entry(b, cur, tag)) return;
    if (!cb(static_cast<int>(i), static_cast<int>(n), std::string(tag))) return;
    cur += 2 + tag.size();
  }
}

void IterateV2(std::string_view b, uint64_t t, const TagCallback& cb) {
  uint32_t base;
  if (!U32(b, 1, base)) return;
  const uint64_t set = uint64_t{base} + t;
  uint32_t n;
  if (!U16(b, set, n)) return;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off;
    if (!U32(b, set + 2 + 4 * uint64_t{i}, off)) return;
    std::string_view tag;
    if (!Entry(b, off, tag)) return;
    if (!cb(static_cast<int>(i), static_cast<int>(n), std::string(tag))) return;
  }
}

std::string_view Buf(const CollectorConnections& c) {
  return c.EncodedTags ? std::string_view(*c.EncodedTags) : std::string_view();
}

}  // namespace

void IterateTagsAt(std::string_view buf, int64_t tag_index, const TagCallback& cb) {
  if (buf.empty() || tag_index < 0) return;
  const auto t = static_cast<uint64_t>(tag_index);
  switch (buf[0]) {
    case 1:
      IterateV1(buf, t, cb);
      break;
    case 2:
      IterateV2(buf, t, cb);
      break;
    default:
      break;
  }
}

std::vector<std::string> GetTagsAt(std::string_view buf, int64_t tag_index) {
  std::vector<std::string> out;
  IterateTagsAt(buf, tag_index, [&](int i, int n, std::string tag) {
    if (i == 0) out.reserve(static_cast<size_t>(n));
    out.push_back(std::move(tag));
    return true;
  });
  return out;
}

std::vector<std::string> GetHostTags(const CollectorConnections& c, const Host& h) {
  return GetTagsAt(Buf(c), h.TagIndex);
}
void IterateHostTags(const CollectorConnections& c, const Host& h, const TagCallback& cb) {
  IterateTagsAt(Buf(c), h.TagIndex, cb);
}
std::vector<std::string> GetResourceTags(const CollectorConnections& c, const ResourceMetadata& r) {
  return GetTagsAt(Buf(c), r.TagIndex);
}
void IterateResourceTags(const CollectorConnections& c, const ResourceMetadata& r, const TagCallback& cb) {
  IterateTagsAt(Buf(c), r.TagIndex, cb);
}
std::vector<std::string> GetTags(const CollectorConnections& c, int64_t tag_index) {
  return GetTagsAt(Buf(c), tag_index);
}

}  // namespace kelvane::relaypack::process
