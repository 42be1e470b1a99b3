#include "pkg/trace/traceutil/traceutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace kelvane::trace::traceutil {
namespace {

std::unique_ptr<pb::Span> MakeSpan(uint64_t id, uint64_t parent, std::string service = "svc") {
  auto s = std::make_unique<pb::Span>();
  s->TraceID = 7;
  s->SpanID = id;
  s->ParentID = parent;
  s->Service = std::move(service);
  return s;
}

TEST(NormalizeTest, Names) {
  struct Case {
    std::string in;
    std::string want;
    const Reason* reason;
  };
  const Case cases[] = {
      {"", "unnamed_operation", ReasonEmpty()},
      {"GET /users/list", "GET_users_list", nullptr},
      {"__init__", "init", nullptr},
      {"db.query..", "db.query..", nullptr},
      {"foo_.bar", "foo.bar", nullptr},
      {"a._b", "a.b", nullptr},
      {"a.._b", "a..b", nullptr},
      {"123", "unnamed_operation", ReasonInvalid()},
      {"café", "caf", nullptr},
      {std::string(600, 'a'), std::string(500, 'a'), ReasonTooLong()},
      {std::string(501, 'a'), std::string(500, 'a'), ReasonTooLong()},
      {std::string(500, 'a'), std::string(500, 'a'), nullptr},
      {std::string(501, '1'), "unnamed_operation", ReasonInvalid()},
  };
  for (const auto& c : cases) {
    auto got = NormalizeName(c.in);
    EXPECT_EQ(got.value, c.want) << c.in;
    EXPECT_EQ(got.reason, c.reason) << c.in;
  }
}

TEST(NormalizeTest, Services) {
  struct Case {
    std::string in;
    std::string lang;
    std::string want;
    const Reason* reason;
  };
  const Case cases[] = {
      {"", "python", "unnamed-python-service", ReasonEmpty()},
      {"", "", "unnamed-service", ReasonEmpty()},
      {"!!!", "ruby", "unnamed-ruby-service", ReasonInvalid()},
      {"My Service", "java", "my_service", nullptr},
      {std::string(501, 'b'), "go", std::string(500, 'b'), ReasonTooLong()},
  };
  for (const auto& c : cases) {
    auto got = NormalizeService(c.in, c.lang);
    EXPECT_EQ(got.value, c.want) << c.in;
    EXPECT_EQ(got.reason, c.reason) << c.in;
  }
  // The memo is bounded: many distinct languages still get their own name.
  for (int i = 0; i < 1000; ++i) {
    const std::string lang = "lang" + std::to_string(i);
    EXPECT_EQ(NormalizeService("", lang).value, "unnamed-" + lang + "-service");
  }
}

TEST(NormalizeTest, Tags) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Env:Prod", "env:prod"},
      {"__a__b__", "a_b"},
      {"a!!b??", "a_b"},
      {"1abc", "abc"},
      {":abc", ":abc"},
      {"ÀB", "àb"},
      {"x" + std::string(600, 'y'), "x" + std::string(499, 'y')},
      {"a" + std::string(2000, '!'), "a"},
      {"!!!", ""},
      {"a1.b/c-d", "a1.b/c-d"},
      {"K\xe2\x84\xaa", "k\xe2\x84\xaa"},  // the Kelvin sign keeps its width, so stays
      {"\xc4\xb0x", "\xc4\xb0x"},          // U+0130 lower-cases to a narrower text: kept
      {"a\xff\xfe"
       "b",
       "a_b"},  // invalid bytes are one-byte illegal characters
      {"a\xef\xbf\xbd"
       "b",
       "a_b"},  // a real U+FFFD is one 3-byte illegal character
      {"Δelta 42", "δelta_42"},
      {"a  ", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTag(c.in), c.want) << c.in;
}

// The quick checks say "unchanged" only where the full rules agree, and do
// say it for the usual texts.
TEST(NormalizeTest, QuickChecksAgreeWithTheRules) {
  for (std::string_view t : {"prod", "checkout-service", "env:staging", "a_b", "api/v1.2", ":x"}) {
    EXPECT_TRUE(IsNormalizedTag(t)) << t;
  }
  for (std::string_view n : {"http.request", "postgres.query", "Web_Request", "db.query..", "a1"}) {
    EXPECT_TRUE(IsNormalizedName(n)) << n;
  }
  EXPECT_FALSE(IsNormalizedTag(std::string(501, 'a')));
  EXPECT_EQ(detail::NormalizeTagFully(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_TRUE(IsNormalizedTag(std::string(500, 'a')));
  EXPECT_FALSE(IsNormalizedName(std::string(501, 'a')));
  EXPECT_TRUE(IsNormalizedName(std::string(500, 'a')));
  const std::string alphabet[] = {"a", "z", "Q", "0", "9", "_", ".", ":", "/", "-", " ", "!", "\xc3\xa9", "\xff"};
  std::mt19937 rng(33);
  int tagsKept = 0;
  int namesKept = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    const size_t n = rng() % 7;
    for (size_t k = 0; k < n; ++k) s += alphabet[rng() % std::size(alphabet)];
    if (IsNormalizedTag(s)) {
      ++tagsKept;
      ASSERT_EQ(detail::NormalizeTagFully(s), s) << s;
    }
    if (IsNormalizedName(s)) {
      ++namesKept;
      const Normalized got = detail::NormalizeNameFully(s);
      ASSERT_EQ(got.value, s) << s;
      ASSERT_EQ(got.reason, nullptr) << s;
    }
    // Both forms give the same answer whichever way they go.
    ASSERT_EQ(NormalizeTag(s), detail::NormalizeTagFully(s)) << s;
    const Normalized a = NormalizeName(s);
    const Normalized b = detail::NormalizeNameFully(s);
    ASSERT_EQ(a.value, b.value) << s;
    ASSERT_EQ(a.reason, b.reason) << s;
  }
  EXPECT_GT(tagsKept, 1000);
  EXPECT_GT(namesKept, 1000);
}

TEST(TruncateTest, UTF8) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"añb", 2, "a"},
      {"añb", 3, "añ"},
      {"añb", 4, "añb"},
      {"abc", 3, "abc"},
      {"€x", 2, ""},
      {"€x", 3, "€"},
      {"a\x80\x80\x80", 2, "a\x80"},  // stray continuation bytes are characters of one byte
      {"a\xe2\x82", 2, "a\xe2"},      // a cut sequence is not a character: cut anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(TraceTest, GetRoot) {
  pb::Trace empty;
  EXPECT_EQ(GetRoot(empty), nullptr);

  pb::Trace t;
  t.push_back(MakeSpan(2, 1));
  t.push_back(MakeSpan(1, 0));
  EXPECT_EQ(GetRoot(t)->SpanID, 1u);

  // A cycle: every parent inside the trace gives the last span.
  pb::Trace cycle;
  cycle.push_back(MakeSpan(1, 2));
  cycle.push_back(MakeSpan(2, 1));
  EXPECT_EQ(GetRoot(cycle)->SpanID, 2u);

  // Two orphans: the first in trace order.
  pb::Trace orphans;
  orphans.push_back(MakeSpan(3, 99));
  orphans.push_back(MakeSpan(4, 98));
  orphans.push_back(MakeSpan(5, 3));
  EXPECT_EQ(GetRoot(orphans)->SpanID, 3u);

  // Two children of the same missing parent: the one nearer the front.
  pb::Trace siblings;
  siblings.push_back(MakeSpan(6, 50));
  siblings.push_back(MakeSpan(7, 50));
  EXPECT_EQ(GetRoot(siblings)->SpanID, 6u);
}

TEST(TraceTest, ComputeTopLevelAndEnv) {
  pb::Trace t;
  t.push_back(MakeSpan(1, 0, "a"));
  t.push_back(MakeSpan(2, 1, "a"));
  t.push_back(MakeSpan(3, 1, "b"));
  t.push_back(MakeSpan(4, 42, "a"));
  ComputeTopLevel(t);
  EXPECT_TRUE(HasTopLevel(*t[0]));
  EXPECT_FALSE(HasTopLevel(*t[1]));
  EXPECT_FALSE(t[1]->Metrics.has_value());
  EXPECT_TRUE(HasTopLevel(*t[2]));
  EXPECT_TRUE(HasTopLevel(*t[3]));

  EXPECT_EQ(GetEnv(t), "");
  SetMeta(*t[1], "env", "");
  SetMeta(*t[2], "env", "prod");
  EXPECT_EQ(GetEnv(t), "");  // the first span carrying env wins, even empty
}

// Small chunks and large ones (searched differently) mark the same spans as
// a plain reading of the rule does: top-level unless the last span with the
// parent ID has the same service. Duplicate span IDs and missing parents
// included.
TEST(TraceTest, ComputeTopLevelAnySize) {
  std::mt19937_64 rng(11);
  for (size_t n : {1, 2, 5, 16, 17, 40, 300}) {
    for (int round = 0; round < 20; ++round) {
      pb::Trace t;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t id = 1 + rng() % (n + 2);  // some IDs repeat
        const uint64_t parent = rng() % (n + 4);  // 0: no parent; some parents missing
        t.push_back(MakeSpan(id, parent, rng() % 3 == 0 ? "b" : "a"));
      }
      std::vector<bool> want(n);
      for (size_t i = 0; i < n; ++i) {
        const pb::Span* parent = nullptr;
        for (size_t j = 0; j < n; ++j) {
          if (t[j]->SpanID == t[i]->ParentID) parent = t[j].get();
        }
        want[i] = t[i]->ParentID == 0 || parent == nullptr || parent->Service != t[i]->Service;
      }
      ComputeTopLevel(t);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(HasTopLevel(*t[i]), want[i]) << "size " << n << " span " << i;
    }
  }
}

TEST(SpanTest, Accessors) {
  pb::Span s;
  EXPECT_FALSE(GetMeta(s, "k"));
  EXPECT_EQ(GetMetaDefault(s, "k", "d"), "d");
  SetMeta(s, "k", "v");
  EXPECT_EQ(GetMeta(s, "k"), "v");
  SetMetric(s, "_zr.top_level", 1);
  UpdateTracerTopLevel(s);
  EXPECT_TRUE(HasTopLevel(s));
  SetMetric(s, "_zr.measured", 2);
  EXPECT_FALSE(IsMeasured(s));
  DeleteMetric(s, "_zr.measured");
  EXPECT_FALSE(GetMetric(s, "_zr.measured"));
}

}  // namespace
}  // namespace kelvane::trace::traceutil
