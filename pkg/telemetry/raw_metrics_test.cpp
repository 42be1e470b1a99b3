/*
 * Pins the exact JSON text of raw metrics, including key order, omitted fields and the results for
 * values that JSON cannot hold. The intake form is checked as text and again after its round trip
 * through the parser.
 */
#include "pkg/telemetry/raw_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/util/nlohmann/json.h"

namespace kelvane::telemetry {
namespace {

TEST(RawMetricsTest, JSONStringLeavesOutEmptyFields) {
  EXPECT_EQ(RawMetrics{.Name = "m"}.JSONString(), R"({"name":"m"})");
  RawMetrics full{.Name = "m", .Timestamp = 1700000000, .HostName = "h", .Value = 2.5, .Tags = {"a:b"}};
  EXPECT_EQ(full.JSONString(), R"({"name":"m","timestamp":1700000000,"host_name":"h","value":2.5,"tags":["a:b"]})");
  EXPECT_EQ(RawMetrics{}.JSONString(), "{}");
}

TEST(RawMetricsTest, JSONStringOfNonFiniteValueGivesErrorObject) {
  // Both values pass the test for non-zero in JSONString, so they reach the encoder.
  for (double v : {NAN, INFINITY}) {
    testing::internal::CaptureStdout();
    std::string text = RawMetrics{.Name = "m", .Value = v}.JSONString();
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(printed.empty());
    // The printed line ends in a newline that the returned object does not contain, hence the
    // length minus one.
    EXPECT_EQ(text, "{\"error\": \"" + printed.substr(0, printed.size() - 1) + "\"}");
    EXPECT_NE(printed.find("unsupported value"), std::string::npos) << printed;
  }
}

TEST(RawMetricsTest, IntakeForm) {
  RawMetrics bare{.Name = "m", .Timestamp = 12, .Value = 1.5};
  IntakeMetric im = bare.ConvertToIntakeMetric();
  EXPECT_EQ(im.Meta.Type, "raw");
  EXPECT_EQ(im.MarshalJSON().value(), R"(["m",12,1.5,{"type":"raw"}])");

  RawMetrics full{.Name = "m", .Timestamp = 12, .HostName = "h", .Value = 3, .Tags = {"x"}};
  EXPECT_EQ(full.ConvertToIntakeMetric().MarshalJSON().value(),
            R"(["m",12,3,{"hostname":"h","tags":["x"],"type":"raw"}])");

  nlohmann::json j = full.IntakeMetricJSON();
  ASSERT_EQ(j.size(), 4u);
  // The text form holds the integer 12; the round trip must turn it into the float 12.0.
  EXPECT_TRUE(j[1].is_number_float());
  EXPECT_EQ(j[1].get<double>(), 12.0);
  EXPECT_EQ(j[3], nlohmann::json({{"hostname", "h"}, {"tags", {"x"}}, {"type", "raw"}}));

  RawMetrics bad{.Name = "m", .Value = NAN};
  EXPECT_FALSE(bad.ConvertToIntakeMetric().MarshalJSON().has_value());
  // The same failure is an error from MarshalJSON but an empty array here.
  EXPECT_EQ(bad.IntakeMetricJSON(), nlohmann::json::array());
}

}  // namespace
}  // namespace kelvane::telemetry
