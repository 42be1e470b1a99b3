/*
 * Checks the grouping, order and rates of FormatMetrics and the mapping tolerance of MergeSketch.
 * The helpers build sketches with their whole count in one bin, so that a merge shows up as a
 * plain sum, and reduce the output to rates by code and to the ordered codes of its sketches.
 */
#include "pkg/taskwatch/checks/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "agent.kv.h"
#include "pkg/trace/stats/sketch_proto.h"

namespace kelvane::taskwatch::checks {
namespace {

// The count goes into bin 100 whatever the gamma; a count of 0 leaves the sketch empty but with
// its mapping set.
std::shared_ptr<trace::stats::ReceivedSketch> Sketch(double count, double gamma = 1.02) {
  auto s = std::make_shared<trace::stats::ReceivedSketch>();
  s->mapping = *trace::stats::NewIndexMapping(trace::stats::MappingKind::kLogarithmic, gamma, 0);
  if (count > 0) s->positive.Add(100, count);
  return s;
}

// An empty code leaves the tag out altogether, which FormatMetrics reads as the empty code.
connprobe::common::ConnectionMetric Metric(const std::string& code, double count, double gamma = 1.02) {
  connprobe::common::ConnectionMetric m;
  m.Name = "http_response_time_seconds";
  if (!code.empty()) m.Tags["code"] = code;
  m.Histogram = Sketch(count, gamma);
  return m;
}

std::map<std::string, double> Rates(const std::vector<model::ConnectionMetric>& out) {
  std::map<std::string, double> r;
  for (const auto& m : out) {
    if (m.Name == "http_requests_per_second") r[m.Tags.at("code")] = m.Value->GetNumber();
  }
  return r;
}

// Keeps the output order, so the tests can also check that passed-on sketches come before the
// merged ones.
std::vector<std::string> SketchCodes(const std::vector<model::ConnectionMetric>& out) {
  std::vector<std::string> codes;
  for (const auto& m : out) {
    if (m.Name == "http_response_time_seconds") codes.push_back(m.Tags.contains("code") ? m.Tags.at("code") : "");
  }
  return codes;
}

TEST(FormatMetrics, GroupsAndRates) {
  EXPECT_TRUE(FormatMetrics({}, std::chrono::seconds(5)).empty());
  connprobe::common::ConnectionMetric other;
  other.Name = "bytes";
  EXPECT_TRUE(FormatMetrics({other}, std::chrono::seconds(5)).empty());

  auto out = FormatMetrics({Metric("200", 10)}, std::chrono::seconds(5));
  EXPECT_EQ(SketchCodes(out), (std::vector<std::string>{"200", "any", "success", "2xx"}));
  auto rates = Rates(out);
  // The code "200" itself plus the seven groups, idle ones included.
  EXPECT_EQ(rates.size(), 8u);
  // 10 requests over 5 seconds.
  EXPECT_DOUBLE_EQ(rates["200"], 2);
  EXPECT_DOUBLE_EQ(rates["any"], 2);
  EXPECT_DOUBLE_EQ(rates["2xx"], 2);
  EXPECT_DOUBLE_EQ(rates["4xx"], 0);
  // Index 0 is the passed-on "200" sketch, index 1 the first group, "any".
  const auto* any = out[1].Value->GetHistogram();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->PositiveValues->ContiguousBinCounts, std::vector<double>{10});

  auto errors = FormatMetrics({Metric("404", 3), Metric("503", 1), Metric("600", 2)}, std::chrono::seconds(0));
  EXPECT_EQ(SketchCodes(errors), (std::vector<std::string>{"404", "503", "600", "any", "4xx", "5xx"}));
  for (const auto& [code, r] : Rates(errors)) EXPECT_EQ(r, 0) << code;  // elapsed 0
  // Three passed-on sketches come first, so index 3 is "any", whose single bin holds 3 + 1 + 2 =
  // 6; the code 600 is in no other group.
  const auto* merged = errors[3].Value->GetHistogram();
  EXPECT_EQ(merged->PositiveValues->ContiguousBinCounts, std::vector<double>{6});

  // No code: counted under the empty code and in no group; an empty sketch
  // adds no sketch of its own but still makes the rates appear.
  auto nocode = FormatMetrics({Metric("", 4), Metric("200", 0)}, std::chrono::seconds(2));
  EXPECT_EQ(SketchCodes(nocode), (std::vector<std::string>{""}));
  // 4 requests over 2 seconds, from the metric without a code.
  EXPECT_DOUBLE_EQ(Rates(nocode)[""], 2);
  EXPECT_DOUBLE_EQ(Rates(nocode)["200"], 0);

  // Different mappings do not merge: the group keeps the first sketch.
  auto mixed = FormatMetrics({Metric("200", 1, 1.02), Metric("201", 5, 1.05)}, std::chrono::seconds(1));
  // Index 2 is "any", after the two passed-on sketches.
  const auto* first = mixed[2].Value->GetHistogram();
  EXPECT_EQ(first->PositiveValues->ContiguousBinCounts, std::vector<double>{1});
  // The rate counts 1 + 5 requests although the second sketch was not merged.
  EXPECT_DOUBLE_EQ(Rates(mixed)["any"], 6);
}

// Mappings built from a gamma that went through a text or another
// encoder's arithmetic differ in the last bits: they merge. Beyond 1e-12
// they are different mappings.
TEST(MergeSketch, MappingsWithinATolerance) {
  // Each gamma is merged into a sketch of gamma 1.02. A relative change of 1e-15 grows to about
  // 5e-14 in the multiplier, still within 1e-12, whereas 1e-9 already fails on gamma itself.
  struct Case {
    double gamma;
    bool merges;
  } cases[] = {{1.02, true},
               {1.02 * (1 + 1e-15), true},
               {std::nextafter(1.02, 2.0), true},
               {1.02 * (1 + 1e-9), false},
               {1.03, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gamma);
    auto into = Sketch(2);
    auto from = Sketch(3, c.gamma);
    auto err = MergeSketch(*into, *from);
    if (c.merges) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_DOUBLE_EQ(SketchCount(*into), 5);
    } else {
      EXPECT_EQ(err.message(), "Cannot merge sketches with different index mappings.");
      // Still the original 2: the refused merge must not have added part of the other sketch.
      EXPECT_DOUBLE_EQ(SketchCount(*into), 2);
    }
  }
}

}  // namespace
}  // namespace kelvane::taskwatch::checks
