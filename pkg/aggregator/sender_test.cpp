/*
 * Checks checkSender and the sender pool by sending through them and then reading what arrives.
 * The SenderTest cases use an aggregator that is built but not started, so records stay on its
 * queues until a test takes them; two cases build a second, smaller aggregator to fill a queue.
 * Samples gather in the sender and leave as a record at commit or when a batch is full, while
 * buckets, events, service checks and the other payloads go at once to queues of their own. Sender
 * statistics become visible only at a commit. The SenderPoolTest cases go through Init, GetSender
 * and DestroySender, and wait on counters because the aggregator then works in the background.
 */
#include "pkg/aggregator/sender.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/aggregator/context_resolver.h"
#include "pkg/util/sort_uniq.h"

namespace kelvane::aggregator {
namespace {

using metrics::MetricType;
using metrics::ServiceCheckStatus;
using Strings = std::vector<std::string>;

// A sender over the queues of an aggregator whose loop does not run, so
// the test reads what the sender put on them.
class SenderTest : public testutil::AggregatorFixture {
 protected:
  // The aggregator has to exist before the sender, which is built on agg_->inputs(). Start() is
  // not called on agg_, so nothing competes with the tests for the queued records.
  void SetUp() override {
    AggregatorFixture::SetUp();
    agg_ = std::make_unique<BufferedAggregatorImpl>(Options());
    sender_ = std::make_unique<checkSender>("check:1", "default-host", agg_->inputs());
  }
  // Takes things down in the reverse order of SetUp: the sender goes before the aggregator whose
  // inputs it was given, and the base fixture goes last.
  void TearDown() override {
    sender_.reset();
    agg_.reset();
    AggregatorFixture::TearDown();
  }

  // TryRecv does not wait, so the record must already be queued. An empty queue fails the
  // expectation and yields a default record, which lets the test carry on without reading an empty
  // optional.
  senderMetricSample NextRecord() {
    auto v = agg_->checkMetricIn().TryRecv();
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : senderMetricSample{};
  }
  // The one sample sent since the last commit: the sender hands it over
  // with the commit.
  metrics::MetricSample CommittedSample() {
    // The commit is part of this helper, so a caller sends exactly one sample and must not commit
    // it first. Otherwise the size check below fails.
    sender_->Commit();
    senderMetricSample r = NextRecord();
    EXPECT_TRUE(r.commit);
    EXPECT_EQ(r.samples.size(), 1u);
    return r.samples.empty() ? metrics::MetricSample{} : r.samples[0];
  }
  // Serves service checks as well as events, because the sender puts both on the event queue. Like
  // NextRecord, it gives a default value after a failed expectation.
  metrics::Event NextEvent() {
    auto v = agg_->eventIn().TryRecv();
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : metrics::Event{};
  }

  // Declared before sender_, so even without TearDown the sender would be destroyed first, as
  // members go in reverse order of declaration.
  std::unique_ptr<BufferedAggregatorImpl> agg_;
  std::unique_ptr<checkSender> sender_;
};

// Follows one run from the first gauge to its commit, then the edge cases of a commit: nothing
// sent, only a bucket sent, and a full batch that has already left.
TEST_F(SenderTest, GaugeGetsCustomTagsDefaultHostnameAndCounts) {
  sender_->SetCheckCustomTags({"custom:1"});
  Strings callerTags{"a:1"};
  sender_->Gauge("my.gauge", 1, "", callerTags);
  EXPECT_EQ(callerTags, Strings{"a:1"});  // the caller's list is untouched

  // Nothing reaches the aggregator before the commit, and the running count
  // shows once the run is committed.
  EXPECT_EQ(agg_->checkMetricIn().Len(), 0u);
  EXPECT_EQ(sender_->GetSenderStats().MetricSamples, 0);
  sender_->Gauge("my.gauge", 2, "", {});
  sender_->Commit();
  // Both gauges of the run count, and they do so only now that the run is committed.
  EXPECT_EQ(sender_->GetSenderStats().MetricSamples, 2);

  senderMetricSample got = NextRecord();
  EXPECT_EQ(got.id, "check:1");
  EXPECT_TRUE(got.commit);
  ASSERT_EQ(got.samples.size(), 2u);
  EXPECT_EQ(got.samples[0].Name, "my.gauge");
  EXPECT_EQ(got.samples[0].Value, 1);
  EXPECT_EQ(got.samples[1].Value, 2);
  EXPECT_EQ(got.samples[0].Tags, (Strings{"a:1", "custom:1"}));
  EXPECT_EQ(got.samples[0].Host, "default-host");
  EXPECT_EQ(got.samples[0].Mtype, MetricType::Gauge);
  EXPECT_EQ(got.samples[0].SampleRate, 1);
  // No time was passed to Gauge, so the sender must have stamped the sample itself.
  EXPECT_DOUBLE_EQ(got.samples[0].Timestamp, 1609459205.0);
  EXPECT_EQ(agg_->checkMetricIn().Len(), 0u) << "one record a run";

  // A commit with nothing sent since the last one sends nothing; after a
  // histogram bucket alone it goes (the bucket is committed by it).
  sender_->Commit();
  EXPECT_EQ(agg_->checkMetricIn().Len(), 0u);
  sender_->HistogramBucket("b", 1, 0, 1, false, "", {}, false);
  sender_->Commit();
  senderMetricSample afterBucket = NextRecord();
  EXPECT_TRUE(afterBucket.commit);
  EXPECT_TRUE(afterBucket.samples.empty());
  // A run that ended with a full batch already sent still commits.
  for (size_t i = 0; i < kSenderBatchSize; i++) sender_->Gauge("g", 1, "", {});
  // The batch left on its own when the last gauge filled it. No commit has been made at this
  // point, yet a record is already queued.
  EXPECT_EQ(NextRecord().samples.size(), kSenderBatchSize);
  sender_->Commit();
  // The samples are gone from the sender, but the commit still has to be told to the aggregator,
  // so a record with the flag and no samples follows.
  senderMetricSample tail = NextRecord();
  EXPECT_TRUE(tail.commit);
  EXPECT_TRUE(tail.samples.empty());
}

// Tags handed over give the same sample as tags lent.
TEST_F(SenderTest, GaugeOfTagsHandedOverSendsWhatGaugeOfTagsLentSends) {
  sender_->SetCheckCustomTags({"custom:1"});
  // No service was set, so this adds no tag: the tags expected below hold only the caller's and
  // the custom one.
  sender_->FinalizeCheckServiceTag();
  const Strings lent{"a:1"};
  sender_->Gauge("g", 1, "", lent);
  // The temporary list binds to the overload or path for tags handed over, while the const list
  // above can only be lent. Samples 0 and 1 must match in name, tags, host and type.
  sender_->Gauge("g", 1, "", Strings{"a:1"});
  sender_->Gauge("g", 2, "h", {});
  sender_->Commit();
  senderMetricSample got = NextRecord();
  ASSERT_EQ(got.samples.size(), 3u);
  EXPECT_EQ(got.samples[0].Tags, (Strings{"a:1", "custom:1"}));
  EXPECT_EQ(got.samples[1].Name, got.samples[0].Name);
  EXPECT_EQ(got.samples[1].Tags, got.samples[0].Tags);
  EXPECT_EQ(got.samples[1].Host, got.samples[0].Host);
  EXPECT_EQ(got.samples[1].Mtype, MetricType::Gauge);
  // A gauge without tags of its own still gets the custom tags, and a host given by the caller is
  // kept.
  EXPECT_EQ(got.samples[2].Tags, (Strings{"custom:1"}));
  EXPECT_EQ(got.samples[2].Host, "h");
  EXPECT_EQ(sender_->GetSenderStats().MetricSamples, 3);
}

// Prepared texts are those the aggregator keeps, and their key the one its
// resolver gives them: prepared for one name, a gauge of that name gets its
// key; prepared for any name, each gauge of whatever name gets its own; sent
// without a key, none. Sent prepared, a gauge is the gauge sent plainly.
TEST_F(SenderTest, PreparedTextsSendWhatGaugeSends) {
  // The custom tag a:1 also appears among the caller's tags below, so duplicates must be removed
  // across both lists and not just within one.
  sender_->SetCheckCustomTags({"custom:1", "a:1"});
  metrics::TextPool pool;
  const std::string gauge = "g";
  struct Case {
    // Null asks for a key that fits any name; otherwise it points to the one name the key is made
    // for.
    const std::string* preparedFor;
    std::vector<std::string> names;
    PreparedKey::Of of;
  };
  const Case cases[] = {
      {&gauge, {"g"}, PreparedKey::Of::OneName},
      {nullptr, {"g", "other.name"}, PreparedKey::Of::AnyName},
  };
  for (const Case& c : cases) {
    for (const std::string host : {"", "h"}) {
      SCOPED_TRACE(host + (c.preparedFor ? " for one name" : " for any name"));
      std::string preparedHost = host;
      Strings tags{"z:9", "a:1", "m:5", "a:1"};
      // Host and tags are changed in place. The caller's z:9, a:1, m:5, a:1 and the custom
      // custom:1, a:1 come back sorted and without repeats as a:1, custom:1, m:5, z:9, and a
      // missing host is replaced by the default one.
      const PreparedKey key = sender_->PrepareTexts(preparedHost, tags, c.preparedFor);
      EXPECT_EQ(tags, (Strings{"a:1", "custom:1", "m:5", "z:9"}));
      EXPECT_EQ(preparedHost, host.empty() ? "default-host" : host);
      ASSERT_EQ(key.of, c.of);
      auto texts = std::make_shared<const metrics::TextList>(pool, preparedHost, std::span<const std::string>(tags));
      for (const std::string& name : c.names) {
        // Each name is sent three times: plainly, prepared with the key, and prepared without one.
        // The values 1, 2 and 3 tell them apart, and the checking loop steps by three for this
        // reason.
        sender_->Gauge(name, 1, host, {"z:9", "a:1", "m:5", "a:1"});
        sender_->GaugePrepared(name, 2, PreparedTexts{texts, key});
        sender_->GaugePrepared(name, 3, PreparedTexts{texts, {}});
      }
      sender_->Commit();
      senderMetricSample got = NextRecord();
      // One name gives 3 samples and two names give 6. This must hold before the loop below reads
      // i + 1 and i + 2.
      ASSERT_EQ(got.samples.size(), 3 * c.names.size());
      for (size_t i = 0; i < got.samples.size(); i += 3) {
        metrics::MetricSample& plain = got.samples[i];
        const metrics::MetricSample& prepared = got.samples[i + 1];
        EXPECT_EQ(prepared.GetName(), plain.Name);
        EXPECT_EQ(prepared.GetHost(), plain.Host);
        EXPECT_EQ(prepared.Value, 2);
        EXPECT_EQ(prepared.Mtype, MetricType::Gauge);
        EXPECT_FALSE(plain.ContextKey.has_value());
        std::vector<std::string> preparedTags;
        // Entry 0 of the text list is the host, so the tags start at 1.
        for (size_t t = 1; t < texts->size(); ++t) preparedTags.push_back((*texts)[t]);
        // SortUniqInPlace returns the part of the span that is kept, and the resize cuts the
        // vector down to it. The plain sample needs this because its tags were sent unsorted and
        // with repeats.
        plain.Tags.resize(util::SortUniqInPlace(std::span(plain.Tags)).size());  // as the aggregator does
        EXPECT_EQ(preparedTags, plain.Tags);
        // A new resolver for each name, so the key it returns depends on the plain sample alone
        // and not on contexts tracked earlier.
        contextResolver resolver;
        ASSERT_TRUE(prepared.ContextKey.has_value());
        EXPECT_EQ(resolver.trackContext(plain, 0), *prepared.ContextKey) << plain.Name;
        EXPECT_FALSE(got.samples[i + 2].ContextKey.has_value());
      }
    }
  }
}

// Prepared while the default host was off: sent so, the texts as they are;
// sent once it is on, the default host and no key.
TEST_F(SenderTest, PreparedTextsAfterTheDefaultHostRuleChangedHaveNoKey) {
  metrics::TextPool pool;
  const std::string gauge = "g";
  for (const std::string* preparedFor : {&gauge, static_cast<const std::string*>(nullptr)}) {
    // The rule is switched off before PrepareTexts, so the empty host is kept in the texts and the
    // key is made for it. Each round sets the rule again because the previous one left it on.
    sender_->DisableDefaultHostname(true);
    std::string host;
    Strings tags{"a:1"};
    const PreparedKey key = sender_->PrepareTexts(host, tags, preparedFor);
    EXPECT_EQ(host, "");
    auto texts = std::make_shared<const metrics::TextList>(pool, host, std::span<const std::string>(tags));
    sender_->GaugePrepared("g", 1, PreparedTexts{texts, key});
    sender_->DisableDefaultHostname(false);
    // The same texts and key as before, but now they no longer match what a plain gauge would
    // send. The sample must get the default host and drop the key, or it would be counted under
    // the context without a host.
    sender_->GaugePrepared("g", 1, PreparedTexts{texts, key});
    sender_->Commit();
    senderMetricSample got = NextRecord();
    ASSERT_EQ(got.samples.size(), 2u);
    EXPECT_EQ(got.samples[0].GetHost(), "");
    EXPECT_TRUE(got.samples[0].ContextKey.has_value());
    EXPECT_EQ(got.samples[1].GetHost(), "default-host");
    // Here the tags are read from the sample's own Tags field, so the tags of the prepared texts
    // must have been carried over into it.
    EXPECT_EQ(got.samples[1].Tags, (Strings{"a:1"}));
    EXPECT_FALSE(got.samples[1].ContextKey.has_value());
  }
}

// A run of many samples goes out in bounded batches, in order.
TEST_F(SenderTest, LongRunsGoOutInBatches) {
  // Two full batches and three samples over: the first two records leave without a commit, and the
  // third, with the remaining 3 samples, leaves with it.
  const size_t n = kSenderBatchSize * 2 + 3;
  for (size_t i = 0; i < n; i++) sender_->Gauge("g", static_cast<double>(i), "", {});
  EXPECT_EQ(agg_->checkMetricIn().Len(), 2u);
  sender_->Commit();
  std::vector<double> values;
  for (int r = 0; r < 3; r++) {
    senderMetricSample rec = NextRecord();
    // Only the last record may carry the flag, since an earlier one would end the run while
    // samples were still to come.
    EXPECT_EQ(rec.commit, r == 2);
    for (const auto& m : rec.samples) values.push_back(m.Value);
  }
  ASSERT_EQ(values.size(), n);
  for (size_t i = 0; i < n; i++) EXPECT_EQ(values[i], static_cast<double>(i));
}

// Runs the same four host cases through gauges, buckets, service checks and events, since each of
// these has to apply the rule: an explicit host wins, and a missing one is filled in only while
// the default is enabled.
TEST_F(SenderTest, HostnameDefaulting) {
  struct Case {
    bool disabled;
    std::string given;
    std::string want;
  } cases[] = {
      {false, "", "default-host"},
      {true, "", ""},
      {false, "explicit", "explicit"},
      {true, "explicit", "explicit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disabled=" << c.disabled << " given=" << c.given);
    sender_->DisableDefaultHostname(c.disabled);
    sender_->Gauge("g", 1, c.given, {});
    EXPECT_EQ(CommittedSample().Host, c.want);
    // The bucket is sent after the sample's commit and stays uncommitted until the next case. It
    // adds no sample to that record, so CommittedSample still finds exactly one.
    sender_->HistogramBucket("b", 1, 0, 1, false, c.given, {}, false);
    auto b = agg_->checkHistogramBucketIn().TryRecv();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bucket.Host, c.want);
    sender_->ServiceCheck("sc", ServiceCheckStatus::OK, c.given, {}, "");
    EXPECT_EQ(NextEvent().Host, c.want);
    metrics::Event e;
    e.Host = c.given;
    sender_->Event(e);
    EXPECT_EQ(NextEvent().Host, c.want);
  }
}

// All calls go into one run, and the samples are matched to the table by index, so the check also
// relies on samples keeping their order. Only the call that passes true may set FlushFirstValue.
TEST_F(SenderTest, MetricOperationsSetTypeAndFlushFirstValue) {
  struct Case {
    std::function<void()> call;
    MetricType want;
    bool flushFirst;
  } cases[] = {
      {[&] { sender_->Gauge("m", 1, "", {}); }, MetricType::Gauge, false},
      {[&] { sender_->Rate("m", 1, "", {}); }, MetricType::Rate, false},
      {[&] { sender_->Count("m", 1, "", {}); }, MetricType::Count, false},
      {[&] { sender_->MonotonicCount("m", 1, "", {}); }, MetricType::MonotonicCount, false},
      {[&] { sender_->MonotonicCountWithFlushFirstValue("m", 1, "", {}, true); }, MetricType::MonotonicCount, true},
      {[&] { sender_->Counter("m", 1, "", {}); }, MetricType::Counter, false},
      {[&] { sender_->Histogram("m", 1, "", {}); }, MetricType::Histogram, false},
      {[&] { sender_->Historate("m", 1, "", {}); }, MetricType::Historate, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    cases[i].call();
  }
  sender_->Commit();
  EXPECT_EQ(sender_->GetSenderStats().MetricSamples, static_cast<int64_t>(std::size(cases)));
  senderMetricSample r = NextRecord();
  ASSERT_EQ(r.samples.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.samples[i].Mtype, cases[i].want);
    EXPECT_EQ(r.samples[i].FlushFirstValue, cases[i].flushFirst);
  }
}

// A service check is turned into an event: its name becomes both title and aggregation key, its
// message the text, and its status a tag placed after the custom tags.
TEST_F(SenderTest, ServiceCheckTravelsAsEvent) {
  sender_->SetCheckCustomTags({"custom:1"});
  sender_->ServiceCheck("my.check", ServiceCheckStatus::Critical, "", {}, "it broke");

  metrics::Event e = NextEvent();
  EXPECT_EQ(e.Title, "my.check");
  EXPECT_EQ(e.AggregationKey, "my.check");
  EXPECT_EQ(e.Text, "it broke");
  EXPECT_EQ(e.SourceTypeName, "service-check");
  EXPECT_EQ(e.EventType, "service-check");
  EXPECT_EQ(e.Tags, (Strings{"custom:1", "status:CRITICAL"}));
  EXPECT_EQ(e.Ts, 1609459205);
  EXPECT_EQ(e.Host, "default-host");
  EXPECT_TRUE(e.Priority.empty());
  EXPECT_TRUE(e.AlertType.empty());
  // The service check queue stays empty, as the event is the only thing sent.
  EXPECT_FALSE(agg_->serviceCheckIn().TryRecv().has_value());

  // A status without a known name does not stop the check: it still goes out, with nothing after
  // the colon of the status tag. The result also shows the tag order: caller, custom, status.
  sender_->ServiceCheck("other", static_cast<ServiceCheckStatus>(4), "h", {"x:y"}, "");
  EXPECT_EQ(NextEvent().Tags, (Strings{"x:y", "custom:1", "status:"}));

  sender_->Commit();
  SenderStats st = sender_->GetSenderStats();
  // Counted by the call that was made and not by the queue used, so the two checks do not show up
  // as events.
  EXPECT_EQ(st.ServiceChecks, 2);
  EXPECT_EQ(st.Events, 0);
}

// Unlike a service check, which the sender stamps with the time, an event keeps the timestamp it
// was given, even zero. Priority and alert type also pass through unchanged.
TEST_F(SenderTest, EventKeepsItsFieldsAndZeroTimestamp) {
  sender_->SetCheckCustomTags({"custom:1"});
  metrics::Event e;
  e.Title = "t";
  e.Text = "x";
  e.Tags = {"e:1"};
  e.Priority = "low";
  e.AlertType = "error";
  sender_->Event(e);
  metrics::Event got = NextEvent();
  EXPECT_EQ(got.Ts, 0);  // the aggregator stamps it
  EXPECT_EQ(got.Tags, (Strings{"e:1", "custom:1"}));
  EXPECT_EQ(got.Priority, "low");
  EXPECT_EQ(got.AlertType, "error");
  sender_->Commit();
  EXPECT_EQ(sender_->GetSenderStats().Events, 1);
}

TEST_F(SenderTest, EventPlatformCountsCycleAtCommit) {
  SenderStats before = sender_->GetSenderStats();
  EXPECT_EQ(before.MetricSamples, 0);
  EXPECT_TRUE(before.EventPlatformEvents.empty());

  sender_->EventPlatformEvent("{\"a\":1}", "dbm-samples");
  sender_->EventPlatformEvent("{\"a\":2}", "dbm-samples");
  // Takes only the first of the two payloads, which shows they are queued one by one, in order and
  // ahead of any commit.
  auto ep = agg_->eventPlatformIn().TryRecv();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->id, "check:1");
  EXPECT_EQ(ep->rawEvent, "{\"a\":1}");
  EXPECT_EQ(ep->eventType, "dbm-samples");
  // The payloads are already on the queue, but their counts stay hidden until the commit.
  EXPECT_TRUE(sender_->GetSenderStats().EventPlatformEvents.empty());

  sender_->Commit();
  EXPECT_EQ(sender_->GetSenderStats().EventPlatformEvents, (std::map<std::string, int64_t>{{"dbm-samples", 2}}));
  // A second cycle starts from an empty map.
  sender_->Commit();
  EXPECT_TRUE(sender_->GetSenderStats().EventPlatformEvents.empty());
}

TEST_F(SenderTest, ServiceTagFollowsCallerAndCustomTags) {
  sender_->SetCheckCustomTags({"custom:1"});
  sender_->SetCheckService("");
  sender_->FinalizeCheckServiceTag();  // empty service: nothing added
  // The earlier call with an empty service must not block this one: setting a service and
  // finalizing again adds the tag.
  sender_->SetCheckService("web");
  sender_->FinalizeCheckServiceTag();
  const Strings want{"a:1", "custom:1", "service:web"};

  sender_->Gauge("g", 1, "", {"a:1"});
  EXPECT_EQ(CommittedSample().Tags, want);
  sender_->HistogramBucket("b", 3, 0, 10, true, "", {"a:1"}, false);
  auto b = agg_->checkHistogramBucketIn().TryRecv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bucket.Tags, want);
  EXPECT_EQ(b->bucket.Value, 3);
  EXPECT_TRUE(b->bucket.Monotonic);
  sender_->ServiceCheck("sc", ServiceCheckStatus::OK, "", {"a:1"}, "");
  // The status tag comes after the service tag, so the full order is caller, custom, service,
  // status.
  EXPECT_EQ(NextEvent().Tags, (Strings{"a:1", "custom:1", "service:web", "status:OK"}));
  metrics::Event e;
  e.Tags = {"a:1"};
  sender_->Event(e);
  EXPECT_EQ(NextEvent().Tags, want);

  // This payload takes no tags. The test checks that the bodies, cluster ID and payload type reach
  // their queue unchanged.
  sender_->OrchestratorMetadata(testutil::RecordingSerializer::Bodies({"m1", "m2"}), "cluster", 3);
  auto o = agg_->orchestratorMetadataIn().TryRecv();
  ASSERT_TRUE(o);
  EXPECT_EQ(testutil::RecordingSerializer::Texts(o->msgs), (Strings{"m1", "m2"}));
  EXPECT_EQ(o->clusterID, "cluster");
  EXPECT_EQ(o->payloadType, 3);
}

TEST_F(SenderTest, FullQueueAfterStopDropsInsteadOfBlocking) {
  // Both settings have to be made before the aggregator is built, so the test makes its own
  // instead of using agg_, which SetUp has already built.
  cfg_->Set("aggregator_buffer_size", 1);
  cfg_->Set("aggregator_stop_timeout", 0);
  auto small = std::make_unique<BufferedAggregatorImpl>(Options());
  small->Start();
  checkSender s("c", "h", small->inputs());
  small->Stop();

  s.Gauge("g", 1, "", {});
  s.Commit();  // fills the queue
  s.Gauge("g", 2, "", {});
  s.Commit();  // nobody reads: dropped, not blocked
  s.Gauge("g", 3, "", {});
  s.Commit();
  // With room for one record, the first commit is queued and the other two are dropped, giving a
  // count of 2 and a queue length of 1.
  EXPECT_EQ(small->inputs()->droppedAfterStop.load(), 2);
  EXPECT_EQ(small->checkMetricIn().Len(), 1u);
}

// This aggregator is never started, so nobody reads: the first commit fills the only slot and the
// second one blocks. It runs in its own thread so that the test can call Stop meanwhile.
TEST_F(SenderTest, BlockedSendIsReleasedByStop) {
  cfg_->Set("aggregator_buffer_size", 1);
  cfg_->Set("aggregator_stop_timeout", 0);
  auto small = std::make_unique<BufferedAggregatorImpl>(Options());
  checkSender s("c", "h", small->inputs());
  s.Gauge("g", 1, "", {});
  s.Commit();
  s.Gauge("g", 2, "", {});
  std::thread producer([&] { s.Commit(); });
  // Waits until the send is really blocked. Stopping earlier would test the drop of a send made
  // after the stop and not the release of a waiting one.
  ASSERT_TRUE(util::Eventually([&] { return small->checkMetricIn().WaitingSenders() == 1; }));
  small->Stop();
  producer.join();
  EXPECT_EQ(small->inputs()->droppedAfterStop.load(), 1);
}

// The pool.
class SenderPoolTest : public testutil::AggregatorFixture {};

// Init is not called here, so both calls must return an error and no sender.
TEST_F(SenderPoolTest, NoAggregator) {
  auto s = GetSender("x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Aggregator was not initialized");
  auto d = GetDefaultSender();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "Aggregator was not initialized");
}

TEST_F(SenderPoolTest, SameSenderUntilDestroyed) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto a = GetSender("check:a");
  ASSERT_TRUE(a);
  auto again = GetSender("check:a");
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get());
  // Registering an ID twice reports an error, which shows that GetSender had already registered
  // the sampler.
  EXPECT_EQ(agg->registerSender("check:a").message(),
            "Sender with ID 'check:a' has already been registered, will use existing sampler");

  (*a)->Gauge("g", 1, "", {});
  (*a)->Commit();
  // One gauge and one commit bring this counter to 2, so the wait ends only after the commit has
  // been handled too.
  ASSERT_TRUE(util::Eventually([&] { return CounterForTest("ChecksMetricSample") == 2; }));
  EXPECT_EQ((*a)->GetSenderStats().MetricSamples, 1);

  DestroySender("check:a");
  auto fresh = GetSender("check:a");
  ASSERT_TRUE(fresh);
  // The old sender is still held through a, so its address cannot be reused and the comparison of
  // pointers is meaningful.
  EXPECT_NE(a->get(), fresh->get());
  EXPECT_EQ((*fresh)->GetSenderStats().MetricSamples, 0);
  // A new sampler was registered for the ID.
  EXPECT_TRUE(agg->registerSender("check:a"));
}

TEST_F(SenderPoolTest, SamplerAlreadyRegisteredStillGivesSender) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  // False means no error here: the sampler is registered before the pool has any sender for the
  // ID.
  ASSERT_FALSE(agg->registerSender("pre"));
  // Returns a usable sender together with the error, whereas GetSender below treats the same
  // situation as a success and gives the pooled sender.
  GetSenderResult r = GetSenderWithError("pre");
  ASSERT_TRUE(r.sender);
  EXPECT_EQ(r.err.message(), "Sender with ID 'pre' has already been registered, will use existing sampler");
  auto s = GetSender("pre");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get(), r.sender.get());
}

TEST_F(SenderPoolTest, DefaultSenderMadeOnceUnderConcurrency) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  std::vector<std::thread> workers;
  std::mutex mu;
  std::set<Sender*> seen;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      auto s = GetDefaultSender();
      ASSERT_TRUE(s);
      // Guards only the test's own set. The calls to GetDefaultSender run unguarded on purpose,
      // since their overlap is what is being tested.
      std::lock_guard lock(mu);
      seen.insert(s->get());
    });
  }
  for (auto& w : workers) w.join();
  // The set holds pointers, so one element means that the threads all got the same sender.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(agg->registerSender(""));  // the empty ID has its sampler
  auto* cs = dynamic_cast<checkSender*>(*seen.begin());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->id(), "");
  EXPECT_EQ(cs->defaultHostname(), "myhost");
}

TEST_F(SenderPoolTest, SamplesOfDestroyedSenderAreDroppedButEventsPass) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto s = GetSender("gone");
  ASSERT_TRUE(s);
  // The test still holds the sender, so it can go on sending after the pool has let go of it.
  DestroySender("gone");
  (*s)->Gauge("g", 1, "", {});
  (*s)->Commit();
  (*s)->ServiceCheck("sc", ServiceCheckStatus::OK, "", {}, "");
  // Events and samples travel on separate queues, so both counters are awaited before the results
  // are read.
  ASSERT_TRUE(util::Eventually([&] { return CounterForTest("Event") == 1; }));
  ASSERT_TRUE(util::Eventually([&] { return CounterForTest("ChecksMetricSample") == 2; }));
  auto [series, sketches] = agg->GetSeriesAndSketches(clock_.Now());
  EXPECT_TRUE(series.empty());
  EXPECT_EQ(agg->GetEvents().size(), 1u);
}

TEST_F(SenderPoolTest, HostnameUpdateReachesPooledSendersOnly) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto pooled = GetSender("c");
  auto def = GetDefaultSender();
  ASSERT_TRUE(pooled && def);
  ASSERT_TRUE(agg->hostnameUpdate().Send("newhost"));
  // The update is handled by the aggregator's loop. Waiting for this answer makes sure that it is
  // finished before the names are compared.
  ASSERT_TRUE(agg->hostnameUpdateDone().Recv());
  EXPECT_EQ(agg->hostname(), "newhost");
  EXPECT_EQ(CounterForTest("HostnameUpdate"), 1);
  EXPECT_EQ(dynamic_cast<checkSender*>(pooled->get())->defaultHostname(), "newhost");
  // The default sender is not among the pooled ones that the update reaches, so it keeps the name
  // it was made with.
  EXPECT_EQ(dynamic_cast<checkSender*>(def->get())->defaultHostname(), "myhost");
}

}  // namespace
}  // namespace kelvane::aggregator
