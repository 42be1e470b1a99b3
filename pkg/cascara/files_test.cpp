/*
 * Runs the store against real files and checks what it reads, merges, writes and reports. The
 * fixture gives each test its own temporary folder and removes it afterwards, so tests can reuse
 * file names. An error object tests true when it holds an error, so ASSERT_FALSE around a call
 * means that the call succeeded. Error kinds are checked with util::As, which also finds them
 * inside a wrapping error. The watcher test is the one that shares state with another thread, and
 * it guards that state with its own mutex.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/cascara/cascara.h"

namespace kelvane::cascara {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/cascara-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is returned. An existing file is emptied first, which lets a
    // test rewrite its document.
    std::ofstream(p) << text;
    return p.string();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(FilesTest, SearchOrderAcrossFoldersAndKinds) {
  Write("b/kelvane.yaml", "from: yaml\n");
  Write("b/kelvane.json", R"({"from": "json"})");
  Write("c/kelvane.toml", "from = \"toml\"\n");
  Cascara v;
  v.SetConfigName("kelvane");
  // Folder "a" does not exist and must be passed over without an error. Folder "b" holds two
  // kinds, of which json comes earlier in the search order than yaml, and "c" is not reached
  // because "b" already matched.
  v.AddConfigPath(dir_ + "/a");
  v.AddConfigPath(dir_ + "/b");
  v.AddConfigPath(dir_ + "/c");
  ASSERT_FALSE(v.ReadInConfig());
  EXPECT_EQ(v.GetString("from"), "json");
  EXPECT_EQ(v.ConfigFileUsed(), dir_ + "/b/kelvane.json");
}

TEST_F(FilesTest, EveryKindReadsTheSameSettings) {
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"k.yaml", "Port: 8125\nname: agent\nlist: [a, b]\nnested:\n  on: true\n"},
      {"k.yml", "port: 8125\nname: agent\nlist:\n  - a\n  - b\nnested: {on: yes}\n"},
      {"k.json", R"({"port": 8125, "name": "agent", "list": ["a", "b"], "nested": {"on": true}})"},
      {"k.toml", "port = 8125\nname = \"agent\"\nlist = [\"a\", \"b\"]\n[nested]\non = true\n"},
      {"k.properties", "# comment\nport = 8125\nname: agent\nlist = a b\nnested.ON = true\n"},
      {"k.hcl", "# comment\nPort = 8125\nname = \"agent\"\nlist = [\"a\", \"b\",]\nnested {\n  on = true\n}\n"},
  };
  // The texts differ in more than syntax: "Port" and "nested.ON" check that key case does not
  // matter, "yes" has to read as true, and the properties list "a b" has to split into two items.
  // A new store for each case keeps one kind's values from hiding another's failure.
  for (const auto& c : cases) {
    Cascara v;
    v.SetConfigFile(Write(c.file, c.text));
    ASSERT_FALSE(v.ReadInConfig()) << c.file;
    EXPECT_EQ(v.GetInt("port"), 8125) << c.file;
    EXPECT_EQ(v.GetString("name"), "agent") << c.file;
    EXPECT_EQ(v.GetStringSlice("list"), (StringList{"a", "b"})) << c.file;
    EXPECT_TRUE(v.GetBool("nested.on")) << c.file;
  }
}

TEST_F(FilesTest, KindErrors) {
  Cascara caps;
  // The extension is compared with its case, so the capitals make it an unknown kind, and the
  // message shows it as spelled.
  caps.SetConfigFile(Write("kelvane.YAML", "a: 1\n"));
  EXPECT_EQ(caps.ReadInConfig().message(), R"(Unsupported Config Type "YAML")");
  EXPECT_NE(util::As<UnsupportedConfigError>(caps.ReadInConfig()), nullptr);

  Cascara none;
  // Without a dot in the file name the type is empty, which the message shows as a pair of quotes.
  none.SetConfigFile(Write("noext", "a: 1\n"));
  EXPECT_EQ(none.ReadInConfig().message(), R"(Unsupported Config Type "")");

  Cascara missing;
  missing.SetConfigName("kelvane");
  missing.AddConfigPath(dir_ + "/x");
  missing.AddConfigPath(dir_ + "/y");
  util::Error err = missing.ReadInConfig();
  // The searched folders appear between brackets in the order they were added, separated by a
  // blank.
  EXPECT_EQ(err.message(), "Config File \"kelvane\" Not Found in \"[" + dir_ + "/x " + dir_ + "/y]\"");
  auto* nf = util::As<ConfigFileNotFoundError>(err);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->name, "kelvane");
}

TEST_F(FilesTest, FailedReadKeepsThePreviousLayer) {
  std::string path = Write("k.yaml", "a: 1\nb: 2\n");
  Cascara v;
  v.SetConfigFile(path);
  ASSERT_FALSE(v.ReadInConfig());
  // The unclosed bracket makes the parser fail after the file has been found and read. Both old
  // values must survive, because the layer is assigned only once parsing succeeds.
  Write("k.yaml", "a: [unclosed\n");
  util::Error err = v.ReadInConfig();
  ASSERT_TRUE(err);
  EXPECT_NE(util::As<ConfigParseError>(err), nullptr);
  EXPECT_EQ(err.message().rfind("While parsing config: ", 0), 0u) << err.message();
  EXPECT_EQ(v.GetInt("a"), 1);
  EXPECT_EQ(v.GetInt("b"), 2);

  // Reading a stream replaces the layer first.
  v.SetConfigType("yaml");
  EXPECT_TRUE(v.ReadConfig("a: [unclosed\n"));
  EXPECT_FALSE(v.IsSet("a"));
}

// The later value wins; the duplicate is only logged as a warning and the read still succeeds.
TEST_F(FilesTest, DuplicateYamlKeysReadLeniently) {
  Cascara v;
  v.SetConfigType("yaml");
  ASSERT_FALSE(v.ReadConfig("a: 1\na: 2\n"));
  EXPECT_EQ(v.GetInt("a"), 2);
}

// Covers documents whose root is not a map, broken syntax, and two properties that refer to each
// other. The runs of 100000 brackets check that deep nesting comes back as an ordinary parse error
// instead of exhausting the call stack.
TEST_F(FilesTest, MalformedDocumentsFailCleanly) {
  struct Case {
    const char* type;
    std::string text;
  };
  const Case cases[] = {
      {"yaml", "- just\n- a list\n"},
      {"yaml", std::string(100000, '[')},
      {"json", "[1, 2]"},
      {"json", "{\"a\": "},
      {"json", std::string(100000, '[') + std::string(100000, ']')},
      {"toml", "a = = 1"},
      {"toml", "a = " + std::string(100000, '[')},
      {"properties", "a = ${b}\nb = ${a}\n"},
      {"hcl", "a = = 1"},
      {"hcl", "a = " + std::string(100000, '[')},
  };
  for (const auto& c : cases) {
    Cascara v;
    v.SetConfigType(c.type);
    util::Error err = v.ReadConfig(c.text);
    // Cuts the text to 40 characters so that a failing bracket case does not flood the output.
    EXPECT_TRUE(err) << c.type << ": " << c.text.substr(0, 40);
    EXPECT_NE(util::As<ConfigParseError>(err), nullptr) << c.type;
  }
}

TEST_F(FilesTest, YamlScalarsResolve) {
  Cascara v;
  v.SetConfigType("yaml");
  // 0x1F is 31; a plain on is a boolean but a quoted one is text; ~ is null. 18446744073709551615
  // is 2^64 - 1, too large for a signed 64-bit integer, so it has to come back unsigned. 1.2.3 is
  // not a number and stays text, and the !!str tag turns 12 into text.
  ASSERT_FALSE(v.ReadConfig(
      "i: 0x1F\nb: on\nq: \"on\"\nf: 1.5\nn: ~\nbig: 18446744073709551615\ns: 1.2.3\nt: !!str 12\n"));
  EXPECT_EQ(v.GetRaw("i"), Value(31));
  EXPECT_EQ(v.GetRaw("b"), Value(true));
  EXPECT_EQ(v.GetRaw("q"), Value("on"));
  EXPECT_EQ(v.GetRaw("f"), Value(1.5));
  EXPECT_TRUE(v.GetRaw("n").IsNone());
  EXPECT_EQ(v.GetRaw("big"), Value(UINT64_MAX));
  EXPECT_EQ(v.GetRaw("s"), Value("1.2.3"));
  EXPECT_EQ(v.GetRaw("t"), Value("12"));
}

TEST_F(FilesTest, Merging) {
  Cascara v;
  v.SetConfigType("yaml");
  ASSERT_FALSE(v.ReadConfig("list: [a, b]\nnum: 1\nmap:\n  keep: 1\n  change: 1\n"));
  // Merge conflicts are reported through diag::Error, which writes to standard output, so that is
  // the stream to capture.
  testing::internal::CaptureStdout();
  ASSERT_FALSE(v.MergeConfig("LIST: [c]\nnum: text\nMAP:\n  Change: 2\n  added: 3\n"));
  std::string out = testing::internal::GetCapturedStdout();
  // Lists are replaced as a whole, while maps merge key by key regardless of case. "num" would
  // change from a number to text, so the old 1 stays and the key is named in the log.
  EXPECT_EQ(v.GetStringSlice("list"), StringList{"c"});
  EXPECT_EQ(v.GetInt("num"), 1);
  EXPECT_NE(out.find("ERROR "), std::string::npos);
  EXPECT_NE(out.find("svType != tvType; key=num"), std::string::npos) << out;
  EXPECT_EQ(v.GetInt("map.keep"), 1);
  EXPECT_EQ(v.GetInt("map.change"), 2);
  EXPECT_EQ(v.GetInt("map.added"), 3);
}

TEST_F(FilesTest, MergeOverrideWinsOverEnvironment) {
  Cascara v;
  // A substituted lookup keeps the test independent of the real environment. The prefix KEL and
  // the replacement of "." by "_" turn the key "a.b" into KEL_A_B.
  v.SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "KEL_A_B") return "env";
    return std::nullopt;
  });
  v.SetEnvPrefix("KEL");
  v.SetEnvKeyReplacer(Replacer{{".", "_"}});
  ASSERT_FALSE(v.BindEnv({"a.b"}));
  EXPECT_EQ(v.GetString("a.b"), "env");
  v.SetConfigType("yaml");
  ASSERT_FALSE(v.MergeConfigOverride("a:\n  b: merged\n"));
  EXPECT_EQ(v.GetString("a.b"), "merged");
}

TEST_F(FilesTest, WritingAndSafeWriting) {
  Cascara v;
  v.SetDefault("name", "agent");
  v.Set("nested.port", 80);
  // Text that looks like a boolean: the encoders must write it so that it reads back as the string
  // "true".
  v.Set("text", "true");
  for (const char* ext : {"json", "yaml", "toml", "properties", "hcl"}) {
    std::string path = dir_ + "/out." + ext;
    ASSERT_FALSE(v.SafeWriteConfigAs(path)) << ext;
    Cascara back;
    back.SetConfigFile(path);
    ASSERT_FALSE(back.ReadInConfig()) << ext << ":\n" << Read(path);
    EXPECT_EQ(back.GetString("name"), "agent") << ext;
    EXPECT_EQ(back.GetInt("nested.port"), 80) << ext;
    EXPECT_EQ(back.GetRaw("text"), Value("true")) << ext;

    std::string before = Read(path);
    // The second write finds the file from the first one and must refuse, leaving its bytes
    // unchanged; WriteConfigAs below may replace the same file.
    util::Error err = v.SafeWriteConfigAs(path);
    EXPECT_EQ(err.message(), "File: " + path + " exists. Use WriteConfig to overwrite.");
    EXPECT_EQ(Read(path), before);
    EXPECT_FALSE(v.WriteConfigAs(path)) << ext;
  }
  // Two different refusals: ".ini" is an extension but not a supported one, while "noext" has none
  // at all.
  EXPECT_NE(util::As<UnsupportedConfigError>(v.WriteConfigAs(dir_ + "/out.ini")), nullptr);
  EXPECT_EQ(v.WriteConfigAs(dir_ + "/noext").message(), "Filename: " + dir_ + "/noext requires valid extension.");
}

TEST_F(FilesTest, JsonIsIndentedByTwoBlanks) {
  Cascara v;
  v.Set("a.b", 1);
  ASSERT_FALSE(v.WriteConfigAs(dir_ + "/o.json"));
  // The comparison is exact, so it also fixes that no newline follows the last brace.
  EXPECT_EQ(Read(dir_ + "/o.json"), "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
}

TEST_F(FilesTest, PropertiesKeepCommentsAndReferences) {
  std::string path = Write("k.properties", "# the host\nhost = example\n! the url\nurl = http://${host}/x\n");
  Cascara v;
  v.SetConfigFile(path);
  ASSERT_FALSE(v.ReadInConfig());
  EXPECT_EQ(v.GetString("url"), "http://example/x");
  // Written from the same store that read the file, since the comments live in the properties
  // object kept by that read. The "!" comment comes back with "#".
  ASSERT_FALSE(v.WriteConfigAs(dir_ + "/back.properties"));
  std::string out = Read(dir_ + "/back.properties");
  EXPECT_NE(out.find("# the host\nhost = example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("# the url\nurl = "), std::string::npos) << out;
}

TEST_F(FilesTest, FoldersFromVariables) {
  Cascara v;
  // HOMEDRIVE is empty and HOMEPATH unset, so their joined value is empty and $HOME falls through
  // to USERPROFILE. Of the five folders added below, the repeated "$CONF" and the empty one are
  // dropped, which leaves three.
  v.SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
    if (n == "HOMEDRIVE") return "";
    if (n == "USERPROFILE") return dir_ + "/home";
    if (n == "CONF") return dir_ + "/conf";
    return std::nullopt;
  });
  v.AddConfigPath("$HOME/sub");
  v.AddConfigPath("$CONF/x/../y");
  v.AddConfigPath("$CONF");
  v.AddConfigPath("$CONF");
  v.AddConfigPath("");
  EXPECT_EQ(v.ConfigPaths(), (std::vector<std::string>{dir_ + "/home/sub", dir_ + "/conf/y", dir_ + "/conf"}));
}

TEST_F(FilesTest, RemoteSource) {
  Cascara v;
  EXPECT_EQ(v.WatchRemoteConfig().message(), "Remote Configurations Error: No Files Found");
  EXPECT_EQ(v.AddRemoteProvider("redis", "x", "y").message(), R"(Unsupported Remote Provider Type "redis")");
  EXPECT_FALSE(v.AddRemoteProvider("etcd", "http://127.0.0.1:2379", "/cfg"));
  EXPECT_NE(util::As<RemoteConfigError>(v.ReadRemoteConfig()), nullptr);
  // With a provider registered the call gets past the empty-list check and fails for want of a
  // back-end; no server is contacted.
  EXPECT_NE(util::As<RemoteConfigError>(v.WatchRemoteConfig()), nullptr);
}

TEST_F(FilesTest, WatchRereadsTheFile) {
  std::string path = Write("w.yaml", "a: 1\n");
  Cascara v;
  v.SetConfigFile(path);
  ASSERT_FALSE(v.ReadInConfig());
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  // Runs inside the re-read below, so under `mu` already.
  v.OnConfigChange([&](const ConfigChangeEvent&) {
    changes++;
    cv.notify_all();
  });
  // The re-read runs under the same lock the test reads with.
  ASSERT_FALSE(v.WatchConfig([&](const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
  }));
  // Replace the file by a rename, as editors do.
  Write("w.yaml.tmp", "a: 2\n");
  fs::rename(dir_ + "/w.yaml.tmp", path);
  std::unique_lock lock(mu);
  // The predicate runs with `mu` held, so GetInt cannot overlap a re-read. It is also tested
  // before the first wait, so a change that arrived earlier is not missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return v.GetInt("a") == 2; }));
  // A lower bound, since one replacement may cause more than one re-read.
  EXPECT_GE(changes, 1);
  // Released before stopping, so that a re-read still waiting for `mu` can finish.
  lock.unlock();
  v.StopWatching();
}

// With nothing to watch, the call must return the search error at once.
TEST_F(FilesTest, WatchWithoutFileIsAnError) {
  Cascara v;
  v.SetConfigName("absent");
  v.AddConfigPath(dir_);
  EXPECT_NE(util::As<ConfigFileNotFoundError>(v.WatchConfig()), nullptr);
}

}  // namespace
}  // namespace kelvane::cascara
