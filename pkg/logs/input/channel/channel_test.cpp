/*
 * Runs one source through a real launcher into a fake pipeline, with one plain message and one
 * from an invocation. It checks that Stop forwards what is queued and that the two kinds get
 * different service names.
 */
#include "pkg/logs/input/channel/channel.h"

#include <gtest/gtest.h>

#include "pkg/logs/message/message.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::input::channel {
namespace {

// Hands out the same channel each time. With room for 1000 messages the tailer never blocks here,
// although the test reads only after Stop.
class FakePipelines final : public pipeline::Provider {
 public:
  message::MessageChan chan{1000};
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

TEST(Channel, ForwardsQueuedMessagesAtStop) {
  config::LogSources sources;
  FakePipelines pipes;
  Launcher launcher(sources, pipes, "myservice");
  launcher.Start();
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "string_channel";
  cfg->Source = "lambda";
  cfg->SourceCategory = "cat";
  cfg->Tags = {"a:1"};
  cfg->Channel = std::make_shared<util::Chan<config::ChannelMessage>>(10);
  auto src = config::NewLogSource("AWS Logs", cfg);
  sources.AddSource(src);
  // The source must have its tailer before Stop is called, or the launcher could end without
  // picking it up.
  EXPECT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  util::Time ts = util::Time(std::chrono::seconds(1700000000));
  auto lambda = std::make_shared<config::Lambda>();
  lambda->ARN = "arn:fn";
  lambda->RequestID = "req-1";
  (void)cfg->Channel->Send({"plain", {}, nullptr});
  (void)cfg->Channel->Send({"invocation", ts, lambda});
  // Returns after the tailer is joined, so both messages are already there and TryRecv needs no
  // waiting.
  launcher.Stop();

  auto plain = pipes.chan.TryRecv();
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Content, "plain");
  EXPECT_EQ((*plain)->Origin->Service(), "agent");
  EXPECT_EQ((*plain)->Origin->InputTags(), (std::vector<std::string>{"sourcecategory:cat", "a:1", "a:1"}));
  EXPECT_FALSE((*plain)->Lambda);
  // One tailer serves the channel, so the order of sending is kept.
  auto inv = pipes.chan.TryRecv();
  ASSERT_TRUE(inv);
  EXPECT_EQ((*inv)->Origin->Service(), "myservice");
  EXPECT_EQ((*inv)->Timestamp, ts);
  ASSERT_TRUE((*inv)->Lambda);
  EXPECT_EQ((*inv)->Lambda->ARN, "arn:fn");
  EXPECT_EQ((*inv)->Lambda->RequestID, "req-1");
}

}  // namespace
}  // namespace kelvane::logs::input::channel
