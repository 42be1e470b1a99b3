/*
 * Checks names by plain character scans, with the subdomain check applying the label check to each
 * piece between dots.
 */
#include "pkg/util/kubernetes/names.h"

namespace kelvane::kubernetes {

bool IsDNS1123Label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool IsDNS1123Subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    if (!IsDNS1123Label(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // A trailing or doubled dot leaves an empty piece, which the label check rejects: "a..b" fails
    // at its second piece.
    start = dot + 1;
  }
}

}  // namespace kelvane::kubernetes
