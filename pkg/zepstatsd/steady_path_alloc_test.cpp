// The parse and enrichment of a steady stream of messages must not touch
// the heap once the worker's buffers and interner are warm. Allocations
// are counted on the test's thread (pkg/util/heapcount).
#include <gtest/gtest.h>

#include "pkg/util/heapcount/heapcount_testutil.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"
#include "pkg/zepstatsd/enrich.h"
#include "pkg/zepstatsd/mapper/mapper.h"

namespace kelvane::zepstatsd {
namespace {

class DiscardBackend : public log::Backend {
 public:
  void Write(const log::Line&) override {}
};

TEST(SteadyPathTest, ParsingAndEnrichingAllocatesNothingOnceWarm) {
  log::logtest::ResetForTest();
  log::SetupLogger(std::make_shared<DiscardBackend>(), "info");

  float64ListPool pool(false);
  parser p(pool, 4096, false);
  EnrichSettings settings;
  settings.metricPrefix = "app.";
  settings.metricPrefixBlacklist = {"zephrel.agent"};
  settings.metricBlocklist = {"app.blocked"};
  settings.defaultHostname = "a-host-name-longer-than-small-buffers";
  settings.extraTags = {"extra:a-tag-longer-than-small-buffers"};
  auto m = mapper::NewMetricMapper({{"jobs", "job.", {{"job.*.run", "", "job.run", {{"job_name", "$1"}}}}}}, 100);
  ASSERT_TRUE(m.has_value());
  settings.mapper = std::move(*m);
  OriginTelemetryCache origins;
  SampleList samples;
  metrics::Event event;
  metrics::ServiceCheck check;

  const std::string metrics[] = {
      "page.views:1|c|#env:production,service:web-frontend,version:1.2.3",
      "request.latency:1.5:2.5:3.5|ms|@0.5|#env:production,host:another-host-longer-than-buffers",
      "users.online:user-name-longer-than-small-buffers|s|#zr.internal.entity_id:pod-uid-1234,zr.internal.card:high",
      "job.nightly-backup.run:1|c|#team:storage-and-backup",
      "blocked:1|g",
      "cpu.load:0x1p-2|g|#t0:value-0000000000,t1:value-1111111111,t2:value-2222222222,t3:value-3333333333,"
      "t4:value-4444444444,t5:value-5555555555,t6:value-6666666666,t7:value-7777777777,t8:value-8888888888,"
      "t9:value-9999999999",
  };
  const std::string ev = "_e{21,41}:deployment of web-app|release 1.2.3 rolled out to all the nodes|"
                         "d:1700000000|h:deploy-host-long-name|p:low|t:success|k:aggregation-key-long|"
                         "s:source-type-long-name|#env:production,service:web-frontend";
  const std::string sc = "_sc|database.is-up-and-running|2|d:1700000000|h:database-host-long-name|"
                         "m:the database answered too slowly to the probe|#env:production,role:primary-db";

  auto round = [&] {
    for (const auto& msg : metrics) {
      samples.clear();
      ASSERT_FALSE(parseMetricMessage(settings, origins, samples, p, msg, "", false)) << msg;
    }
    ASSERT_FALSE(parseEventMessage(settings, p, ev, "", event));
    ASSERT_FALSE(parseServiceCheckMessage(settings, p, sc, "", check));
  };
  // Warm-up: the interner, the sample slots, the pooled value list and the
  // mapper's cache fill.
  round();
  round();

  const long before = kelvane::testutil::HeapAllocations();
  for (int i = 0; i < 100; i++) round();
  const long allocations = kelvane::testutil::HeapAllocations() - before;
  EXPECT_EQ(allocations, 0) << "allocations in 100 rounds";

  // The steady state produced what it should.
  EXPECT_EQ(event.Title, "deployment of web-app");
  EXPECT_EQ(check.CheckName, "database.is-up-and-running");
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::zepstatsd
