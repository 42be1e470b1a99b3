/*
 * Pins the exact text produced by the printf-style formatter and its relatives, from Sprintf to
 * the quoting functions. The table tests format their rows and pass them to ExpectAll, which
 * compares them one by one. The Errorf tests also check which argument becomes the cause of the
 * new error. One test feeds in random formats from a fixed seed and relies mainly on the call
 * returning. Expected text outside ASCII is written as UTF-8 bytes in hex escapes.
 */
#include "pkg/util/strfmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace kelvane::util {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string got, want;
};

// The rows are already formatted when this runs, so a call that throws stops the test before the
// first comparison. A mismatch does not end the loop; the zero-based row number identifies it, as
// the reported source line is the one below.
void ExpectAll(std::initializer_list<Case> cases) {
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << "row " << row;
    row++;
  }
}

// Has nothing but a String method, which the formatter must find: %v, %q and %5s print its result,
// while %d reports a mistake.
struct Endpoint {
  std::string String() const { return "ok"; }
};

constexpr double kPlusInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// The sign counts toward the width and zeros go after it: -42 under %05d is three characters, so
// two zeros give -0042. A zero with precision 0 has no digits, which leaves three spaces under
// %3.0d. The smallest int64 has a magnitude of 2^63, which int64 cannot hold, so its row guards
// against negating it in the signed type.
TEST(Sprintf, Integers) {
  ExpectAll({
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%d|%v", -42, -42), "-42|-42"},
      {Sprintf("%+d|% d|% d", 5, 5, -5), "+5| 5|-5"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+05d|% 05d", 42, 42), "+0042| 0042"},
      {Sprintf("%-05d|", 42), "42   |"},
      // An explicit precision wins over the zero flag.
      {Sprintf("%08.3d|%.3d", 5, -5), "     005|-005"},
      {Sprintf("[%.0d][%3.0d][%.0d]", 0, 0, 7), "[][   ][7]"},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Sprintf("%#08x|%08x", 255, 255), "0x000000ff|000000ff"},
      {Sprintf("%x|%#x", -255, 0), "-ff|0x0"},
      {Sprintf("%o %#o %#o %O", 8, 8, 0, 8), "10 010 0 0o10"},
      {Sprintf("%b %#b", 5, 5), "101 0b101"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d|%x", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()),
       "-9223372036854775808|-8000000000000000"},
      {Sprintf("%#v|%#v", 255u, 255), "0xff|255"},
      {Sprintf("%d|%d", static_cast<int8_t>(-3), static_cast<uint16_t>(65535)), "-3|65535"},
      // Runes.
      {Sprintf("%c|%c|%c", 65, 0x1F600, 0x263A), "A|\xf0\x9f\x98\x80|\xe2\x98\xba"},
      {Sprintf("%c|%c", 0xD800, -1), "\xef\xbf\xbd|\xef\xbf\xbd"},
      {Sprintf("%q|%q|%q|%q", 65, 0x263A, 39, 34), "'A'|'\xe2\x98\xba'|'\\''|'\"'"},
      {Sprintf("%q|%q|%+q", 10, 1, 0x263A), "'\\n'|'\\x01'|'\\u263a'"},
      {Sprintf("%U|%U|%#U|%#U", 0x41, 0x1F600, 0x263A, 10), "U+0041|U+1F600|U+263A '\xe2\x98\xba'|U+000A"},
      // A char prints as itself, its code under the number verbs.
      {Sprintf("%v|%c|%s|%d|%x", 'a', 'a', 'a', 'a', 'a'), "a|a|a|97|61"},
      // Verbs integers do not take.
      {Sprintf("%f|%s|%t", 5, 6u, 7), "%!f(int=5)|%!s(uint=6)|%!t(int=7)"},
  });
}

// A float is printed with the digits its own type needs: 0.1f gives 0.1, but widened to double it
// gives 0.10000000149011612. Under %g the precision also sets where the exponent form begins: with
// 3, 100 stays as it is and 1234 becomes 1.23e+03.
TEST(Sprintf, Floats) {
  ExpectAll({
      // Shortest form, exponent from 1e+06 up and below 1e-04.
      {Sprintf("%v|%v|%v", 1e6, 1e-7, 0.5), "1e+06|1e-07|0.5"},
      {Sprintf("%v|%v|%v", 123456.0, 1234567.0, 100000.0), "123456|1.234567e+06|100000"},
      {Sprintf("%v|%v|%v", 0.0001, 0.00001, 1e21), "0.0001|1e-05|1e+21"},
      {Sprintf("%v|%v|%v", 0.1f, static_cast<double>(0.1f), -0.0), "0.1|0.10000000149011612|-0"},
      {Sprintf("%g|%G|%G", 1e6, 1e-7, 2.5), "1e+06|1E-07|2.5"},
      {Sprintf("%e|%E|%.2e", 1234.5678, 1234.5678, 0.0), "1.234568e+03|1.234568E+03|0.00e+00"},
      {Sprintf("%f|%.2f|%F", 3.14159, 3.14159, 1.5), "3.141590|3.14|1.500000"},
      // Halves round to even, as the exact binary value decides.
      {Sprintf("%.0f|%.0f|%.1f", 2.5, 3.5, 0.25), "2|4|0.2"},
      {Sprintf("%8.3f|%08.3f|%-8.3f|", -3.14159, -3.14159, 3.14159), "  -3.142|-003.142|3.142   |"},
      {Sprintf("%+.1f|% .1f|%+08.2f|% 08.2f", 2.0, 2.0, 1.5, 1.5), "+2.0| 2.0|+0001.50| 0001.50"},
      {Sprintf("%.3g|%.3g|%.10g|%.3g", 1234.0, 100.0, 0.1, 1.0), "1.23e+03|100|0.1|1"},
      {Sprintf("%5.1f%%", 99.5), " 99.5%"},
      {Sprintf("%.20f", 0.1), "0.10000000000000000555"},
      // Infinities keep their sign under every verb; nothing pads them with zeros.
      {Sprintf("%v|%f|%e|%v", kPlusInf, kPlusInf, kPlusInf, -kPlusInf), "+Inf|+Inf|+Inf|-Inf"},
      {Sprintf("%v|%+f|% f|% f", kNaN, kNaN, kNaN, kPlusInf), "NaN|+NaN| NaN| Inf"},
      {Sprintf("%06f|%-6v|", kPlusInf, kNaN), "  +Inf|NaN   |"},
      {Sprintf("%d|%s", 1.5, 2.5f), "%!d(float64=1.5)|%!s(float32=2.5)"},
  });
}

// A precision cuts the text before quoting, while a width covers the quotes: %8q pads the three
// characters of a quoted a with five spaces. Under %x the precision counts input bytes, so %.1x of
// hi gives 68. The bytes ed a0 80 would encode a surrogate, which UTF-8 forbids, so they are
// escaped one by one.
TEST(Sprintf, Strings) {
  ExpectAll({
      {Sprintf("%s=%v", "k", true), "k=true"},
      {Sprintf("%5s|%-5s|", "abc", "abc"), "  abc|abc  |"},
      // Widths and precisions count runes, not bytes.
      {Sprintf("%.2s|%.1s|%3s|%-3s|", "abcdef", "\xc3\xa9!", "\xc3\xa9", "\xc3\xa9"),
       "ab|\xc3\xa9|  \xc3\xa9|\xc3\xa9  |"},
      {Sprintf("%05s", "ab"), "   ab"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", std::string("\x00\x7f\\", 3)), "\"\\x00\\x7f\\\\\""},
      {Sprintf("%q", "\xc3\xa9\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b"), "\"\xc3\xa9\\u00a0\\u2028\\u200b\""},
      {Sprintf("%q|%q", "\xff", "\xed\xa0\x80"), "\"\\xff\"|\"\\xed\\xa0\\x80\""},
      {Sprintf("%+q", "\xc3\xa9\xf0\x9f\x98\x80"), "\"\\u00e9\\U0001f600\""},
      {Sprintf("%#q|%#q|%#q", "a\"b", "a`b", "a\nb"), "`a\"b`|\"a`b\"|\"a\\nb\""},
      {Sprintf("%.3q|%8q|", "abcdef", "a"), "\"abc\"|     \"a\"|"},
      {Sprintf("%x|%X|% x|%#x|%# X", "hi", "hi!", "hi!", "hi", "hi"), "6869|686921|68 69 21|0x6869|0X68 0X69"},
      {Sprintf("%.1x|%6x|%-6x|[%x]|[%4x]", "hi", "hi", "hi", "", ""), "68|  6869|6869  |[]|[    ]"},
      {Sprintf("%#v|%v", "a", "a"), "\"a\"|a"},
      {Sprintf("%d|%t", "s", "s"), "%!d(string=s)|%!t(string=s)"},
      {Sprintf("%v|%s|%d", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr), nullptr),
       "<nil>|%!s(<nil>)|%!d(<nil>)"},
  });
}

// For a duration %d gives nanoseconds, but %x works on its text: 1 and s are the bytes 31 and 73,
// hence 3173. An unordered map has no fixed iteration order, so its row depends on the keys being
// sorted before printing.
TEST(Sprintf, ErrorsDurationsPointersAndContainers) {
  const Error boom("boom");
  const Error none;
  ExpectAll({
      {Sprintf("%v|%s|%w", none, none, none), "<nil>|%!s(<nil>)|%!w(<nil>)"},
      {Sprintf("%v|%s|%q|%10v|%-6s|", boom, boom, boom, boom, boom), "boom|boom|\"boom\"|      boom|boom  |"},
      {Sprintf("%w|%d|%w", boom, boom, "str"), "boom|%!d(error=boom)|%!w(string=str)"},
      {Sprintf("%v|%s|%q|%d", 90s, 1500ms, 1s, 1s), "1m30s|1.5s|\"1s\"|1000000000"},
      {Sprintf("%8v|%-8v|", 500ms, 29900ms), "   500ms|29.9s   |"},
      {Sprintf("%v|%v", 1h + 2min + 3500ms, 60s), "1h2m3.5s|1m0s"},
      {Sprintf("%f|%x", 1s, 1s), "%!f(time.Duration=1s)|3173"},
      {Sprintf("%v|%p", static_cast<const void*>(nullptr), static_cast<const void*>(nullptr)), "<nil>|0x0"},
      {Sprintf("%v|%p|%#p|%x", reinterpret_cast<const void*>(0x1234), reinterpret_cast<const void*>(0x1234),
               reinterpret_cast<const void*>(0x1234), reinterpret_cast<const void*>(0x1234)),
       "0x1234|0x1234|1234|1234"},
      {Sprintf("%v|%q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}), "[a b]|[\"a\" \"b\"]"},
      // The spec applies to each element, not to the brackets.
      {Sprintf("%3d|%x|%v", std::vector<int>{1, 2}, std::vector<int>{10, 255}, std::vector<int>{}),
       "[  1   2]|[a ff]|[]"},
      {Sprintf("%v", std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}}), "map[a:1 b:2 c:3]"},
      {Sprintf("%v", std::map<int, std::string>{{2, "x"}, {1, "y"}}), "map[1:y 2:x]"},
      {Sprintf("%v|%v|%03d", std::optional<int>(5), std::optional<int>(), std::optional<int>(5)), "5|<nil>|005"},
      {Sprintf("%v|%q|%5s|%d", Endpoint{}, Endpoint{}, Endpoint{}, Endpoint{}), "ok|\"ok\"|   ok|%!d(value=ok)"},
      {Sprintf("%T|%T|%T|%T|%T", 1, "s", 1.5, none, 1s), "int|string|float64|<nil>|time.Duration"},
  });
}

// A refused width argument is still used up: after x fails in %*d, 42 is printed unpadded. In
// %[2]*[1]d with 12 and 5, the width is 5 and the value 12; in %[1]*d the width is 12 and the
// value is the argument after it, 5. With an explicit index, leftover arguments are not reported
// as extra, as %[2]d with 1 and 2 shows.
TEST(Sprintf, MistakesShowInTheOutput) {
  ExpectAll({
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("x", 1, "a", Error()), "x%!(EXTRA int=1, string=a, <nil>)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%5"), "%!(NOVERB)"},
      {Sprintf("%z|%\xc3\xa9", 1, 2), "%!z(int=1)|%!\xc3\xa9(int=2)"},
      {Sprintf("%d%%|%5%", 5), "5%|%"},
      // Widths and precisions from the arguments.
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {Sprintf("%.*f|%*.*f", 2, 3.14159, 8, 3, 3.14159), "3.14|   3.142"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", 10000000, 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      // A width too large to honour is refused, not allocated.
      {Sprintf("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      // Explicit argument indexes.
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]x", 255), "255 ff"},
      {Sprintf("%[2]d", 1, 2), "2"},
      {Sprintf("%[3]d|%[x]d|%[0]d", 1, 2), "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%[2]*[1]d|%[1]*d", 12, 5), "   12|           5"},
      {Sprintf("%[1]2d", 1), "%!d(BADINDEX)"},
  });
}

// Malformed formats come out as text, whatever their shape.
TEST(Sprintf, RandomFormatsNeverFail) {
  // The repeated percent sign makes verbs more frequent. Picking goes byte by byte, so the two
  // bytes of the last character can land apart as invalid UTF-8.
  const std::string alphabet = "%%%%-+# 0123456789.*[]dvsqxXcUeEfgGtTwpOb\xc3\xa9";
  // The standard fixes the sequence of mt19937 for a given seed, and the remainders below avoid
  // library-defined distributions, so a failing format comes back on the next run.
  std::mt19937 rng(1);
  const Error err("e");
  for (int n = 0; n < 20000; n++) {
    std::string f;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; k++) f += alphabet[rng() % alphabet.size()];
    const std::string out = Sprintf(f, 3, "s", -2.5, err, nullptr, 7u, 1500ms);
    // Without a percent sign the format is copied as it stands and the unused arguments are
    // reported after it, hence a prefix check.
    if (f.find('%') == std::string::npos) {
      EXPECT_TRUE(out.starts_with(f)) << f;
    }
  }
}

TEST(Sprint, SpacesBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", 3.5, "c"), "a1 2b3.5c");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(Error("x"), 1s), "x 1s");
  EXPECT_EQ(Sprint(), "");
}

TEST(Errorf, WrapsTheErrorOfW) {
  Error cause("disk full");
  Error err = Errorf("unable to write %s: %w", "f", cause);
  EXPECT_EQ(err.message(), "unable to write f: disk full");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(err.Unwrap(), cause);

  Error plain = Errorf("no wrap: %v", cause);
  EXPECT_EQ(plain.message(), "no wrap: disk full");
  EXPECT_FALSE(Is(plain, cause));
}

TEST(Errorf, WhichArgumentIsWrapped) {
  Error first("first"), second("second");
  // The argument is found however the format reaches it.
  Error e = Errorf("%*d %w", 3, 7, first);
  // The star takes 3 as the width and 7 is the value, so %w falls on the third argument, though it
  // is the second verb.
  EXPECT_EQ(e.message(), "  7 first");
  EXPECT_TRUE(Is(e, first));

  e = Errorf("%[2]w then %[1]w", first, second);
  EXPECT_EQ(e.message(), "second then first");
  // The text starts with second, yet first must be in the chain, so taking just the first %w of
  // the format would fail here. Whether second can be reached too is not checked.
  EXPECT_TRUE(Is(e, first));

  e = Errorf("%w and %w", first, second);
  EXPECT_EQ(e.message(), "first and second");
  EXPECT_TRUE(Is(e, first));

  // Nothing to wrap: the mistake shows and there is no cause.
  e = Errorf("%w", Error());
  EXPECT_EQ(e.message(), "%!w(<nil>)");
  EXPECT_FALSE(e.Unwrap());
  e = Errorf("%w", "text");
  EXPECT_EQ(e.message(), "%!w(string=text)");
  EXPECT_FALSE(e.Unwrap());
  // The doubled percent prints one sign and the w after it is plain text, so first goes to %v and
  // is not linked.
  e = Errorf("%%w %v", first);
  EXPECT_EQ(e.message(), "%w first");
  EXPECT_FALSE(e.Unwrap());
}

// The bits value names the type whose precision decides the digits: 0.1f arrives widened to
// double, and 32 brings it back to 0.1. The exponent form depends on size, not on length:
// 123456789 becomes 1.23456789e+08.
TEST(FormatFloatShortest, Table) {
  struct F {
    double v;
    int bits;
    const char* want;
  };
  const F cases[] = {
      {0, 64, "0"},
      {1, 64, "1"},
      {100, 64, "100"},
      {12.5, 64, "12.5"},
      {1e5, 64, "100000"},
      {1e6, 64, "1e+06"},
      {1e-7, 64, "1e-07"},
      {1e-4, 64, "0.0001"},
      {-2.5e-5, 64, "-2.5e-05"},
      {123456789.0, 64, "1.23456789e+08"},
      {1e20, 64, "1e+20"},
      {1e100, 64, "1e+100"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {0.1, 64, "0.1"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(16777216.0f), 32, "1.6777216e+07"},
      {kPlusInf, 64, "+Inf"},
      {-kPlusInf, 64, "-Inf"},
      {kNaN, 64, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatShortest(c.v, c.bits), c.want) << c.want;
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  ExpectAll({
      {Quote(""), "\"\""},
      {Quote("tab\there\a\b\f\v\r"), "\"tab\\there\\a\\b\\f\\v\\r\""},
      {Quote("\x1b[0m"), "\"\\x1b[0m\""},
      {Quote("\xc2\x85|\xef\xbb\xbf|\xee\x80\x80|\xef\xbf\xbe"), "\"\\u0085|\\ufeff|\\ue000|\\ufffe\""},
      {Quote("\xf3\xa0\x80\x81|\xf4\x8f\xbf\xbd"), "\"\\U000e0001|\\U0010fffd\""},
      // A literal U+FFFD is printable; a lone or truncated sequence is not.
      {Quote("\xef\xbf\xbd|\xe2\x98|\xc0\xaf"), "\"\xef\xbf\xbd|\\xe2\\x98|\\xc0\\xaf\""},
      {Quote("\xe6\x97\xa5\xe6\x9c\xac"), "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {QuoteToASCII("\xe6\x97\xa5 \x01"), "\"\\u65e5 \\x01\""},
  });
}

}  // namespace
}  // namespace kelvane::util
