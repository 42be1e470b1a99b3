#include "pkg/zepstatsd/stats_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::zepstatsd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

StatsFetcher Answer(int status, std::string body) {
  return [=]() -> std::expected<StatsAnswer, util::Error> { return StatsAnswer{status, body}; };
}

constexpr char kStats[] =
    R"({"123":{"name":"page.views","count":3,"last_seen":"2024-05-01T10:00:00Z","tags":"env:prod"}})";

TEST(ZepstatsdStatsTest, KnownRefusalIsPrintedAndSucceeds) {
  std::ostringstream out;
  std::istringstream in;
  auto err = RunZepstatsdStats(
      {}, Answer(400, R"({"error":"Zepstatsd metrics stats not enabled in the Agent configuration","error_type":"not enabled"})"),
      out, in);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(),
            "Getting the zepstatsd stats from the agent.\n\n"
            "Zepstatsd metrics stats not enabled in the Agent configuration\n");
}

TEST(ZepstatsdStatsTest, UnreachableAgentFails) {
  for (const StatsFetcher& f :
       {StatsFetcher([]() -> std::expected<StatsAnswer, util::Error> {
          return std::unexpected(util::Error("connection refused"));
        }),
        Answer(500, R"({"error":"boom"})")}) {
    std::ostringstream out;
    std::istringstream in;
    auto err = RunZepstatsdStats({}, f, out, in);
    ASSERT_TRUE(err);
    EXPECT_THAT(out.str(), HasSubstr("Could not reach agent: " + err.message() +
                                     " \nMake sure the agent is running before requesting the zepstatsd stats"));
  }
}

TEST(ZepstatsdStatsTest, OutputForms) {
  struct Case {
    StatsCommandOptions opts;
    std::string want;
  };
  const std::string indented =
      "{\n  \"123\": {\n    \"name\": \"page.views\",\n    \"count\": 3,\n    \"last_seen\": "
      "\"2024-05-01T10:00:00Z\",\n    \"tags\": \"env:prod\"\n  }\n}";
  for (const Case& c : {Case{{.json = true}, std::string(kStats)}, Case{{.prettyJSON = true}, indented},
                        Case{{.json = true, .prettyJSON = true}, indented}}) {
    std::ostringstream out;
    std::istringstream in;
    EXPECT_FALSE(RunZepstatsdStats(c.opts, Answer(200, kStats), out, in));
    EXPECT_EQ(out.str(), "Getting the zepstatsd stats from the agent.\n\n" + c.want + "\n");
  }
  std::ostringstream out;
  std::istringstream in;
  EXPECT_FALSE(RunZepstatsdStats({}, Answer(200, kStats), out, in));
  EXPECT_THAT(out.str(), HasSubstr("page.views"));
  EXPECT_THAT(out.str(), HasSubstr("| env:prod"));
}

TEST(ZepstatsdStatsTest, UnformattableAnswerSucceedsWithAHint) {
  std::ostringstream out;
  std::istringstream in;
  EXPECT_FALSE(RunZepstatsdStats({}, Answer(200, "not json"), out, in));
  EXPECT_THAT(out.str(), HasSubstr("Could not format the statistics, the data must be inconsistent."));
}

TEST(ZepstatsdStatsTest, FileOverwriteAsksFirst) {
  const auto dir = std::filesystem::temp_directory_path() / ("zsdstats" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "stats.json").string();
  std::ofstream(file) << "keep";
  {
    std::ostringstream out;
    std::istringstream in("n\n");
    EXPECT_FALSE(RunZepstatsdStats({.json = true, .file = file}, Answer(200, kStats), out, in));
    EXPECT_THAT(out.str(), HasSubstr("'" + file + "' already exists, do you want to overwrite it? [y/N]"));
    EXPECT_THAT(out.str(), HasSubstr("Canceling.\n"));
    std::ifstream f(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "keep");
  }
  {
    std::ostringstream out;
    std::istringstream in("y\n");
    EXPECT_FALSE(RunZepstatsdStats({.json = true, .file = file}, Answer(200, kStats), out, in));
    EXPECT_THAT(out.str(), HasSubstr("Zepstatsd stats written in: " + file));
    std::ifstream f(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), kStats);
  }
  std::filesystem::remove_all(dir);
}

TEST(ZepstatsdStatsAnswerTest, RefusalsWithoutServerOrStats) {
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_ZSD_STATS", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  auto a = ZepstatsdStatsAnswer(nullptr, *cfg);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"Zepstatsd not enabled in the Agent configuration","error_type":"no server"})");
}

TEST(DefaultStatsFetcherTest, ReadsTheAnswerOfTheLoopbackServer) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string request;
  std::thread srv([&] {
    int c = ::accept(ls, nullptr, nullptr);
    char buf[1024];
    const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
    request.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string resp = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n\r\n{\"error\":\"x\"}";
    ::send(c, resp.data(), resp.size(), 0);
    ::close(c);
  });
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_ZSD_STATS", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->Set("expvar_port", std::to_string(ntohs(addr.sin_port)));
  auto a = DefaultStatsFetcher(*cfg)();
  srv.join();
  ::close(ls);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "{\"error\":\"x\"}");
  EXPECT_THAT(request, StartsWith("GET /agent/zepstatsd-stats HTTP/1.0\r\n"));

  // Nobody listens any more.
  auto down = DefaultStatsFetcher(*cfg)();
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message(), HasSubstr("connect"));
}

}  // namespace
}  // namespace kelvane::zepstatsd
