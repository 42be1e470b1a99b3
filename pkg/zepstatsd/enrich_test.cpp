/*
 * Feeds literal statsd messages through the enrichment entry points and checks the resulting
 * samples, events and service checks field by field, along with the counters they move. The
 * EnrichTest fixture owns a parser, settings, an origin cache and one reused sample list; a test
 * changes the settings, parses through Parse or One, then reads the slots. Expvars and the
 * telemetry registry are process-wide and outlive each test, so most counter checks read a value
 * first and compare the difference afterwards. Some tests parse directly with their own parser,
 * tally or output record.
 */
#include "pkg/zepstatsd/enrich.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/expvar/expvar.h"
#include "pkg/tagset/tagset.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/mapper/mapper.h"

namespace kelvane::zepstatsd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The value of one series of the process-wide telemetry registry, or -1
// when it is absent.
double Series(const std::string& line_prefix) {
  // Gathers the whole registry as text on each call and scans it line by line, so the caller has
  // to spell the labels exactly as the registry prints them, in the same order.
  std::istringstream in(telemetry::DefaultRegistry().Gather());
  std::string line;
  while (std::getline(in, line)) {
    // The added space ends the match at the end of the series name and labels, so a longer name
    // that merely starts with the same text is passed over. What follows the space is read as the
    // value.
    if (line.starts_with(line_prefix + " ")) return std::stod(line.substr(line_prefix.size() + 1));
  }
  // Counters do not go below zero, so -1 cannot be mistaken for a real count.
  return -1;
}

// Count of one `processed` series. The origin is "" for messages counted without per-origin
// telemetry.
double Processed(std::string_view type, std::string_view state, std::string_view origin) {
  const double v = Series("zepstatsd__processed{message_type=\"" + std::string(type) + "\",state=\"" +
                          std::string(state) + "\",origin=\"" + std::string(origin) + "\"}");
  // A series that does not exist yet reads as 0, so a before-and-after difference works even when
  // the test makes the first increment. Call Series directly where absent and zero must be told
  // apart.
  return v < 0 ? 0 : v;
}

// Hashes given with the tags are the tags' own: none at all, or one per
// tag equal to tagset::HashTag of it.
void ExpectTagHashesMatch(const SampleList& samples) {
  for (const auto& s : samples) {
    // A sample without hashes passes here, so a test that requires hashes has to check their
    // number itself.
    if (s.tagHashes.empty()) continue;
    // Has to be an ASSERT: the loop below indexes tagHashes by tag position and would read past
    // the end if there were fewer hashes than tags. It returns from this helper only; the calling
    // test carries on.
    ASSERT_EQ(s.tagHashes.size(), s.Tags.size()) << s.Name;
    for (size_t i = 0; i < s.Tags.size(); i++) {
      EXPECT_EQ(s.tagHashes[i], tagset::HashTag(s.Tags[i])) << s.Name << " tag " << s.Tags[i];
    }
  }
}

// googletest builds a new fixture for each test, so settings, origin cache and sample list start
// out empty every time. Within one test they persist, and settings changed halfway apply to the
// messages parsed after that.
class EnrichTest : public ::testing::Test {
 protected:
  // Every sample produced by a test.
  void TearDown() override { ExpectTagHashesMatch(samples_); }

  // Appends to samples_ without clearing it, so tests can look at what a message adds to, or
  // leaves alone in, a filled list. The hash check runs over the whole list, earlier samples
  // included.
  util::Error Parse(std::string_view msg, std::string_view origin = "", bool originTelemetry = false) {
    util::Error err = parseMetricMessage(settings_, origins_, samples_, p_, msg, origin, originTelemetry);
    ExpectTagHashesMatch(samples_);
    return err;
  }

  // Declared before p_, which is constructed from it: members are built in declaration order and
  // destroyed in reverse, so the pool exists for as long as the parser does.
  float64ListPool pool_{false};
  parser p_{pool_, 4096, false};
  EnrichSettings settings_;
  OriginTelemetryCache origins_;
  SampleList samples_;

  // Parses a message that must give exactly one sample. The reference points into slot 0 of
  // samples_, which the next call refills, so read what you need from it before calling again.
  const metrics::MetricSample& One(std::string_view msg, std::string_view origin = "") {
    samples_.clear();
    util::Error err = Parse(msg, origin);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(samples_.size(), 1u) << msg;
    static const metrics::MetricSample empty;
    return samples_.empty() ? empty : samples_[0];
  }
};

TEST_F(EnrichTest, SpecialTagsAreTakenOut) {
  settings_.defaultHostname = "default-host";
  struct Case {
    std::string desc;
    std::string msg;
    bool precedence;
    std::string origin;
    std::vector<std::string> tags;
    std::string host;
    std::string wantOrigin;
    std::string k8s;
    std::string card;
  } cases[] = {
      {"all three, precedence off", "m:1|g|#A,host:h1,zr.internal.entity_id:p1,zr.internal.card:high,B", false,
       "listener-origin", {"A", "B"}, "h1", "listener-origin", "kubernetes_pod_uid://p1", "high"},
      {"all three, precedence on", "m:1|g|#A,host:h1,zr.internal.entity_id:p1,zr.internal.card:high,B", true,
       "listener-origin", {"A", "B"}, "h1", "", "kubernetes_pod_uid://p1", "high"},
      {"second host tag wins", "m:1|g|#host:a,host:b", false, "", {}, "b", "", "", ""},
      {"empty host tag gives an empty host", "m:1|g|#host:", false, "", {}, "", "", "", ""},
      {"no host tag: default host", "m:1|g|#x:y", false, "", {"x:y"}, "default-host", "", "", ""},
      {"entity none: no pod origin", "m:1|g|#zr.internal.entity_id:none", false, "o", {}, "default-host", "o",
       "", ""},
      {"entity none with precedence: no origin at all", "m:1|g|#zr.internal.entity_id:none", true, "o", {},
       "default-host", "", "", ""},
      {"empty entity keeps the origin", "m:1|g|#zr.internal.entity_id:", true, "o", {}, "default-host", "o", "",
       ""},
      {"prefix match is case-sensitive", "m:1|g|#HOST:x,Host:y", false, "", {"HOST:x", "Host:y"}, "default-host",
       "", "", ""},
      {"last cardinality wins", "m:1|g|#zr.internal.card:low,zr.internal.card:orchestrator", false, "", {},
       "default-host", "", "", "orchestrator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    settings_.entityIDPrecedenceEnabled = c.precedence;
    // Each case refills the same slot, so a host or cardinality left behind by the case before
    // would show up as a mismatch.
    const auto& s = One(c.msg, c.origin);
    EXPECT_EQ(s.Tags, c.tags);
    EXPECT_EQ(s.Host, c.host);
    EXPECT_EQ(s.OriginID, c.wantOrigin);
    EXPECT_EQ(s.K8sOriginID, c.k8s);
    EXPECT_EQ(s.Cardinality, c.card);
  }
}

TEST_F(EnrichTest, ExtractTagsMetadataWorksInPlace) {
  // Long texts so that the strings own heap buffers, and short ones that do not.
  std::vector<std::string> tags{"host:a-rather-long-host-name-beyond-small-buffers", "keep:1",
                                "zr.internal.entity_id:p", "keep:a-rather-long-tag-value-beyond-small-buffers",
                                "zr.internal.card:high"};
  TagsMetadata md;
  // Precedence is off, so both the passed origin and the pod origin are expected back.
  extractTagsMetadata(tags, "def", "orig", false, md);
  // The kept tags stood at positions 1 and 3 and have to close up to 0 and 1 in the same order,
  // with the list shortened to two.
  EXPECT_THAT(tags, ElementsAre("keep:1", "keep:a-rather-long-tag-value-beyond-small-buffers"));
  EXPECT_EQ(md.host, "a-rather-long-host-name-beyond-small-buffers");
  EXPECT_EQ(md.origin, "orig");
  EXPECT_EQ(md.k8sOriginID, "kubernetes_pod_uid://p");
  EXPECT_EQ(md.cardinality, "high");
}

// The same tag text is treated differently by source: "host:" from the mapper sets the host,
// whereas "host:" from the extra tags stays in the list as a plain tag.
TEST_F(EnrichTest, ExtraTagsAreOrdinaryAndMapperTagsAreSpecial) {
  settings_.defaultHostname = "def";
  settings_.extraTags = {"host:from-extra", "env:prod"};
  auto m = mapper::NewMetricMapper(
      {{"p", "mapped.", {{"mapped.*", "", "renamed", {{"host", "$1"}, {"k", "v"}}}}}}, 10);
  ASSERT_TRUE(m.has_value());
  settings_.mapper = std::move(*m);

  // This name lacks the "mapped." prefix, so the mapper leaves it alone and the default host
  // applies.
  const auto& plain = One("other:1|c|#a");
  EXPECT_EQ(plain.Host, "def");
  EXPECT_THAT(plain.Tags, ElementsAre("a", "host:from-extra", "env:prod"));

  // The wildcard captures "web7", so the mapper's tag becomes "host:web7" and is taken out as the
  // host. The remaining order is the message's own tags, then the mapper's, then the extra ones.
  const auto& mapped = One("mapped.web7:1|c|#a");
  EXPECT_EQ(mapped.Name, "renamed");
  EXPECT_EQ(mapped.Host, "web7");
  EXPECT_THAT(mapped.Tags, ElementsAre("a", "k:v", "host:from-extra", "env:prod"));
}

// Special tags must leave the hash list together with the tag list. For "#a,host:h,b" three hashes
// remain, for a, b and env:prod; one kept for "host:h" would shift those after it.
TEST_F(EnrichTest, TagHashesComeWithEveryKindOfTag) {
  auto m = mapper::NewMetricMapper({{"p", "mapped.", {{"mapped.*", "", "renamed", {{"k", "$1"}}}}}}, 10);
  ASSERT_TRUE(m.has_value());
  settings_.mapper = std::move(*m);
  struct Case {
    std::string msg;
    std::vector<std::string> tags;
  } cases[] = {
      {"plain:1|c|#a,host:h,b", {"a", "b", "env:prod"}},
      {"mapped.x:1:2|c|#zr.internal.card:low,a", {"a", "k:x", "env:prod"}},
      {"none:1|c", {"env:prod"}},
  };
  // Extra tags set as the server sets them (hashed once) or assigned.
  for (bool hashedOnce : {true, false}) {
    if (hashedOnce) {
      settings_.SetExtraTags({"env:prod"});
    } else {
      settings_.extraTags = {"env:prod"};
      // The first round left a hash behind for this very tag. Without clearing it, the second
      // round would take the precomputed path again and never hash per sample.
      settings_.extraTagHashes.clear();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.msg);
      samples_.clear();
      ASSERT_FALSE(Parse(c.msg));
      ASSERT_FALSE(samples_.empty());
      for (const auto& s : samples_) {
        EXPECT_EQ(s.Tags, c.tags);
        // Given, not left to the aggregator.
        EXPECT_EQ(s.tagHashes.size(), c.tags.size());
      }
    }
  }
}

TEST_F(EnrichTest, TextsOfEveryLengthAreCopiedWhole) {
  // Names, tags and hosts of every length up to past the short-copy
  // sizes, over slots whose earlier texts were longer or shorter.
  settings_.metricPrefix = "ns.";
  for (size_t round = 0; round < 2; round++) {
    for (size_t len = 1; len < 70; len++) {
      // The first round grows from 1 to 69 characters and the second shrinks from 69 to 1, so a
      // slot is overwritten by both longer and shorter texts.
      const size_t n = round == 0 ? len : 70 - len;
      std::string text;
      // Seven shares no factor with 26, so the letters run through the whole alphabet before
      // repeating, and the start shifts with n: length 1 gives "b", length 2 gives "cj". A stale
      // or cut-off tail therefore differs from the expected text. Lower-case letters alone also
      // keep separators out of the message.
      for (size_t i = 0; i < n; i++) text += static_cast<char>('a' + (i * 7 + n) % 26);
      const auto& s = One(text + ":1|g|#" + text + ",host:" + text + ",x" + text);
      EXPECT_EQ(s.Name, "ns." + text);
      EXPECT_THAT(s.Tags, ElementsAre(text, "x" + text));
      EXPECT_EQ(s.Host, text);
    }
  }
}

// Tag texts have to stay valid until they are copied into the samples, even when the interner
// drops its strings in between.
TEST_F(EnrichTest, TagsSurviveInternerResetsDuringTheirMessage) {
  // An interner with room for two strings resets several times while the
  // message's ten distinct tags and its name are read and enriched.
  parser small(pool_, 2, false);
  settings_.extraTags = {"extra:tag"};
  // Two values, so the same ten tags have to reach two samples rather than just the first.
  std::string msg = "a.metric.name.longer.than.small.buffers:1:2|d|#";
  std::vector<std::string> want;
  for (int i = 0; i < 10; i++) {
    want.push_back("tag" + std::to_string(i) + ":a-value-long-enough-to-live-on-the-heap");
    msg += (i == 0 ? "" : ",") + want.back();
  }
  want.push_back("extra:tag");
  // Later rounds begin with whatever the interner kept from the round before and write into slots
  // that already hold these texts.
  for (int round = 0; round < 3; round++) {
    samples_.clear();
    ASSERT_FALSE(parseMetricMessage(settings_, origins_, samples_, small, msg, "", false));
    ASSERT_EQ(samples_.size(), 2u);
    for (const auto& s : samples_) {
      EXPECT_EQ(s.Name, "a.metric.name.longer.than.small.buffers");
      EXPECT_EQ(s.Tags, want);
      ASSERT_EQ(s.tagHashes.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(s.tagHashes[i], tagset::HashTag(want[i])) << i;
    }
  }
}

TEST_F(EnrichTest, NamespaceExemptionsAndBlocklist) {
  settings_.metricPrefix = "ns.";
  settings_.metricPrefixBlacklist = {"zephrel.agent", "zephrel.zepstatsd", "jvm"};
  EXPECT_EQ(One("zephrel.agent.running:1|g").Name, "zephrel.agent.running");
  // Exemptions compare plain text and not dotted parts, so "zephrel.agent" also exempts
  // "zephrel.agentx".
  EXPECT_EQ(One("zephrel.agentx:1|g").Name, "zephrel.agentx");
  EXPECT_EQ(One("cpu:1|g").Name, "ns.cpu");

  // The blocklist is matched against the finished name. Here that is "ns.cpu", so an entry "cpu"
  // does not block it.
  settings_.metricBlocklist = {"cpu"};
  EXPECT_EQ(One("cpu:1|g").Name, "ns.cpu");

  settings_.metricBlocklist = {"ns.cpu"};
  const auto& vars = Expvars();
  const int64_t packets = vars.MetricPackets->Value();
  const int64_t errors = vars.MetricParseErrors->Value();
  const double ok = Processed("metrics", "ok", "");
  samples_.clear();
  // A blocked message is not an error: it returns success, appends nothing and moves neither the
  // packet, error nor ok counts, although it carries two values.
  ASSERT_FALSE(Parse("cpu:1:2|g|#a"));
  EXPECT_EQ(samples_.size(), 0u);
  EXPECT_EQ(vars.MetricPackets->Value(), packets);
  EXPECT_EQ(vars.MetricParseErrors->Value(), errors);
  EXPECT_EQ(Processed("metrics", "ok", ""), ok);
  // The value list still goes back to the pool.
  EXPECT_GT(pool_.get().capacity(), 0u);

  // Without a namespace, the exemptions play no part.
  settings_.metricPrefix.clear();
  // With the namespace gone the finished name is "cpu" itself, so the entry that had no effect
  // earlier now blocks it.
  settings_.metricBlocklist = {"cpu"};
  samples_.clear();
  ASSERT_FALSE(Parse("cpu:1|g"));
  EXPECT_EQ(samples_.size(), 0u);
  // "jvm.x" does start with an exemption, but the answer is false because there is no namespace to
  // be exempt from.
  EXPECT_FALSE(isExcluded("jvm.x", "", settings_.metricPrefixBlacklist));
}

TEST_F(EnrichTest, MultiValueMessageSharesOneTagList) {
  settings_.extraTags = {"extra"};
  settings_.defaultHostname = "h";
  const auto& vars = Expvars();
  const int64_t packets = vars.MetricPackets->Value();
  const double ok = Processed("metrics", "ok", "");
  samples_.clear();
  // The origin is given while per-origin telemetry is off, so it appears in the samples but the
  // counts go to the series with an empty origin.
  ASSERT_FALSE(Parse("lat:1:2:3|ms|@0.5|#a,host:x", "o"));
  ASSERT_EQ(samples_.size(), 3u);
  const double want[] = {1, 2, 3};
  for (size_t i = 0; i < 3; i++) {
    const auto& s = samples_[i];
    EXPECT_EQ(s.Name, "lat");
    EXPECT_EQ(s.Value, want[i]);
    EXPECT_EQ(s.Mtype, metrics::MetricType::Histogram);
    EXPECT_EQ(s.SampleRate, 0.5);
    EXPECT_EQ(s.Host, "x");
    EXPECT_EQ(s.OriginID, "o");
    EXPECT_THAT(s.Tags, ElementsAre("a", "extra"));
  }
  // Packets are counted per sample and not per message: one message with three values adds 3.
  EXPECT_EQ(vars.MetricPackets->Value(), packets + 3);
  EXPECT_EQ(Processed("metrics", "ok", ""), ok + 3);
}

// With a tally, the samples of messages without per-origin counters reach
// the shared counters at Flush, all at once; errors and per-origin counts
// are not held back.
TEST_F(EnrichTest, TallyHoldsCountsUntilFlush) {
  const auto& vars = Expvars();
  const int64_t packets = vars.MetricPackets->Value();
  const int64_t errors = vars.MetricParseErrors->Value();
  const double ok = Processed("metrics", "ok", "");
  const double okOrigin = Processed("metrics", "ok", "pid-9");
  MetricMessageTally tally;
  samples_.clear();
  ASSERT_FALSE(parseMetricMessage(settings_, origins_, samples_, p_, "a:1|c", "", false, &tally));
  // Three values add 3 to the tally, which makes 4 with the message before.
  ASSERT_FALSE(parseMetricMessage(settings_, origins_, samples_, p_, "b:1:2:3|h", "", false, &tally));
  ASSERT_TRUE(parseMetricMessage(settings_, origins_, samples_, p_, "broken", "", false, &tally));
  // With per-origin telemetry on and an origin given, this message bypasses the tally and is
  // counted at once.
  ASSERT_FALSE(parseMetricMessage(settings_, origins_, samples_, p_, "c:1|g", "pid-9", true, &tally));
  EXPECT_EQ(samples_.size(), 5u);
  EXPECT_EQ(tally.samples, 4);
  EXPECT_EQ(vars.MetricPackets->Value(), packets + 1);  // the per-origin message
  EXPECT_EQ(vars.MetricParseErrors->Value(), errors + 1);
  EXPECT_EQ(Processed("metrics", "ok", ""), ok);
  EXPECT_EQ(Processed("metrics", "ok", "pid-9"), okOrigin + 1);

  tally.Flush();
  EXPECT_EQ(tally.samples, 0);
  EXPECT_EQ(vars.MetricPackets->Value(), packets + 5);
  // Rises by 4 while the packets rose by 5, because the fifth sample was counted under "pid-9".
  EXPECT_EQ(Processed("metrics", "ok", ""), ok + 4);
  tally.Flush();  // nothing more
  EXPECT_EQ(vars.MetricPackets->Value(), packets + 5);
}

// "h" and "ms" both become histograms. A set value is not split at colons: "alice:bob" stays one
// raw value and gives one sample, which One insists on.
TEST_F(EnrichTest, TypesAndSetValue) {
  struct Case {
    std::string msg;
    metrics::MetricType type;
    std::string raw;
  } cases[] = {
      {"m:1|g", metrics::MetricType::Gauge, ""},        {"m:1|c", metrics::MetricType::Counter, ""},
      {"m:1|d", metrics::MetricType::Distribution, ""}, {"m:1|h", metrics::MetricType::Histogram, ""},
      {"m:1|ms", metrics::MetricType::Histogram, ""},   {"m:alice:bob|s", metrics::MetricType::Set, "alice:bob"},
  };
  for (const auto& c : cases) {
    const auto& s = One(c.msg);
    EXPECT_EQ(s.Mtype, c.type) << c.msg;
    EXPECT_EQ(s.RawValue, c.raw) << c.msg;
    EXPECT_EQ(s.Timestamp, 0) << c.msg;
  }
}

TEST_F(EnrichTest, ReusedSlotsCarryNothingOver) {
  settings_.defaultHostname = "def";
  // Fills the optional parts of the slot: raw value, sample rate, tags, host, both origins and
  // cardinality. The next lines set by hand the fields that a message does not supply.
  One("first.metric.with.a.long.name:alice|s|@0.1|#zr.internal.card:high,zr.internal.entity_id:e,host:h,t1,t2", "o");
  samples_[0].Timestamp = 99;
  samples_[0].FlushFirstValue = true;
  samples_[0].ContextKey = 42;
  // One clears the list without freeing its records, so this gauge lands in the very slot filled
  // above, and each field must be set anew or reset.
  const auto& s = One("m:2|g");
  EXPECT_EQ(s.Name, "m");
  EXPECT_EQ(s.Value, 2);
  EXPECT_EQ(s.RawValue, "");
  EXPECT_EQ(s.SampleRate, 1);
  EXPECT_THAT(s.Tags, IsEmpty());
  EXPECT_EQ(s.Host, "def");
  EXPECT_EQ(s.OriginID, "");
  EXPECT_EQ(s.K8sOriginID, "");
  EXPECT_EQ(s.Cardinality, "");
  EXPECT_EQ(s.Timestamp, 0);
  EXPECT_FALSE(s.FlushFirstValue);
  EXPECT_FALSE(s.ContextKey.has_value());
}

// Records are reused for ever: one that carried a long name or many tags
// lets that room go when it next carries a small message.
TEST_F(EnrichTest, ReusedSlotsGiveBackTheRoomOfALargeMessage) {
  std::string many = "big.tags:1|c|#";
  // 250 tags stay under the limit of 256, so the message is accepted. Each tag is 42 to 44
  // characters long.
  for (int i = 0; i < 250; i++) many += (i ? ",t" : "t") + std::to_string(i) + std::string(40, 'v');
  One(many);
  EXPECT_EQ(samples_[0].Tags.size(), 250u);
  const auto& small = One("small:1|c|#a:b");
  EXPECT_THAT(small.Tags, ElementsAre("a:b"));
  // The list held 250 tags a moment ago, so a capacity of 64 or less shows that its storage was
  // given up and not just its size reduced.
  EXPECT_LE(small.Tags.capacity(), 64u);
  for (const auto& spare : samples_.spareStrings()) EXPECT_LE(spare.capacity(), 1024u);

  // Now the size lies in single strings, a name of 6000 characters and a tag of 3000, and not in
  // the number of tags.
  One(std::string(6000, 'n') + ":1|c|#" + std::string(3000, 't'));
  const auto& after = One("n:1|c|#t");
  EXPECT_EQ(after.Name, "n");
  EXPECT_LE(after.Name.capacity(), 1024u);
  ASSERT_EQ(after.Tags.size(), 1u);
  EXPECT_LE(after.Tags[0].capacity(), 1024u);
}

TEST_F(EnrichTest, TooManyTagsRefuseTheMessage) {
  struct Case {
    size_t tags;
    bool refused;
  };
  for (const Case c :
       {Case{1, false}, Case{kMaxTagsPerMessage, false}, Case{kMaxTagsPerMessage + 1, true}, Case{4001, true}}) {
    std::string field;
    // Writes one comma fewer than there are tags: 256 tags make a field of 255 commas.
    for (size_t i = 0; i < c.tags; i++) field += i ? "," : "";  // empty tags: the shortest fields
    const std::string msg = "m:1|c|#" + field;
    samples_.clear();
    util::Error err = Parse(msg);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.tags;
    if (c.refused) {
      EXPECT_EQ(err.message(), "too many tags: more than 256 in one message");
      // The refusal covers the whole message; no sample with a shortened tag list is left behind.
      EXPECT_TRUE(samples_.empty());
    } else {
      ASSERT_EQ(samples_.size(), 1u);
      EXPECT_EQ(samples_[0].Tags.size(), c.tags == 1 ? 0u : c.tags) << c.tags;  // a lone empty field is no tag
    }
  }
  parsedEvent e;
  // Events and service checks obey the same limit: 300 commas separate 301 empty tags.
  EXPECT_TRUE(p_.parseEvent("_e{1,1}:a|b|#" + std::string(300, ','), e));
  EXPECT_TRUE(e.tags.empty());
  parsedServiceCheck sc;
  EXPECT_TRUE(p_.parseServiceCheck("_sc|n|0|#" + std::string(300, ','), sc));
  // 255 commas make exactly 256 tags, the largest number accepted.
  EXPECT_TRUE(p_.parseServiceCheck("_sc|n|0|#" + std::string(255, ','), sc).message().empty());
  EXPECT_EQ(sc.tags.size(), 256u);
}

TEST(SwapSamplesTest, ExchangesEveryField) {
  // Derives each field from the tag so that two records differ throughout: "a" gives Value 1,
  // ContextKey 101 and Timestamp 10, "bb" gives 2, 102 and 20. Long and short texts are mixed
  // because std::string usually stores short ones inside the object and long ones on the heap,
  // which are exchanged differently.
  const auto filled = [](std::string_view tag, bool longTexts) {
    const std::string suffix = longTexts ? "-long-enough-to-live-on-the-heap" : "";
    metrics::MetricSample s;
    s.Name = std::string(tag) + "name" + suffix;
    s.Value = tag.size();
    s.RawValue = std::string(tag) + "raw" + suffix;
    s.Mtype = longTexts ? metrics::MetricType::Set : metrics::MetricType::Counter;
    s.Tags = {std::string(tag) + "t" + suffix};
    s.tagHashes = {tag.size()};
    s.ContextKey = tag.size() + 100;
    s.Host = std::string(tag) + "host" + suffix;
    s.SampleRate = 1.0 / tag.size();
    s.Timestamp = 10.0 * tag.size();
    s.FlushFirstValue = longTexts;
    s.OriginID = std::string(tag) + "origin" + suffix;
    s.K8sOriginID = std::string(tag) + "pod" + suffix;
    s.Cardinality = std::string(tag) + "card" + suffix;
    return s;
  };
  // Compares field by field, so a field added to MetricSample must be added here and in filled, or
  // a swap that forgets it goes unnoticed.
  const auto same = [](const metrics::MetricSample& a, const metrics::MetricSample& b) {
    return a.Name == b.Name && a.Value == b.Value && a.RawValue == b.RawValue && a.Mtype == b.Mtype &&
           a.Tags == b.Tags && a.tagHashes == b.tagHashes && a.ContextKey == b.ContextKey && a.Host == b.Host &&
           a.SampleRate == b.SampleRate && a.Timestamp == b.Timestamp && a.FlushFirstValue == b.FlushFirstValue &&
           a.OriginID == b.OriginID && a.K8sOriginID == b.K8sOriginID && a.Cardinality == b.Cardinality;
  };
  const metrics::MetricSample empty;
  const metrics::MetricSample cases[] = {filled("a", false), filled("bb", true), empty};
  for (const auto& x : cases) {
    for (const auto& y : cases) {
      // Works on copies, so the table stays intact for the remaining pairs. The nine pairs include
      // equal contents and the empty record on either side.
      metrics::MetricSample a = x, b = y;
      swapSamples(a, b);
      EXPECT_TRUE(same(a, y));
      EXPECT_TRUE(same(b, x));
    }
  }
}

TEST_F(EnrichTest, ParseErrorsAreCountedAndLeaveTheListAlone) {
  const auto& vars = Expvars();
  One("kept:1|g");
  const int64_t errors = vars.MetricParseErrors->Value();
  const double err = Processed("metrics", "error", "");
  // Parse is used here and not One, since One would clear the list that has to survive the error.
  util::Error e = Parse("bad|c");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "invalid name and value: \"bad\"");
  ASSERT_EQ(samples_.size(), 1u);
  EXPECT_EQ(samples_[0].Name, "kept");
  EXPECT_EQ(vars.MetricParseErrors->Value(), errors + 1);
  EXPECT_EQ(Processed("metrics", "error", ""), err + 1);
}

TEST_F(EnrichTest, PerOriginCountersWhenOn) {
  samples_.clear();
  ASSERT_FALSE(Parse("m:1|g", "pid-1", true));
  // The name has no value, so this is the error half of the pair. Both counts can be compared with
  // exactly 1 because no other test here uses "pid-1".
  ASSERT_TRUE(Parse("m|g", "pid-1", true));
  EXPECT_EQ(Processed("metrics", "ok", "pid-1"), 1);
  EXPECT_EQ(Processed("metrics", "error", "pid-1"), 1);
  // Off: no per-origin entry is made.
  ASSERT_FALSE(Parse("m:1|g", "pid-2"));
  EXPECT_FALSE(origins_.Contains("pid-2"));
  // Asks Series and not Processed, which would report a missing series as 0 and hide the
  // difference.
  EXPECT_EQ(Series("zepstatsd__processed{message_type=\"metrics\",state=\"ok\",origin=\"pid-2\"}"), -1);
}

TEST_F(EnrichTest, OriginCacheEvictsTheOldestAfter200) {
  OriginTelemetryCache cache;
  for (int i = 0; i < 200; i++) cache.Get("evict-o" + std::to_string(i))->okCnt->Inc();
  // Reading origin 0 again adds no entry and does not make it newer: it is still the one evicted
  // below, so the order is that of insertion and not of last use.
  cache.Get("evict-o0")->errCnt->Inc();
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_EQ(Processed("metrics", "ok", "evict-o0"), 1);
  // The 201st origin pushes out the first, and the size stays at 200.
  cache.Get("evict-o200");
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_FALSE(cache.Contains("evict-o0"));
  EXPECT_TRUE(cache.Contains("evict-o1"));
  EXPECT_TRUE(cache.Contains("evict-o200"));
  // Both series of the evicted origin are gone; the others stay.
  EXPECT_EQ(Series("zepstatsd__processed{message_type=\"metrics\",state=\"ok\",origin=\"evict-o0\"}"), -1);
  EXPECT_EQ(Series("zepstatsd__processed{message_type=\"metrics\",state=\"error\",origin=\"evict-o0\"}"), -1);
  EXPECT_EQ(Processed("metrics", "ok", "evict-o1"), 1);
}

TEST_F(EnrichTest, Events) {
  settings_.defaultHostname = "def";
  settings_.extraTags = {"host:extra"};
  const auto& vars = Expvars();
  const int64_t packets = vars.EventPackets->Value();
  const double ok = Processed("events", "ok", "");

  metrics::Event e;
  // The numbers in braces are the lengths of title and text: 5 for "hello", 4 for "word". The h:
  // field wins over the host: tag, which is still removed from the tags, while the extra
  // "host:extra" stays as a plain tag.
  ASSERT_FALSE(parseEventMessage(settings_, p_, "_e{5,4}:hello|word|h:field-host|p:low|t:error|k:agg|s:src|d:17|#host:tag-host,a",
                                 "o", e));
  EXPECT_EQ(e.Title, "hello");
  EXPECT_EQ(e.Text, "word");
  EXPECT_EQ(e.Host, "field-host");
  EXPECT_THAT(e.Tags, ElementsAre("a", "host:extra"));
  EXPECT_EQ(e.Priority, "low");
  EXPECT_EQ(e.AlertType, "error");
  EXPECT_EQ(e.AggregationKey, "agg");
  EXPECT_EQ(e.SourceTypeName, "src");
  EXPECT_EQ(e.Ts, 17);
  EXPECT_EQ(e.OriginID, "o");
  EXPECT_EQ(vars.EventPackets->Value(), packets + 1);
  EXPECT_EQ(Processed("events", "ok", ""), ok + 1);

  metrics::Event e2;
  // Without an h: field the host: tag decides, and without p: the priority is "normal".
  ASSERT_FALSE(parseEventMessage(settings_, p_, "_e{1,1}:a|b|#host:tag-host|t:success", "", e2));
  EXPECT_EQ(e2.Host, "tag-host");
  EXPECT_EQ(e2.Priority, "normal");
  EXPECT_EQ(e2.AlertType, "success");
  metrics::Event e3;
  // With neither field nor tag, the default host is used and the alert type is "info".
  ASSERT_FALSE(parseEventMessage(settings_, p_, "_e{1,1}:a|b", "", e3));
  EXPECT_EQ(e3.Host, "def");
  EXPECT_EQ(e3.AlertType, "info");

  const int64_t errors = vars.EventParseErrors->Value();
  const double err = Processed("events", "error", "");
  metrics::Event bad;
  // The header announces 9 and 9 characters but far fewer follow, so the event is refused.
  util::Error perr = parseEventMessage(settings_, p_, "_e{9,9}:short", "", bad);
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr.message(), "invalid event");
  EXPECT_EQ(vars.EventParseErrors->Value(), errors + 1);
  EXPECT_EQ(Processed("events", "error", ""), err + 1);
}

// Covers the four valid statuses, 0 to 3, and the order in which the host is chosen: the h: field,
// then the host: tag, then the default.
TEST_F(EnrichTest, ServiceChecks) {
  settings_.defaultHostname = "def";
  settings_.extraTags = {"x"};
  const auto& vars = Expvars();
  const int64_t packets = vars.ServiceCheckPackets->Value();
  struct Case {
    std::string msg;
    metrics::ServiceCheckStatus status;
    std::string host;
  } cases[] = {
      {"_sc|db.up|0", metrics::ServiceCheckStatus::OK, "def"},
      {"_sc|db.up|1|#host:tagged", metrics::ServiceCheckStatus::Warning, "tagged"},
      {"_sc|db.up|2|h:field|#host:tagged", metrics::ServiceCheckStatus::Critical, "field"},
      {"_sc|db.up|3", metrics::ServiceCheckStatus::Unknown, "def"},
  };
  for (const auto& c : cases) {
    metrics::ServiceCheck sc;
    // The ASSERT stops the test at the first failing message, so the checks below read a filled
    // record.
    ASSERT_FALSE(parseServiceCheckMessage(settings_, p_, c.msg, "", sc)) << c.msg;
    EXPECT_EQ(sc.CheckName, "db.up");
    EXPECT_EQ(sc.Status, c.status) << c.msg;
    EXPECT_EQ(sc.Host, c.host) << c.msg;
    EXPECT_THAT(sc.Tags, ElementsAre("x")) << c.msg;
  }
  EXPECT_EQ(vars.ServiceCheckPackets->Value(), packets + 4);

  const int64_t errors = vars.ServiceCheckParseErrors->Value();
  const double err = Processed("service_checks", "error", "");
  metrics::ServiceCheck bad;
  // 9 lies outside 0 to 3, and the message quotes the refused text.
  util::Error perr = parseServiceCheckMessage(settings_, p_, "_sc|db.up|9", "", bad);
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr.message(), "invalid zepstatsd service check status: \"9\"");
  EXPECT_EQ(vars.ServiceCheckParseErrors->Value(), errors + 1);
  EXPECT_EQ(Processed("service_checks", "error", ""), err + 1);
}

TEST(ExpvarsTest, PublishedUnderZepstatsd) {
  // Adding 0 leaves the count unchanged; the call is there to use Expvars() before the lookup,
  // which matters when this test runs on its own.
  Expvars().MetricPackets->Add(0);
  auto v = expvar::Get("zepstatsd");
  ASSERT_NE(v, nullptr);
  const std::string json = v->JSON();
  for (const char* key : {"ServiceCheckParseErrors", "ServiceCheckPackets", "EventParseErrors", "EventPackets",
                          "MetricParseErrors", "MetricPackets", "UnterminatedMetricErrors"}) {
    // The search includes both quotes, so a key is not found merely as part of a longer one.
    EXPECT_NE(json.find(std::string("\"") + key + "\""), std::string::npos) << key << " in " << json;
  }
}

}  // namespace
}  // namespace kelvane::zepstatsd
