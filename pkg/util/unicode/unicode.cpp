#include "pkg/util/unicode/unicode.h"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uvernum.h>

#include <climits>

namespace kelvane::unicode {
namespace {

#define KELVANE_ICU_TEXT2(x) #x
#define KELVANE_ICU_TEXT(x) KELVANE_ICU_TEXT2(x)

// ICU's library of the version its headers are; its functions carry the
// version in their names (u_strFoldCase_72), as the headers rename them.
constexpr const char* kLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;

struct Icu {
  decltype(&::u_strFromUTF8WithSub) fromUTF8 = nullptr;
  decltype(&::u_strToUTF8WithSub) toUTF8 = nullptr;
  decltype(&::u_strFoldCase) foldCase = nullptr;
  decltype(&::unorm2_getNFKDInstance) nfkdInstance = nullptr;
  decltype(&::unorm2_normalize) normalize = nullptr;
  decltype(&::u_getCombiningClass) combiningClass = nullptr;
  bool ok = false;
};

template <class F>
void Resolve(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
}

const Icu& Lib() {
  static const Icu icu = [] {
    Icu i;
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return i;
    Resolve(lib, KELVANE_ICU_TEXT(u_strFromUTF8WithSub), i.fromUTF8);
    Resolve(lib, KELVANE_ICU_TEXT(u_strToUTF8WithSub), i.toUTF8);
    Resolve(lib, KELVANE_ICU_TEXT(u_strFoldCase), i.foldCase);
    Resolve(lib, KELVANE_ICU_TEXT(unorm2_getNFKDInstance), i.nfkdInstance);
    Resolve(lib, KELVANE_ICU_TEXT(unorm2_normalize), i.normalize);
    Resolve(lib, KELVANE_ICU_TEXT(u_getCombiningClass), i.combiningClass);
    i.ok = i.fromUTF8 && i.toUTF8 && i.foldCase && i.nfkdInstance && i.normalize && i.combiningClass;
    return i;
  }();
  return icu;
}

// Runs `op(dest, capacity, &ec)` once to learn the length, then to fill.
template <class String, class Op>
bool Fill(String& out, Op op) {
  UErrorCode ec = U_ZERO_ERROR;
  const int32_t n = op(nullptr, 0, &ec);
  if (ec != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(ec)) return false;
  out.resize(static_cast<size_t>(n));
  ec = U_ZERO_ERROR;
  op(out.data(), n, &ec);
  return U_SUCCESS(ec);
}

bool ToUTF16(const Icu& icu, std::string_view utf8, std::u16string& out) {
  if (utf8.size() > INT32_MAX) return false;
  return Fill(out, [&](UChar* d, int32_t cap, UErrorCode* ec) {
    int32_t n = 0;
    icu.fromUTF8(d, cap, &n, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, ec);
    return n;
  });
}

std::u32string CodePoints(std::u16string_view s) {
  std::u32string out;
  const int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(s.data(), i, len, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Code points of well-formed UTF-8, U+FFFD for each malformed byte: what
// NormalizeNFKD returns without ICU.
std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    out.push_back(ok ? c : U'\uFFFD');
    i += ok ? n : 1;
  }
  return out;
}

}  // namespace

bool Available() { return Lib().ok; }

std::u32string NormalizeNFKD(std::string_view utf8) {
  const Icu& icu = Lib();
  std::u16string src;
  if (!icu.ok || !ToUTF16(icu, utf8, src)) return DecodeUTF8(utf8);
  UErrorCode ec = U_ZERO_ERROR;
  const UNormalizer2* nfkd = icu.nfkdInstance(&ec);
  std::u16string norm;
  if (U_FAILURE(ec) || !Fill(norm, [&](UChar* d, int32_t cap, UErrorCode* e) {
        return icu.normalize(nfkd, src.data(), static_cast<int32_t>(src.size()), d, cap, e);
      })) {
    return CodePoints(src);
  }
  return CodePoints(norm);
}

uint8_t CombiningClass(char32_t c) {
  const Icu& icu = Lib();
  return icu.ok ? icu.combiningClass(static_cast<UChar32>(c)) : 0;
}

std::string FoldCase(std::string_view utf8) {
  const Icu& icu = Lib();
  std::u16string src, folded;
  if (!icu.ok || !ToUTF16(icu, utf8, src)) return std::string(utf8);
  if (!Fill(folded, [&](UChar* d, int32_t cap, UErrorCode* ec) {
        return icu.foldCase(d, cap, src.data(), static_cast<int32_t>(src.size()), U_FOLD_CASE_DEFAULT, ec);
      })) {
    return std::string(utf8);
  }
  std::string out;
  const bool ok = Fill(out, [&](char* d, int32_t cap, UErrorCode* ec) {
    int32_t n = 0;
    icu.toUTF8(d, cap, &n, folded.data(), static_cast<int32_t>(folded.size()), 0xFFFD, nullptr, ec);
    return n;
  });
  return ok ? out : std::string(utf8);
}

}  // namespace kelvane::unicode
