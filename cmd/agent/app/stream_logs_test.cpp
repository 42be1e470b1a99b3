#include "cmd/agent/app/stream_logs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pkg/logs/diagnostic/receiver.h"
#include "pkg/logs/message/message.h"

namespace kelvane::agent::app {
namespace {

class FakeSource : public LogStreamSource {
 public:
  bool SetEnabled(bool on) override {
    std::lock_guard<std::mutex> l(mu_);
    if (enabled == on) return false;
    enabled = on;
    return true;
  }
  bool ReadLines(const LogStreamFilters& f, std::string& out) override {
    std::lock_guard<std::mutex> l(mu_);
    seen = f;
    out += "a line\n";
    return true;
  }
  void SetWaker(std::function<void()> wake) override {
    std::lock_guard<std::mutex> l(mu_);
    hasWaker = static_cast<bool>(wake);
  }
  bool enabled = false;
  bool hasWaker = false;
  LogStreamFilters seen;

 private:
  std::mutex mu_;
};

api::Request Post(std::string body = "") {
  api::Request r;
  r.method = "POST";
  r.path = "/agent/stream-logs";
  r.body = std::move(body);
  return r;
}

class StreamLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogStreamSource([this] { return src_; });
  }
  void TearDown() override { SetLogStreamSource(nullptr); }
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
};

TEST_F(StreamLogsTest, WithoutALogsAgent) {
  SetLogStreamSource(nullptr);
  api::Response r = StreamLogs(Post());
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "The logs agent is not running\n");
  EXPECT_EQ(r.stream, nullptr);
}

// One client at a time: the receiver is on while the stream lasts, a second
// client is refused, and once the first stream closes the next one is served.
TEST_F(StreamLogsTest, OneStreamAtATime) {
  api::Response first = StreamLogs(Post(R"({"source":"nginx","name":null})"));
  ASSERT_NE(first.stream, nullptr);
  EXPECT_TRUE(src_->enabled);

  api::Response second = StreamLogs(Post());
  EXPECT_EQ(second.status, 405);
  EXPECT_EQ(second.body, "Another client is already streaming logs.\n");
  EXPECT_TRUE(src_->enabled) << "the refused client must not switch the first one's stream off";

  std::string out;
  EXPECT_TRUE(first.stream->Read(out));
  EXPECT_EQ(out, "a line\n");
  EXPECT_EQ(src_->seen.source, "nginx");
  EXPECT_EQ(src_->seen.name, "");
  first.stream->SetWaker([] {});
  EXPECT_TRUE(src_->hasWaker);
  first.stream->Close();
  first.stream->Close();
  EXPECT_FALSE(src_->enabled);
  EXPECT_FALSE(src_->hasWaker);

  api::Response third = StreamLogs(Post());
  EXPECT_NE(third.stream, nullptr);
}

TEST_F(StreamLogsTest, BadBodiesAreRefusedAndFreeTheReceiver) {
  for (const std::string body : {"{", R"({"type": 3})", "[1]"}) {
    api::Response r = StreamLogs(Post(body));
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_TRUE(r.body.starts_with("Error while unmarshaling JSON from request body: ")) << r.body;
    EXPECT_EQ(r.stream, nullptr);
    EXPECT_FALSE(src_->enabled) << body;
  }
}

// Over the logs agent's receiver: the pipelines never wait for the viewer
// (what does not fit is dropped and counted), the viewer is woken per
// message, and only the lines that pass its filters reach it.
TEST(DiagnosticStreamSourceTest, BoundedFilteredAndWoken) {
  auto receiver = std::make_shared<logs::diagnostic::BufferedMessageReceiver>();
  auto src = NewDiagnosticStreamSource(receiver);
  auto msg = [](std::string name, std::string content) {
    auto c = std::make_shared<logs::config::LogsConfig>();
    c->Type = "file";
    auto origin = std::make_shared<logs::message::Origin>(logs::config::NewLogSource(std::move(name), std::move(c)));
    return logs::message::NewMessage(content, std::move(origin), "", 0);
  };
  SetLogStreamSource([src] { return src; });
  api::Response r = StreamLogs(Post(R"({"name":"nginx"})"));
  ASSERT_NE(r.stream, nullptr);
  std::atomic<int> wakes{0};
  r.stream->SetWaker([&] { wakes++; });

  for (int i = 0; i < 3; i++) receiver->HandleMessage(*msg("nginx", "GET /" + std::to_string(i)), "GET /x");
  receiver->HandleMessage(*msg("app", "other"), "other");
  EXPECT_EQ(wakes.load(), 4);
  std::string out;
  EXPECT_TRUE(r.stream->Read(out));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_TRUE(out.starts_with("Integration Name: nginx | Type: file | Status: info | Timestamp: ")) << out;
  EXPECT_NE(out.find("| Message: GET /x\n"), std::string::npos) << out;

  for (size_t i = 0; i < logs::diagnostic::BufferedMessageReceiver::kQueueSize + 25; i++) {
    receiver->HandleMessage(*msg("nginx", "burst"), "burst");
  }
  EXPECT_EQ(receiver->Dropped(), 25u);

  r.stream->Close();
  EXPECT_FALSE(receiver->IsEnabled());
  EXPECT_EQ(receiver->Pending(), 0u) << "switching off drops what waits";
  receiver->HandleMessage(*msg("nginx", "after"), "after");
  EXPECT_EQ(wakes.load(), 4 + logs::diagnostic::BufferedMessageReceiver::kQueueSize) << "no wake once closed";

  receiver->Stop();
  api::Response again = StreamLogs(Post());
  ASSERT_NE(again.stream, nullptr);
  std::string none;
  EXPECT_FALSE(again.stream->Read(none)) << "a stopped receiver ends the stream";
  again.stream->Close();
  SetLogStreamSource(nullptr);
}

}  // namespace
}  // namespace kelvane::agent::app
