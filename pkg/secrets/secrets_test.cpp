/*
 * Checks the secrets backend end to end with real processes: a test writes a shell script, makes
 * it the configured command, and calls Decrypt on a small YAML text. The results are then read
 * from the returned document, from files the script left in the temporary folder, from the gauge
 * hook or from the debug report. Settings, handle cache, origin map and gauge hook are
 * process-wide, so the fixture resets them around each test, and a test that runs the command
 * again for the same handle has to empty the cache first. The last test drives the output buffer
 * directly, without a process.
 */
#include "pkg/secrets/secrets.h"

#include <gtest/gtest.h>

#include "platform/security/security.h"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/secrets/exec.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/yaml.h"

namespace kelvane::secrets {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a request the script never wrote shows
// up as a failed comparison and not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary folder with a fake secret command in it: a shell script
// owned by the test's user (root here) with mode 0700.
class SecretsTest : public ::testing::Test {
 protected:
  // If no folder can be made, the fatal assertion keeps the test body from running. The cache has
  // to be emptied because many tests use the handle "pass": a value left by an earlier test would
  // be served without starting the script.
  void SetUp() override {
    dir_ = testutil::MakeExecTempDir("kelvane-secrets");
    ASSERT_FALSE(dir_.empty());
    ResetCacheForTest();
    SetElapsedGauge(nullptr);
  }
  // Hooks set by the tests capture local variables by reference, so the hook must be gone before
  // another test runs a command. The error_code form of remove_all keeps a failed clean-up from
  // throwing.
  void TearDown() override {
    Init(Settings{});
    SetElapsedGauge(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the command and makes it the configured one.
  std::string Command(const std::string& body, mode_t mode = 0700, Settings settings = {}) {
    // The path is the same for each call within one test, so a second call replaces the script and
    // a path returned earlier stays valid.
    std::string path = (dir_ / "secret-cmd").string();
    {
      // The inner block closes the stream, which flushes the script to disk before its mode is set
      // and before it can be executed.
      std::ofstream out(path, std::ios::trunc);
      out << "#!/bin/sh\n" << body << "\n";
    }
    // Setting the mode explicitly gives exactly the requested bits; the mode of a newly created
    // file would depend on the umask.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    settings.command = path;
    Init(settings);
    return path;
  }

  fs::path dir_;
};

// A text that doesn't parse is recorded as a failure, yet an empty node comes back so that the
// caller can go on to its other checks.
util::YamlNode Parse(const std::string& text) {
  auto doc = util::ParseYaml(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : util::YamlNode();
}

// The marker text keeps an absent key apart from a key whose value is empty. The scalar is
// returned as a copy, so the tree may be a temporary.
std::string TextAt(const util::YamlNode& root, std::string_view key) {
  const util::YamlNode* n = root.Find(key);
  return n ? n->scalar() : "<missing>";
}

TEST_F(SecretsTest, ResolvesHandlesAndSendsTheExactRequest) {
  // The script saves its standard input before answering. Its answer also holds "unasked", which
  // no handle names, to show that surplus answers cause no error.
  Command("cat > " + (dir_ / "request").string() + R"(
echo '{"pass":{"value":"s3cr3t"},"user":{"value":"admin","error":""},"unasked":{"value":"x"}}')");
  auto out = Decrypt("db:\n  password: ENC[pass]\n  again: ENC[pass]\nusers:\n  - ENC[user]\n  - plain\nport: 5432\n",
                     "kelvane.yaml");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Handles in walk order, a repeated handle listed twice, no white space.
  EXPECT_EQ(ReadFile(dir_ / "request"), R"({"secrets":["pass","pass","user"],"version":"1.0"})");

  util::YamlNode doc = Parse(*out);
  EXPECT_EQ(TextAt(*doc.Find("db"), "password"), "s3cr3t");
  EXPECT_EQ(TextAt(*doc.Find("db"), "again"), "s3cr3t");
  ASSERT_NE(doc.Find("users"), nullptr);
  EXPECT_EQ(doc.Find("users")->items().at(0).scalar(), "admin");
  EXPECT_EQ(doc.Find("users")->items().at(1).scalar(), "plain");
  // The document is written anew after replacement; the port must still resolve as an integer and
  // not turn into a string.
  EXPECT_EQ(util::ResolveYamlScalar(*doc.Find("port")).type, util::YamlScalar::Type::Int);
}

TEST_F(SecretsTest, HandleRecognition) {
  Command("cat > " + (dir_ / "request").string() + R"(
echo '{"a":{"value":"va"}," b ":{"value":"vb"},"":{"value":"ve"}}')");
  // White space around the whole marker is dropped, but inside the brackets it belongs to the
  // handle: "ENC[ b ]" asks for " b ". Empty brackets ask for the empty handle. Text before the
  // marker, a missing bracket or a place as mapping key leaves the text as it is.
  const std::string doc =
      "spaced: \" \\tENC[a]\\t \"\n"
      "inner: ENC[ b ]\n"
      "empty: ENC[]\n"
      "prefixed: xENC[a]\n"
      "unclosed: ENC[a\n"
      "ENC[a]: key stays\n";
  auto out = Decrypt(doc, "kelvane.yaml");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(ReadFile(dir_ / "request"), R"({"secrets":["a"," b ",""],"version":"1.0"})");
  util::YamlNode root = Parse(*out);
  EXPECT_EQ(TextAt(root, "spaced"), "va");
  EXPECT_EQ(TextAt(root, "inner"), "vb");
  EXPECT_EQ(TextAt(root, "empty"), "ve");
  EXPECT_EQ(TextAt(root, "prefixed"), "xENC[a]");
  EXPECT_EQ(TextAt(root, "unclosed"), "ENC[a");
  EXPECT_EQ(TextAt(root, "ENC[a]"), "key stays");
}

TEST_F(SecretsTest, DocumentWithoutHandlesIsUntouchedAndRunsNothing) {
  const fs::path marker = dir_ / "ran";
  // The script creates the marker file as its first act, so the absence of that file proves that
  // no process was started.
  Command("touch " + marker.string() + "\necho '{}'");
  // Odd but valid formatting that any re-serialisation would change.
  const std::string doc = "# comment\nb:   2\na: 'quoted'\nlist: [1,   2]\nstr: \"ENC[x\"\n";
  auto out = Decrypt(doc, "kelvane.yaml");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, doc);
  EXPECT_FALSE(fs::exists(marker));

  // With the backend off even a handle is passed through unparsed.
  Init(Settings{});
  auto off = Decrypt("a: ENC[x]\n  bad: [", "kelvane.yaml");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, "a: ENC[x]\n  bad: [");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SecretsTest, CachedHandlesAreNotAskedAgain) {
  const fs::path log = dir_ / "requests";
  // Requests are appended, one per line, so the log shows how many runs took place and what each
  // asked for.
  Command("cat >> " + log.string() + R"(
echo >> )" + log.string() + R"(
echo '{"one":{"value":"v1"},"two":{"value":"v2"}}')");
  ASSERT_TRUE(Decrypt("a: ENC[one]\n", "first.yaml").has_value());
  auto second = Decrypt("a: ENC[one]\nb: ENC[two]\n", "second.yaml");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto third = Decrypt("c: ENC[two]\n", "third.yaml");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(TextAt(Parse(*third), "c"), "v2");
  // Two lines for three documents: the third was served from the cache. The first answer already
  // contained "two", but that run had asked only for "one", so "two" is still requested by the
  // second.
  EXPECT_EQ(ReadFile(log), "{\"secrets\":[\"one\"],\"version\":\"1.0\"}\n"
                           "{\"secrets\":[\"two\"],\"version\":\"1.0\"}\n");

  auto info = GetDebugInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // An origin is recorded for a cached handle as well: "second.yaml" is listed although its "one"
  // needed no run.
  auto one = info->SecretsHandles.at("one");
  std::sort(one.begin(), one.end());
  EXPECT_EQ(one, (std::vector<std::string>{"first.yaml", "second.yaml"}));
  EXPECT_EQ(info->SecretsHandles.at("two"), (std::vector<std::string>{"second.yaml", "third.yaml"}));
}

TEST_F(SecretsTest, ErrorTexts) {
  struct Case {
    std::string name;
    std::string body;  // the command's script
    std::string want;  // error text; {cmd} is the command path
    Settings settings;
  };
  const std::string ok_json = R"({"pass":{"value":"x"}})";  // 22 bytes
  // When an answer carries both value and error, the error wins. The string under "version" makes
  // the whole output invalid, since each member must be an answer object, even though "pass"
  // itself is well formed.
  const std::vector<Case> cases = {
      {"not decrypted", R"(echo '{"other":{"value":"x"}}')",
       "secret handle 'pass' was not decrypted by the secret_backend_command"},
      {"error from the command", R"(echo '{"pass":{"value":"x","error":"vault sealed"}}')",
       "an error occurred while decrypting 'pass': vault sealed"},
      {"empty value", R"(echo '{"pass":{"value":""}}')", "decrypted secret for 'pass' is empty"},
      {"exit status", "echo oops >&2; exit 3", "error while running '{cmd}': exit status 3"},
      {"output too long", "printf '%s' '" + ok_json + "'",
       "error while running '{cmd}': command output was too long: exceeded 21 bytes",
       Settings{.outputMaxSize = 21}},
      {"stderr too long", "printf 0123456789 >&2; printf '%s' '" + ok_json + "'",
       "error while running '{cmd}': command output was too long: exceeded 9 bytes",
       Settings{.outputMaxSize = 9}},
      {"a version member is no answer", R"(echo '{"version":"1.0","pass":{"value":"x"}}')",
       "could not unmarshal 'secret_backend_command' output: *"},
      {"not JSON", "echo 'nope'", "could not unmarshal 'secret_backend_command' output: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps each case independent, so that "pass" is requested from the new script each time.
    ResetCacheForTest();
    const std::string cmd = Command(c.body, 0700, c.settings);
    auto out = Decrypt("password: ENC[pass]\n", "kelvane.yaml");
    ASSERT_FALSE(out.has_value());
    std::string want = c.want;
    // The script's path is known only at run time, so it is put in here; 5 is the length of
    // "{cmd}".
    if (auto pos = want.find("{cmd}"); pos != std::string::npos) want.replace(pos, 5, cmd);
    // A trailing star means that only the beginning is compared, as the rest is the JSON parser's
    // own wording.
    if (want.ends_with("*")) {
      EXPECT_TRUE(out.error().message().starts_with(want.substr(0, want.size() - 1))) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), want);
    }
  }
}

TEST_F(SecretsTest, OutputOfExactlyTheLimitIsAccepted) {
  const std::string json = R"({"pass":{"value":"x"}})";
  // The limit is inclusive: 22 bytes pass with a limit of 22, while the table above fails the same
  // text with 21. printf is used because echo would add a newline as 23rd byte.
  Command("printf '%s' '" + json + "'", 0700, Settings{.outputMaxSize = static_cast<int64_t>(json.size())});
  auto out = Decrypt("password: ENC[pass]\n", "kelvane.yaml");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(TextAt(Parse(*out), "password"), "x");
}

bool ProcessGone(pid_t pid) {
  // A zombie no one reaps counts as gone: it runs nothing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself contain one, so the last one is
  // searched. In "123 (sleep) Z 1" it is at index 10 and the state letter at 12. An empty line
  // counts as not gone, and the caller polls again.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(SecretsTest, TimeoutKillsTheWholeProcessTree) {
  const fs::path pidfile = dir_ / "child.pid";
  std::mutex mu;
  std::vector<std::string> exit_codes;
  SetElapsedGauge([&](double, std::string_view, std::string_view code) {
    std::lock_guard lock(mu);
    exit_codes.emplace_back(code);
  });
  // The script starts a child and waits for it, so both are alive when the one-second limit
  // expires. Writing the pid to a temporary name and renaming it means the pid file is complete as
  // soon as it exists.
  const std::string cmd = Command("sleep 60 & echo $! > " + pidfile.string() + ".tmp; mv " + pidfile.string() +
                                      ".tmp " + pidfile.string() + "; wait",
                                  0700, Settings{.timeoutSeconds = 1});
  const auto start = std::chrono::steady_clock::now();
  auto out = Decrypt("password: ENC[pass]\n", "kelvane.yaml");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "error while running '" + cmd + "': command timeout");
  // The bound lies well above the limit of 1 second and well below the 60 seconds of the sleep, so
  // it fails if Decrypt waits for the child to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(exit_codes, (std::vector<std::string>{"timeout"}));
  }

  ASSERT_TRUE(fs::exists(pidfile));
  const pid_t grandchild = static_cast<pid_t>(std::stol(ReadFile(pidfile)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A killed process doesn't vanish at once, so its state is polled for up to ten seconds.
  while (!ProcessGone(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(ProcessGone(grandchild)) << "the command's child survived the time-out";
  // Cleans up after a failure, so that the sleep doesn't outlive the test.
  if (!ProcessGone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(SecretsTest, GaugeTagsCommandAndExitCode) {
  std::vector<std::pair<std::string, std::string>> seen;
  SetElapsedGauge([&](double ms, std::string_view command, std::string_view code) {
    EXPECT_GE(ms, 0);
    seen.emplace_back(command, code);
  });
  const std::string ok = Command(R"(echo '{"pass":{"value":"x"}}')");
  ASSERT_TRUE(Decrypt("password: ENC[pass]\n", "kelvane.yaml").has_value());
  // Without this the second Decrypt would find "pass" in the cache, and the script with exit
  // status 7 would not run.
  ResetCacheForTest();
  Command("exit 7");
  ASSERT_FALSE(Decrypt("password: ENC[pass]\n", "kelvane.yaml").has_value());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{ok, "0"}, {ok, "7"}}));
}

TEST_F(SecretsTest, ElapsedTimeReachesTheTelemetryGauge) {
  const std::string cmd = Command(R"(echo '{"pass":{"value":"x"}}')");
  ASSERT_TRUE(Decrypt("password: ENC[pass]\n", "kelvane.yaml").has_value());
  // SetUp left the hook null, so the run is recorded in the real registry. Only the help line and
  // the labels are compared, as the measured time varies.
  const std::string gathered = telemetry::DefaultRegistry().Gather();
  EXPECT_NE(gathered.find("# HELP secret_backend__elapsed_ms Elapsed time of secret backend invocation\n"),
            std::string::npos);
  EXPECT_NE(gathered.find("secret_backend__elapsed_ms{command=\"" + cmd + "\",exit_code=\"0\"}"), std::string::npos)
      << gathered;
}

TEST_F(SecretsTest, RightsOfTheExecutable) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool allowGroupExec;
    std::string want;  // empty: accepted
  };
  const uid_t me = ::geteuid();
  const std::string user = platform::security::Sid::User(me).String();
  const std::string others =
      "other users/groups than LOCAL_SYSTEM, Administrators or " + user + " have rights on it";
  constexpr gid_t kGroup = 4243;  // a group that is not root's
  // The bits decide together with the owner and group. For example, 0750 gives the group read and
  // execute, which passes only with the setting, while 0770 fails even then because of the write
  // bit. With group 0 the same 0770 passes. In the last case the group is acceptable, but the
  // owner has no right to run the file.
  const std::vector<Case> cases = {
      {"owner only", 0700, me, kGroup, false, ""},
      {"group writable", 0720, me, kGroup, false, others},
      {"group writable with group exec", 0770, me, kGroup, true, others},
      {"others writable", 0702, me, kGroup, false, others},
      {"others may run it", 0705, me, kGroup, false, others},
      {"group may run it", 0750, me, kGroup, false, others},
      {"group may run it when allowed", 0750, me, kGroup, true, ""},
      {"the group root stands for Administrators", 0770, me, 0, false, ""},
      {"another owner", 0700, 4242, kGroup, false, others},
      {"no rights for the agent's user", 0070, me, 0, false,
       "'" + user + "' user is not allowed to execute secretBackendCommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (me != 0) continue;  // only root can give files away
    ResetCacheForTest();
    const fs::path marker = dir_ / "ran";
    // A marker left by an accepted case would otherwise look like a run in a later, refused one.
    fs::remove(marker);
    const std::string cmd = Command("touch " + marker.string() + R"(; echo '{"pass":{"value":"x"}}')", c.mode,
                                    Settings{.commandAllowGroupExecPerm = c.allowGroupExec});
    // Ownership is changed after the script is written and before Decrypt, which checks the rights
    // at each run.
    ASSERT_EQ(::chown(cmd.c_str(), c.owner, c.group), 0);
    auto out = Decrypt("password: ENC[pass]\n", "kelvane.yaml");
    if (c.want.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().message();
      EXPECT_TRUE(fs::exists(marker));
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
      EXPECT_NE(out.error().message().find(cmd), std::string::npos) << out.error().message();
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST_F(SecretsTest, MissingCommand) {
  Init(Settings{.command = (dir_ / "absent").string()});
  auto out = Decrypt("password: ENC[pass]\n", "kelvane.yaml");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "secretBackendCommand " + (dir_ / "absent").string() + " does not exist");
}

TEST_F(SecretsTest, UnparsableDocument) {
  Command("echo '{}'");
  // The text has no handle, yet it fails: with a backend configured the document is parsed first,
  // unlike with the backend off.
  auto out = Decrypt("a: [unclosed\n", "kelvane.yaml");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message().starts_with("could not Unmarshal config: ")) << out.error().message();
}

TEST_F(SecretsTest, DebugReport) {
  // Relies on no command being configured yet, which holds both for the default settings and after
  // the TearDown of an earlier test.
  EXPECT_EQ(GetDebugInfo().error().message(), "No secret_backend_command set: secrets feature is not enabled");

  const std::string cmd = Command(R"(echo '{"pass":{"value":"x"}}')");
  ASSERT_TRUE(Decrypt("password: ENC[pass]\n", "kelvane.yaml").has_value());
  auto info = GetDebugInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ExecutablePath, cmd);
  EXPECT_EQ(info->Rights, "OK, the executable has the correct rights");
  EXPECT_FALSE(info->UnixOwner.empty());

  // Replaced by a fixed text so that the expected report doesn't depend on the machine's users and
  // groups.
  info->RightDetails = "File mode: 0700";
  std::ostringstream text;
  info->Print(text);
  EXPECT_EQ(text.str(),
            "=== Checking executable rights ===\n"
            "Executable path: " + cmd + "\n"
            "Check Rights: OK, the executable has the correct rights\n"
            "\n"
            "Rights Detail:\n"
            "File mode: 0700\n"
            "\n"
            "=== Secrets stats ===\n"
            "Number of secrets decrypted: 1\n"
            "Secrets handle decrypted:\n"
            "- pass: from kelvane.yaml\n");

  auto back = SecretInfo::FromJSON(info->ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->ExecutablePath, info->ExecutablePath);
  EXPECT_EQ(back->UnixOwner, info->UnixOwner);
  EXPECT_EQ(back->SecretsHandles, info->SecretsHandles);

  ::chmod(cmd.c_str(), 0722);
  // The rights are checked afresh for each report: 0722 lets group and others write, so the
  // earlier success no longer counts. The problem is reported in the Rights field, and the call
  // itself still succeeds.
  info = GetDebugInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->Rights.starts_with("Error: Invalid executable")) << info->Rights;
}

TEST_F(SecretsTest, LimitBufferTakesChunksUpToTheCeiling) {
  // Write returns an error that tests true on failure. "abc" fills 3 of 5 bytes; "def" would make
  // 6 and is refused whole, which is why "de" still fits afterwards and the content is "abcde". At
  // exactly 5 bytes one more is refused.
  limitBuffer buf(5);
  EXPECT_FALSE(buf.Write("abc"));
  EXPECT_EQ(buf.Write("def").message(), "command output was too long: exceeded 5 bytes");
  EXPECT_FALSE(buf.Write("de"));
  EXPECT_EQ(buf.buf(), "abcde");
  EXPECT_TRUE(buf.Write("f"));
}

}  // namespace
}  // namespace kelvane::secrets
