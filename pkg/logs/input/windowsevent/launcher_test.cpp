/*
 * Drives the launcher, its tailers and the subscription code end to end against a fake event-log
 * backend. A test adds sources, waits until the launcher's thread has subscribed or set a status,
 * emits events through the fake and reads the resulting messages from one queue. Adding a source
 * is asynchronous and needs a wait, whereas Emit has delivered by the time it returns, so the
 * queue is read without one. The logger and the backend are process-wide, which is why the fixture
 * sets and resets both around its tests.
 */
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include <map>
#include <thread>

#include "pkg/logs/input/windowsevent/windowsevent.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "platform/eventlog/evt_fake_testutil.h"

namespace kelvane::logs::input::windowsevent {
namespace {

namespace evt = ::kelvane::platform::eventlog;
using namespace std::chrono_literals;

// Hands every tailer the same queue. Its room for 1000 messages lets Emit finish before the test
// reads, as nothing drains it in between.
class FakePipelines final : public pipeline::Provider {
 public:
  message::MessageChan chan{1000};
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

// An unknown id gives an empty offset, which makes a tailer start with future events. The
// transparent std::less<> lets find take a string_view without building a string.
class FakeRegistry final : public auditor::Registry {
 public:
  std::map<std::string, std::string, std::less<>> offsets;
  std::string GetOffset(std::string_view id) const override {
    auto it = offsets.find(id);
    return it == offsets.end() ? std::string() : it->second;
  }
  std::string GetTailingMode(std::string_view) const override { return ""; }
};

std::shared_ptr<config::LogSource> Source(std::string channel, std::string query) {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = std::string(config::kWindowsEventType);
  c->ChannelPath = std::move(channel);
  c->Query = std::move(query);
  return config::NewLogSource("evt", c);
}

// The record number ends up in the bookmark: record 2 gives the offset "fake;i=2". The channel is
// fixed, and data goes unescaped into EventData, so it has to be well-formed XML unless a parse
// failure is wanted.
std::string Xml(const std::string& provider, int id, int record, const std::string& data = "") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" + provider +
         "'/><EventID>" + std::to_string(id) + "</EventID><Level>4</Level><Task>0</Task><EventRecordID>" +
         std::to_string(record) + "</EventRecordID><Channel>Application</Channel></System><EventData>" + data +
         "</EventData></Event>";
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "debug");
    fake = std::make_shared<evt::FakeBackend>();
    // Comes on top of the fake's own Application, Security and System.
    fake->AddChannel("Custom");
    evt::SetBackend(fake);
  }
  void TearDown() override {
    // Launchers are locals of the test bodies, so their destructors have already run when the
    // backend goes away here.
    evt::SetBackend(nullptr);
    log::logtest::ResetForTest();
  }
  bool Logged(const std::string& text) {
    for (const auto& m : rec->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Takes what is queued now and does not wait; content that isn't JSON makes parse throw and
  // fails the test.
  std::vector<nlohmann::json> Drain() {
    std::vector<nlohmann::json> out;
    while (auto m = pipes.chan.TryRecv()) out.push_back(nlohmann::json::parse((*m)->Content));
    return out;
  }

  std::shared_ptr<log::logtest::Recorder> rec;
  std::shared_ptr<evt::FakeBackend> fake;
  FakePipelines pipes;
  FakeRegistry registry;
  config::LogSources sources;
};

TEST_F(Fixture, OneTailerPerKeyAndTheQueryDefault) {
  Launcher l(sources, pipes, &registry);
  l.Start();
  auto a = Source("Application", "");
  auto b = Source("Application", "");
  auto c = Source("Application", "*");
  sources.AddSource(a);
  sources.AddSource(b);
  sources.AddSource(c);
  // c is queued last, so a second subscription means b has been looked at and passed over.
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 2; }, 5s));
  EXPECT_TRUE(a->Status.IsSuccess());
  EXPECT_TRUE(b->Status.IsPending());  // the same key: ignored
  EXPECT_TRUE(c->Status.IsSuccess());  // "*" is another key than ""
  EXPECT_EQ(Launcher::Key(*a), "eventlog:Application;");
  EXPECT_EQ(Launcher::Key(*c), "eventlog:Application;*");
  // Both subscriptions read the channel: the event arrives twice, each
  // under its tailer's identifier (the query defaulted to "*").
  EXPECT_EQ(fake->Emit(evt::FakeEvent(Xml("KelBar", 1, 11))), 2);
  std::vector<std::string> ids;
  while (auto m = pipes.chan.TryRecv()) ids.push_back((*m)->Origin->Identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{"eventlog:Application;*", "eventlog:Application;*"}));
  EXPECT_TRUE(Logged("Starting windows event log tailing for channel Application query *"));
  l.Stop();
  EXPECT_EQ(fake->Subscriptions(), 0);  // closed before the pipelines stop
  EXPECT_EQ(fake->Emit(evt::FakeEvent(Xml("KelBar", 1, 12))), 0);
}

TEST_F(Fixture, FailedSubscriptionsShowInTheStatus) {
  Launcher l(sources, pipes, &registry);
  l.Start();
  // An empty status stands for a subscription that must succeed. "custom" does so although the
  // channel was added as "Custom": the name is matched without regard to case.
  struct Case {
    std::string channel, query, status;
  } cases[] = {
      {"NoSuch", "*", "Error: Channel NoSuch was not found."},
      {"Application", "*[", "Error: The query \"*[\" is not valid."},
      {"Application", "*[System[Level=4]] | bogus", "Error: The query \"*[System[Level=4]] | bogus\" is not valid."},
      {"custom", "*[System[Provider[@Name='x'] and (Level<=2 or EventID=7)]]", ""},
      {"Application", "*[EventData[Data[@Name='k']='v']]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.query);
    auto s = Source(c.channel, c.query);
    sources.AddSource(s);
    // A refused subscription adds nothing to the fake's count, so the status is what to wait for.
    ASSERT_TRUE(util::Eventually([&] { return !s->Status.IsPending(); }, 5s));
    if (c.status.empty()) {
      EXPECT_TRUE(s->Status.IsSuccess()) << s->Status.GetError();
    } else {
      EXPECT_EQ(s->Status.GetError(), c.status);
      // Drops the seven characters of "Error: ", which the log line need not contain.
      EXPECT_TRUE(Logged(c.status.substr(7)));
    }
  }
  l.Stop();
}

TEST_F(Fixture, MessagesCarryTheBookmarkAndATailerResumesAfterIt) {
  Launcher l(sources, pipes, &registry);
  l.Start();
  auto s = Source("Application", "*[System[Provider[@Name='KelBar']]]");
  sources.AddSource(s);
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 1; }, 5s));
  // The registry holds no offset yet, so there is no bookmark to start from.
  EXPECT_EQ(fake->Subscribed().back().flags, evt::EvtSubscribeToFutureEvents);
  // Filtered out by the provider query, so the only message below is record 2, and BytesRead
  // equals that one content's size.
  fake->Emit(evt::FakeEvent(Xml("OtherApp", 1, 1)));
  fake->Emit(evt::FakeEvent(Xml("KelBar", 7036, 2, "<Data Name='param1'>Spooler</Data>")));
  auto m = pipes.chan.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Origin->Identifier, "eventlog:Application;*[System[Provider[@Name='KelBar']]]");
  EXPECT_EQ((*m)->Origin->Offset, "fake;i=2");
  EXPECT_EQ((*m)->GetStatus(), "info");
  EXPECT_EQ(s->BytesRead.load(), static_cast<int64_t>((*m)->Content.size()));
  EXPECT_EQ(nlohmann::json::parse((*m)->Content)["Event"]["EventData"]["Data"]["param1"], "Spooler");
  EXPECT_FALSE(pipes.chan.TryRecv());
  l.Stop();

  // Plays the auditor: the offset sent with the message is stored under its identifier, where the
  // second launcher's tailer looks it up.
  registry.offsets[(*m)->Origin->Identifier] = (*m)->Origin->Offset;
  Launcher again(sources, pipes, &registry);
  again.Start();
  auto s2 = Source("Application", "*[System[Provider[@Name='KelBar']]]");
  sources.AddSource(s2);
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 1; }, 5s));
  EXPECT_EQ(fake->Subscribed().back().flags, evt::EvtSubscribeStartAfterBookmark);
  EXPECT_EQ(fake->Subscribed().back().bookmark, "fake;i=2");
  again.Stop();
}

TEST_F(Fixture, ARemovedSourceStopsItsTailer) {
  Launcher l(sources, pipes, &registry);
  l.Start();
  auto s = Source("System", "");
  sources.AddSource(s);
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 1; }, 5s));
  // This has to be the same object, since the launcher compares sources by pointer.
  sources.RemoveSource(s);
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 0; }, 5s));
  EXPECT_TRUE(Logged("Stop tailing windows event log"));
  // Added again: a new tailer with a new id.
  sources.AddSource(s);
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 1; }, 5s));
  l.Stop();
}

TEST_F(Fixture, PublisherTextsAndCallbacks) {
  Launcher l(sources, pipes, &registry);
  l.Start();
  sources.AddSource(Source("Application", ""));
  ASSERT_TRUE(util::Eventually([&] { return fake->Subscriptions() == 1; }, 5s));

  evt::EventRecord withTexts = evt::FakeEvent(Xml("KelBar", 1, 1));
  withTexts.message = std::string(kMaxMessageBytes + 1, 'x');
  withTexts.levelName = "Error";
  withTexts.taskName = "Printing";
  // Opening the publisher's metadata now fails for Ghost, so its message text is never asked for.
  fake->NoMetadata("Ghost");
  evt::EventRecord ghost = evt::FakeEvent(Xml("Ghost", 2, 2));
  ghost.message = "never used";
  fake->Emit(withTexts);
  fake->Emit(ghost);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["message"], std::string(kMaxMessageBytes, 'x') + "...TRUNCATED...");
  EXPECT_EQ(got[0]["level"], "Error");
  EXPECT_EQ(got[0]["Event"]["System"]["Task"], "Printing");
  EXPECT_FALSE(got[0]["Event"]["System"].contains("Opcode"));
  // No metadata for the provider: sent all the same, without texts.
  EXPECT_FALSE(got[1].contains("message"));
  EXPECT_FALSE(got[1].contains("level"));

  // Reaches the callback as an error action, with the code in place of an event handle.
  fake->Fail(evt::ERROR_EVT_QUERY_RESULT_STALE);
  fake->Fail(5);
  EXPECT_TRUE(Logged("EventLog tailer got Stale callback"));
  // The facade joins the text and the code with a blank.
  EXPECT_TRUE(Logged("EventLog tailer got Error callback with code  5"));
  // Neither ends the subscription.
  EXPECT_EQ(fake->Emit(evt::FakeEvent(Xml("KelBar", 3, 3))), 1);
  EXPECT_EQ(Drain().size(), 1u);
  // An event that does not parse is dropped with a warning.
  fake->Emit(evt::FakeEvent("<Event><System>"));
  EXPECT_TRUE(Logged("Couldn't convert xml to json: "));
  EXPECT_TRUE(Drain().empty());
  l.Stop();
}

TEST(Registry, IdsRunInOrderAndAreNotReused) {
  const int a = indexForTailer(nullptr);
  const int b = indexForTailer(nullptr);
  // Only the difference is checked: the counter is process-wide and earlier tests may have moved
  // it.
  EXPECT_EQ(b, a + 1);
  removeTailer(a);
  EXPECT_FALSE(tailerForIndex(a));
  // Tests the optional and not the pointer in it, which is null here.
  EXPECT_TRUE(tailerForIndex(b));
  EXPECT_EQ(indexForTailer(nullptr), b + 1);
  // The registry outlives the test, so both ids are taken out again.
  removeTailer(b);
  removeTailer(b + 1);
}

TEST_F(Fixture, EnumerateChannelsListsTheBackendsChannels) {
  auto got = EnumerateChannels();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"Application", "Security", "System", "Custom"}));
  // 259 is the code for no more items, so this line marks a complete list.
  EXPECT_TRUE(Logged("Next: false 259"));
}

}  // namespace
}  // namespace kelvane::logs::input::windowsevent
