#include "pkg/zepstatsd/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "pkg/tagset/tagset.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"
#include "pkg/zepstatsd/log_limit.h"

namespace kelvane::zepstatsd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> Strings(const std::vector<InternedString>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.emplace_back(t.view());
  return out;
}

class ParserTest : public ::testing::Test {
 protected:
  float64ListPool pool_{false};
  parser p_{pool_, 4096, false};
};

// ---- Numbers ----------------------------------------------------------------------

TEST(ParseFloat64Test, AcceptedSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view in;
    double want;
  } cases[] = {
      {"1", 1},         {"+5", 5},           {"-2.5", -2.5},    {".5", 0.5},         {"5.", 5},
      {"1e3", 1000},    {"1E+3", 1000},      {"2.5e-1", 0.25},  {"0x1p-2", 0.25},    {"0X1.8P1", 3},
      {"-0x10", -16},   {"0x.8", 0.5},       {"inf", inf},      {"+Inf", inf},       {"-INFINITY", -inf},
      {"Infinity", inf}, {"1e-400", 0},      {"007", 7},        {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto v = parseFloat64(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
  for (std::string_view nan : {"nan", "NaN", "NAN", "nAn"}) {
    auto v = parseFloat64(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  // A subnormal result reads, it is not an overflow.
  auto tiny = parseFloat64("4e-320");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_GT(*tiny, 0);
}

TEST(ParseFloat64Test, RefusedSyntax) {
  for (std::string_view in : {"", " 1", "1 ", "1\t", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", "0x", "0xg",
                              "0x1p", "1p3", "1_000", "1,5", "++1", "+-1", "+nan", "-nan", "nan1", "infinit",
                              "0x1e+3", "1e3.5", "abc", "1e400", "-1e400", "0x1p99999"}) {
    auto v = parseFloat64(in);
    EXPECT_FALSE(v.has_value()) << "accepted \"" << in << "\" as " << (v ? *v : 0);
  }
  auto big = parseFloat64("1e400");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "number \"1e400\" out of range");
  EXPECT_EQ(parseFloat64("x").error().message(), "invalid number \"x\"");
}

TEST(ParseFloat64Test, PlainDecimalsReadExactlyAsTheGeneralConversion) {
  // Decimals of every length around the limits of exact arithmetic, with
  // and without sign and point, against the C library's correctly rounded
  // conversion, bit for bit.
  std::vector<std::string> inputs = {"0",        "-0",     "0.1",   "0.2",   "0.3",   "+0.7",
                                     "999999999999999",  "9999999999999999",  "9007199254740993",
                                     "0.000000000000001", "0.0000000000000001", "123456789.123456",
                                     "1.00000000000000000000000001", "4503599627370497.5"};
  uint64_t x = 88172645463325252ull;
  const auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 5000; i++) {
    const int intDigits = 1 + static_cast<int>(next() % 18);
    const int fracDigits = static_cast<int>(next() % 20);
    std::string in = (next() % 3 == 0) ? "-" : "";
    for (int k = 0; k < intDigits; k++) in += static_cast<char>('0' + next() % 10);
    if (fracDigits > 0) {
      in += '.';
      for (int k = 0; k < fracDigits; k++) in += static_cast<char>('0' + next() % 10);
    }
    inputs.push_back(in);
  }
  for (const std::string& in : inputs) {
    auto v = parseFloat64(in);
    ASSERT_TRUE(v.has_value()) << in;
    const double want = std::strtod(in.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(*v), std::bit_cast<uint64_t>(want)) << in;
  }
}

TEST(ParseInt64Test, Syntax) {
  struct Case {
    std::string_view in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+12", true, 12},
      {"-12", true, -12},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parseInt64(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
}

// ---- Message kinds ------------------------------------------------------------------

TEST(FindMessageTypeTest, ByFirstBytes) {
  EXPECT_EQ(findMessageType("_e{5,4}:hello|word"), MessageType::EventType);
  EXPECT_EQ(findMessageType("_sc|db.up|0"), MessageType::ServiceCheckType);
  EXPECT_EQ(findMessageType("page.views:1|c"), MessageType::MetricSampleType);
  EXPECT_EQ(findMessageType(""), MessageType::MetricSampleType);
  // Names that merely begin with the service-check prefix are metrics.
  EXPECT_EQ(findMessageType("_scale:1|c"), MessageType::MetricSampleType);
  EXPECT_EQ(findMessageType("_sc:1|g"), MessageType::MetricSampleType);
  EXPECT_EQ(findMessageType("_sc"), MessageType::MetricSampleType);
  EXPECT_EQ(findMessageType("_e:1|c"), MessageType::MetricSampleType);
}

TEST_F(ParserTest, ScaleMetricIsParsedAsAMetric) {
  const std::string msg = "_scale.requests:3|c|#a";
  ASSERT_EQ(findMessageType(msg), MessageType::MetricSampleType);
  auto s = p_.parseMetricSample(msg);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->name, "_scale.requests");
  EXPECT_EQ(s->value, 3);
}

// ---- Metric samples ---------------------------------------------------------------------

TEST_F(ParserTest, MetricSamples) {
  using T = parsedMetricType;
  struct Case {
    std::string_view in;
    std::string_view name;
    T type;
    double value;
    std::vector<double> values;
    std::string_view setValue;
    double rate;
    std::vector<std::string> tags;
  } cases[] = {
      {"page.views:1|c", "page.views", T::countType, 1, {}, "", 1, {}},
      {"m:1:2::3|h|@0.5|#a:b,,c", "m", T::histogramType, 0, {1, 2, 3}, "", 0.5, {"a:b", "", "c"}},
      {"m:1:2|ms", "m", T::timingType, 0, {1, 2}, "", 1, {}},
      {"users:alice:bob|s", "users", T::setType, 0, {}, "alice:bob", 1, {}},
      {"users:1e400|s", "users", T::setType, 0, {}, "1e400", 1, {}},
      {"m:1|g|x:y", "m", T::gaugeType, 1, {}, "", 1, {}},
      {"m:2|d|#", "m", T::distributionType, 2, {}, "", 1, {}},
      {"m:2|d||", "m", T::distributionType, 2, {}, "", 1, {}},
      {"m:+5|g", "m", T::gaugeType, 5, {}, "", 1, {}},
      {"m:0x1p4|g", "m", T::gaugeType, 16, {}, "", 1, {}},
      {"m:-Inf|g", "m", T::gaugeType, -std::numeric_limits<double>::infinity(), {}, "", 1, {}},
      {"m:1|c|@0", "m", T::countType, 1, {}, "", 0, {}},
      {"m:1|c|@-3", "m", T::countType, 1, {}, "", -3, {}},
      {"m:1|c|@7", "m", T::countType, 1, {}, "", 7, {}},
      // The later of two fields wins.
      {"m:1|c|#a|#b,c", "m", T::countType, 1, {}, "", 1, {"b", "c"}},
      {"m:1|c|@0.1|@0.2", "m", T::countType, 1, {}, "", 0.2, {}},
      {"m:1|c|#,", "m", T::countType, 1, {}, "", 1, {"", ""}},
      {"a b#c@d:1|g", "a b#c@d", T::gaugeType, 1, {}, "", 1, {}},
      {"m::5:|g", "m", T::gaugeType, 0, {5}, "", 1, {}},
  };
  for (const auto& c : cases) {
    parsedMetricSample s;
    util::Error err = p_.parseMetricSample(c.in, s);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(s.name.view(), c.name) << c.in;
    EXPECT_EQ(s.metricType, c.type) << c.in;
    EXPECT_EQ(s.value, c.value) << c.in;
    EXPECT_EQ(s.values, c.values) << c.in;
    EXPECT_EQ(s.setValue, c.setValue) << c.in;
    EXPECT_EQ(s.sampleRate, c.rate) << c.in;
    EXPECT_EQ(Strings(s.tags), c.tags) << c.in;
    if (!s.values.empty()) pool_.put(std::move(s.values));
  }
}

TEST_F(ParserTest, MetricSampleErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {"m:1", "invalid zepstatsd message format"},
      {"", "invalid zepstatsd message format"},
      {"m:1|c|#a|@1|", "invalid zepstatsd message format"},
      {"m:1|c|#a|@1|x", "invalid zepstatsd message format"},
      {"m|c", "invalid name and value: \"m\""},
      {"m:|c", "invalid name and value: \"m:\""},
      {":1|c", "invalid name and value: \":1\""},
      {"|c", "invalid name and value: \"\""},
      {"m\x01:|c", "invalid name and value: \"m\\x01:\""},
      {"m:1|x", "invalid metric type: \"x\""},
      {"m:1|", "invalid metric type: \"\""},
      {"m:1|C", "invalid metric type: \"C\""},
      {"m:1|msx", "invalid metric type: \"msx\""},
      {"m:1| c", "invalid metric type: \" c\""},
      {"m:::|c", "could not parse zepstatsd metric values: no value found"},
      {"m:1 |c", "could not parse zepstatsd metric values: invalid number \"1 \""},
      {"m: 1|c", "could not parse zepstatsd metric values: invalid number \" 1\""},
      {"m:1:x|c", "could not parse zepstatsd metric values: invalid number \"x\""},
      {"m:1e999|g", "could not parse zepstatsd metric values: number \"1e999\" out of range"},
      {"m:1|c|@x", "could not parse zepstatsd sample rate \"@x\""},
      {"m:1|c|@", "could not parse zepstatsd sample rate \"@\""},
      {"m:1:2|c|@ 1", "could not parse zepstatsd sample rate \"@ 1\""},
  };
  for (const auto& c : cases) {
    parsedMetricSample s;
    util::Error err = p_.parseMetricSample(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
    // An error leaves an empty record.
    EXPECT_TRUE(s.name.empty()) << c.in;
    EXPECT_TRUE(s.values.empty()) << c.in;
    EXPECT_TRUE(s.tags.empty()) << c.in;
    EXPECT_EQ(s.metricType, parsedMetricType::gaugeType) << c.in;
    EXPECT_EQ(s.sampleRate, 1) << c.in;
  }
}

TEST_F(ParserTest, NumberErrorIsWrappedInTheValuesError) {
  auto s = p_.parseMetricSample("m:abc|g");
  ASSERT_FALSE(s.has_value());
  // The inner error is carried, not only its text.
  EXPECT_EQ(s.error().Unwrap().message(), "invalid number \"abc\"");
}

TEST_F(ParserTest, ReusedRecordIsResetBetweenMessages) {
  parsedMetricSample s;
  ASSERT_FALSE(p_.parseMetricSample("a:1:2|h|@0.5|#x,y", s));
  ASSERT_EQ(s.values.size(), 2u);
  // The values are not given back: the next parse gives them back itself.
  ASSERT_FALSE(p_.parseMetricSample("users:bob|s", s));
  EXPECT_TRUE(s.values.empty());
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(s.sampleRate, 1);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.setValue, "bob");
  ASSERT_FALSE(p_.parseMetricSample("b:3|g", s));
  EXPECT_EQ(s.setValue, "");
  EXPECT_EQ(s.value, 3);
}

TEST_F(ParserTest, ValueListsComeFromThePoolAndReturnOnError) {
  std::vector<double> seeded;
  seeded.reserve(64);
  const double* storage = seeded.data();
  pool_.put(std::move(seeded));

  // A number error puts the list back: the next multi-value message gets
  // the same storage again.
  auto bad = p_.parseMetricSample("m:1:x|h");
  ASSERT_FALSE(bad.has_value());
  auto good = p_.parseMetricSample("m:1:2|h");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->values.data(), storage);
  pool_.put(std::move(good->values));

  // "no value found" puts it back too.
  ASSERT_FALSE(p_.parseMetricSample("m:::|h").has_value());
  auto again = p_.parseMetricSample("m:4:5|h");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->values.data(), storage);
}

TEST_F(ParserTest, SingleValueDoesNotTouchThePool) {
  std::vector<double> seeded;
  seeded.reserve(8);
  pool_.put(std::move(seeded));
  auto s = p_.parseMetricSample("m:1|g");
  ASSERT_TRUE(s.has_value());
  // The seeded list is still in the pool.
  EXPECT_EQ(pool_.get().capacity(), 8u);
}

// ---- Interner -----------------------------------------------------------------------------

TEST(StringInternerTest, SharesAndResets) {
  stringInterner in(2, false);
  InternedString a = in.LoadOrStore("a");
  InternedString b = in.LoadOrStore("b");
  EXPECT_TRUE(in.LoadOrStore("a").SameAs(a));
  // Full: a present string is returned without a reset.
  EXPECT_EQ(in.size(), 2u);
  EXPECT_TRUE(in.LoadOrStore("b").SameAs(b));
  EXPECT_EQ(in.size(), 2u);
  // A new one clears the table first.
  InternedString c = in.LoadOrStore("c");
  EXPECT_EQ(in.size(), 1u);
  EXPECT_FALSE(in.LoadOrStore("a").SameAs(a));
  // What was handed out before the reset is intact.
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");
  EXPECT_EQ(c, "c");
}

TEST(StringInternerTest, ZeroSizeClearsForEveryNewString) {
  stringInterner in(0, false);
  InternedString x = in.LoadOrStore("x");
  EXPECT_EQ(in.size(), 1u);
  EXPECT_TRUE(in.LoadOrStore("x").SameAs(x));
  in.LoadOrStore("y");
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(x, "x");
}

TEST(StringInternerTest, GrowsAndFindsEveryStoredString) {
  stringInterner in(1000, false);
  std::vector<InternedString> first;
  for (int i = 0; i < 1000; i++) first.push_back(in.LoadOrStore("tag:" + std::to_string(i)));
  EXPECT_EQ(in.size(), 1000u);
  for (int i = 0; i < 1000; i++) {
    InternedString again = in.LoadOrStore("tag:" + std::to_string(i));
    EXPECT_TRUE(again.SameAs(first[i])) << i;
  }
  EXPECT_EQ(in.size(), 1000u);
  // Texts that differ only in length or in their last bytes stay apart.
  EXPECT_FALSE(in.LoadOrStore("").SameAs(in.LoadOrStore(std::string(1, '\0'))));
  EXPECT_FALSE(in.LoadOrStore("abcdefgh").SameAs(in.LoadOrStore(std::string("abcdefgh\0", 9))));
}

TEST(StringInternerTest, NamesAndTagsSurviveResetsDuringTheirOwnMessage) {
  float64ListPool pool(false);
  // Room for two strings: the ten distinct tags and the name of the
  // message reset the table several times while the record already holds
  // the earlier ones. Every text must still read right at the end of the
  // message, and after more resets that happen before the next message.
  parser p(pool, 2, false);
  std::string msg = "some.long.metric.name.beyond.small.buffers:1|c|#";
  std::vector<std::string> want;
  for (int i = 0; i < 10; i++) {
    want.push_back("tag" + std::to_string(i) + ":with.a.value.long.enough.to.live.on.the.heap");
    msg += (i == 0 ? "" : ",") + want.back();
  }
  parsedMetricSample s;
  ASSERT_FALSE(p.parseMetricSample(msg, s));
  for (int i = 0; i < 10; i++) p.interner().LoadOrStore("other" + std::to_string(i));
  EXPECT_EQ(s.name, "some.long.metric.name.beyond.small.buffers");
  EXPECT_THAT(Strings(s.tags), ElementsAreArray(want));
  for (size_t i = 0; i < s.tags.size(); i++) EXPECT_EQ(s.tags[i].tagHash(), tagset::HashTag(want[i])) << i;
}

TEST(StringInternerTest, ReleasedStorageIsReusedFromMessageToMessage) {
  float64ListPool pool(false);
  parser p(pool, 2, false);
  parsedMetricSample s;
  // A text longer than the interner's blocks among short ones, through
  // many resets: each message reads back exactly what it sent.
  const std::string longTag(40000, 'x');
  for (int round = 0; round < 50; round++) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    const std::string msg = "m" + std::to_string(round) + ":1|g|#" + a + "," + longTag + "," + b;
    ASSERT_FALSE(p.parseMetricSample(msg, s));
    ASSERT_EQ(s.tags.size(), 3u);
    EXPECT_EQ(s.tags[0], a);
    EXPECT_EQ(s.tags[1], longTag);
    EXPECT_EQ(s.tags[2], b);
    EXPECT_EQ(s.name, "m" + std::to_string(round));
  }
}

// After a burst of new names and tags the parser gives back its texts, its
// tables and its tag-list cache, and parses as before.
TEST(StringInternerTest, ReleaseFreesEveryTextAndTheParserReadsOnAsBefore) {
  float64ListPool pool(false);
  parser p(pool, 100000, false);
  parsedMetricSample s;
  for (int i = 0; i < 20000; i++) {
    const std::string n = std::to_string(i);
    ASSERT_FALSE(p.parseMetricSample("burst." + n + ":1|c|#a:" + n + ",b:" + n, s));
  }
  const size_t held = p.HeldBytes();
  EXPECT_GT(held, size_t{20000} * 16);
  const uint64_t generation = p.interner().generation();
  EXPECT_EQ(p.Release(), held);
  EXPECT_LT(p.HeldBytes(), size_t{4096});
  EXPECT_EQ(p.interner().size(), 0u);
  EXPECT_EQ(p.interner().HeldBytes(), 0u);
  EXPECT_GT(p.interner().generation(), generation);
  for (int round = 0; round < 2; round++) {
    ASSERT_FALSE(p.parseMetricSample("burst.7:3|g|#a:7,b:7", s));
    EXPECT_EQ(s.name, "burst.7");
    EXPECT_EQ(s.value, 3);
    ASSERT_EQ(s.tags.size(), 2u);
    EXPECT_EQ(s.tags[0], "a:7");
    EXPECT_EQ(s.tags[1], "b:7");
    EXPECT_EQ(s.tags[1].tagHash(), tagset::HashTag("b:7"));
  }
  const InternedString a = p.interner().LoadOrStore("x:1");
  EXPECT_TRUE(p.interner().LoadOrStore("x:1").SameAs(a));
}

TEST(TagListsTest, RepeatedTagFieldsReadRightThroughResetsAndClashes) {
  float64ListPool pool(false);
  // A small interner resets often; its released blocks are reused for
  // new texts, so a tag list kept past its generation would read them.
  parser p(pool, 8, false);
  parsedMetricSample s;
  std::vector<std::string> fields;
  for (int i = 0; i < 600; i++) {
    fields.push_back("env:prod,service:svc-" + std::to_string(i % 37) + ",shard:" + std::to_string(i % 300));
  }
  // A field longer than those kept whole, and one with more tags.
  std::string longField = "big:" + std::string(1500, 'x') + ",small:y";
  fields.push_back(longField);
  std::string manyTags = "t0";
  for (int i = 1; i < 40; i++) manyTags += ",t" + std::to_string(i);
  fields.push_back(manyTags);
  for (int round = 0; round < 3; round++) {
    for (const std::string& f : fields) {
      ASSERT_FALSE(p.parseMetricSample("m:1|c|#" + f, s)) << f;
      std::vector<std::string> want;
      for (size_t start = 0;;) {
        const size_t comma = f.find(',', start);
        want.push_back(f.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      ASSERT_THAT(Strings(s.tags), ElementsAreArray(want)) << f;
      for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(s.tags[i].tagHash(), tagset::HashTag(want[i]));
    }
  }
}

TEST(TagListsTest, AFieldSeenBeforeAResetIsCutAgainAfterIt) {
  float64ListPool pool(false);
  parser p(pool, 4, false);
  parsedMetricSample s;
  const std::string a = "m:1|c|#first-tag-long-enough-for-the-heap,second-tag-long-enough-for-the-heap";
  ASSERT_FALSE(p.parseMetricSample(a, s));
  // New texts reset the table and, from the next message on, take over
  // the storage of the first message's tags.
  for (int i = 0; i < 20; i++) {
    ASSERT_FALSE(p.parseMetricSample("other" + std::to_string(i) + ":1|c|#x" + std::to_string(i) +
                                         "-overwriting-text-of-the-same-length-or-more," + std::to_string(i),
                                     s));
  }
  ASSERT_FALSE(p.parseMetricSample(a, s));
  EXPECT_THAT(Strings(s.tags), ElementsAre("first-tag-long-enough-for-the-heap", "second-tag-long-enough-for-the-heap"));
}

// The memo handed out for a message belongs to the field that gave its
// tags, never to an earlier field of the same message: a caller keys the
// message's samples with it.
TEST(TagListsTest, MemoFollowsTheLastTagsField) {
  float64ListPool pool(false);
  parser p(pool, 4096, false);
  parsedMetricSample s;
  std::string tooLong = "big:" + std::string(600, 'x');
  std::string tooMany = "t0";
  for (int i = 1; i < 40; i++) tooMany += ",t" + std::to_string(i);
  // Every field is seen once before, so that a cached one would be hit.
  for (const std::string& f : {std::string("a:b"), tooLong, tooMany})
    ASSERT_FALSE(p.parseMetricSample("m:1|c|#" + f, s));
  parser::TagListMemo* ab = nullptr;
  ASSERT_FALSE(p.parseMetricSample("m:1|c|#a:b", s));
  ab = p.lastTagListMemo();
  ASSERT_NE(ab, nullptr);
  ab->set = true;
  ab->tagsHash = 42;

  struct Case {
    std::string message;
    std::vector<std::string> tags;
    bool memoOfAB;  // the memo is that of the field "a:b"
  };
  const std::vector<Case> cases = {
      {"m:5|c|#a:b|#", {}, false},           {"m:5|c|#a:b|#" + tooLong, {tooLong}, false},
      {"m:5|c|#a:b|#" + tooMany, {}, false}, {"m:5|c|#x:y|#a:b", {"a:b"}, true},
      {"m:5|c|#a:b", {"a:b"}, true},         {"m:5|c", {}, false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(p.parseMetricSample(c.message, s)) << c.message;
    if (c.message.ends_with(tooMany)) {
      EXPECT_EQ(s.tags.size(), 40u) << c.message;
    } else {
      EXPECT_THAT(Strings(s.tags), ElementsAreArray(c.tags)) << c.message;
    }
    if (c.memoOfAB) {
      EXPECT_EQ(p.lastTagListMemo(), ab) << c.message;
    } else {
      EXPECT_TRUE(p.lastTagListMemo() == nullptr || p.lastTagListMemo() != ab) << c.message;
      if (p.lastTagListMemo() != nullptr) {
        EXPECT_FALSE(p.lastTagListMemo()->set) << c.message;
      }
    }
  }
}

TEST(StringInternerTest, HandsOutTheTagHashOfEveryText) {
  stringInterner in(4096, false);
  for (std::string_view t : {"", "a", "env:prod", "a-tag-long-enough-for-several-hash-blocks:value"}) {
    EXPECT_EQ(in.LoadOrStore(t).tagHash(), tagset::HashTag(t)) << t;
    // Found again: the stored hash.
    EXPECT_EQ(in.LoadOrStore(t).tagHash(), tagset::HashTag(t)) << t;
  }
}

TEST_F(ParserTest, RepeatedNamesAndTagsAreShared) {
  auto a = p_.parseMetricSample("m:1|c|#t");
  auto b = p_.parseMetricSample("m:2|c|#t");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->name.SameAs(b->name));
  EXPECT_TRUE(a->tags[0].SameAs(b->tags[0]));
}

// ---- Events -------------------------------------------------------------------------------

TEST_F(ParserTest, Events) {
  using P = eventPriority;
  using A = eventAlertType;
  struct Case {
    std::string_view in;
    std::string_view title;
    std::string_view text;
    int64_t ts;
    std::string_view host;
    std::string_view key;
    P priority;
    std::string_view source;
    A alert;
    std::vector<std::string> tags;
  } cases[] = {
      {"_e{5,4}:hello|word|p:low|t:warning|#env:prod", "hello", "word", 0, "", "", P::priorityLow, "",
       A::alertTypeWarning, {"env:prod"}},
      {"_e{3,3}:a|b|c|d", "a|b", "c|d", 0, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      {"_e{1,0}:x|", "x", "", 0, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      {"_e{4,1}:a\\nb|c", "a\nb", "c", 0, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      {"_e{2,5}:ti|te\\nx", "ti", "te\nx", 0, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      {"_e{5,4}:hello|word|d:1700000000|h:web1|k:agg|s:nagios|t:error|p:normal|#a,b", "hello", "word",
       1700000000, "web1", "agg", P::priorityNormal, "nagios", A::alertTypeError, {"a", "b"}},
      {"_e{5,4}:hello|word|t:success|x:ignored||", "hello", "word", 0, "", "", P::priorityNormal, "",
       A::alertTypeSuccess, {}},
      // The byte after the text and the closing byte of the header are not examined.
      {"_e{5,4]:hello|wordXd:7", "hello", "word", 7, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      // Body exactly one byte longer than title + 1 + text: an empty field.
      {"_e{5,4}:hello|word|", "hello", "word", 0, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      {"_e{+5,+4}:hello|word", "hello", "word", 0, "", "", P::priorityNormal, "", A::alertTypeInfo, {}},
      // Multi-byte text: lengths count bytes.
      {"_e{2,3}:\xc3\xa9|\xe2\x82\xac", "\xc3\xa9", "\xe2\x82\xac", 0, "", "", P::priorityNormal, "",
       A::alertTypeInfo, {}},
  };
  for (const auto& c : cases) {
    parsedEvent e;
    util::Error err = p_.parseEvent(c.in, e);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(e.title, c.title) << c.in;
    EXPECT_EQ(e.text, c.text) << c.in;
    EXPECT_EQ(e.timestamp, c.ts) << c.in;
    EXPECT_EQ(e.hostname, c.host) << c.in;
    EXPECT_EQ(e.aggregationKey, c.key) << c.in;
    EXPECT_EQ(e.priority, c.priority) << c.in;
    EXPECT_EQ(e.sourceType, c.source) << c.in;
    EXPECT_EQ(e.alertType, c.alert) << c.in;
    EXPECT_EQ(Strings(e.tags), c.tags) << c.in;
  }
}

TEST_F(ParserTest, EventErrors) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"_e{5,4}", "invalid event: \"_e{5,4}\""},
      {"_e{1,1:", "invalid event header: \"_e{1,1\""},
      {"_e{1}:x|", "invalid event header: \"_e{1}\""},
      {"_e{12}:x|", "invalid event header: \"_e{12}\""},
      {"_e{a,1}:x|y", "invalid event header: \"_e{a,1}\""},
      {"_e{1,b}:x|y", "invalid event header: \"_e{1,b}\""},
      {"_e{-1,1}:x|y", "invalid event header: \"_e{-1,1}\""},
      {"_e{1,-1}:x|y", "invalid event header: \"_e{1,-1}\""},
      {"_e{ 1,1}:x|y", "invalid event header: \"_e{ 1,1}\""},
      {"_e{,}:x|y", "invalid event header: \"_e{,}\""},
      {"_e{99999999999999999999,1}:x|y", "invalid event header: \"_e{99999999999999999999,1}\""},
      {"_e{0,1}:|x", "invalid event: empty title"},
      {"_e{0,0}:", "invalid event: empty title"},
      {"_e{9,9}:short", "invalid event"},
      {"_e{5,0}:hello", "invalid event"},
      {"_e{5,1}:hello|", "invalid event"},
      {"_e{9223372036854775807,9223372036854775807}:x|y", "invalid event"},
      {"_e{9223372036854775807,1}:x|y", "invalid event"},
      {"_e{1,9223372036854775807}:x|y", "invalid event"},
      {"_e{1,9223372036854775806}:x|y", "invalid event"},
  };
  for (const auto& c : cases) {
    parsedEvent e;
    util::Error err = p_.parseEvent(c.in, e);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_TRUE(e.title.empty() && e.text.empty() && e.tags.empty()) << c.in;
  }
}

TEST_F(ParserTest, EventLengthsNeverReadBeyondTheMessage) {
  // The body is a view into a larger buffer: lengths that reach into the
  // bytes after the message must be refused, not read.
  const std::string buffer = "_e{5,10}:hello|worldSECRET-BYTES-AFTER-THE-MESSAGE";
  const std::string_view message(buffer.data(), std::string_view("_e{5,10}:hello|world").size());
  auto e = p_.parseEvent(message);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "invalid event");
}

class LoggedWarningsTest : public ParserTest {
 protected:
  void SetUp() override {
    ParseErrorLogLimiter().Reset();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : rec_->Records()) {
      if (r.level == log::LogLevel::Warn) out.push_back(r.message);
    }
    return out;
  }
  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(LoggedWarningsTest, BadEventOptionalFieldsWarnAndKeepTheEvent) {
  auto e = p_.parseEvent("_e{5,4}:hello|word|p:urgent|t:fatal|d:soon|p:low");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->priority, eventPriority::priorityLow);
  EXPECT_EQ(e->alertType, eventAlertType::alertTypeInfo);
  EXPECT_EQ(e->timestamp, 0);
  EXPECT_THAT(Warnings(), ElementsAre("invalid event optional field: invalid event priority: \"urgent\"",
                                      "invalid event optional field: invalid alert type: \"fatal\"",
                                      "invalid event optional field: invalid integer \"soon\""));
}

TEST_F(LoggedWarningsTest, BadFieldsFloodingInAreCutAndRateLimited) {
  const std::string huge(8000, 'z');
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(p_.parseServiceCheck("_sc|db.up|0|d:" + huge).has_value());
  }
  const auto lines = Warnings();
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& l : lines) {
    EXPECT_LT(l.size(), 300u);
    EXPECT_THAT(l, ::testing::EndsWith(" bytes)"));
  }
}

TEST_F(LoggedWarningsTest, BadEventPriorityAloneLogsOneWarning) {
  auto e = p_.parseEvent("_e{5,4}:hello|word|p:urgent");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->priority, eventPriority::priorityNormal);
  EXPECT_EQ(Warnings().size(), 1u);
}

TEST_F(LoggedWarningsTest, BadServiceCheckTimestampWarnsAndKeepsTheCheck) {
  auto c = p_.parseServiceCheck("_sc|db.up|2|d:abc");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->status, serviceCheckStatus::serviceCheckStatusCritical);
  EXPECT_EQ(c->timestamp, 0);
  EXPECT_THAT(Warnings(), ElementsAre("invalid service check optional field: invalid integer \"abc\""));
}

// ---- Service checks -----------------------------------------------------------------------

TEST_F(ParserTest, ServiceChecks) {
  using S = serviceCheckStatus;
  struct Case {
    std::string_view in;
    std::string_view name;
    S status;
    int64_t ts;
    std::string_view host;
    std::string_view message;
    std::vector<std::string> tags;
  } cases[] = {
      {"_sc|db.up|0|h:web1|m:all good|#role:db", "db.up", S::serviceCheckStatusOK, 0, "web1", "all good",
       {"role:db"}},
      {"_sc|db.up|1", "db.up", S::serviceCheckStatusWarning, 0, "", "", {}},
      {"_sc|db.up|2|d:-5", "db.up", S::serviceCheckStatusCritical, -5, "", "", {}},
      {"_sc|db.up|3|d:1700000000|x:skip||#a,,b", "db.up", S::serviceCheckStatusUnknown, 1700000000, "", "",
       {"a", "", "b"}},
      {"_sc|a b:c|0|m:", "a b:c", S::serviceCheckStatusOK, 0, "", "", {}},
      // The fourth byte is not examined.
      {"_scXdb.up|0|h:x", "db.up", S::serviceCheckStatusOK, 0, "x", "", {}},
  };
  for (const auto& c : cases) {
    parsedServiceCheck sc;
    util::Error err = p_.parseServiceCheck(c.in, sc);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(sc.name, c.name) << c.in;
    EXPECT_EQ(sc.status, c.status) << c.in;
    EXPECT_EQ(sc.timestamp, c.ts) << c.in;
    EXPECT_EQ(sc.hostname, c.host) << c.in;
    EXPECT_EQ(sc.message, c.message) << c.in;
    EXPECT_EQ(Strings(sc.tags), c.tags) << c.in;
  }
}

TEST_F(ParserTest, ServiceCheckErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {"_sc|db.up", "invalid zepstatsd service check format"},
      {"_sc", "invalid zepstatsd service check format"},
      {"||", "invalid zepstatsd service check format"},
      {"_sc||0", "invalid zepstatsd service check name: empty name"},
      {"_sc|db.up|4", "invalid zepstatsd service check status: \"4\""},
      {"_sc|db.up|", "invalid zepstatsd service check status: \"\""},
      {"_sc|db.up|00", "invalid zepstatsd service check status: \"00\""},
      {"_sc|db.up|OK|m:x", "invalid zepstatsd service check status: \"OK\""},
  };
  for (const auto& c : cases) {
    parsedServiceCheck sc;
    util::Error err = p_.parseServiceCheck(c.in, sc);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_TRUE(sc.name.empty()) << c.in;
  }
}

// ---- Fields -------------------------------------------------------------------------------

TEST(NextFieldTest, TrailingSeparatorYieldsOneMoreEmptyField) {
  std::vector<std::string> fields;
  FieldSplit f{{}, "a||b|", true};
  while (f.hasRest) {
    f = nextField(f.rest);
    fields.emplace_back(f.field);
  }
  EXPECT_THAT(fields, ElementsAreArray({"a", "", "b", ""}));
}

TEST(NextFieldTest, SeparatorsAtEveryPositionAndNearBytes) {
  // Bytes next to the separators' values and with the high bit set never
  // count as separators, wherever they sit in a word.
  const std::string fillers[] = {"a", "\x7b", "\x7d", "\xfc", "\x2b", "\x2d", "\xac", std::string(1, '\0')};
  for (const std::string& fill : fillers) {
    for (size_t len = 0; len < 40; len++) {
      for (size_t at = 0; at <= len; at++) {
        std::string msg(len, fill[0]);
        msg.insert(at, "|");
        const FieldSplit f = nextField(msg);
        ASSERT_TRUE(f.hasRest);
        EXPECT_EQ(f.field.size(), at) << len << " " << at;
        EXPECT_EQ(f.rest.size(), len - at);
      }
      EXPECT_FALSE(nextField(std::string(len, fill[0])).hasRest) << len;
    }
  }
}

TEST_F(ParserTest, TagsOfEveryLengthAreCutAtTheirCommas) {
  for (size_t len = 0; len < 40; len++) {
    std::vector<std::string> want;
    std::string raw;
    for (size_t k = 0; k < 4; k++) {
      // Tags of length len, len+1, ... made of bytes near ','.
      want.emplace_back(len + k, static_cast<char>(k % 2 == 0 ? '+' : '-'));
      raw += (k == 0 ? "" : ",") + want.back();
    }
    std::vector<InternedString> tags;
    p_.parseTags(raw, tags);
    EXPECT_THAT(Strings(tags), ElementsAreArray(want)) << raw;
    auto s = p_.parseMetricSample("m:1|c|#" + raw);
    ASSERT_TRUE(s.has_value()) << raw;
    EXPECT_THAT(Strings(s->tags), ElementsAreArray(want)) << raw;
  }
}

TEST(FormatChecksTest, SeparatorCounts) {
  EXPECT_FALSE(hasMetricSampleFormat("m:1"));
  EXPECT_TRUE(hasMetricSampleFormat("m:1|c"));
  EXPECT_TRUE(hasMetricSampleFormat("m:1|c|@1|#a"));
  EXPECT_FALSE(hasMetricSampleFormat("m:1|c|@1|#a|"));
  EXPECT_FALSE(hasServiceCheckFormat("_sc|"));
  EXPECT_FALSE(hasServiceCheckFormat("||"));
  EXPECT_TRUE(hasServiceCheckFormat("_sc||"));
}

}  // namespace
}  // namespace kelvane::zepstatsd
