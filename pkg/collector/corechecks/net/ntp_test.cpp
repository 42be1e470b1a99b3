/*
 * Drives the NTP check through Configure and Run and compares what reaches the fake sender, the
 * log and the published values. Servers, cloud hosts and local servers are replaced by functions,
 * so the tests need no network except RealServers, which talks to peers on loopback. The usual
 * path is Make, which stubs the sources, then Configured, which configures the check and fetches
 * its sender, then Run. The sender is looked up by check ID, so it is fetched after Configure.
 */
#include "pkg/collector/corechecks/net/ntp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/net/ntp_impl.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "platform/sntp/sntp_testutil.h"

namespace kelvane::collector::corechecks::net {
namespace {

using namespace std::chrono_literals;
using platform::sntp::QueryOptions;
using platform::sntp::Response;
using platform::sntp::testutil::Peer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Status = metrics::ServiceCheckStatus;

// Answers by host: an offset in seconds, or a failure.
struct FakeServers {
  // Seconds by host. A host missing here fails with a timeout error, so an empty map means that
  // nobody answers.
  std::map<std::string, double> offsets;
  std::map<std::string, int> strata;  // 0 or missing: 2
  // Hosts in the order of the calls, and at the same index in `options` what each call was given.
  std::vector<std::string> asked;
  std::vector<QueryOptions> options;

  // The returned function keeps a pointer to this object, so the FakeServers must stay in place
  // and outlive the check that uses it.
  QueryFunc Func() {
    return [this](const std::string& host, const QueryOptions& o) -> std::expected<Response, util::Error> {
      // Recorded before the lookup, so that a host that fails still shows up as asked.
      asked.push_back(host);
      options.push_back(o);
      auto it = offsets.find(host);
      if (it == offsets.end()) return std::unexpected(util::Error("read udp: i/o timeout"));
      Response r;
      r.Stratum = strata.contains(host) ? strata[host] : 2;
      r.ReferenceTime = 1000;
      r.TransmitTime = 2000;
      // Rounded, not cut: a product such as 60.9 * 1e9 may land just below the whole number, and a
      // cast alone would then lose a nanosecond.
      r.ClockOffset = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(it->second * 1e9)));
      return r;
    };
  }
};

std::optional<std::vector<std::string>> NoCloud() { return std::nullopt; }

class NTPTest : public testutil::HostCheckTest {
 protected:
  void SetUp() override {
    HostCheckTest::SetUp();
    Register();
  }
  // Cloud and local sources are stubbed so that results don't depend on the machine running the
  // tests. The local stub fails on purpose: a test that turns on local servers has to bring its
  // own or expect "no local servers". Without `servers` the check keeps the query it was built
  // with.
  std::unique_ptr<NTPCheck> Make(FakeServers* servers = nullptr) {
    auto c = std::make_unique<NTPCheck>();
    c->SetCloudHostsForTest(NoCloud);
    c->SetLocalServersForTest([] {
      return std::expected<std::vector<std::string>, util::Error>(std::unexpected(util::Error("no local servers")));
    });
    if (servers) c->SetQueryForTest(servers->Func());
    return c;
  }
  // Uses EXPECT because ASSERT can only be used in functions that return void; a failed Configure
  // is reported and the test goes on.
  std::shared_ptr<check::FakeSender> Configured(NTPCheck& c, const std::string& instance) {
    EXPECT_FALSE(c.Configure(instance, "", "file")) << instance;
    return SenderFor(c.ID());
  }
};

// The median is taken over the servers that answered: 0.1, -0.3, 0.2 sort to a middle of 0.1, and
// 0.1 to 0.4 average the two middle values to 0.25. The threshold applies to the size of the
// offset, so -61 is critical, while 60.9 is still OK against 60.
TEST_F(NTPTest, OffsetsMediansAndThreshold) {
  struct Case {
    const char* name;
    std::map<std::string, double> offsets;  // over hosts a, b, c, d
    const char* extra;                      // more instance YAML
    std::vector<std::string> gauges;
    Status status;
    const char* message;
  } cases[] = {
      {"odd count", {{"a", 0.1}, {"b", -0.3}, {"c", 0.2}}, "", {"ntp.offset=0.1"}, Status::OK, ""},
      {"even count", {{"a", 0.1}, {"b", 0.2}, {"c", 0.3}, {"d", 0.4}}, "", {"ntp.offset=0.25"}, Status::OK, ""},
      {"some fail", {{"b", 5}}, "", {"ntp.offset=5"}, Status::OK, ""},
      {"in sync below 61", {{"a", 60.9}}, "", {"ntp.offset=60.9"}, Status::OK, ""},
      {"out of sync",
       {{"a", -61.0}},
       "",
       {"ntp.offset=-61"},
       Status::Critical,
       "Offset -61 is higher than offset threshold (60 secs)"},
      {"own threshold",
       {{"a", 11.5}},
       "offset_threshold: 10\n",
       {"ntp.offset=11.5"},
       Status::Critical,
       "Offset 11.5 is higher than offset threshold (10 secs)"},
      {"zero threshold means 60", {{"a", 59}}, "offset_threshold: 0\n", {"ntp.offset=59"}, Status::OK, ""},
      {"nobody answers", {}, "", {}, Status::Unknown, ""},
  };
  for (const auto& c : cases) {
    // Only the first member, the offsets, is initialized; the recorders start empty for each case.
    FakeServers servers{c.offsets};
    auto chk = Make(&servers);
    auto sender = Configured(*chk, std::string("hosts: [a, b, c, d]\n") + c.extra);
    // Run reports success even when no server answers; that outcome shows only as the Unknown
    // status and the missing gauge.
    ASSERT_FALSE(chk->Run()) << c.name;
    EXPECT_THAT(Gauges(*sender), ElementsAreArray(c.gauges)) << c.name;
    ASSERT_EQ(sender->ServiceChecks().size(), 1u) << c.name;
    const auto sc = sender->ServiceChecks()[0];
    EXPECT_EQ(sc.name, "ntp.in_sync");
    EXPECT_EQ(sc.status, c.status) << c.name;
    EXPECT_EQ(sc.message, c.message) << c.name;
    EXPECT_EQ(sc.hostname, "");
    EXPECT_TRUE(sc.tags.empty());
    EXPECT_EQ(sender->Commits(), 1) << c.name;
    // The four hosts are asked once each, in configured order, whether or not earlier ones failed.
    EXPECT_THAT(servers.asked, ElementsAre("a", "b", "c", "d")) << c.name;
  }
}

// Covers where the server list comes from and how unset options are filled. `host` goes first and
// its duplicate in `hosts` is dropped, so A with [B, A, C] gives A, B, C. An absent list falls
// back to the cloud's servers and then to the defaults, but an explicit `[]` is kept as empty.
// Port 0 counts as unset and becomes 123.
TEST_F(NTPTest, ServerListAndOptions) {
  struct Case {
    const char* name;
    const char* instance;
    std::optional<std::vector<std::string>> cloud;
    std::vector<std::string> want;
    int port, version;
    std::chrono::seconds timeout;
  } cases[] = {
      {"host first", "host: A\nhosts: [B, A, C]\n", std::nullopt, {"A", "B", "C"}, 123, 3, 5s},
      {"host alone", "host: A\n", std::nullopt, {"A"}, 123, 3, 5s},
      {"defaults", "", std::nullopt, DefaultNTPHosts(), 123, 3, 5s},
      {"the cloud's", "port: 0\n", std::vector<std::string>{"169.254.169.123"}, {"169.254.169.123"}, 123, 3, 5s},
      {"an empty list stays empty", "hosts: []\n", std::nullopt, {}, 123, 3, 5s},
      {"options", "hosts: [x]\nport: 12300\nversion: 4\ntimeout: 2\n", std::nullopt, {"x"}, 12300, 4, 2s},
  };
  for (const auto& c : cases) {
    auto chk = Make();
    chk->SetCloudHostsForTest([&] { return c.cloud; });
    ASSERT_FALSE(chk->Configure(c.instance, "", "file")) << c.name;
    const auto& inst = chk->ConfigForTest().instance;
    ASSERT_TRUE(inst.Hosts) << c.name;
    EXPECT_EQ(*inst.Hosts, c.want) << c.name;
    EXPECT_EQ(inst.Port, c.port) << c.name;
    EXPECT_EQ(inst.Version, c.version) << c.name;
    EXPECT_EQ(inst.Timeout, c.timeout.count()) << c.name;
    EXPECT_EQ(inst.OffsetThreshold, 60) << c.name;
  }
  // The options reach the query.
  FakeServers servers{{{"x", 0.5}}};
  auto chk = Make(&servers);
  Configured(*chk, "hosts: [x]\nport: 12300\nversion: 4\ntimeout: 2\n");
  ASSERT_FALSE(chk->Run());
  ASSERT_EQ(servers.options.size(), 1u);
  EXPECT_EQ(servers.options[0].port, 12300);
  EXPECT_EQ(servers.options[0].version, 4);
  EXPECT_EQ(servers.options[0].timeout, 2s);
}

// Fields may be split by several spaces or a tab, and the flags after the comma are cut off; a
// value of blanks alone is an error, not an empty list.
TEST_F(NTPTest, LocalServers) {
  EXPECT_THAT(getNptServersFromRegKeyValue("a.example,0x9  b.example,0x8\tc.example").value(),
              ElementsAre("a.example", "b.example", "c.example"));
  EXPECT_EQ(getNptServersFromRegKeyValue(" \t ").error().message(), "No NTP server found");

  auto chk = Make();
  chk->SetLocalServersForTest([] { return getNptServersFromRegKeyValue("time1.example,0x9 time2.example,0x8"); });
  // With local servers switched on, both `hosts` and `host` are ignored rather than merged in.
  ASSERT_FALSE(chk->Configure("use_local_defined_servers: true\nhosts: [ignored]\nhost: also-ignored\n", "", "f"));
  EXPECT_THAT(*chk->ConfigForTest().instance.Hosts, ElementsAre("time1.example", "time2.example"));

  auto none = Make();  // the local reader fails: the check is not scheduled
  auto err = none->Configure("use_local_defined_servers: true\n", "", "f");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no local servers");
  EXPECT_THAT(Logged(), Contains(HasSubstr("Error parsing configuration file: no local servers")));
}

// The host's own servers come from the time service files of the host's
// tree the settings name, not from the agent's image.
TEST_F(NTPTest, LocalServersOfTheConfiguredHostsTree) {
  namespace fs = std::filesystem;
  // The process ID keeps test processes that run at the same time out of each other's tree.
  const fs::path host = fs::temp_directory_path() / ("ntp-host-" + std::to_string(::getpid()));
  fs::remove_all(host);
  fs::create_directories(host / "proc");
  fs::create_directories(host / "etc");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // reader opens the file.
  std::ofstream(host / "etc/chrony.conf") << "server host-tree.example iburst\n";
  // The setting names the proc directory, yet the file is expected in the `etc` beside it:
  // <host>/proc leads to <host>/etc/chrony.conf.
  config::Global().Set("container_proc_root", (host / "proc").string());
  auto servers = getLocalDefinedNTPServers();
  // Setting and tree are cleaned up before the assertions, since a failed ASSERT leaves the test
  // at once and would pass the changed setting on to later tests.
  config::Global().Set("container_proc_root", cascara::Value());
  fs::remove_all(host);
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_THAT(*servers, ElementsAre("host-tree.example"));
}

// Wrong types and broken YAML must both make Configure fail. The last case pairs a broken init
// config with an empty instance, which is valid by itself, so the error can only come from the
// init config.
TEST_F(NTPTest, BadConfigurations) {
  for (const char* instance :
       {"port: [1]\n", "hosts: a\n", "offset_threshold: soon\n", "use_local_defined_servers: maybe\n", "host: [\n"}) {
    auto chk = Make();
    EXPECT_TRUE(chk->Configure(instance, "", "f")) << instance;
  }
  auto chk = Make();
  EXPECT_TRUE(chk->Configure("", "service: [a\n", "f"));
}

// The optional name becomes the middle part of the ID. With no interval configured, the check runs
// at its own default of 900 seconds.
TEST_F(NTPTest, IDFromTheConfiguration) {
  auto a = Make(), b = Make();
  ASSERT_FALSE(a->Configure("hosts: [x]\n", "", "f"));
  ASSERT_FALSE(b->Configure("name: two\nhosts: [y]\n", "", "f"));
  EXPECT_TRUE(a->ID().starts_with("ntp:")) << a->ID();
  EXPECT_TRUE(b->ID().starts_with("ntp:two:")) << b->ID();
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->String(), "ntp");
  EXPECT_EQ(a->Interval(), 900s);
}

// Ten failures only raise the counter to 10. The eleventh logs the warning, whose text says 10
// times, and sets the counter back to 0, so a lasting outage doesn't warn on each run.
TEST_F(NTPTest, TheEleventhFailureInARowWarns) {
  FakeServers servers;  // nobody answers
  auto chk = Make(&servers);
  Configured(*chk, "hosts: [a]\n");
  const auto warning = HasSubstr("Couldn't query the ntp host a for 10 times in a row: ");
  for (int i = 1; i <= 10; ++i) ASSERT_FALSE(chk->Run());
  EXPECT_EQ(chk->ErrCountForTest(), 10);
  EXPECT_THAT(Logged(), Not(Contains(warning)));
  ASSERT_FALSE(chk->Run());
  EXPECT_THAT(Logged(), Contains(warning));
  EXPECT_EQ(chk->ErrCountForTest(), 0);
}

// 12.5 has an exact binary form, so the value and its texts can be compared without a tolerance.
TEST_F(NTPTest, PublishesTheOffset) {
  FakeServers servers{{{"a", 12.5}}};
  auto chk = Make(&servers);
  Configured(*chk, "hosts: [a]\n");
  ASSERT_FALSE(chk->Run());
  EXPECT_EQ(PublishedNTPOffset(), 12.5);
  auto v = expvar::Get("ntpOffset");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->JSON(), "12.5");
  EXPECT_THAT(telemetry::DefaultRegistry().Gather(), HasSubstr("check__ntp_offset 12.5"));
}

// Against real servers on loopback: the Python responder and chronyd.
TEST_F(NTPTest, RealServers) {
  // Only the "normal" mode yields a usable reply. Each other mode leaves the single configured
  // server without an accepted answer, hence Unknown and no gauge.
  struct Case {
    const char* mode;
    double offset;
    Status status;
    bool gauge;
  } cases[] = {
      {"normal", 75, Status::Critical, true},    {"normal", -0.25, Status::OK, true},
      {"silent", 0, Status::Unknown, false},     {"spoof", 0, Status::Unknown, false},
      {"short", 0, Status::Unknown, false},      {"client-mode", 0, Status::Unknown, false},
      {"bad-origin", 0, Status::Unknown, false}, {"kiss", 0, Status::Unknown, false},
      {"stratum16", 0, Status::Unknown, false},  {"leap3", 0, Status::Unknown, false},
      {"old-ref", 0, Status::Unknown, false},    {"far-root", 0, Status::Unknown, false},
  };
  for (const auto& c : cases) {
    auto peer = Peer::Responder(c.mode, c.offset);
    ASSERT_TRUE(peer) << peer.error().message();
    auto chk = Make();
    chk->SetQueryForTest([](const std::string& h, const QueryOptions& o) { return platform::sntp::Query(h, o); });
    // The one-second timeout keeps the silent mode short, and the port is the one the responder
    // reports.
    auto sender = Configured(*chk, "hosts: [127.0.0.1]\ntimeout: 1\nport: " + std::to_string((*peer)->Port()) + "\n");
    ASSERT_FALSE(chk->Run()) << c.mode;
    const auto metrics = sender->Metrics();
    ASSERT_EQ(metrics.size(), c.gauge ? 1u : 0u) << c.mode;
    if (c.gauge) {
      EXPECT_EQ(metrics[0].name, "ntp.offset");
      EXPECT_NEAR(metrics[0].value, c.offset, 0.05) << c.mode;
      EXPECT_NEAR(PublishedNTPOffset(), c.offset, 0.05) << c.mode;
    }
    ASSERT_EQ(sender->ServiceChecks().size(), 1u);
    const auto sc = sender->ServiceChecks()[0];
    EXPECT_EQ(sc.status, c.status) << c.mode;
    if (c.status == Status::Critical) {
      // The measured offset varies slightly around 75, so the message may begin with 74 or 75,
      // followed by any decimals.
      EXPECT_THAT(sc.message,
                  ::testing::MatchesRegex("Offset 7[45][.0-9]* is higher than offset threshold \\(60 secs\\)"));
    } else {
      EXPECT_EQ(sc.message, "") << c.mode;
    }
  }

  auto chrony = Peer::Chronyd();
  ASSERT_TRUE(chrony) << chrony.error().message();
  // A missing chronyd is a null peer, not an error, and skips only this last part; the responder
  // cases above have already run.
  if (!*chrony) GTEST_SKIP() << "no chronyd installed (scripts/install-deps.sh unpacks one)";
  auto chk = Make();
  chk->SetQueryForTest([](const std::string& h, const QueryOptions& o) { return platform::sntp::Query(h, o); });
  auto sender = Configured(*chk, "hosts: [127.0.0.1]\nport: " + std::to_string((*chrony)->Port()) + "\n");
  ASSERT_FALSE(chk->Run());
  ASSERT_EQ(sender->Metrics().size(), 1u);
  // The daemon runs on this same host, so the measured offset should be close to zero.
  EXPECT_NEAR(sender->Metrics()[0].value, 0, 0.05);
  EXPECT_EQ(sender->ServiceChecks()[0].status, Status::OK);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::net
