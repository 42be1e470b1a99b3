/*
 * Drives counters, gauges and histograms through registration, updates and Gather(), and compares
 * the resulting exposition text. Nearly every test builds its own Registry, so names taken in one
 * test can't be refused in another; the process-wide registry is used by a single test. Where the
 * whole text is compared, the order of children, the escaping and the number format are all pinned
 * along with the values. Values that must be ignored are fed in between valid ones, so a wrongly
 * counted call shows up as a different total.
 */
#include "pkg/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::telemetry {
namespace {

TEST(NameTest, SeparatorRule) {
  struct Case {
    std::string_view subsystem, name;
    bool noExtra;
    std::string_view want;
  } cases[] = {
      {"scheduler", "queues_count", false, "scheduler__queues_count"},
      {"scheduler", "queues_count", true, "scheduler_queues_count"},
      {"", "queues_count", false, "queues_count"},
      {"", "queues_count", true, "queues_count"},
      {"secret_backend", "elapsed_ms", false, "secret_backend__elapsed_ms"},
      {"tagger", "stored_entities", true, "tagger_stored_entities"},
  };
  for (const auto& c : cases) {
    // A new registry for each row: both rows with an empty subsystem form "queues_count", and the
    // second would be refused in a shared one.
    Registry r;
    auto g = r.NewGaugeWithOpts(c.subsystem, c.name, {}, "help", Options{.NoExtraSeparator = c.noExtra});
    ASSERT_TRUE(g.has_value()) << g.error().message();
    (*g)->Set(1);
    EXPECT_EQ(FullName(c.subsystem, c.name, Options{.NoExtraSeparator = c.noExtra}), c.want);
    // The search text runs on through the value and the newline, so a longer name that merely
    // begins with the wanted one doesn't match.
    EXPECT_NE(r.Gather().find(std::string(c.want) + " 1\n"), std::string::npos) << r.Gather();
  }
}

TEST(RegistryTest, DuplicateAndInvalidNamesAreRefused) {
  Registry r;
  ASSERT_TRUE(r.NewCounter("aggregator", "flush", {}, "h").has_value());
  // Same full name, whatever the kind or how it was formed.
  auto again = r.NewGaugeWithOpts("aggregator", "flush", {}, "h", {});
  // ASSERT, not EXPECT: calling error() on an expected that holds a value is undefined, so the
  // test has to stop here.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "a metric named \"aggregator__flush\" is already registered");
  // "aggregator_" + "_" + "flush" gives "aggregator__flush" again, so uniqueness is judged on the
  // finished name and not on its parts.
  EXPECT_FALSE(r.NewHistogramWithOpts("aggregator_", "flush", {}, "h", {}, Options{.NoExtraSeparator = true}));

  struct Bad {
    std::string_view name;
    std::vector<std::string> labels;
    std::string_view want;
  } bad[] = {
      {"has-dash", {}, "invalid metric name \"has-dash\""},
      {"", {}, "invalid metric name \"\""},
      {"9lives", {}, "invalid metric name \"9lives\""},
      {"ok_name", {"bad label"}, "metric \"ok_name\": invalid label name \"bad label\""},
      {"ok_name", {"__reserved"}, "metric \"ok_name\": invalid label name \"__reserved\""},
      {"ok_name", {"a", "a"}, "metric \"ok_name\": duplicate label name \"a\""},
  };
  for (const auto& b : bad) {
    auto c = r.NewCounterWithOpts("", b.name, b.labels, "h", {});
    ASSERT_FALSE(c.has_value()) << b.name;
    EXPECT_EQ(c.error().message(), b.want);
  }
  // A refused name does not block a later valid one.
  EXPECT_TRUE(r.NewCounterWithOpts("", "ok_name", {"a"}, "h", {}).has_value());
}

TEST(RegistryTest, DefaultRegistryHasProcessFiguresAndRefusesTheirNames) {
  std::string text = DefaultRegistry().Gather();
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
  // The leading newline ties the match to the start of a sample line; the HELP and TYPE lines
  // begin with "#".
  EXPECT_NE(text.find("\nprocess_threads "), std::string::npos) << text;
  // The collector's figures are added at Gather, so their names must be taken beforehand, or the
  // output could hold two families with one name.
  EXPECT_FALSE(NewGauge("", "process_threads", {}, "h").has_value());
  EXPECT_EQ(Handler().contentType, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(CounterTest, ExpositionAndOperations) {
  Registry r;
  // The newline and the backslash in the help text must come out escaped, since a raw newline
  // would end the HELP line early.
  auto c = *r.NewCounter("transactions", "errors", {"domain", "reason"}, "Count of errors\nby \\ reason");
  c->Inc({"a.example", "dns"});
  c->Add(2.5, {"a.example", "dns"});
  // The tags are matched by name: "reason" is written first here, yet the output keeps the
  // registered order, domain then reason. The quote in the value is escaped.
  c->IncWithTags({{"reason", "tls"}, {"domain", "b\"x"}});
  c->Add(-3, {"a.example", "dns"});         // never negative: ignored
  c->Add(1, {"only-one-value"});            // wrong arity: ignored
  c->IncWithTags({{"domain", "a.example"}});  // missing label: ignored
  c->Initialize({"c", "none"});
  // Deleting a child that doesn't exist has no effect and must not create one at 0.
  c->Delete({"never", "used"});
  EXPECT_EQ(r.Gather(),
            "# HELP transactions__errors Count of errors\\nby \\\\ reason\n"
            "# TYPE transactions__errors counter\n"
            "transactions__errors{domain=\"a.example\",reason=\"dns\"} 3.5\n"
            "transactions__errors{domain=\"b\\\"x\",reason=\"tls\"} 1\n"
            "transactions__errors{domain=\"c\",reason=\"none\"} 0\n");

  c->DeleteWithTags({{"domain", "a.example"}, {"reason", "dns"}});
  c->Delete({"c", "none"});
  EXPECT_EQ(r.Gather(),
            "# HELP transactions__errors Count of errors\\nby \\\\ reason\n"
            "# TYPE transactions__errors counter\n"
            "transactions__errors{domain=\"b\\\"x\",reason=\"tls\"} 1\n");
}

TEST(CounterTest, BoundCountersAndStringLists) {
  Registry r;
  auto c = *r.NewCounterWithOpts("dogstatsd", "packets", {"state"}, "h", Options{.NoExtraSeparator = true});
  auto ok = c->WithValues({"ok"});
  auto err = c->WithTags({{"state", "error"}});
  auto bad = c->WithTags({{"nope", "x"}});  // a no-op, not a crash
  ok->Inc();
  ok->Add(4);
  err->Inc();
  bad->Inc();
  // Takes the LabelValues constructor for string vectors and must reach the same child as the
  // bound counter: 1 + 4 + 1 = 6.
  std::vector<std::string> values = {"ok"};
  c->Inc(values);
  EXPECT_EQ(r.Gather(),
            "# HELP dogstatsd_packets h\n# TYPE dogstatsd_packets counter\n"
            "dogstatsd_packets{state=\"error\"} 1\ndogstatsd_packets{state=\"ok\"} 6\n");
}

TEST(GaugeTest, Operations) {
  Registry r;
  auto g = *r.NewGaugeWithOpts("secret_backend", "elapsed_ms", {"command", "exit_code"}, "Elapsed time", {});
  // The sum is 1000012.5, which pins the exponent form 1.0000125e+06 for large values.
  g->Add(12.5, {"read", "0"});
  g->Add(1e6, {"read", "0"});
  // Set replaces the value and the rest adjust it: 5 + 1 + 1 - 1 - 10 = -4. Unlike a counter, a
  // gauge may fall below zero.
  g->Set(5, {"read", "1"});
  g->Inc({"read", "1"});
  g->Inc({"read", "1"});
  g->Dec({"read", "1"});
  g->Sub(10, {"read", "1"});
  EXPECT_EQ(r.Gather(),
            "# HELP secret_backend__elapsed_ms Elapsed time\n# TYPE secret_backend__elapsed_ms gauge\n"
            "secret_backend__elapsed_ms{command=\"read\",exit_code=\"0\"} 1.0000125e+06\n"
            "secret_backend__elapsed_ms{command=\"read\",exit_code=\"1\"} -4\n");
}

TEST(GaugeTest, UnlabelledGaugeAppearsOnFirstUse) {
  Registry r;
  auto g = *r.NewGauge("zepstatsd", "metric_sample_pool", {}, "Usage");
  // Without a child the family writes nothing at all, not even its HELP and TYPE lines.
  EXPECT_EQ(r.Gather(), "");
  g->Inc();
  EXPECT_EQ(r.Gather(), "# HELP zepstatsd__metric_sample_pool Usage\n# TYPE zepstatsd__metric_sample_pool gauge\n"
                        "zepstatsd__metric_sample_pool 1\n");
}

TEST(HistogramTest, BucketsAreCumulativeAndUpperBoundInclusive) {
  Registry r;
  auto h = *r.NewHistogram("statsd", "latency", {"k"}, "Latency", {0.5, 1, 10});
  // 0.1 and 0.5 fall under bound 0.5, giving 2; 0.7 and 1.0 raise bound 1 to 4; nothing new falls
  // under 10, so it repeats 4; 20 is counted in +Inf only.
  for (double v : {0.1, 0.5, 0.7, 1.0, 20.0}) h->Observe(v, {"x"});
  EXPECT_EQ(r.Gather(),
            "# HELP statsd__latency Latency\n# TYPE statsd__latency histogram\n"
            "statsd__latency_bucket{k=\"x\",le=\"0.5\"} 2\n"
            "statsd__latency_bucket{k=\"x\",le=\"1\"} 4\n"
            "statsd__latency_bucket{k=\"x\",le=\"10\"} 4\n"
            "statsd__latency_bucket{k=\"x\",le=\"+Inf\"} 5\n"
            "statsd__latency_sum{k=\"x\"} 22.3\n"
            "statsd__latency_count{k=\"x\"} 5\n");
  // Removing the last child takes the family's header lines out of the output too.
  h->Delete({"x"});
  EXPECT_EQ(r.Gather(), "");
}

// A bound child and labelled observations count into the same series; a
// child with the wrong number of values counts nothing.
TEST(HistogramTest, BoundChildSharesTheSeries) {
  Registry r;
  auto h = *r.NewHistogram("statsd", "latency", {"k"}, "Latency", {1, 10});
  auto x = h->WithValues({"x"});
  auto wrong = h->WithValues({"x", "y"});
  x->Observe(0.5);
  h->Observe(5, {"x"});
  x->Observe(50);
  // Were this counted under "x", the first bucket would read 2 and the sum 56.5.
  wrong->Observe(1);
  EXPECT_EQ(r.Gather(),
            "# HELP statsd__latency Latency\n# TYPE statsd__latency histogram\n"
            "statsd__latency_bucket{k=\"x\",le=\"1\"} 1\n"
            "statsd__latency_bucket{k=\"x\",le=\"10\"} 2\n"
            "statsd__latency_bucket{k=\"x\",le=\"+Inf\"} 3\n"
            "statsd__latency_sum{k=\"x\"} 55.5\n"
            "statsd__latency_count{k=\"x\"} 3\n");
  NewHistogramNoOp()->WithValues({"any"})->Observe(1);
}

TEST(HistogramTest, BadBucketsAndReservedLabel) {
  Registry r;
  // Equal neighbours are refused as well as falling ones, since the order must be strict.
  auto unordered = r.NewHistogram("", "h1", {}, "h", {1, 1});
  ASSERT_FALSE(unordered.has_value());
  EXPECT_EQ(unordered.error().message(), "histogram \"h1\": bucket bounds must be in increasing order");
  // NaN compares false with everything, so a check that only looks for "next <= previous" would
  // let it through.
  EXPECT_FALSE(r.NewHistogram("", "h2", {}, "h", {1, NAN}).has_value());
  // "le" carries the bucket bound in the output, so a user label of that name would appear twice
  // on a bucket line.
  EXPECT_FALSE(r.NewHistogram("", "h3", {"le"}, "h", {}).has_value());
  auto defaults = *r.NewHistogram("", "h4", {}, "h", {});
  // 3 lies between the default bounds 2.5 and 5, so the count steps from 0 to 1 there.
  defaults->Observe(3);
  EXPECT_NE(r.Gather().find("h4_bucket{le=\"2.5\"} 0\nh4_bucket{le=\"5\"} 1\n"), std::string::npos) << r.Gather();
}

TEST(NoOpTest, AcceptAnythingAndRecordNothing) {
  auto h = NewHistogramNoOp();
  // No label names stand behind a no-op, so any number of values is accepted.
  h->Observe(1, {"any", "number", "of", "values"});
  h->Delete({});
  auto c = NoOpCounter();
  c->Inc({"x"});
  c->WithValues({"y"})->Inc();
  NoOpGauge()->Set(3, {"z"});
  SUCCEED();
}

TEST(ConcurrencyTest, ParallelIncrementsAndDeletesStayConsistent) {
  Registry r;
  auto c = *r.NewCounter("t", "c", {"w"}, "h");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        c->Inc({"shared"});
        // The temporary string lives until the end of the full expression, so the view that
        // LabelValues holds stays valid during the call.
        c->Inc({std::to_string(t)});
        // "gone" is never incremented, so these deletes contend with the other threads without
        // lowering the count checked below.
        if (i % 100 == 0) c->Delete({"gone"});
      }
    });
  }
  // All threads must finish before Gather, or the total of 4 * 5000 = 20000 would not yet be
  // reached.
  for (auto& th : threads) th.join();
  EXPECT_NE(r.Gather().find("t__c{w=\"shared\"} 20000\n"), std::string::npos) << r.Gather();
}

}  // namespace
}  // namespace kelvane::telemetry
