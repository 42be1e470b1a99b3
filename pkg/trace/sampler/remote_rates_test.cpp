/*
 * Checks remote targets twice: on RemoteRates alone, fed directly through loadNewConfig, and
 * through a PrioritySampler whose subscription is a fake that hands its callback to the test.
 * Samplers are created by counting, so the tests count a pair before they look for its sampler or
 * its marks. The feature switch and the subscribe function are process-wide and are put back at
 * the end.
 */
#include "pkg/trace/sampler/remote_rates.h"

#include <gtest/gtest.h>

#include "pkg/trace/features/features.h"
#include "pkg/trace/pb/remote_rates.h"
#include "pkg/trace/sampler/priority_sampler.h"
#include "pkg/trace/traceutil/traceutil.h"

namespace kelvane::trace::sampler {
namespace {

// Encodes the targets as the bytes of one target file, the form loadNewConfig decodes.
std::string File(std::vector<pb::TargetTPS> targets) {
  pb::APMSampling s;
  s.TargetTps = std::move(targets);
  std::string out;
  s.MarshalMsg(out);
  return out;
}

TEST(RemoteRatesTest, AConfigurationAppliesWholeOrNotAtAll) {
  util::FakeClock clock;
  RemoteRates rr(clock, nullptr);
  const Signature web = ServiceSignature{"web", "prod"}.Hash();
  const Signature db = ServiceSignature{"db", "prod"}.Hash();
  // The second file does not decode: nothing of the first applies either.
  EXPECT_TRUE(rr.loadNewConfig(3, {File({{"web", "prod", 10}}), "\xc1"}));
  // Counting would create a sampler if web's target had been applied, so zero samplers shows that
  // the targets stayed empty.
  rr.CountSignature(web);
  EXPECT_EQ(rr.Samplers(), 0u);
  EXPECT_EQ(rr.Version(), 0u);

  // An Error that tests false means success.
  ASSERT_FALSE(rr.loadNewConfig(4, {File({{"web", "prod", 10}}), File({{"db", "prod", 5}, {"web", "prod", 12}})}));
  rr.CountSignature(web);
  rr.CountSignature(db);
  EXPECT_EQ(rr.Samplers(), 2u);
  pb::Span root;
  rr.CountSample(root, web);
  EXPECT_EQ(traceutil::GetMetric(root, kKeyRemoteTPS), 12);  // a later duplicate wins
  EXPECT_EQ(traceutil::GetMetric(root, kKeyRemoteVersion), 4);
  EXPECT_TRUE(rr.GetSignatureSampleRate(web));
  EXPECT_FALSE(rr.GetSignatureSampleRate(ServiceSignature{"other", "prod"}.Hash()));

  // A pair that loses its target loses its sampler.
  ASSERT_FALSE(rr.loadNewConfig(5, {File({{"db", "prod", 5}})}));
  // db's sampler outlives the update without being counted again.
  EXPECT_EQ(rr.Samplers(), 1u);
  EXPECT_FALSE(rr.GetSignatureSampleRate(web));
}

TEST(RemoteRatesTest, ThePrioritySamplerMarksRootsTheRemoteRatesCount) {
  // Must come before the sampler is built: RemoteRates::New checks the switch and then the
  // subscribe function.
  features::Set("remote_rates");
  RemoteConfigCallback deliver;
  bool stopped = false;
  // The lambda refers to locals of this test, which is why the function is replaced before the
  // test ends.
  SetSubscribeFunc([&](int32_t product, RemoteConfigCallback cb)
                       -> std::expected<std::function<void()>, util::Error> {
    EXPECT_EQ(product, 4);
    deliver = std::move(cb);
    return [&stopped] { stopped = true; };
  });
  util::FakeClock clock;
  DynamicConfig dc("none");
  {
    PrioritySampler ps(SamplerConfig{}, dc, clock, nullptr);
    ASSERT_NE(ps.Remote(), nullptr);
    ASSERT_TRUE(deliver);
    // Delivered before the first Sample, so that the root's pair already has a target when it is
    // counted.
    ASSERT_FALSE(deliver(1, {File({{"barsvc", "none", 10}})}));
    pb::TraceChunk chunk;
    chunk.Priority = 1;
    chunk.Spans.push_back(std::make_unique<pb::Span>());
    pb::Span& root = *chunk.Spans[0];
    root.Service = "barsvc";
    root.TraceID = 42;
    EXPECT_TRUE(ps.Sample(chunk, root, "none", false));
    EXPECT_EQ(traceutil::GetMetric(root, kKeyRemoteTPS), 10);
    EXPECT_EQ(traceutil::GetMetric(root, kKeyRemoteVersion), 1);
    EXPECT_TRUE(traceutil::GetMetric(root, kKeySamplingPriorityRate));
    // A child span: not counted by the remote rates.
    pb::TraceChunk child;
    child.Priority = 1;
    child.Spans.push_back(std::make_unique<pb::Span>());
    pb::Span& c = *child.Spans[0];
    c.Service = "barsvc";
    // A parent ID makes this span a non-root; its pair has a target and a sampler all the same.
    c.ParentID = 7;
    EXPECT_TRUE(ps.Sample(child, c, "none", false));
    EXPECT_FALSE(traceutil::GetMetric(c, kKeyRemoteTPS));
    ps.Start();
    ps.Stop();
    EXPECT_TRUE(stopped);
  }
  // A subscription that fails: local rates only.
  SetSubscribeFunc([](int32_t, RemoteConfigCallback) -> std::expected<std::function<void()>, util::Error> {
    return std::unexpected(util::Error("no agent"));
  });
  {
    PrioritySampler ps(SamplerConfig{}, dc, clock, nullptr);
    // The priority sampler still gets built; only its remote part is absent.
    EXPECT_EQ(ps.Remote(), nullptr);
  }
  SetSubscribeFunc(nullptr);
  features::Set("");
}

}  // namespace
}  // namespace kelvane::trace::sampler
