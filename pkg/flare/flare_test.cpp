#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/flare/flare.h"
#include "pkg/flare/flare_impl.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::flare {
namespace {
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<config::Config> ConfigFrom(const std::string& yaml) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->SetConfigType("yaml");
  std::istringstream in(yaml);
  EXPECT_FALSE(cfg->ReadConfig(in));
  return cfg;
}

// Every entry of a zip file: name -> content.
std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flare-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    HooksForTest() = Hooks{};
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST(Names, CleanDirectoryName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"build box #7", "build_box_7"},
      {"web-01.example.com", "web-01_example_com"},
      {"a..b", "a_b"},
      {std::string(40, 'h'), std::string(32, 'h')},
      {"ok_name", "ok_name"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanDirectoryName(c.in), c.want) << c.in;
}

TEST(Names, Suffixes) {
  struct Case {
    std::string name, ext, first;
  } cases[] = {
      {"agent.log.1", ".1", ".log"},
      {"conf.yaml.default", ".default", ".yaml"},
      {"conf.yaml", ".yaml", ""},
      {"dir.d/file", "", ""},
      {"a.b\\c", "", ""},
      {"agent.2024-01-01.log", ".log", ".2024-01-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Extension(c.name), c.ext) << c.name;
    EXPECT_EQ(GetFirstSuffix(c.name), c.first) << c.name;
  }
}

TEST(Names, ArchiveFileNameCarriesTheLocalOffset) {
  const char* saved = getenv("TZ");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {{"UTC0", "zephrel-agent-2024-03-05T13-07-09Z.zip"},
               {"CET-1", "zephrel-agent-2024-03-05T14-07-09+01-00.zip"},
               {"XST+3:30", "zephrel-agent-2024-03-05T09-37-09-03-30.zip"}};
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(ArchiveFileName(1709644029), c.want) << c.tz;
  }
  if (saved) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Names, PlainProfileNames) {
  for (const char* ok : {"core-cpu.pprof", "trace-1st-heap.pprof", "a_b.c"}) EXPECT_TRUE(IsPlainProfileName(ok)) << ok;
  for (const char* bad : {"", ".hidden", "../x", "a/b", "..", "x y", "a\\b"}) {
    EXPECT_FALSE(IsPlainProfileName(bad)) << bad;
  }
}

TEST(Scrubber, MasksWholeKeysAndStrippedKeys) {
  auto cfg = ConfigFrom("flare_stripped_keys: [my_hidden, \"aws_.*\"]\n");
  scrubber::Scrubber s = NewArchiveScrubber(*cfg);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"api_key: 0123456789abcdef0123456789abcdef", "api_key: ********"},
      {"api_key:abc/def+ghi=", "api_key: ********"},
      {"my_hidden: supersecret", "my_hidden: ********"},
      {"aws_secret: topsecret", "aws_secret: ********"},
      {"password: hunter2", "password: ********"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.ScrubLine(c.in), c.want) << c.in;
  // The process-wide scrubber does not take the flare's keys.
  EXPECT_EQ(scrubber::DefaultScrubber().ScrubLine("aws_secret: topsecret"), "aws_secret: topsecret");
}

TEST_F(TempDir, ScrubbedFileKeepsBlankAndLongLinesAndIsPrivate) {
  auto cfg = ConfigFrom("");
  scrubber::Scrubber s = NewArchiveScrubber(*cfg);
  const std::string longLine = std::string(100000, 'x') + " password: hunter2";
  const std::string path = dir_ + "/out.log";
  auto f = ScrubbedFile::Create(path, &s);
  ASSERT_TRUE(f);
  // Written in pieces that cut lines, as a copy does.
  const std::string text = "first\n\n# comment\n" + longLine + "\nlast password: x";
  for (size_t i = 0; i < text.size(); i += 7000) ASSERT_FALSE((*f)->Write(std::string_view(text).substr(i, 7000)));
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(Slurp(path),
            "first\n\n# comment\n" + std::string(100000, 'x') + " password: ********\nlast password: ********");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, ScrubbedFileMasksBlocksOverSeveralLines) {
  auto cfg = ConfigFrom("");
  scrubber::Scrubber s = NewArchiveScrubber(*cfg);
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"key block",
       "tls:\n  key: |\n    -----BEGIN RSA PRIVATE KEY-----\n    MIIEpAIBAAKCAQEA3x/+q\n    c2VjcmV0==\n"
       "    -----END RSA PRIVATE KEY-----\nport: 1\n",
       "tls:\n  key: |\n    ********\nport: 1\n"},
      {"block never ended: kept as written", "-----BEGIN CERTIFICATE-----\nabc\n", "-----BEGIN CERTIFICATE-----\nabc\n"},
      {"community list", "snmp:\n  community_strings:\n    - public\n    - s3cret\nport: 161\n",
       "snmp:\n  community_strings:\n    - ********\n    - ********\nport: 161\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/block.yaml";
    auto f = ScrubbedFile::Create(path, &s);
    ASSERT_TRUE(f);
    // Pieces of 5 bytes: every block is cut across writes.
    for (size_t i = 0; i < c.in.size(); i += 5) ASSERT_FALSE((*f)->Write(std::string_view(c.in).substr(i, 5)));
    ASSERT_FALSE((*f)->Close());
    EXPECT_EQ(Slurp(path), c.want) << c.name;
  }
}

TEST_F(TempDir, ScrubbedFileGoesThroughNoLink) {
  Spit(dir_ + "/target", "keep");
  fs::create_symlink(dir_ + "/target", dir_ + "/entry");
  EXPECT_FALSE(ScrubbedFile::Create(dir_ + "/entry", nullptr));
  EXPECT_EQ(Slurp(dir_ + "/target"), "keep");
  auto f = ScrubbedFile::Create(dir_ + "/copy", nullptr);
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->CopyFrom(dir_ + "/entry")) << "a link as the source is refused";
}

TEST(Envvars, AllowedNamesAndSecrets) {
  const std::vector<std::string> env{
      "HTTP_PROXY=http://proxy:3128", "PATH=/usr/bin",          "KEL_API_KEY=abc",
      "ZR_APM_ENABLED=true",          "KEL_AUTH_TOKEN_FILE=/x", "kel_cloud_foundry_cc_client_secret=s3",
      "ZR_APM_ENABLED=again",         "KEL_DB_PASSWORD=pw",     "KEL_TOKEN_PATH=/t"};
  const std::vector<std::string> bound{"KEL_API_KEY",     "KEL_CLOUD_FOUNDRY_CC_CLIENT_SECRET",
                                       "KEL_DB_PASSWORD", "KEL_AUTH_TOKEN_FILE",
                                       "KEL_TOKEN_PATH",  "ZR_APM_ENABLED"};
  EXPECT_EQ(GetAllowedEnvvars(env, bound),
            (std::vector<std::string>{"HTTP_PROXY=http://proxy:3128", "ZR_APM_ENABLED=true",
                                      "kel_cloud_foundry_cc_client_secret=********", "KEL_DB_PASSWORD=********",
                                      "KEL_TOKEN_PATH=********"}));
}

TEST_F(TempDir, LogWalkCopiesLogFilesOnlyAndFollowsNoLink) {
  auto cfg = ConfigFrom("");
  const std::string logs = dir_ + "/logs";
  for (const char* name : {"agent.log", "agent.log.1", "agent.2024-01-01.log", "agent.txt", "sub/inner.log"}) {
    Spit(logs + "/" + name, std::string(name) + " api_key: 0123456789abcdef0123456789abcdef\n");
  }
  Spit(dir_ + "/outside/secret.log", "outside content\n");
  fs::create_symlink(dir_ + "/outside/secret.log", logs + "/link.log");
  fs::create_directory_symlink(dir_ + "/outside", logs + "/linkdir");
  fs::create_directories(dir_ + "/t/host");
  Entries e(*cfg, dir_ + "/t", "host");
  ASSERT_FALSE(e.ZipLogFiles(logs + "/agent.log"));
  std::set<std::string> got;
  for (const auto& it : fs::recursive_directory_iterator(dir_ + "/t/host/logs")) {
    if (it.is_regular_file()) got.insert(it.path().lexically_relative(dir_ + "/t/host/logs").string());
  }
  EXPECT_EQ(got, (std::set<std::string>{"agent.log", "agent.log.1", "agent.2024-01-01.log", "sub/inner.log"}));
  EXPECT_EQ(Slurp(dir_ + "/t/host/logs/agent.log.1"), "agent.log.1 api_key: ********\n");

  // A second folder (the default one, zipped after the configured log's)
  // never replaces an entry of the first.
  Spit(dir_ + "/default/agent.log", "the default folder's log\n");
  Spit(dir_ + "/default/jmxfetch.log", "jmx\n");
  ASSERT_FALSE(e.ZipLogFiles(dir_ + "/default/jmxfetch.log"));
  EXPECT_EQ(Slurp(dir_ + "/t/host/logs/agent.log"), "agent.log api_key: ********\n");
  EXPECT_EQ(Slurp(dir_ + "/t/host/logs/jmxfetch.log"), "jmx\n");
}

TEST_F(TempDir, LogFolderThatIsALinkIsWalked) {
  auto cfg = ConfigFrom("");
  const std::string disk = dir_ + "/disk/kelvane";
  Spit(disk + "/agent.log", "current\n");
  Spit(disk + "/agent.log.1", "rolled\n");
  Spit(disk + "/sub/process.log", "other\n");
  Spit(dir_ + "/outside/secret.log", "outside content\n");
  fs::create_symlink(dir_ + "/outside/secret.log", disk + "/link.log");
  fs::create_directory_symlink(dir_ + "/outside", disk + "/linkdir");
  fs::create_directories(dir_ + "/var/log");
  fs::create_directory_symlink(disk, dir_ + "/var/log/kelvane");
  fs::create_directories(dir_ + "/t/host");
  Entries e(*cfg, dir_ + "/t", "host");
  ASSERT_FALSE(e.ZipLogFiles(dir_ + "/var/log/kelvane/agent.log"));
  std::set<std::string> got;
  for (const auto& it : fs::recursive_directory_iterator(dir_ + "/t/host/logs")) {
    if (it.is_regular_file()) got.insert(it.path().lexically_relative(dir_ + "/t/host/logs").string());
  }
  // The links inside the folder stay unfollowed.
  EXPECT_EQ(got, (std::set<std::string>{"agent.log", "agent.log.1", "sub/process.log"}));
  EXPECT_EQ(Slurp(dir_ + "/t/host/logs/agent.log.1"), "rolled\n");
}

TEST_F(TempDir, SpanhubVariablesNestedPastTheBoundAreRefused) {
  // The variables are written as YAML by a walk that recurses once per level.
  testutil::FakeServer srv([](const testutil::FakeRequest& r) {
    if (r.path != "/debug/vars") return testutil::FakeReply{404, ""};
    return testutil::FakeReply{200, R"({"pid":7,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}"};
  });
  auto cfg = ConfigFrom("");
  HooksForTest().spanhubURL = [&](const config::Config&) { return srv.URL(); };
  fs::create_directories(dir_ + "/t/host");
  Entries e(*cfg, dir_ + "/t", "host");
  const util::Error err = e.ZipExpVar();
  HooksForTest().spanhubURL = nullptr;
  EXPECT_EQ(err.message(), "error decoding spanhub /debug/vars response: JSON nested deeper than 100 levels");
  EXPECT_EQ(Slurp(dir_ + "/t/host/expvar/spanhub"), "");
}

TEST_F(TempDir, ConfigFilesFollowTheFilter) {
  auto cfg = ConfigFrom("");
  const std::string confd = dir_ + "/conf.d";
  for (const char* name : {"disk.d/conf.yaml.example", "disk.d/conf.yaml.default", "auto_conf.yml", "CONF.YAML",
                           "readme.md", "x.d/conf.yaml"}) {
    Spit(confd + "/" + name, "password: hunter2\n");
  }
  fs::create_directories(dir_ + "/t/host");
  Entries e(*cfg, dir_ + "/t", "host");
  ASSERT_FALSE(e.ZipConfigFiles({{"", confd}, {"dist", dir_ + "/missing"}}));
  std::set<std::string> got;
  for (const auto& it : fs::recursive_directory_iterator(dir_ + "/t/host/etc")) {
    if (it.is_regular_file()) got.insert(it.path().lexically_relative(dir_ + "/t/host/etc").string());
  }
  EXPECT_EQ(got, (std::set<std::string>{"confd/disk.d/conf.yaml.default", "confd/auto_conf.yml", "confd/CONF.YAML",
                                        "confd/x.d/conf.yaml"}));
  EXPECT_EQ(Slurp(dir_ + "/t/host/etc/confd/x.d/conf.yaml"), "password: ********\n");
  EXPECT_NE(Slurp(dir_ + "/t/host/runtime_config_dump.yaml").find("cmd_port"), std::string::npos);
}

TEST_F(TempDir, PackRefusesAnExistingFileOrLink) {
  fs::create_directories(dir_ + "/t/host/sub");
  Spit(dir_ + "/t/host/sub/a.txt", "hello");
  Spit(dir_ + "/taken.zip", "mine");
  util::Error err = Pack(dir_ + "/t", "host", dir_ + "/taken.zip");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(dir_ + "/taken.zip"), std::string::npos) << err.message();
  EXPECT_EQ(Slurp(dir_ + "/taken.zip"), "mine");
  fs::create_symlink(dir_ + "/taken.zip", dir_ + "/link.zip");
  EXPECT_TRUE(Pack(dir_ + "/t", "host", dir_ + "/link.zip"));
  EXPECT_EQ(Slurp(dir_ + "/taken.zip"), "mine");

  ASSERT_FALSE(Pack(dir_ + "/t", "host", dir_ + "/new/ok.zip"));
  auto entries = ReadZip(dir_ + "/new/ok.zip");
  EXPECT_EQ(entries["host/sub/a.txt"], "hello");
  EXPECT_TRUE(entries.contains("host/sub/"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/new/ok.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name some file, link or earlier flare of the same second holds gets the
// next free suffix; nothing existing is written through, and each name is
// created empty, owner-only.
TEST_F(TempDir, ReservedArchiveNamesAreFreshAndUnique) {
  const std::string name = "zephrel-agent-2024-03-05T14-07-09+01-00.zip";
  const std::string stem = dir_ + "/zephrel-agent-2024-03-05T14-07-09+01-00";
  Spit(dir_ + "/target", "mine");
  fs::create_symlink(dir_ + "/target", stem + "-1.zip");
  fs::create_symlink(dir_ + "/missing", stem + "-2.zip");
  std::vector<std::string> got;
  for (int i = 0; i < 4; i++) {
    auto p = ReserveArchive(dir_, name);
    ASSERT_TRUE(p) << p.error().message();
    got.push_back(*p);
    struct stat st {};
    ASSERT_EQ(::lstat(p->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << *p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << *p;
    EXPECT_EQ(st.st_size, 0) << *p;
  }
  EXPECT_EQ(got, (std::vector<std::string>{stem + ".zip", stem + "-3.zip", stem + "-4.zip", stem + "-5.zip"}));
  EXPECT_EQ(Slurp(dir_ + "/target"), "mine");
  EXPECT_FALSE(fs::exists(dir_ + "/missing")) << "a dangling link is not followed";

  // Packing fills the reserved file; a failed packing removes it.
  fs::create_directories(dir_ + "/t/host");
  Spit(dir_ + "/t/host/a.txt", "hello");
  ASSERT_FALSE(PackInto(dir_ + "/t", "host", got[1]));
  EXPECT_EQ(ReadZip(got[1])["host/a.txt"], "hello");
  EXPECT_TRUE(PackInto(dir_ + "/t", "nohost", got[2]));
  EXPECT_FALSE(fs::exists(got[2]));
}

// Flares started at once each get their own archive.
TEST_F(TempDir, ConcurrentReservationsNeverShareAName) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(10);
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      auto p = ReserveArchive(dir_, "same.zip");
      if (p) got[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_FALSE(distinct.contains(""));
}

TEST_F(TempDir, PlatformEntries) {
  auto cfg = ConfigFrom("");
  fs::create_directories(dir_ + "/t/host");
  Entries e(*cfg, dir_ + "/t", "host");
  auto& h = HooksForTest();
  h.counterList = []() -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("signal: killed"));
  };
  h.counterConfig = []() -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("exit status 1"));
  };
  h.counterStrings = []() -> std::expected<std::vector<std::string>, util::Error> {
    return std::vector<std::string>{"2", "Processor", "4", "% Processor Time"};
  };
  h.journalExport = [](const std::string& unit) -> std::expected<std::string, util::Error> {
    if (unit == "KelvaneAgent") return "__CURSOR=x\nMESSAGE=started\n\n";
    return std::unexpected(util::Error("no entry"));
  };
  h.serviceStates = []() -> std::expected<std::string, util::Error> { return "Name        : KelvaneAgent\n"; };
  EXPECT_TRUE(e.ZipTypeperfData());
  EXPECT_FALSE(fs::exists(e.Path("typeperf.txt")));
  EXPECT_FALSE(e.ZipLodctrOutput());
  EXPECT_TRUE(fs::exists(e.Path("lodctr.txt")));
  EXPECT_FALSE(e.ZipCounterStrings());
  EXPECT_EQ(Slurp(e.Path("counter_strings.txt")), "2\r\nProcessor\r\n4\r\n% Processor Time\r\n");
  util::Error err = e.ZipEventLogs();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no entry");
  EXPECT_EQ(Slurp(e.Path("eventlog/KelvaneAgent.export")), "__CURSOR=x\nMESSAGE=started\n\n");
  EXPECT_FALSE(e.ZipServiceStatus());
  const std::string status = Slurp(e.Path("servicestatus.txt"));
  EXPECT_EQ(status.rfind("Name        : KelvaneAgent\nFailed to stat file ", 0), 0u) << status;
}

TEST_F(TempDir, ProfilesAreCopiedAsTheyAreUnderPlainNamesOnly) {
  auto cfg = ConfigFrom("");
  fs::create_directories(dir_ + "/t/host");
  Entries e(*cfg, dir_ + "/t", "host");
  const char raw[] = "\x00\x01password: x\n\xff";
  const std::string binary(raw, sizeof raw - 1);
  ASSERT_FALSE(e.ZipProfiles({{"core-cpu.pprof", binary}, {"../escape", "x"}, {".hidden", "y"}}));
  EXPECT_EQ(Slurp(e.Path("profiles/core-cpu.pprof")), binary);
  EXPECT_FALSE(fs::exists(dir_ + "/t/escape"));
  EXPECT_FALSE(fs::exists(e.Path("profiles/.hidden")));
}

TEST_F(TempDir, LocalArchive) {
  const std::string tmp = dir_ + "/tmp";
  fs::create_directories(tmp);
  Spit(dir_ + "/logs/agent.log", "hello api_key: 0123456789abcdef0123456789abcdef\n");
  Spit(dir_ + "/etc/kelvane.yaml", "api_key: 0123456789abcdef0123456789abcdef\nmy_hidden: hiddenvalue\n");
  auto cfg = ConfigFrom(
      "api_key: 0123456789abcdef0123456789abcdef\nhostname: barhost\nflare_stripped_keys: "
      "[my_hidden]\nmy_hidden: hiddenvalue\nrun_path: " +
      dir_ + "/run\nconfd_path: " + dir_ + "/conf.d\nexpvar_port: \"1\"\n");
  cfg->SetConfigFile(dir_ + "/etc/kelvane.yaml");
  config::DetectFeatures(*cfg);
  HooksForTest().spanhubURL = [](const config::Config&) { return std::string("http://127.0.0.1:1"); };
  HooksForTest().environment = [] { return std::vector<std::string>{"KEL_CLOUD_FOUNDRY_CC_CLIENT_SECRET=cfsecret"}; };
  HooksForTest().journalExport = [](const std::string&) -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("none"));
  };
  const char* saved = getenv("TMPDIR");
  setenv("TMPDIR", tmp.c_str(), 1);
  ArchiveOptions o;
  o.local = true;
  o.logFiles = {dir_ + "/logs/agent.log"};
  o.agentError = util::Error("Error getting flare from running agent: connection refused");
  auto path = CreateArchive(*cfg, o);
  if (saved) {
    setenv("TMPDIR", saved, 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(tmp));
  // Nothing but the archive is left behind.
  std::vector<std::string> left;
  for (const auto& it : fs::directory_iterator(tmp)) left.push_back(it.path().string());
  EXPECT_EQ(left, std::vector<std::string>{*path});

  auto entries = ReadZip(*path);
  ASSERT_FALSE(entries.empty());
  const std::string host = entries.begin()->first.substr(0, entries.begin()->first.find('/'));
  for (const char* name : {"local", "status.log", "config-check.log", "runtime_config_dump.yaml", "envvars.log",
                           "health.yaml", "metadata_v5.json", "expvar/spanhub", "logs/agent.log"}) {
    EXPECT_TRUE(entries.contains(host + "/" + name)) << name;
  }
  EXPECT_EQ(
      entries[host + "/status.log"],
      "unable to contact the agent to retrieve flare: Error getting flare from running agent: connection refused");
  EXPECT_EQ(entries[host + "/config-check.log"], entries[host + "/status.log"]);
  EXPECT_EQ(entries[host + "/expvar/spanhub"].rfind("Error retrieving vars: ", 0), 0u);
  EXPECT_FALSE(entries.contains(host + "/tagger-list.json"));
  EXPECT_FALSE(entries.contains(host + "/profiles/"));
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(content.find("0123456789abcdef0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(content.find("hiddenvalue"), std::string::npos) << name;
    EXPECT_EQ(content.find("cfsecret"), std::string::npos) << name;
  }
}

TEST(Upload, URL) {
  struct Case {
    std::string yaml, caseID, want;
  } cases[] = {
      {"kel_url: http://127.0.0.1:9\napi_key: \" abc \"\n", "4242",
       "http://127.0.0.1:9/support/flare/4242?api_key=abc"},
      {"kel_url: http://127.0.0.1:9\napi_key: abc\n", "", "http://127.0.0.1:9/support/flare?api_key=abc"},
      {"kel_url: http://127.0.0.1:9\napi_key: abc\n", "a/b c",
       "http://127.0.0.1:9/support/flare/a%2Fb%20c?api_key=abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(MkURL(*ConfigFrom(c.yaml), c.caseID), c.want) << c.yaml;
}

TEST(Upload, Answers) {
  const std::string body150(200, 'b');
  struct Case {
    std::string name;
    std::expected<HTTPAnswer, util::Error> answer;
    std::string key, text, err;
  } cases[] = {
      {"403 without key", HTTPAnswer{403, "403 Forbidden", "", ""}, " ", "", "HTTP 403 Forbidden: API key is missing"},
      {"403 with key", HTTPAnswer{403, "403 Forbidden", "", ""}, "0123456789abcdef0123456789abcdef", "",
       "HTTP 403 Forbidden: Make sure your API key is valid. API Key ending with: bcdef"},
      {"case id", HTTPAnswer{200, "200 OK", "application/json; charset=utf-8", R"({"case_id":12345})"}, "k",
       "Your logs were successfully uploaded. For future reference, your internal case id is 12345", ""},
      {"server error", HTTPAnswer{200, "200 OK", "application/json", R"({"error":"too big"})"}, "k",
       "An error occurred while uploading the flare: too big. Please contact support by email.", "too big"},
      {"html", HTTPAnswer{200, "200 OK", "text/html", body150}, "k",
       "Error: could not deserialize response body -- Please contact support by email.",
       "Server returned unknown content-type text/html\nServer returned:\n" + std::string(150, 'b')},
      {"no type", HTTPAnswer{200, "200 OK", "", "x"}, "k",
       "Error: could not deserialize response body -- Please contact support by email.",
       "Server returned no content-type header\nServer returned:\nx"},
      {"500", HTTPAnswer{500, "500 Internal Server Error", "application/json", "{}"}, "k",
       "Error: could not deserialize response body -- Please contact support by email.",
       "HTTP 500 500 Internal Server Error\nServer returned:\n{}"},
      {"transport", std::unexpected(util::Error("connection refused")), "k", "", "connection refused"},
  };
  for (const Case& c : cases) {
    UploadResult r = AnalyzeResponse(c.answer, c.key);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.err ? r.err.message() : "", c.err) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::flare
