#include "pkg/util/json_depth.h"

#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::util {

bool JSONNestedDeeper(std::string_view text, int maxDepth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  int depth = 0;
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // The string's end: the next quote not escaped; its content is
        // skipped a block at a time.
        for (;;) {
          const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
          if (!q) return false;
          const char* quote = static_cast<const char*>(q);
          const char* b = quote;
          while (b > p && b[-1] == '\\') --b;
          p = quote + 1;
          if ((quote - b) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

Error CheckJSONDepth(std::string_view text, int maxDepth) {
  if (!JSONNestedDeeper(text, maxDepth)) return {};
  return Errorf("JSON nested deeper than %d levels", maxDepth);
}

}  // namespace kelvane::util
