/*
 * Runs the loader against the real zlib, which the test also calls directly to compare results,
 * and against a library and a symbol that do not exist.
 */
#include "pkg/util/dynlib/dynlib.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace kelvane::dynlib {
namespace {

TEST(Library, LoadsAndCallsWhatItResolved) {
  Library lib("libz.so.1", {"zlibVersion", "crc32"});
  ASSERT_FALSE(lib.Load());
  EXPECT_STREQ(KELVANE_DYNLIB(lib, zlibVersion)(), zlibVersion());
  const unsigned char text[] = "kelvane";
  // 7 is the length of "kelvane" without its closing NUL.
  EXPECT_EQ(KELVANE_DYNLIB(lib, crc32)(0, text, 7), crc32(0, text, 7));
  EXPECT_EQ(lib.Symbol("deflate"), nullptr);  // not one it was given
}

TEST(Library, SaysWhyItCannotBeUsed) {
  struct Case {
    const char* soname;
    std::initializer_list<const char*> symbols;
    std::string error;
  };
  const Case cases[] = {
      {"libkelvane-missing.so.7",
       {"f"},
       "libkelvane-missing.so.7 cannot be loaded: libkelvane-missing.so.7: cannot open"},
      {"libz.so.1", {"zlibVersion", "kelvane_no_such_function"}, "libz.so.1 has no kelvane_no_such_function"},
  };
  for (const Case& c : cases) {
    Library lib(c.soname, c.symbols);
    util::Error err = lib.Load();
    ASSERT_TRUE(err) << c.soname;
    // Only the start is compared, as the rest of the dlerror() text belongs to the system.
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
    // In the second case zlibVersion was resolved before the missing name, yet must not be
    // visible.
    EXPECT_EQ(lib.Symbol("zlibVersion"), nullptr) << c.soname;
    // The first result stays.
    util::Error again = lib.Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.message(), err.message());
  }
}

}  // namespace
}  // namespace kelvane::dynlib
