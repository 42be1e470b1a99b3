#include "pkg/cascara/keys.h"

#include "pkg/cascara/diag.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for bytes that
// do not start a valid two-byte sequence).
size_t Decode2(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
    *cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  *cp = c;
  return 1;
}

void Put2(std::string& out, uint32_t cp) {
  out += static_cast<char>(0xC0 | (cp >> 6));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

uint32_t LowerCp(uint32_t cp) {
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 0x20;  // Latin-1
  if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x178) {
    bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (odd_upper ? (cp % 2 == 1) : (cp % 2 == 0)) return cp + 1;  // Latin Extended-A pairs
    return cp;
  }
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;  // Greek
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;                 // Cyrillic
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  return cp;
}

uint32_t UpperCp(uint32_t cp) {
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 0x20;
  if (cp >= 0x3B1 && cp <= 0x3CB && cp != 0x3C2) return cp - 0x20;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
  return cp;
}

template <class F>
std::string MapCase(std::string_view s, F f, char lo, char hi, int delta) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= lo && c <= hi) ? static_cast<char>(c + delta) : c;
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = Decode2(s, i, &cp);
    if (n == 2) {
      uint32_t m = f(cp);
      if (m < 0x800) {
        Put2(out, m);
      } else {
        out.append(s.substr(i, 2));
      }
    } else {
      out += c;
    }
    i += n;
  }
  return out;
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string ToLower(std::string_view s) {
  if (!HasUpper(s)) return std::string(s);
  return MapCase(s, LowerCp, 'A', 'Z', 'a' - 'A');
}

std::string ToUpper(std::string_view s) { return MapCase(s, UpperCp, 'a', 'z', 'A' - 'a'); }

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = key.find('.', start);
    if (at == std::string_view::npos) {
      out.emplace_back(key.substr(start));
      return out;
    }
    out.emplace_back(key.substr(start, at - start));
    start = at + 1;
  }
}

std::string JoinKey(const std::vector<std::string>& path, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += '.';
    out += path[i];
  }
  return out;
}

Value SearchMap(const Map& m, const std::vector<std::string>& path, size_t from) {
  if (m.empty() && from < path.size()) return Value();
  const Map* cur = &m;
  for (size_t i = from; i < path.size(); i++) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) return Value();
    if (i + 1 == path.size()) return it->second;
    cur = it->second.map();
    if (!cur) return Value();
  }
  return Value(*cur);
}

Value SearchWithPathPrefixes(const Map& m, const std::vector<std::string>& path, size_t from) {
  if (from >= path.size()) return Value(m);
  if (m.empty()) return Value();
  for (size_t i = path.size(); i > from; i--) {
    std::string prefix = ToLower(JoinKey(path, from, i));
    auto it = m.find(prefix);
    if (it == m.end()) continue;
    if (i == path.size()) return it->second;
    if (const Map* sub = it->second.map()) {
      Value v = SearchWithPathPrefixes(*sub, path, i);
      if (!v.IsNone()) return v;
    }
  }
  return Value();
}

void SetPath(Map& m, const std::vector<std::string>& path, size_t from, Value value) {
  if (from + 1 >= path.size()) {
    m.insert_or_assign(path.back(), std::move(value));
    return;
  }
  Map child;
  auto it = m.find(path[from]);
  if (it != m.end()) {
    if (const Map* existing = it->second.map()) child = *existing;
  }
  SetPath(child, path, from + 1, std::move(value));
  m.insert_or_assign(path[from], Value(std::move(child)));
}

void MergeMaps(const Map& src, Map& dst, const std::string& parent) {
  for (const auto& [sk, sv] : src) {
    auto it = dst.find(sk);
    if (it == dst.end()) {
      std::string lsk = ToLower(sk);
      for (auto jt = dst.begin(); jt != dst.end(); ++jt) {
        if (ToLower(jt->first) == lsk) {
          it = jt;
          break;
        }
      }
    }
    if (it == dst.end()) {
      dst.insert_or_assign(sk, sv);
      continue;
    }
    const Value& tv = it->second;
    if (sv.kind() != tv.kind()) {
      diag::Error(util::Sprintf("svType != tvType; key=%s, st=%v, tt=%v, sv=%v, tv=%v", sk, sv.TypeName(),
                                tv.TypeName(), sv, tv));
      continue;
    }
    if (const Map* smap = sv.map()) {
      Map merged = *tv.map();
      MergeMaps(*smap, merged, parent.empty() ? sk : parent + "." + sk);
      it->second = Value(std::move(merged));
    } else {
      it->second = sv;
    }
  }
}

}  // namespace kelvane::cascara
