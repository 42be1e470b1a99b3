#include "cmd/lumora/core.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/metadata/host/host.h"
#include "pkg/setup/setup.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/provider.h"

namespace kelvane::lumora {
namespace {

TEST(Flags, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool gui, elev;
    std::string cmd;
    std::string error;  // "" when it parses
  };
  const std::vector<Case> cases{
      {{}, false, false, "", ""},
      {{"-launch-gui"}, true, false, "", ""},
      {{"-launch-gui=false"}, false, false, "", ""},
      {{"--launch-elev=true", "-launch-cmd=StartService"}, false, true, "StartService", ""},
      {{"-launch-elev=T", "-launch-cmd", "Config"}, false, true, "Config", ""},
      {{"-launch-elev=1", "-launch-elev=0"}, false, false, "", ""},
      {{"-launch-cmd=a b;c"}, false, false, "a b;c", ""},
      {{"-launch-cmd="}, false, false, "", ""},
      {{"-launch-gui", "rest", "-launch-elev"}, true, false, "", ""},
      {{"-launch-gui", "--", "-launch-elev"}, true, false, "", ""},
      {{"-nope"}, false, false, "", "flag provided but not defined: -nope"},
      {{"-launch-gui=yes"}, false, false, "", "invalid boolean value \"yes\" for -launch-gui: parse error"},
      {{"-launch-cmd"}, false, false, "", "flag needs an argument: -launch-cmd"},
      {{"---launch-gui"}, false, false, "", "bad flag syntax: ---launch-gui"},
      {{"-h"}, false, false, "", std::string(kHelpRequested)},
      {{"-help"}, false, false, "", std::string(kHelpRequested)},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    if (!c.error.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->launchGui, c.gui);
    EXPECT_EQ(f->launchElev, c.elev);
    EXPECT_EQ(f->launchCmd, c.cmd);
  }
}

TEST(Flags, Usage) {
  EXPECT_EQ(Usage("lumora"),
            "Usage of lumora:\n"
            "  -launch-cmd string\n    \tCarry out a specific command after launch\n"
            "  -launch-elev\n    \tLaunch program as elevated, internal use only\n"
            "  -launch-gui\n    \tLaunch browser configuration and exit\n");
}

TEST(CommandTable, OnlyTheFourNames) {
  EXPECT_EQ(CommandNames(), (std::vector<std::string>{"StartService", "StopService", "RestartService", "Config"}));
  Flags elevated;
  elevated.launchElev = true;
  for (const char* bad : {"", "startservice", "Flare", "Exit", "StartService ", "Config;rm"}) {
    EXPECT_FALSE(IsCommand(bad)) << bad;
    // Elevated or with full rights, an unknown name does nothing.
    for (const auto& [flags, admin] : {std::pair{elevated, false}, std::pair{Flags{}, true}}) {
      bool quit = false;
      Relaunch relaunch([&] { quit = true; });
      ExecCmdOrElevate(bad, flags, admin, relaunch);
      EXPECT_FALSE(relaunch.pending()) << bad;
      EXPECT_FALSE(quit) << bad;
    }
  }
}

// The relaunch goes through a pkexec stub first in PATH; the loop's part
// (waiting on the descriptor, the timer) is played by polling.
class RelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-relaunch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void Stub(const std::string& body) {
    const std::string path = dir_ + "/pkexec";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/argv'\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  // Runs the loop's checks until the relaunch answers.
  static void Settle(Relaunch& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (r.pending() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{r.fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(platform::shell::Elevation::kCheckEvery.count()));
      r.Check();
    }
  }
  std::string dir_;
  std::string oldPath_;
};

TEST_F(RelaunchTest, AnswersArriveWithoutWaiting) {
  struct Case {
    const char* what;
    const char* answer;  // the stub's last line
    bool quits;
  };
  const Case cases[] = {
      {"refused", "exit 126\n", false},
      {"not authorized", "exit 127\n", false},
      {"failed", "exit 1\n", false},
      {"consent, the command ran", "exit 0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // pkexec asks for a while: the start does not wait for it.
    Stub(std::string("sleep 0.5\n") + c.answer);
    int quits = 0;
    Relaunch relaunch([&] { quits++; });
    const auto before = std::chrono::steady_clock::now();
    ExecCmdOrElevate("StartService", Flags{}, false, relaunch);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    ASSERT_TRUE(relaunch.pending());
    EXPECT_GE(relaunch.fd(), 0);
    // One at a time.
    relaunch.Start("StopService");
    Settle(relaunch);
    EXPECT_FALSE(relaunch.pending());
    EXPECT_EQ(quits, c.quits ? 1 : 0);
    std::ifstream in(dir_ + "/argv");
    std::string last, line;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last, "-launch-cmd=StartService");
  }
}

// Without rights, any name goes to the elevated copy, as one argument of
// its own: the copy is the one to find it unknown.
TEST_F(RelaunchTest, AnUnknownNameIsRelaunchedAsOneArgument) {
  Stub("exit 0\n");
  for (const std::string bad : {"", "Flare", "Config;rm", "Start Service"}) {
    SCOPED_TRACE(bad);
    int quits = 0;
    Relaunch relaunch([&] { quits++; });
    ExecCmdOrElevate(bad, Flags{}, false, relaunch);
    Settle(relaunch);
    EXPECT_EQ(quits, 1);
    std::ifstream in(dir_ + "/argv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "-launch-elev=true");
    EXPECT_EQ(lines.back(), "-launch-cmd=" + bad);
  }
}

TEST_F(RelaunchTest, NoPkexecIsAFailureAtOnce) {
  ::setenv("PATH", dir_.c_str(), 1);
  bool quit = false;
  Relaunch relaunch([&] { quit = true; });
  relaunch.Start("StartService");
  EXPECT_FALSE(relaunch.pending());
  EXPECT_FALSE(quit);
}

TEST(Guard, TheElevatedCopyTakesTheInvokingUsersGuard) {
  struct Case {
    uid_t euid;
    long invoking;
    uid_t want;
  };
  const Case cases[] = {
      {1000, -1, 1000},    // a user's tray
      {1000, 65534, 1000},  // an invoking user counts with full rights only
      {0, -1, 0},          // root's own tray
      {0, 65534, 65534},   // the elevated copy of user 65534's tray
      {0, 0, 0},           // elevated by root itself
  };
  for (const auto& c : cases) EXPECT_EQ(GuardUser(c.euid, c.invoking), c.want) << c.euid << " " << c.invoking;
}

TEST(Flare, Tickets) {
  const std::pair<const char*, const char*> cases[] = {
      {"4242", "4242"},
      {"0", "0"},
      {"", "0"},
      {"abc", "0"},
      {"12a", "0"},
      {"-5", "-5"},
      {"+5", "+5"},
      {"+", "0"},
      {"-", "0"},
      {" 5", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "0"},
      {"007", "007"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeTicket(in), want) << in;
}

TEST(Flare, EmailPattern) {
  const std::pair<const char*, bool> cases[] = {
      {"me@example.com", true},
      {"first.last-x_y@mail.example.org", true},
      {"me@ex-ample.co", true},
      {"me@example.info", true},
      {"me@example.museum", false},  // last part of 5 or more
      {"me@example", false},         // no dot after the "@"
      {"me @example.com", false},
      {"me+tag@example.com", false},
      {"@example.com", false},
      {"me@.com", false},
      {"me@example.c", false},
      {"me@example.com\n", false},
      {"", false},
      {"me@example.com.", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EmailMatches(in), want) << in;
}

TEST(TrayBuild, AsksNoContainer) {
  config::Global().Set("cloud_provider_metadata", config::StringList{"gcp"});
  ApplyTrayBuild();
  hostname::HostServices s = hostname::SetHostServices(hostname::DefaultHostServices());
  EXPECT_FALSE(s.isContainerized());
  for (const char* f : {"docker", "kubernetes", "containerd"}) EXPECT_FALSE(s.isFeaturePresent(f)) << f;
  hostname::SetHostServices(s);
  // The configured providers are asked, as the agent asks them.
  EXPECT_EQ(config::Global().GetStringSlice("cloud_provider_metadata"), std::vector<std::string>{"gcp"});
  config::Global().Set("cloud_provider_metadata", config::StringList{});
  // Until the set-up installs the cloud ones: the host name's own (the file) only.
  for (const char* p : {"azure", "docker", "dockerswarm", "ec2", "gce", "kubelet"}) {
    EXPECT_FALSE(hostname::GetProvider(p).has_value()) << p;
  }
  EXPECT_TRUE(hostname::GetProvider("file").has_value());
  EXPECT_EQ(hostname::EC2InstanceID(util::Background()).error().message(), "EC2 metadata is not available");
}

// The tray's set-up gives its flare the cloud instance's sources: no
// container, ECS or Kubernetes one is registered (none is linked), and a
// second call changes nothing.
TEST(TrayBuild, SetUpInstallsTheCloudSourcesOnly) {
  config::Global().Set("cloud_provider_metadata", config::StringList{});
  setup::Install<setup::Program::kLumora>();
  setup::Install<setup::Program::kLumora>();
  for (const char* p : {"azure", "ec2", "gce"}) EXPECT_TRUE(hostname::GetProvider(p).has_value()) << p;
  for (const char* p : {"docker", "dockerswarm", "kubelet"}) EXPECT_FALSE(hostname::GetProvider(p).has_value()) << p;
  std::vector<std::string> names;
  for (const auto& [name, d] : diagnosis::GlobalCatalog()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alibaba Metadata availability", "Azure Metadata availability",
                                             "EC2 Metadata availability", "GCE Metadata availability",
                                             "Tencent Metadata availability"}));
  // The payload's cloud facts are installed; the tags and the cluster's are not (the tray's build has none).
  EXPECT_EQ(metadata::host::MissingSources(), (std::vector<std::string>{"metaClusterName", "clusterName", "ec2Tags",
                                                                        "gceTags", "kubernetesTags", "dockerTags"}));
  // Disabled by the configuration: the EC2 instance ID is asked, and refused without a request.
  auto id = hostname::EC2InstanceID(util::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "cloud provider is disabled by configuration");
}

TEST(TrayBuild, HostnameComesFromTheSystem) {
  ApplyTrayBuild();
  config::Global().Set("cloud_provider_metadata", config::StringList{});
  hostname::HostServices saved = hostname::DefaultHostServices();
  hostname::HostServices s = saved;
  s.isContainerized = [] { return false; };
  s.osHostname = []() -> std::expected<std::string, util::Error> { return std::string("ip-10-0-0-1"); };
  s.systemFQDN = []() -> std::expected<std::string, util::Error> { return std::unexpected(util::Error("no fqdn")); };
  saved = hostname::SetHostServices(std::move(s));
  hostname::ResetHostnameCacheForTest();
  config::Global().Set("hostname", "");
  // An EC2 default name stays: no instance ID is asked for.
  auto got = hostname::GetHostnameData(util::Background());
  hostname::ResetHostnameCacheForTest();
  hostname::SetHostServices(std::move(saved));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Hostname, "ip-10-0-0-1");
  EXPECT_EQ(got->Provider, "os");
}

TEST(Version, LabelIsNumberAndPreRelease) {
  const std::string v = VersionLabel();
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(v.find('+'), std::string::npos) << v;
}

}  // namespace
}  // namespace kelvane::lumora
