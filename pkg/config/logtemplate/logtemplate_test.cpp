/*
 * Checks the rendered logger configuration from two sides: as parsed JSON, where minimum level,
 * formats and outputs are compared one by one, and as input to the back-end, which must build a
 * working logger from it. The tests start from one shared set of settings and then change single
 * ones, so each difference in the result comes from a known setting.
 */
#include "pkg/config/logtemplate/logtemplate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/log/backend/backend.h"

namespace kelvane::logtemplate {
namespace {

// Turns on no output, so each test enables those it needs. The "%" in the logger name is there to
// show the doubling in the syslog formats.
void Base(Config& c) {
  c.setValue("loggerName", std::string("CO%RE"));
  c.setValue("format", std::string("json"));
  c.setValue("syslogRFC", true);
  c.setValue("jsonFormat", std::string("{\"msg\":%QuoteMsg}%n"));
  c.setValue("commonFormat", std::string("%Msg%n"));
  c.SetLogLevel("warn");
}

TEST(RenderTest, OutputsFollowTheSettings) {
  Config c;
  Base(c);
  c.EnableConsoleLog(false);
  // An empty file name means no file output, even with size and rolls set.
  c.EnableFileLogging("", 100, 2);
  auto doc = nlohmann::json::parse(c.Render().value());
  EXPECT_EQ(doc["minlevel"], "warn");
  EXPECT_TRUE(doc["outputs"].empty());

  c.EnableConsoleLog(true);
  c.EnableFileLogging("/tmp/x.log", 100, 2);
  c.ConfigureSyslog("udp://127.0.0.1:1", false);
  doc = nlohmann::json::parse(c.Render().value());
  ASSERT_EQ(doc["outputs"].size(), 3u);
  EXPECT_EQ(doc["outputs"][0]["format"], "json");
  EXPECT_EQ(doc["outputs"][1]["path"], "/tmp/x.log");
  EXPECT_EQ(doc["outputs"][1]["maxsize"], 100);
  EXPECT_EQ(doc["outputs"][1]["maxrolls"], 2);
  // "format" is "json", so syslog takes its own JSON form.
  EXPECT_EQ(doc["outputs"][2]["format"], "syslog-json");
  EXPECT_EQ(doc["outputs"][2]["tls"], "false");
  // The logger name is literal text in the syslog formats, "%" included.
  EXPECT_EQ(doc["formats"]["syslog-json"],
            "%CustomSyslogHeader(20,true) {\"agent\":\"co%%re\",\"level\":\"%LEVEL\",\"relfile\":\"%ShortFilePath\","
            "\"line\":\"%Line\",\"msg\":%QuoteMsg%ExtraJSONContext}%n");
  EXPECT_THAT(doc["formats"]["syslog-common"].get<std::string>(),
              testing::StartsWith("%CustomSyslogHeader(20,true) CO%%RE | %LEVEL | "));
}

TEST(RenderTest, RenderedTextBuildsALogger) {
  Config c;
  Base(c);
  c.EnableConsoleLog(true);
  auto logger = backend::NewLoggerFromConfig(c.Render().value());
  ASSERT_TRUE(logger) << logger.error().message();
  EXPECT_EQ((*logger)->min_level(), log::LogLevel::Warn);
}

TEST(RenderTest, MissingOrMistypedSetting) {
  Config c;
  Base(c);
  // Replaces the level text with a bool: a wrong type is reported like a missing setting.
  c.setValue("logLevel", true);
  EXPECT_EQ(c.Render().error().message(), "logger configuration is missing \"logLevel\"");
  Config empty;
  EXPECT_EQ(empty.Render().error().message(), "logger configuration is missing \"loggerName\"");
}

}  // namespace
}  // namespace kelvane::logtemplate
