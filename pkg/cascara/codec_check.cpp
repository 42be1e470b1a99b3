/*
 * Walks a settings map before it is written and returns an error for the first key or text the
 * named codec could not write, or an empty error when there is none. WalkMap and Walk call each
 * other down through maps and lists, extending a path such as "a.b[1]" for the message, and Text
 * judges each string they reach.
 */
#include <string>
#include <string_view>

#include "pkg/cascara/codecs.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::cascara {
namespace {

bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7e).
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = util::DecodeRune(s, i, &r);
    // Testing n == 0 also keeps the loop from standing still.
    if (n == 0 || r == util::kRuneError) {
      // U+FFFD itself is fine when it is written as such.
      if (n == 3 && s.substr(i, 3) == "\xef\xbf\xbd") {
        i += n;
        continue;
      }
      return false;
    }
    i += n;
  }
  return true;
}

struct Checker {
  std::string_view codec;
  // Held by reference, so a Checker must not outlive the call that made it.
  const std::function<bool(const std::string&)>& survives;

  util::Error Text(const std::string& text, const std::string& path) const {
    // Printable ASCII passes without `survives` being asked; line breaks and tabs do not take this
    // shortcut.
    if (PrintableAscii(text)) return {};
    if (!ValidUtf8(text)) {
      return util::Errorf("%s: cannot write the text %q at %q: it is not valid UTF-8", codec, text, path);
    }
    // `survives` may be empty, which skips this check, and it only receives valid UTF-8.
    if (survives && !survives(text)) {
      return util::Errorf("%s: cannot write the text %q at %q: it would not read back the same", codec, text, path);
    }
    return {};
  }

  util::Error Walk(const Value& v, const std::string& path) const {
    if (const std::string* s = v.string()) return Text(*s, path);
    if (const StringList* l = v.strings()) {
      for (size_t i = 0; i < l->size(); i++) {
        if (util::Error err = Text((*l)[i], util::Sprintf("%s[%d]", path, i))) return err;
      }
    }
    if (const List* l = v.list()) {
      for (size_t i = 0; i < l->size(); i++) {
        if (util::Error err = Walk((*l)[i], util::Sprintf("%s[%d]", path, i))) return err;
      }
    }
    if (const Map* m = v.map()) return WalkMap(*m, path);
    // Numbers, booleans and other kinds hold no text and pass.
    return {};
  }

  util::Error WalkMap(const Map& m, const std::string& prefix) const {
    for (const auto& [k, v] : m) {
      const std::string path = prefix.empty() ? k : prefix + "." + k;
      if (util::Error err = Text(k, path)) return err;
      if (util::Error err = Walk(v, path)) return err;
    }
    return {};
  }
};

}  // namespace

util::Error CheckWritableTexts(const Map& m, std::string_view codec,
                               const std::function<bool(const std::string&)>& survives) {
  return Checker{codec, survives}.WalkMap(m, "");
}

}  // namespace kelvane::cascara
