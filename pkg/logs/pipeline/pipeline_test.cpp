/*
 * Runs providers end to end with an in-memory destination and auditor, and checks encoder choice,
 * rotation of queues, filtering, retries and flushing. Most checks come after Stop, which joins
 * the sender threads, so the results are complete and need no polling. The flush test is the
 * exception: it looks while the pipeline is still running.
 */
#include "pkg/logs/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include "pkg/logs/pipeline/pipeline_testutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::pipeline {
namespace {

using testutil::MemoryAuditor;
using testutil::MemoryDestination;

std::shared_ptr<const config::ProcessingRules> ExcludeRule(std::string pattern) {
  config::ProcessingRule r;
  r.Type = "exclude_at_match";
  r.Name = "no";
  r.Pattern = std::move(pattern);
  config::ProcessingRules rules{r};
  // EXPECT_FALSE on an error means that there was none. Both steps need the rules while they can
  // still be changed; afterwards they are shared as const among the pipelines.
  EXPECT_FALSE(config::ValidateProcessingRules(rules));
  EXPECT_FALSE(config::CompileProcessingRules(rules));
  return std::make_shared<const config::ProcessingRules>(std::move(rules));
}

std::shared_ptr<config::LogSource> FileSource() {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "file";
  c->Path = "/var/log/app.log";
  return config::NewLogSource("app", c);
}

TEST(PipelineTest, EncoderChoice) {
  struct Case {
    Options opts;
    const processor::Encoder* want;
  };
  // The fields are UseHTTP, UseProto, Serverless, MakeSender. The first row shows HTTP winning
  // over proto, the last shows serverless winning over both. Comparing addresses works because
  // each instance function returns the same static object every time.
  const Case cases[] = {
      {{true, true, false, {}}, &processor::JsonEncoderInstance()},
      {{true, false, false, {}}, &processor::JsonEncoderInstance()},
      {{false, true, false, {}}, &processor::ProtoEncoderInstance()},
      {{false, false, false, {}}, &processor::RawEncoderInstance()},
      {{false, false, true, {}}, &processor::JsonServerlessEncoderInstance()},
      {{true, true, true, {}}, &processor::JsonServerlessEncoderInstance()},
  };
  for (const auto& c : cases) EXPECT_EQ(&EncoderFor(c.opts), c.want);
}

TEST(PipelineTest, InputsTakePipelinesInTurn) {
  auto auditor = std::make_shared<MemoryAuditor>();
  auto dest = std::make_shared<MemoryDestination>();
  auto log = std::make_shared<testutil::SenderLog>();
  Options opts;
  opts.MakeSender = testutil::StreamSenderFactory(dest, log);
  auto provider = NewProvider(4, auditor, nullptr, nullptr, opts);
  EXPECT_EQ(provider->NextPipelineChan(), nullptr);  // before Start
  provider->Start();
  std::vector<message::MessageChan*> got;
  // One more take than there are pipelines: the indexes are 1, 2, 3, 0, 1, so the fifth queue must
  // be the first again and the first four must all differ.
  for (int i = 0; i < 5; i++) got.push_back(provider->NextPipelineChan());
  EXPECT_EQ(got[4], got[0]);
  for (int i = 0; i < 4; i++) {
    for (int j = i + 1; j < 4; j++) EXPECT_NE(got[i], got[j]);
  }
  // One message through each of the first four queues: the senders of
  // pipelines 1, 2, 3 and 0 handle them, one each.
  auto src = FileSource();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(got[i]->Send(message::NewMessageWithSource("m", "info", src, 0)));
  provider->Stop();
  EXPECT_EQ(provider->NextPipelineChan(), nullptr);  // after Stop
  // The sender threads have ended by now, but `handled` is declared as guarded by this mutex.
  util::MutexLock l(log->mu);
  EXPECT_EQ(log->handled, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
}

TEST(PipelineTest, MessagesFlowThroughRulesEncoderSenderAndAuditor) {
  auto auditor = std::make_shared<MemoryAuditor>();
  auto dest = std::make_shared<MemoryDestination>();
  // The failing sends store nothing, so they must not change the payload count below.
  dest->FailNext(3);  // retried by the sender until accepted
  Options opts;
  opts.UseHTTP = true;
  opts.MakeSender = testutil::StreamSenderFactory(dest);
  auto receiver = std::make_shared<diagnostic::BufferedMessageReceiver>();
  auto provider = NewProvider(4, auditor, receiver, ExcludeRule("debug"), opts);
  provider->Start();
  auto src = FileSource();
  for (int i = 0; i < 200; i++) {
    // 200 messages over four pipelines put 50 in each queue, below its capacity of 100.
    auto* q = provider->NextPipelineChan();
    // Multiples of ten become debug lines, which the exclude rule drops: 20 of the 200.
    std::string line = (i % 10 == 0) ? "debug " + std::to_string(i) : "line " + std::to_string(i);
    auto m = message::NewMessageWithSource(line, "info", src, 0);
    m->Origin->Offset = std::to_string(i);
    ASSERT_TRUE(q->Send(std::move(m)));
  }
  // Stop hands on everything queued before it returns.
  provider->Stop();
  auto delivered = auditor->Drain();
  // 200 - 20 = 180 messages must reach the auditor, and as many payloads the destination, since
  // this sender ships one message per payload.
  EXPECT_EQ(delivered.size(), 180u);
  auto payloads = dest->Payloads();
  ASSERT_EQ(payloads.size(), 180u);
  // Pipelines run side by side, so payloads arrive in no fixed order and each is checked by
  // itself.
  for (const auto& p : payloads) {
    EXPECT_TRUE(p.starts_with("{\"message\":\"line ")) << p;
    EXPECT_EQ(p.find("debug"), std::string::npos);
  }
}

TEST(PipelineTest, ServerlessProviderUsesServerlessJSON) {
  auto auditor = std::make_shared<MemoryAuditor>();
  auto dest = std::make_shared<MemoryDestination>();
  Options opts;
  opts.MakeSender = testutil::StreamSenderFactory(dest);
  auto provider = NewServerlessProvider(2, auditor, nullptr, opts);
  provider->Start();
  ASSERT_TRUE(provider->NextPipelineChan()->Send(message::NewMessageWithSource("hi", "info", FileSource(), 0)));
  provider->Stop();
  auto payloads = dest->Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // The text sits in a nested object, which closes right after it because this message has no
  // Lambda data.
  EXPECT_TRUE(payloads[0].starts_with("{\"message\":{\"message\":\"hi\"}")) << payloads[0];
}

TEST(PipelineTest, FlushDrainsOnCallerThread) {
  auto auditor = std::make_shared<MemoryAuditor>();
  auto dest = std::make_shared<MemoryDestination>();
  Options opts;
  opts.MakeSender = testutil::StreamSenderFactory(dest);
  auto provider = NewProvider(1, auditor, nullptr, nullptr, opts);
  provider->Start();
  // With a single pipeline, all ten messages go through this one queue.
  auto* q = provider->NextPipelineChan();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(q->Send(message::NewMessageWithSource("x", "info", FileSource(), 0)));
  provider->Flush(util::Background());
  // Flush drains the processor, but the test sender still ships on its own thread and its Flush
  // does nothing, so the payloads have to be waited for.
  EXPECT_TRUE(util::Eventually([&] { return dest->Payloads().size() == 10; }));
  provider->Stop();
}

}  // namespace
}  // namespace kelvane::logs::pipeline
