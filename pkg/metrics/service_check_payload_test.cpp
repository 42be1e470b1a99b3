/*
 * Compares the payload forms of a small list of service checks with literal expected text, so a
 * change in key order, escaping or empty values shows up as a failure. The fixtures come from
 * Checks, and Var reads the published split counters. Those counters are process-wide and keep
 * their values between tests, so the split test compares differences, not absolute values.
 */
#include "pkg/metrics/service_check_payload.h"

#include <gtest/gtest.h>

#include "pkg/expvar/expvar.h"
#include "pkg/metrics/payload_testutil.h"
#include "pkg/serializer/stream/stream.h"

namespace kelvane::metrics {
namespace {

// The first check carries quotes and angle brackets, which the JSON forms treat differently. The
// second leaves host, time, message and tags unset, which pins their empty forms: "", 0, "" and
// null.
ServiceChecks Checks() {
  ServiceCheck a;
  a.CheckName = "ntp.in_sync";
  a.Host = "h<1>";
  a.Ts = 1600000000;
  a.Status = ServiceCheckStatus::Critical;
  a.Message = "off by \"2s\"";
  a.Tags = {"x:y", "z"};
  ServiceCheck b;
  b.CheckName = "disk";
  b.Status = ServiceCheckStatus::OK;
  return {a, b};
}

// A map or counter that is missing or of another type reads as 0, so this may be called before
// anything has been published.
int64_t Var(const char* map, const char* name) {
  auto m = std::dynamic_pointer_cast<expvar::Map>(expvar::Get(map));
  if (!m) return 0;
  auto v = std::dynamic_pointer_cast<expvar::Int>(m->Get(name));
  return v ? v->Value() : 0;
}

TEST(ServiceCheckPayloadTest, StreamedBody) {
  ServiceChecksMarshaler m(Checks());
  auto bodies = stream::NewJSONPayloadBuilder(false)->Build(m);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_EQ(testutil::Inflate(*(*bodies)[0]),
            "[{\"check\":\"ntp.in_sync\",\"host_name\":\"h<1>\",\"timestamp\":1600000000,\"status\":2,"
            "\"message\":\"off by \\\"2s\\\"\",\"tags\":[\"x:y\",\"z\"]},"
            "{\"check\":\"disk\",\"host_name\":\"\",\"timestamp\":0,\"status\":0,\"message\":\"\",\"tags\":null}]");
  EXPECT_EQ(m.DescribeItem(0), "CheckName:\"ntp.in_sync\", Message:\"off by \\\"2s\\\"\"");
  // Two items make 2 the first index past the end; this and the negative index below give an error
  // text instead of reading outside the list.
  EXPECT_EQ(m.DescribeItem(2), "out of range");
  marshaler::JsonStream s;
  EXPECT_EQ(m.WriteItem(s, -1).message(), "out of range");
}

TEST(ServiceCheckPayloadTest, WholeBody) {
  ServiceChecksMarshaler m(Checks());
  EXPECT_EQ(*m.MarshalJSON(),
            "[{\"check\":\"ntp.in_sync\",\"host_name\":\"h\\u003c1\\u003e\",\"timestamp\":1600000000,\"status\":2,"
            "\"message\":\"off by \\\"2s\\\"\",\"tags\":[\"x:y\",\"z\"]},"
            "{\"check\":\"disk\",\"host_name\":\"\",\"timestamp\":0,\"status\":0,\"message\":\"\",\"tags\":null}]\n");
  auto ctx = marshaler::DefaultBufferContext();
  EXPECT_EQ(m.MarshalSplitCompress(ctx).error().message(), "ServiceChecks MarshalSplitCompress is not implemented");
}

TEST(ServiceCheckPayloadTest, SplitPayload) {
  ServiceChecks five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(Checks()[1]);
    five.back().Ts = i;
  }
  // Read before the first split, as the baseline for the differences below.
  const int64_t splits = Var("ServiceCheck", "TimesSplit"), shorter = Var("ServiceCheck", "ServiceChecksShorter");
  auto pieces = ServiceChecksMarshaler(five).SplitPayload(2);
  ASSERT_TRUE(pieces);
  std::vector<std::vector<int64_t>> ts;
  for (const auto& p : *pieces) {
    ts.emplace_back();
    for (const auto& c : dynamic_cast<const ServiceChecksMarshaler&>(*p).items()) ts.back().push_back(c.Ts);
  }
  // 5 / 2 gives 2 per piece, and the last piece takes the remaining 3.
  EXPECT_EQ(ts, (std::vector<std::vector<int64_t>>{{0, 1}, {2, 3, 4}}));
  EXPECT_EQ(Var("ServiceCheck", "ServiceChecksShorter"), shorter);
  // Three checks cannot fill five pieces, so each gets its own. That raises ServiceChecksShorter
  // by one, while TimesSplit rises once per call and not once per piece.
  auto three = ServiceChecksMarshaler(ServiceChecks(five.begin(), five.begin() + 3)).SplitPayload(5);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(Var("ServiceCheck", "ServiceChecksShorter"), shorter + 1);
  EXPECT_EQ(Var("ServiceCheck", "TimesSplit"), splits + 2);
}

TEST(ServiceCheckPayloadTest, ConsoleTable) {
  auto checks = Checks();
  checks.push_back(checks[1]);
  // 9 has no status name, so its cell is expected to be empty.
  checks.back().Status = static_cast<ServiceCheckStatus>(9);
  checks.back().Ts = -1;
  auto t = ServiceChecksMarshaler(checks).MarshalStrings();
  EXPECT_EQ(t.first, (std::vector<std::string>{"Check", "Hostname", "Timestamp", "Status", "Message", "Tags"}));
  ASSERT_EQ(t.second.size(), 3u);
  // Rows do not keep the list's order: the check added last, disk at -1, comes first.
  EXPECT_EQ(t.second[0], (std::vector<std::string>{"disk", "", "-1", "", "", ""}));
  EXPECT_EQ(t.second[1], (std::vector<std::string>{"disk", "", "0", "OK", "", ""}));
  EXPECT_EQ(t.second[2],
            (std::vector<std::string>{"ntp.in_sync", "h<1>", "1600000000", "CRITICAL", "off by \"2s\"", "x:y, z"}));
  EXPECT_TRUE(ServiceChecksMarshaler({}).MarshalStrings().second.empty());
}

}  // namespace
}  // namespace kelvane::metrics
