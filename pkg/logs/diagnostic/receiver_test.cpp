/*
 * Exercises the receiver from both ends: what the queue keeps, drops and counts, and what a viewer
 * gets after filtering and formatting. Most cases call HandleMessage directly on the test thread,
 * so counts are exact without waiting. The stream cases involve the formatting task and therefore
 * read with a ten-second limit.
 */
#include "pkg/logs/diagnostic/receiver.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/util/eventually.h"

namespace kelvane::logs::diagnostic {
namespace {

using namespace std::chrono_literals;

// Builds a message whose source can come from two places: cfgSource goes into the config and
// inputSource is set on the origin. The filter table relies on telling the two apart.
std::unique_ptr<message::Message> Msg(std::string name, std::string type, std::string cfgSource,
                                      std::string inputSource, std::string content = "line") {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = std::move(type);
  c->Source = std::move(cfgSource);
  auto origin = std::make_shared<message::Origin>(config::NewLogSource(std::move(name), std::move(c)));
  origin->SetSource(std::move(inputSource));
  return message::NewMessage(std::move(content), std::move(origin), "", 0);
}

TEST(ReceiverTest, DisabledKeepsNothing) {
  BufferedMessageReceiver r;
  for (int i = 0; i < 5; i++) r.HandleMessage(*Msg("a", "file", "", ""), "x");
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_FALSE(r.IsEnabled());
  EXPECT_TRUE(r.SetEnabled(true));
  // SetEnabled reports a change of state, not the state itself, so the second call gives false
  // although the receiver is on.
  EXPECT_FALSE(r.SetEnabled(true));  // another client is refused
  EXPECT_TRUE(r.IsEnabled());
}

TEST(ReceiverTest, DisablingDropsWaitingPairs) {
  BufferedMessageReceiver r;
  ASSERT_TRUE(r.SetEnabled(true));
  // 30 pairs stay below the queue size of 100, so none is lost before the switch-off.
  for (int i = 0; i < 30; i++) r.HandleMessage(*Msg("a", "file", "", ""), "x");
  EXPECT_EQ(r.Pending(), 30u);
  EXPECT_TRUE(r.SetEnabled(false));
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_FALSE(r.SetEnabled(false));
}

TEST(ReceiverTest, SlowViewerNeverHoldsProcessorsBack) {
  BufferedMessageReceiver r;
  ASSERT_TRUE(r.SetEnabled(true));
  // Nobody reads: the calls must all return, the overflow is dropped.
  for (int i = 0; i < 150; i++) r.HandleMessage(*Msg("a", "file", "", ""), "x");
  EXPECT_EQ(r.Pending(), BufferedMessageReceiver::kQueueSize);
  // 150 sent less the 100 that fit leaves 50.
  EXPECT_EQ(r.Dropped(), 50u);
}

TEST(ReceiverTest, Filters) {
  // One filter and the names expected to pass, in the order of the pairs below.
  struct Case {
    Filters filters;
    std::vector<std::string> want;  // names of the sources that match
  };
  // The nginx pair has config source "nginx-access" and input source "web": the first matches and
  // the second does not, so the config's source wins. The ctr pair has no config source, so its
  // input source "db" counts. "nginx" with "docker" matches nothing because both filters must
  // hold, and "File" fails on case.
  const Case cases[] = {
      {Filters{}, {"app", "ctr", "nginx"}},  {Filters{"", "file", ""}, {"app", "nginx"}},
      {Filters{"nginx", "", ""}, {"nginx"}}, {Filters{"", "", "nginx-access"}, {"nginx"}},
      {Filters{"", "", "web"}, {}},          {Filters{"", "", "db"}, {"ctr"}},
      {Filters{"nginx", "docker", ""}, {}},  {Filters{"", "File", ""}, {}},
  };
  std::vector<MessagePair> pairs;
  pairs.push_back({Msg("app", "file", "", ""), ""});
  pairs.push_back({Msg("ctr", "docker", "", "db"), ""});
  pairs.push_back({Msg("nginx", "file", "nginx-access", "web"), ""});
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : pairs) {
      if (ShouldHandleMessage(p, c.filters)) got.push_back(p.msg->Origin->LogSource->Name);
    }
    EXPECT_EQ(got, c.want) << c.filters.Name << "/" << c.filters.Type << "/" << c.filters.Source;
  }
}

// Content and redacted text differ on purpose: finding "f1" and "f2" shows that the viewer gets
// the text after the rules.
TEST(ReceiverTest, StreamsFilteredLines) {
  BufferedMessageReceiver r;
  ASSERT_TRUE(r.SetEnabled(true));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto stream = r.Filter(Filters{"", "file", ""}, ctx);
  r.HandleMessage(*Msg("app", "file", "", "", "as read"), "f1");
  r.HandleMessage(*Msg("ctr", "docker", "", "", "as read"), "d1");
  r.HandleMessage(*Msg("app", "file", "", "", "as read"), "f2");
  std::vector<std::string> got;
  for (int i = 0; i < 2; i++) {
    auto line = stream->Lines().RecvFor(10s);
    ASSERT_TRUE(line);
    // Cuts off everything before the message, since the timestamp in front of it changes with each
    // run.
    got.push_back(line->substr(line->rfind("Message: ")));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Message: f1\n", "Message: f2\n"}));
  cancel();
  // "d1" was queued between the two lines read, so an empty result here also shows that it was not
  // passed on late.
  EXPECT_FALSE(stream->Lines().RecvFor(10s));
}

// The message starts with no status and no timestamp, so the first line shows the fallbacks:
// "info" and the now argument. Tags of the origin come before those of the config.
TEST(ReceiverTest, FormatsLines) {
  message::SetAgentHostnameForTest("h1");
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "file";
  c->Service = "web";
  c->Source = "nginx";
  c->Tags = {"env:prod"};
  auto origin = std::make_shared<message::Origin>(config::NewLogSource("nginx-logs", c));
  origin->SetTags({"a:1"});
  MessagePair pair{message::NewMessage("as read", origin, "", 0), "masked"};
  // 1609459200 seconds after the epoch is midnight at the start of 2021 in UTC, which gives a line
  // without a fraction.
  util::Time now = util::Time{} + 1609459200s;
  EXPECT_EQ(FormatMessage(pair, now),
            "Integration Name: nginx-logs | Type: file | Status: info | Timestamp: 2021-01-01 00:00:00 +0000 UTC | "
            "Hostname: h1 | Service: web | Source: nginx | Tags: a:1,env:prod | Message: masked\n");
  EXPECT_EQ(pair.msg->GetStatus(), "info");
  // With a timestamp of its own the message no longer uses now; the extra 500 ms appear as ".5".
  pair.msg->Timestamp = util::Time{} + 1609459200s + 500ms;
  pair.msg->SetStatus("error");
  message::SetAgentHostnameForTest("unknown");
  EXPECT_EQ(FormatMessage(pair, now),
            "Integration Name: nginx-logs | Type: file | Status: error | Timestamp: 2021-01-01 00:00:00.5 +0000 UTC | "
            "Hostname: unknown | Service: web | Source: nginx | Tags: a:1,env:prod | Message: masked\n");
}

TEST(ReceiverTest, StreamEndsOnDoneOrStop) {
  BufferedMessageReceiver r;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto stream = r.Filter(std::nullopt, ctx);
  cancel();
  // Closed although no message ever arrived.
  EXPECT_FALSE(stream->Lines().RecvFor(10s));
  // RecvFor also comes back empty on a timeout, so this check is what proves that the channel was
  // closed.
  EXPECT_TRUE(stream->Lines().Closed());

  // Nothing cancels the background context, which leaves Stop as the only thing that can end this
  // stream.
  auto stream2 = r.Filter(std::nullopt, util::Background());
  r.Stop();
  EXPECT_FALSE(stream2->Lines().RecvFor(10s));
  EXPECT_TRUE(stream2->Lines().Closed());
  r.Start();
  EXPECT_TRUE(r.SetEnabled(true));
  r.HandleMessage(*Msg("a", "file", "", ""), "x");
  // Both tasks have ended by now, so nobody takes the pair from the new queue and the count is
  // stable.
  EXPECT_EQ(r.Pending(), 1u);
}

}  // namespace
}  // namespace kelvane::logs::diagnostic
