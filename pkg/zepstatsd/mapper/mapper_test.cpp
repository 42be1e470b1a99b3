/*
 * Checks the mapper from template expansion up to profiles read from YAML. Most tests build a
 * small mapper through Build and Profile, call Map and compare the name and tags it returns. The
 * cache is observed from outside, by comparing the pointers that Map returns, and the error tests
 * pin the message texts. One test runs several threads against a cache smaller than the set of
 * names.
 */
#include "pkg/zepstatsd/mapper/mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "pkg/config/keys.h"

namespace kelvane::zepstatsd::mapper {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Returns nullptr after a failed build, so a caller that goes on to use the mapper should assert
// on it first. The streamed error text is evaluated only when the expectation fails, so error() is
// not read on a good result.
std::unique_ptr<MetricMapper> Build(std::vector<MappingProfileConfig> profiles, int cacheSize = 1000) {
  auto m = NewMetricMapper(profiles, cacheSize);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m ? std::move(*m) : nullptr;
}

MappingProfileConfig Profile(std::string name, std::string prefix, std::vector<MappingConfig> mappings) {
  return MappingProfileConfig{std::move(name), std::move(prefix), std::move(mappings)};
}

TEST(MetricMapperTest, JobSegmentsBecomeTags) {
  // The empty match type stands for wildcard, so the two stars become $1 and $2.
  auto m = Build({Profile("airflow", "air.",
                          {{"air.job.*.*", "", "air.job", {{"job_name", "$1"}, {"job_id", "$2"}}}})});
  auto r = m->Map("air.job.a.b");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name, "air.job");
  // Compared without order: the tags come out sorted by key, job_id before job_name, and the test
  // does not depend on that.
  EXPECT_THAT(r->Tags, UnorderedElementsAre("job_name:a", "job_id:b"));
  EXPECT_TRUE(r->matched);
}

// Each case builds its own mapper, so no cached result carries over from one to the next. The
// cases cover what a star may match, how group references are read, and which profile and mapping
// win when several could apply.
TEST(MetricMapperTest, Cases) {
  struct Case {
    std::string desc;
    std::vector<MappingProfileConfig> profiles;
    std::string name;
    bool matched;
    std::string wantName;
    std::vector<std::string> wantTags;
  } cases[] = {
      {"star in the middle matches one segment",
       {Profile("p", "a.", {{"a.*.c", "wildcard", "out", {{"mid", "$1"}}}})},
       "a.bbb.c", true, "out", {"mid:bbb"}},
      {"star matches an empty segment",
       {Profile("p", "a.", {{"a.*.c", "wildcard", "out", {{"mid", "$1"}}}})},
       "a..c", true, "out", {"mid:"}},
      {"star never spans a dot",
       {Profile("p", "a.", {{"a.*.c", "wildcard", "out", {}}})},
       "a.b.x.c", false, "", {}},
      {"missing group expands to nothing",
       {Profile("p", "a.", {{"a.*", "", "out", {{"k", "$3"}}}})},
       "a.b", true, "out", {"k:"}},
      {"braces end the group name",
       {Profile("p", "a.", {{"a.*", "", "${1}suffix", {}}})},
       "a.b", true, "bsuffix", {}},
      {"without braces the name runs into the suffix",
       {Profile("p", "a.", {{"a.*", "", "$1suffix", {}}})},
       "a.b", true, "", {}},
      {"double dollar is one dollar sign",
       {Profile("p", "a.", {{"a.*", "", "x$$1", {}}})},
       "a.b", true, "x$1", {}},
      {"named group of a regex",
       {Profile("p", "a.", {{"a\\.(?P<seg>[a-z]+)", "regex", "n.${seg}", {{"s", "$seg"}}}})},
       "a.hello", true, "n.hello", {"s:hello"}},
      {"regex must match the whole name",
       {Profile("p", "a.", {{"a\\.b", "regex", "out", {}}})},
       "a.bc", false, "", {}},
      {"first matching mapping wins",
       {Profile("p", "a.", {{"a.*", "", "first", {}}, {"a.b", "", "second", {}}})},
       "a.b", true, "first", {}},
      {"star prefix profile shadows later profiles",
       {Profile("all", "*", {{"x.*", "", "from.all", {}}}), Profile("p", "a.", {{"a.*", "", "from.p", {}}})},
       "a.b", false, "", {}},
      {"only the first fitting profile is tried",
       {Profile("p1", "a.", {{"a.x", "", "p1", {}}}), Profile("p2", "a.b", {{"a.b", "", "p2", {}}})},
       "a.b", false, "", {}},
      {"two stars and tags in either order",
       {Profile("p", "svc.", {{"svc.*.req.*", "", "svc.requests", {{"service", "$1"}, {"code", "$2"}}}})},
       "svc.web.req.200", true, "svc.requests", {"code:200", "service:web"}},
      {"group that did not take part expands to nothing",
       {Profile("p", "a.", {{"a\\.(x)?(y)", "regex", "out$1", {}}})},
       "a.y", true, "out", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.desc);
    auto m = Build(c.profiles);
    ASSERT_NE(m, nullptr);
    auto r = m->Map(c.name);
    // Comparing the two truth values catches an unexpected match as well as a missing one. The
    // name and tags are checked only when there is a result to read.
    ASSERT_EQ(r != nullptr, c.matched);
    if (r) {
      EXPECT_EQ(r->Name, c.wantName);
      EXPECT_THAT(r->Tags, ::testing::UnorderedElementsAreArray(c.wantTags));
    }
  }
}

// A star cannot take "x.y", since its group stops at the first dot; the dots in the pattern fix
// the number of segments.
TEST(MetricMapperTest, ThreeSegmentWildcardRefusesFourSegments) {
  auto m = Build({Profile("p", "a.", {{"a.*.c", "", "out", {}}})});
  EXPECT_NE(m->Map("a.x.c"), nullptr);
  EXPECT_EQ(m->Map("a.x.y.c"), nullptr);
}

// Each row has a single fault, and its whole message is compared. Profile and mapping numbers
// count from 0, so the second mapping is reported as "mapping num 1". "Wildcard" is refused
// because match types are compared with case.
TEST(MetricMapperTest, BuildErrors) {
  struct Case {
    std::vector<MappingProfileConfig> profiles;
    int cacheSize;
    std::string err;
  } cases[] = {
      {{Profile("", "a.", {})}, 10, "missing profile name 0"},
      {{Profile("ok", "a.", {}), Profile("", "a.", {})}, 10, "missing profile name 1"},
      {{Profile("p", "", {})}, 10, "missing prefix for profile: p"},
      {{Profile("p", "a.", {{"a.*", "Wildcard", "n", {}}})}, 10,
       "profile: p, mapping num 0: invalid match type, must be `wildcard` or `regex`"},
      {{Profile("p", "a.", {{"a.*", "", "n", {}}, {"a.*", "", "", {}}})}, 10,
       "profile: p, mapping num 1: name is required"},
      {{Profile("p", "a.", {{"", "", "n", {}}})}, 10, "profile: p, mapping num 0: match is required"},
      {{Profile("p", "a.", {{"a.**", "", "n", {}}})}, 10,
       "invalid wildcard match pattern `a.**`, it should not contain consecutive `*`"},
      {{Profile("p", "a.", {{"a. b", "", "n", {}}})}, 10,
       "invalid wildcard match pattern `a. b`, it does not match allowed match regex `^[a-zA-Z0-9\\-_*.]+$`"},
      {{Profile("p", "a.", {{"a.$", "", "n", {}}})}, 10,
       "invalid wildcard match pattern `a.$`, it does not match allowed match regex `^[a-zA-Z0-9\\-_*.]+$`"},
      {{Profile("p", "a.", {{"a.*", "", "n", {}}})}, 0, "Must provide a positive size"},
  };
  for (const auto& c : cases) {
    auto m = NewMetricMapper(c.profiles, c.cacheSize);
    ASSERT_FALSE(m.has_value()) << c.err;
    EXPECT_EQ(m.error().message(), c.err);
  }
  // The end of this message is RE2's own wording, so only the part written by the mapper is
  // compared. It shows the pattern without the added anchors.
  auto bad = NewMetricMapper({Profile("p", "a.", {{"a.(", "regex", "n", {}}})}, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid match `a.(`. cannot compile regex: ")) << bad.error().message();
}

// With room for two entries, the third cached name must evict one. The steps depend on their
// order, since each lookup also changes which entry was used last.
TEST(MetricMapperTest, CachesMatchedAndUnmatchedNames) {
  auto m = Build({Profile("p", "a.", {{"a.x", "", "mapped", {}}})}, 2);
  // Outside every profile: no cache entry; a second call still answers nothing.
  EXPECT_EQ(m->Map("zzz"), nullptr);
  auto first = m->Map("a.x");
  ASSERT_NE(first, nullptr);
  // Answered from the cache: the very same record.
  EXPECT_EQ(m->Map("a.x"), first);
  // The first call stores a "no match" record and the second is answered from it; both look the
  // same to the caller.
  EXPECT_EQ(m->Map("a.nomatch"), nullptr);
  EXPECT_EQ(m->Map("a.nomatch"), nullptr);
  // a.x was used less recently than a.nomatch; a third name evicts it.
  EXPECT_EQ(m->Map("a.other"), nullptr);
  // Computed afresh after the eviction, which also pushes out a.nomatch, by now the oldest entry.
  auto again = m->Map("a.x");
  ASSERT_NE(again, nullptr);
  // first still holds the old record, so its address cannot have been reused: a different pointer
  // proves that a new record was made.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->Name, "mapped");
}

// Twenty names share eight cache entries, so hits, misses and evictions mix while the threads run.
// The offset t keeps the threads on neighbouring names, where they are likely to compute or evict
// the same entry.
TEST(MetricMapperTest, ConcurrentLookupsAgree) {
  auto m = Build({Profile("p", "a.", {{"a.*", "", "out.$1", {}}})}, 8);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        const std::string name = "a." + std::to_string((i + t) % 20);
        auto r = m->Map(name);
        // Counted in an atomic and checked after the join, so the threads themselves make no test
        // assertions.
        if (!r || r->Name != "out." + std::to_string((i + t) % 20)) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ExpandTemplateTest, MalformedReferencesAreText) {
  // Index 0 stands for the whole match and index 1 for the first group, the layout that Map
  // passes.
  const std::vector<std::string_view> groups{"all", "g1"};
  const std::map<std::string, int> named;
  EXPECT_EQ(ExpandTemplate("a$", groups, named), "a$");
  // The dollar sign is written as text and scanning goes on right after it, so "{1" follows
  // unchanged.
  EXPECT_EQ(ExpandTemplate("a${1", groups, named), "a${1");
  EXPECT_EQ(ExpandTemplate("${}", groups, named), "${}");
  EXPECT_EQ(ExpandTemplate("$-x", groups, named), "$-x");
  // The dot is not a name byte, so it ends the first reference without braces.
  EXPECT_EQ(ExpandTemplate("$1.$0", groups, named), "g1.all");
  // Well formed but with more digits than the nine accepted, so it expands to nothing instead of
  // staying as text.
  EXPECT_EQ(ExpandTemplate("$99999999999999999999", groups, named), "");
}

// Follows the whole path from YAML text through GetMappingProfiles and NewMetricMapper to Map,
// with one wildcard mapping that gives no match_type and one regex mapping without tags.
TEST(GetMappingProfilesTest, ProfilesFromTheConfigurationFileBuildAMapper) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::KeyEnvironment env;
  env.paths = config::ProductPaths{"/c", "/k", "/r", "/g", "/d"};
  config::InitConfig(*cfg, env);
  cfg->SetConfigType("yaml");
  // YAML keeps backslashes in single quotes as they are, so after C++ unescaping the second
  // pattern reads air\.x\.(.*).
  std::istringstream yaml(
      "zepstatsd_mapper_profiles:\n"
      "  - name: airflow\n"
      "    prefix: 'air.'\n"
      "    mappings:\n"
      "      - match: 'air.job.*.*'\n"
      "        name: 'air.job'\n"
      "        tags:\n"
      "          job_name: '$1'\n"
      "          job_id: '$2'\n"
      "      - match: 'air\\.x\\.(.*)'\n"
      "        match_type: regex\n"
      "        name: 'air.x'\n");
  ASSERT_FALSE(cfg->ReadConfig(yaml));
  auto profiles = GetMappingProfiles(*cfg);
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].Name, "airflow");
  EXPECT_EQ((*profiles)[0].Prefix, "air.");
  ASSERT_EQ((*profiles)[0].Mappings.size(), 2u);
  EXPECT_EQ((*profiles)[0].Mappings[1].MatchType, "regex");
  auto m = NewMetricMapper(*profiles, 10);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto r = (*m)->Map("air.job.a.b");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name, "air.job");
  EXPECT_THAT(r->Tags, UnorderedElementsAre("job_name:a", "job_id:b"));
  // The first mapping needs "air.job." and four segments, so this name is answered by the regex
  // mapping.
  ASSERT_NE((*m)->Map("air.x.y"), nullptr);
}

}  // namespace
}  // namespace kelvane::zepstatsd::mapper
