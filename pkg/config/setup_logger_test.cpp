/*
 * Checks logger set-up from outside: a test sets configuration keys, sets up a logger, logs
 * through the facade, flushes, and compares the text that reached a file or a loopback UDP socket.
 * The facade and the kept logger records outlive a single test, so the fixture resets both before
 * and after each one and gives it a fresh directory and configuration. Keys must be set before the
 * set-up that reads them, and log::Flush must come before the output is read. A util::Error tests
 * true when it holds an error, so ASSERT_FALSE around a set-up call means success.
 */
#include "pkg/config/setup_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include "pkg/util/nlohmann/json.h"
#include <set>
#include <sstream>
#include <thread>

#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a comparison with "" also holds when the
// file was never created.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline ends a line and does not start another: "a\nb\n" gives two entries and an empty text
// gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class SetupLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // ChangeLogLevel relies on this reset: it expects the "not initialized" error before its first
    // set-up.
    log::logtest::ResetForTest();
    ResetLoggerSetupForTest();
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-setuplogger-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    cfg_ = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    // The logging keys with their registered defaults.
    cfg_->BindEnvAndSetDefault("log_file_max_size", "10Mb");
    cfg_->BindEnvAndSetDefault("log_file_max_rolls", 1);
    cfg_->BindEnvAndSetDefault("log_format_rfc3339", false);
    cfg_->BindEnvAndSetDefault("log_to_syslog", false);
    cfg_->BindEnvAndSetDefault("syslog_uri", "");
    cfg_->BindEnvAndSetDefault("syslog_pem", "");
    cfg_->BindEnvAndSetDefault("syslog_key", "");
    cfg_->BindEnvAndSetDefault("syslog_tls_verify", true);
    cfg_->BindEnvAndSetDefault("flare_stripped_keys", StringList{});
  }
  void TearDown() override {
    // The loggers are reset before the directory that holds their files is removed. The error_code
    // overload keeps a failed removal from throwing out of TearDown.
    log::logtest::ResetForTest();
    ResetLoggerSetupForTest();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sets up the main logger with the console off, so output goes to the file, to syslog or to
  // both. The strings behind the views live until SetupLogger returns, which is as long as this
  // call needs them.
  util::Error Setup(std::string_view level, const fs::path& file, std::string_view uri = "", bool rfc = false,
                    bool json = false) {
    return SetupLogger(*cfg_, LoggerName(kCoreLoggerName), level, file.string(), uri, rfc, false, json);
  }

  fs::path dir_;
  std::shared_ptr<Config> cfg_;
};

TEST(ValidateLogLevelTest, Names) {
  const std::pair<std::string, std::string> good[] = {
      {"WARNING", "warn"}, {"Info", "info"}, {"trace", "trace"}, {"critical", "critical"}, {"OFF", "off"}};
  for (const auto& [in, want] : good) {
    auto got = validateLogLevel(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  // The message carries the lower-cased name, not the caller's spelling.
  auto bad = validateLogLevel("Verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown log level: verbose");
}

TEST_F(SetupLoggerTest, TextLine) {
  // The fixture creates dir_ but not "logs", so the set-up has to create the parent directory of
  // the log file.
  const fs::path file = dir_ / "logs" / "agent.log";
  ASSERT_FALSE(Setup("info", file));
  log::Info("hello");
  log::Debug("not written");
  // The context follows the message as key and value pairs, and is printed before it as
  // "check:cpu,interval:15". With the debug line dropped at level info, three calls leave two
  // lines.
  log::Infoc("done", "check", "cpu", "interval", 15);
  log::Flush();
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_TRUE(RE2::FullMatch(lines[0],
                             R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ \| CORE \| INFO \| \([^:]+:\d+ in [^)]+\) \| hello$)"))
      << lines[0];
  EXPECT_THAT(lines[0], testing::HasSubstr("| (pkg/config/setup_logger_test.cpp:"));
  // The function is TestBody because the gtest macro puts the test's code in a method of that
  // name.
  EXPECT_THAT(lines[1], testing::EndsWith(" in TestBody) | check:cpu,interval:15 | done"));
}

TEST_F(SetupLoggerTest, JSONLine) {
  const fs::path file = dir_ / "agent.json.log";
  cfg_->Set("log_format_rfc3339", true);
  ASSERT_FALSE(Setup("info", file, "", false, /*json=*/true));
  // The quotes and the line break must be escaped in the output: a raw line break would split the
  // record and fail the check for one line below.
  log::Info("say \"hi\"\nbye");
  log::Flush();
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The key set must match exactly, so an added or missing key fails, while the order of keys is
  // left open.
  EXPECT_THAT(keys, testing::UnorderedElementsAre("agent", "time", "level", "file", "line", "func", "msg"));
  // The JSON form writes the logger's name in lower case, where the text form has "CORE". The line
  // number is a string, not a JSON number.
  EXPECT_EQ(j["agent"], "core");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["file"], "pkg/config/setup_logger_test.cpp");
  EXPECT_TRUE(j["line"].is_string());
  EXPECT_EQ(j["func"], "TestBody");
  EXPECT_EQ(j["msg"], "say \"hi\"\nbye");
  EXPECT_TRUE(RE2::FullMatch(j["time"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"));
}

TEST_F(SetupLoggerTest, JavaFetcherLoggerWritesTheMessageAlone) {
  const fs::path main = dir_ / "agent.log";
  const fs::path jmx = dir_ / "jmxfetch.log";
  ASSERT_FALSE(Setup("info", main));
  ASSERT_FALSE(SetupJMXLogger(*cfg_, LoggerName(kJMXLoggerName), "info", jmx.string(), "", false, false, false));
  log::JMXInfo("metric collected");
  log::Flush();
  // The whole file is compared, so a time stamp or level in front of the message would fail. The
  // empty main log shows that the two loggers do not share output.
  EXPECT_EQ(ReadFile(jmx), "metric collected\n");
  EXPECT_EQ(ReadFile(main), "");
}

TEST_F(SetupLoggerTest, SetupErrors) {
  EXPECT_EQ(Setup("verbose", dir_ / "a.log").message(), "unknown log level: verbose");
  // "port" is not a number, so the address cannot be used and the set-up reports it.
  EXPECT_EQ(Setup("info", dir_ / "a.log", "udp://host:port").message(),
            "bad syslog receiver configuration - disabling");
  // A half-configured client key pair fails the set-up when syslog is used.
  cfg_->Set("syslog_pem", (dir_ / "cert.pem").string());
  EXPECT_EQ(Setup("info", dir_ / "a.log", "udp://127.0.0.1:514").message(),
            "Both a PEM certificate and key must be specified to enable TLS");
  EXPECT_FALSE(Setup("info", dir_ / "a.log"));  // without syslog the pair is not read
  cfg_->Set("syslog_key", (dir_ / "key.pem").string());
  // Both names are now set but neither file exists, so the loading error is returned, and it names
  // the certificate's path.
  EXPECT_THAT(Setup("info", dir_ / "a.log", "udp://127.0.0.1:514").message(), testing::HasSubstr("cert.pem"));
}

TEST_F(SetupLoggerTest, ChangeLogLevel) {
  EXPECT_EQ(ChangeLogLevel("debug").message(), "cannot change loglevel: logger not initialized");
  const fs::path main = dir_ / "agent.log";
  const fs::path jmx = dir_ / "jmxfetch.log";
  ASSERT_FALSE(Setup("info", main));
  ASSERT_FALSE(SetupJMXLogger(*cfg_, LoggerName(kJMXLoggerName), "error", jmx.string(), "", false, false, false));
  log::Debug("before");
  EXPECT_EQ(ChangeLogLevel("loud").message(), "unknown log level: loud");
  ASSERT_FALSE(ChangeLogLevel("DEBUG"));
  // Must stay directly above the log call, since the expected text contains that call's line
  // number.
  const int line = __LINE__ + 1;
  log::Debug("after");
  log::JMXInfo("jmx info");  // the Java fetcher's logger stays at error
  log::Flush();
  const auto lines = Lines(ReadFile(main));
  // "before" was logged at level info and dropped, so "after" is the one line left.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("| DEBUG | (pkg/config/setup_logger_test.cpp:" +
                                          std::to_string(line) + " in TestBody) | after"));
  EXPECT_EQ(ReadFile(jmx), "");
  EXPECT_EQ(log::GetLogLevel().value(), log::LogLevel::Debug);
}

// Three threads write 3000 lines each while the level flips between debug and info. Both levels
// let info lines through, so all 9000 must arrive whichever level is in force. At roughly 100
// bytes a line the file stays far below the 10Mb limit, so it does not roll over and one read sees
// everything.
TEST_F(SetupLoggerTest, ChangeLogLevelLosesNoLine) {
  const fs::path main = dir_ / "agent.log";
  ASSERT_FALSE(Setup("info", main));
  constexpr int kThreads = 3;
  constexpr int kPerThread = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) log::Infof("line %d-%d", t, i);
      running--;
    });
  }
  int changes = 0;
  // Makes at least four changes even if the writers finish first, so both levels are set twice.
  while (running > 0 || changes < 4) {
    ASSERT_FALSE(ChangeLogLevel(changes % 2 ? "info" : "debug"));
    changes++;
  }
  for (auto& t : threads) t.join();
  log::Flush();
  std::set<std::string> seen;
  for (const auto& l : Lines(ReadFile(main))) {
    // The searched text is 9 characters long, so skipping it leaves the pair, such as "0-17". The
    // set counts a repeated pair once: the size checks for loss, not for duplicates.
    const size_t at = l.rfind(") | line ");
    if (at != std::string::npos) seen.insert(l.substr(at + 9));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(SetupLoggerTest, StrippedKeysAreMasked) {
  const fs::path main = dir_ / "agent.log";
  // Set before the set-up, which hands the stripped keys to the scrubber. The key's name stays in
  // the line and its value goes.
  cfg_->Set("flare_stripped_keys", StringList{"my_token"});
  ASSERT_FALSE(Setup("info", main));
  log::Info("my_token: s3cr3tvalue");
  log::Flush();
  const std::string text = ReadFile(main);
  EXPECT_THAT(text, testing::HasSubstr("my_token"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("s3cr3tvalue")));
}

TEST_F(SetupLoggerTest, ErrorLogWriter) {
  const fs::path main = dir_ / "agent.log";
  ASSERT_FALSE(Setup("info", main));
  // The depth does not shift the reported place: the line expected below is that of the Write
  // call, taken from its defaulted source_location argument.
  ErrorLogWriter w{.AdditionalDepth = 2};
  const int line = __LINE__ + 1;
  auto n = w.Write("  http: TLS handshake error \n");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // All 29 bytes count as written, although only the 25 left after trimming are logged.
  EXPECT_EQ(*n, 29u);
  log::Flush();
  EXPECT_THAT(ReadFile(main), testing::EndsWith("| ERROR | (pkg/config/setup_logger_test.cpp:" +
                                                std::to_string(line) +
                                                " in TestBody) | http: TLS handshake error\n"));
}

TEST_F(SetupLoggerTest, GetSyslogURI) {
  EXPECT_EQ(GetSyslogURI(*cfg_), "");
  cfg_->Set("log_to_syslog", true);
  // With syslog on and no address set, the local socket is the fallback. A configured address
  // replaces it.
  EXPECT_EQ(GetSyslogURI(*cfg_), "unixgram:///dev/log");
  cfg_->Set("syslog_uri", "udp://127.0.0.1:514");
  EXPECT_EQ(GetSyslogURI(*cfg_), "udp://127.0.0.1:514");
}

// ---- Syslog on a loopback UDP port -----------------------------------------------------

std::string RecvDatagram(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waits at most 20 seconds, so a datagram that never arrives fails the comparison with
  // "<timeout>" instead of hanging the test.
  if (poll(&p, 1, 20000) != 1) return "<timeout>";
  char buf[8192];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

TEST_F(SetupLoggerTest, SyslogHeaderForms) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the kernel picks a free one at bind, and getsockname then reads it back
  // for the address given to the logger.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string uri = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string app = program_invocation_short_name;
  const std::string pid = std::to_string(getpid());
  const std::string where = R"( \| \(pkg/config/setup_logger_test\.cpp:\d+ in TestBody\) \| )";

  // Older header form, text line.
  ASSERT_FALSE(Setup("info", "", uri, /*rfc=*/false));
  log::Info("first\nsecond");
  log::Flush();
  std::string got = RecvDatagram(server);
  // The priority is facility times 8 plus severity: 20 * 8 + 6 = 166 for info. The line break
  // inside the message arrives as a backslash and an "n", and a real one ends the datagram.
  EXPECT_TRUE(RE2::FullMatch(got, "<166>" + RE2::QuoteMeta(app) + "\\[" + pid + "\\]: CORE \\| INFO" + where +
                                      "first\\\\nsecond\n"))
      << got;

  // RFC 5424 header form.
  ASSERT_FALSE(Setup("info", "", uri, /*rfc=*/true));
  log::Warn("careful");
  log::Flush();
  got = RecvDatagram(server);
  // A warning has severity 4, so 160 + 4 = 164. The version 1 follows the priority, and the
  // process id stands as a word of its own instead of in brackets.
  EXPECT_TRUE(
      RE2::FullMatch(got, "<164>1 " + RE2::QuoteMeta(app) + " " + pid + " - - CORE \\| WARN" + where + "careful\n"))
      << got;

  // JSON lines after the header.
  ASSERT_FALSE(Setup("info", "", uri, /*rfc=*/false, /*json=*/true));
  log::Error("broken \"quote\"");
  log::Flush();
  got = RecvDatagram(server);
  // An error has severity 3, giving 163. The header is cut off by length, so all that follows it
  // must parse as one JSON value.
  const std::string header = "<163>" + app + "[" + pid + "]: ";
  ASSERT_THAT(got, testing::StartsWith(header));
  auto j = nlohmann::json::parse(got.substr(header.size()));
  EXPECT_EQ(j["agent"], "core");
  EXPECT_EQ(j["level"], "ERROR");
  // The syslog JSON form names the source path "relfile", where the file form uses "file".
  EXPECT_EQ(j["relfile"], "pkg/config/setup_logger_test.cpp");
  EXPECT_TRUE(j["line"].is_string());
  EXPECT_EQ(j["msg"], "broken \"quote\"");
  close(server);
}

}  // namespace
}  // namespace kelvane::config
