#include "cmd/agent/app/stream_logs.h"

#include <gtest/gtest.h>

#include <mutex>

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

}  // namespace
}  // namespace kelvane::agent::app
