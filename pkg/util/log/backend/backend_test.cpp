/*
 * Checks how log lines are rendered, stored in rolling files and written by loggers built from a
 * JSON configuration. MakeLine supplies a line with a fixed caller and Render puts it through a
 * parsed format. The file tests work in a TempDir and read the result back with ReadFile or Names,
 * after a Flush or Close where lines may still be on their way. The logger tests reach a rolling
 * file through the JSON text of FileConfig.
 */
#include "pkg/util/log/backend/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include "pkg/util/nlohmann/json.h"
#include <set>
#include <sstream>
#include <thread>

#include "pkg/util/eventually.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::backend {
namespace {

namespace fs = std::filesystem;

// A new directory for one test, removed with its content at the end of the scope. Declare it
// before the file or logger that writes into it: locals are destroyed in reverse order, so the
// writer goes first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvane-logbackend-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer that
    // ends in a null byte.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing; an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message and context are views, so what they refer to must outlive the line. A temporary
// string lasts until the end of the full expression, which is enough for Write(MakeLine(...)).
log::Line MakeLine(std::string_view message, log::LogLevel level = log::LogLevel::Info,
                   std::span<const log::ContextPair> context = {}) {
  log::Line line;
  line.level = level;
  line.time = util::Now();
  line.caller = log::Caller{"/src/kelvane-agent/pkg/collector/runner.cpp", 42,
                            "void kelvane::collector::Runner::Run(int)"};
  line.message = message;
  line.context = context;
  return line;
}

// %ExtraTextContext touches %Msg because the placeholder prints its own closing " | " when there
// is context and nothing otherwise.
constexpr std::string_view kCommon =
    "%Date | CORE | %LEVEL | (%ShortFilePath:%Line in %FuncShort) | %ExtraTextContext%Msg%n";
// %QuoteMsg writes its own quotes and %ExtraJSONContext its own leading comma; adding them here
// would make the line invalid JSON.
constexpr std::string_view kJSON =
    "{\"agent\":\"core\",\"time\":\"%Date\",\"level\":\"%LEVEL\",\"file\":\"%ShortFilePath\",\"line\":\"%Line\","
    "\"func\":\"%FuncShort\",\"msg\":%QuoteMsg%ExtraJSONContext}%n";

std::string Render(std::string_view format, const log::Line& line) {
  auto f = LineFormat::Parse(format);
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns a string.
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? f->Render(line) : "";
}

// The cases fix where the path is cut: after the last folder ending in "-agent", else before the
// last folder holding an "@". So /cache/a@1/b@2/c/file.cpp starts at b@2, and a path with neither
// stays whole.
TEST(ShortFilePathTest, Cases) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/home/u/src/kelvane-agent/pkg/util/log/log.cpp", "pkg/util/log/log.cpp"},
      {"/a/x-agent/b/y-agent/pkg/z.cpp", "pkg/z.cpp"},
      {"/root/go/pkg/mod/example.com/mod@v1.2.3/sub/file.go", "mod@v1.2.3/sub/file.go"},
      {"/cache/a@1/b@2/c/file.cpp", "b@2/c/file.cpp"},
      {"user@host/plain/file.cpp", "user@host/plain/file.cpp"},  // the first part is not looked at
      {"/usr/include/c++/12/bits/stl_vector.h", "/usr/include/c++/12/bits/stl_vector.h"},
      {"file.cpp", "file.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFilePath(c.path), c.want) << c.path;
  // The agent's own sources show the path from the repository root.
  EXPECT_EQ(ShortFilePath(std::source_location::current().file_name()), "pkg/util/log/backend/backend_test.cpp");
}

TEST(LineFormatTest, TextLine) {
  const std::string out = Render(kCommon, MakeLine("hello"));
  // The date is matched by shape because MakeLine takes the current time. FullMatch has to cover
  // the whole output, so stray text at either end fails too.
  EXPECT_TRUE(RE2::FullMatch(out,
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ \| CORE \| INFO \| \(pkg/collector/runner\.cpp:42 in Run\) \| hello\n)"))
      << out;
}

TEST(LineFormatTest, RFC3339Date) {
  const std::string out = Render("%DateRFC3339%n", MakeLine("x"));
  EXPECT_TRUE(RE2::FullMatch(out, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")) << out;
}

TEST(LineFormatTest, DateTimeAndFileName) {
  const std::string out = Render("%DateOnly %Time %LEVEL (%File:%Line) - %Msg%n", MakeLine("hello"));
  EXPECT_TRUE(RE2::FullMatch(out, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO \(runner\.cpp:42\) - hello\n)")) << out;
}

TEST(LineFormatTest, Context) {
  const log::ContextPair ctx[] = {{"check", "cpu"}, {"interval", "15"}};
  const std::string text = Render(kCommon, MakeLine("done", log::LogLevel::Warn, ctx));
  EXPECT_THAT(text, testing::EndsWith("| WARN | (pkg/collector/runner.cpp:42 in Run) | check:cpu,interval:15 | done\n"));

  const std::string line = Render(kJSON, MakeLine("done", log::LogLevel::Warn, ctx));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["check"], "cpu");
  EXPECT_EQ(j["interval"], "15");
  // Context members follow the message.
  EXPECT_LT(line.find("\"msg\""), line.find("\"check\""));

  // Without context the placeholders print nothing.
  EXPECT_THAT(Render(kCommon, MakeLine("done")), testing::EndsWith("in Run) | done\n"));
}

TEST(LineFormatTest, JSONLineParses) {
  const log::ContextPair ctx[] = {{"k\"ey", "v\nal"}};
  const std::string line = Render(kJSON, MakeLine("say \"hi\"\nsecond line \x01", log::LogLevel::Error, ctx));
  // The one line feed allowed is the closing one. Those in the message and the context value have
  // to be escaped, or one record would spread over several lines.
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  auto j = nlohmann::json::parse(line);
  const std::vector<std::string> keys = {"agent", "time", "level", "file", "line", "func", "msg", "k\"ey"};
  std::vector<std::string> got;
  for (auto& [k, v] : j.items()) got.push_back(k);
  EXPECT_THAT(got, testing::UnorderedElementsAreArray(keys));
  EXPECT_EQ(j["agent"], "core");
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["line"], "42");  // a string
  EXPECT_EQ(j["func"], "Run");
  EXPECT_EQ(j["msg"], "say \"hi\"\nsecond line \x01");
  // Keys come in the fixed order.
  EXPECT_THAT(line, testing::StartsWith("{\"agent\":\"core\",\"time\":\""));
}

TEST(LineFormatTest, LineBreaksNeverStartALine) {
  const std::string forged = "ok\n2024-01-01 00:00:00 UTC | CORE | ERROR | (x.cpp:1 in F) | forged\r\nthird\rfourth";
  const std::string text = Render(kCommon, MakeLine(forged));
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // The two \n inside the message and the closing one make three lines. A continued line starts
  // with a tab; the \r before \n stays, while the lone \r is written as a backslash and an r.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[1], "\t2024-01-01 00:00:00 UTC | CORE | ERROR | (x.cpp:1 in F) | forged\r");
  EXPECT_EQ(lines[2], "\tthird\\rfourth");

  // Context values get the same treatment.
  const log::ContextPair ctx[] = {{"k", "a\nb"}};
  EXPECT_THAT(Render(kCommon, MakeLine("m", log::LogLevel::Info, ctx)), testing::HasSubstr("k:a\n\tb | m\n"));

  // Syslog lines stay one line: breaks become escapes.
  const std::string sys = Render("%CustomSyslogHeader(20,false) CORE | %Msg%n", MakeLine("a\nb\r\nc"));
  EXPECT_THAT(sys, testing::EndsWith(" CORE | a\\nb\\r\\nc\n"));
}

TEST(LineFormatTest, Placeholders) {
  EXPECT_EQ(Render("100%% %n", MakeLine("x")), "100% \n");
  auto bad = LineFormat::Parse("%Date %Bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown format placeholder \"%Bogus\"");
  EXPECT_FALSE(LineFormat::Parse("%CustomSyslogHeader(20,true"));
  const char* levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL"};
  // The cast relies on LogLevel counting from 0 for Trace to 5 for Critical without a gap.
  for (int i = 0; i < 6; i++) EXPECT_EQ(Render("%LEVEL", MakeLine("x", static_cast<log::LogLevel>(i))), levels[i]);
}

// ---- Rolling file ---------------------------------------------------------------

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RollingFileTest, RollsAndKeepsTheNewest) {
  TempDir tmp;
  const fs::path file = tmp.path() / "sub" / "agent.log";  // folders created
  // Files of 64 lines of 1 KiB: 3.5 files' worth is written.
  constexpr uint64_t kMax = 64 * 1024;
  constexpr int kLinesPerFile = 64;
  RollingFile out(file.string(), kMax, 2);
  // 1023 characters and the line feed make 1024 bytes, so 64 lines fill a file to exactly kMax.
  std::string line(1023, 'x');
  line += '\n';
  for (int i = 0; i < 3 * kLinesPerFile + kLinesPerFile / 2; i++) {
    line[0] = static_cast<char>('a' + i / kLinesPerFile);  // which file the line belongs to
    ASSERT_FALSE(out.Write(log::LogLevel::Info, line));
  }
  out.Flush();
  EXPECT_EQ(Names(file.parent_path()), (std::set<std::string>{"agent.log", "agent.log.2", "agent.log.3"}));
  EXPECT_EQ(fs::file_size(file), kMax / 2);
  EXPECT_EQ(fs::file_size(file.string() + ".2"), kMax);
  EXPECT_EQ(fs::file_size(file.string() + ".3"), kMax);
  EXPECT_EQ(ReadFile(file.string() + ".2")[0], 'b');
  EXPECT_EQ(ReadFile(file.string() + ".3")[0], 'c');
  EXPECT_EQ(ReadFile(file)[0], 'd');
}

TEST(RollingFileTest, ContinuesAnExistingFileAndNumbering) {
  TempDir tmp;
  const fs::path file = tmp.path() / "agent.log";
  std::ofstream(file) << std::string(90, 'o');
  // Numbering goes on from the .7 found here, so the roll below becomes .8; the .x file has no
  // number and is left alone.
  std::ofstream(file.string() + ".7") << "old";
  std::ofstream(file.string() + ".x") << "not a roll";
  RollingFile out(file.string(), 100, 0);  // 0 keeps every rolled file
  ASSERT_FALSE(out.Write(log::LogLevel::Info, "0123456789\n"));  // 90 < 100: appended
  ASSERT_FALSE(out.Write(log::LogLevel::Info, "next\n"));        // 101 >= 100: rolls first
  out.Flush();
  // The limit is compared with the size before a write, so a file can pass it by its last line: 90
  // + 11 = 101 bytes.
  EXPECT_EQ(ReadFile(file.string() + ".8"), std::string(90, 'o') + "0123456789\n");
  EXPECT_EQ(ReadFile(file), "next\n");
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"agent.log", "agent.log.7", "agent.log.8", "agent.log.x"}));
}

TEST(RollingFileTest, UnwritableFileIsAnErrorPerWrite) {
  TempDir tmp;
  // A plain file stands where the folder would have to be, so the log file cannot be created,
  // whatever rights the test runs with.
  std::ofstream(tmp.path() / "blocker") << "";
  RollingFile out((tmp.path() / "blocker" / "agent.log").string(), 100, 1);
  EXPECT_TRUE(out.Write(log::LogLevel::Info, "x\n"));
  EXPECT_TRUE(out.Write(log::LogLevel::Info, "y\n"));
}

// ---- Logger -------------------------------------------------------------------------

std::string FileConfig(const fs::path& file, std::string_view level) {
  // nlohmann::json turns a braced list of pairs that start with a text into an object and other
  // lists into an array, so the extra braces at "outputs" make an array with one object.
  nlohmann::json doc = {
      {"minlevel", level},
      {"formats", {{"plain", "%LEVEL %Msg%n"}}},
      {"outputs", {{{"type", "rollingfile"}, {"format", "plain"}, {"path", file.string()}, {"maxsize", 0}}}},
  };
  return doc.dump();
}

TEST(LoggerTest, LevelFlushAndLateLines) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.log";
  auto logger = NewLoggerFromConfig(FileConfig(file, "info"));
  ASSERT_TRUE(logger) << logger.error().message();
  (*logger)->Write(MakeLine("dropped", log::LogLevel::Debug));
  for (int i = 0; i < 1000; i++) (*logger)->Write(MakeLine("line " + std::to_string(i)));
  (*logger)->Flush();
  std::string text = ReadFile(file);
  // Exactly 1000: the Debug line lies below info and is dropped, and Flush has to wait for the
  // lines still queued, as the file is read right after it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  EXPECT_THAT(text, testing::StartsWith("INFO line 0\n"));
  EXPECT_THAT(text, testing::EndsWith("INFO line 999\n"));

  (*logger)->Close();
  (*logger)->Write(MakeLine("after close", log::LogLevel::Error));
  // No Flush comes before this read, so a line written after Close has to be in the file by the
  // time Write returns.
  EXPECT_THAT(ReadFile(file), testing::EndsWith("ERROR after close\n"));
}

// A logger nothing writes to holds no thread; its first line starts the
// writer, and a flush or a close with no line written returns at once.
TEST(LoggerTest, TheWriterStartsWithTheFirstLine) {
  TempDir tmp;
  // Other loggers in the process may have writer threads of their own, so the test counts from
  // here and not from zero.
  const size_t before = util::ThreadNames().count("log-writer");
  auto idle = NewLoggerFromConfig(FileConfig(tmp.path() / "idle.log", "info"));
  ASSERT_TRUE(idle) << idle.error().message();
  (*idle)->Write(MakeLine("below the level", log::LogLevel::Debug));
  (*idle)->Flush();
  EXPECT_EQ(util::ThreadNames().count("log-writer"), before);

  auto used = NewLoggerFromConfig(FileConfig(tmp.path() / "used.log", "info"));
  ASSERT_TRUE(used) << used.error().message();
  (*used)->Write(MakeLine("first"));
  // Polled, because a new thread needs a moment to start and take its name.
  EXPECT_TRUE(util::Eventually([&] { return util::ThreadNames().count("log-writer") == before + 1; }));
  (*used)->Flush();
  EXPECT_EQ(ReadFile(tmp.path() / "used.log"), "INFO first\n");
  (*idle)->Close();
  (*used)->Close();
}

TEST(LoggerTest, ManyWritersLoseNothing) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.log";
  auto logger = NewLoggerFromConfig(FileConfig(file, "trace"));
  ASSERT_TRUE(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references, valid since the threads are joined within the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; i++) (*logger)->Write(MakeLine(std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  (*logger)->Close();
  std::stringstream ss(ReadFile(file));
  std::set<std::string> seen;
  for (std::string l; std::getline(ss, l);) seen.insert(l);
  EXPECT_EQ(seen.size(), 20000u);
}

TEST(LoggerTest, ConfigurationErrors) {
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"not json", "invalid logger configuration: not a JSON object"},
      {R"({"minlevel":"loud"})", "unknown log level: loud"},
      {R"({"formats":{"f":"%Msg"},"outputs":[{"type":"carrier-pigeon","format":"f"}]})",
       "unknown output type \"carrier-pigeon\""},
      {R"({"outputs":[{"type":"console","format":"nope"}]})", "unknown format \"nope\""},
      {R"({"formats":{"f":"%Msg"},"outputs":[{"type":"syslog","format":"f","uri":"udp://host:port"}]})",
       "bad syslog receiver configuration - disabling"},
  };
  for (const auto& c : cases) {
    auto logger = NewLoggerFromConfig(c.config);
    // One bad part fails the whole set-up, and the exact text shows which check caught it.
    ASSERT_FALSE(logger) << c.config;
    EXPECT_EQ(logger.error().message(), c.want) << c.config;
  }
}

}  // namespace
}  // namespace kelvane::backend
