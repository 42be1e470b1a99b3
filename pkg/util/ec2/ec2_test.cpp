/*
 * Exercises the metadata client against a local fake service, and the tag, signing and credential
 * code with fixed inputs. The EC2Test cases send real requests through the fixture's server, whose
 * answers come from a small IMDS model that the tests change between reads. Fetchers, the session
 * token and the configuration belong to the process, not to a test, so the fixture resets what it
 * can and the order of steps within a case matters.
 */
#include "pkg/util/ec2/ec2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/util/ec2/api.h"

namespace kelvane::ec2 {
namespace {

using testutil::FakeReply;
using testutil::FakeRequest;
using testutil::FakeServer;

// An IMDS that wants tokens ("tok-<n>", n counting PUTs) and can forget them.
struct IMDS {
  std::atomic<int> puts{0};
  std::atomic<int> revokedBelow{0};  // tokens numbered below this answer 401
  std::atomic<bool> tokenForbidden{false};
  std::atomic<bool> requireToken{true};
  std::string hostname = "ip-10-0-0-1.ec2.internal";
  std::string macs = "0a:01/\n0a:02/\n";
  std::map<std::string, std::string> vpc = {{"0a:01", "vpc-1"}, {"0a:02", "vpc-1"}};

  FakeReply Handle(const FakeRequest& r) {
    if (r.path == "/latest/api/token") {
      if (r.method != "PUT") return {405, ""};
      if (tokenForbidden) return {403, ""};
      // Counts before use, so the first token is "tok-1" and puts always equals the number of the
      // newest token.
      return {200, "tok-" + std::to_string(++puts)};
    }
    const std::string tok = r.Header("x-aws-ec2-metadata-token");
    // Turned off, this models a service that also answers requests without a token.
    if (requireToken) {
      if (!tok.starts_with("tok-")) return {401, ""};
      // The number follows the four characters of "tok-". With revokedBelow at 2, "tok-1" gets 401
      // and "tok-2" is accepted; at 0 no token is refused.
      if (std::stoi(tok.substr(4)) < revokedBelow) return {401, ""};
    }
    if (r.path == "/latest/meta-data/hostname") return {200, hostname};
    if (r.path == "/latest/meta-data/network/interfaces/macs") return {200, macs};
    for (const auto& [mac, id] : vpc) {
      // The keys of vpc have no closing "/", though the listing in macs does, so a client that
      // failed to strip it would get the 404 below.
      if (r.path == "/latest/meta-data/network/interfaces/macs/" + mac + "/vpc-id") return {200, id};
    }
    return {404, ""};
  }
};

class EC2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A token left from an earlier test would be unknown to this test's server and would upset the
    // counts of token requests.
    ResetTokenForTest();
    auto& cfg = config::Global();
    cfg.Set("test_endpoints.ec2_metadata", srv_.URL());
    cfg.Set("ec2_prefer_imdsv2", true);
    cfg.Set("ec2_metadata_timeout", 2000);
    cfg.Set("ec2_metadata_token_lifetime", 21600);
    cfg.Set("cloud_provider_metadata", config::StringList{"aws"});
  }
  // The configuration is global, so without this the address of a server that is about to vanish
  // would stay set for later tests.
  void TearDown() override {
    auto& cfg = config::Global();
    cfg.Set("test_endpoints.ec2_metadata", "");
    cfg.Set("ec2_prefer_imdsv2", false);
    cfg.Set("ec2_metadata_timeout", 300);
    cfg.Set("ec2_metadata_token_lifetime", 21600);
    cfg.Set("cloud_provider_metadata", config::StringList{});
  }
  std::expected<std::string, util::Error> Hostname() { return GetHostname(util::Background()); }

  // Declared before srv_ and so destroyed after it: the server's handler uses this object through
  // the captured pointer.
  IMDS imds_;
  FakeServer srv_{[this](const FakeRequest& r) { return imds_.Handle(r); }};
};

// The hostname fetcher keeps its last good value, so the failing cases
// of one process come before its first success.
TEST_F(EC2Test, HostnameCapGateAndTokenLifecycle) {
  config::Global().Set("cloud_provider_metadata", config::StringList{"gcp"});
  auto off = Hostname();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "cloud provider is disabled by configuration");
  // The provider switch has to act before any traffic, so not even a token may have been
  // requested.
  EXPECT_TRUE(srv_.Requests().empty());
  config::Global().Set("cloud_provider_metadata", config::StringList{"AWS"});

  // Without the token preference an IMDSv2-only instance answers 401.
  config::Global().Set("ec2_prefer_imdsv2", false);
  auto unauth = Hostname();
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().message(), "status code 401 trying to GET " + srv_.URL() + "/latest/meta-data/hostname");
  config::Global().Set("ec2_prefer_imdsv2", true);

  // One character over the limit fails and, just below, exactly 255 passes, which fixes the
  // boundary. The failure must come first, as a remembered name would hide it.
  imds_.hostname = std::string(256, 'h');
  auto longName = Hostname();
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().message(), "/hostname gave a response with length > to 255");

  imds_.hostname = std::string(255, 'h');
  EXPECT_EQ(Hostname().value_or(""), std::string(255, 'h'));
  // One token served every read so far.
  EXPECT_EQ(imds_.puts.load(), 1);
  EXPECT_EQ(srv_.Count("/latest/api/token"), 1u);

  // The service forgets the token: one new token, one retry, success.
  imds_.hostname = "ip-10-0-0-2";
  // Makes "tok-1" stale while the client still holds it. The next read therefore meets a 401,
  // fetches "tok-2" and asks again, which explains the two hostname requests counted below.
  imds_.revokedBelow = 2;
  srv_.Reset();
  EXPECT_EQ(Hostname().value_or(""), "ip-10-0-0-2");
  EXPECT_EQ(imds_.puts.load(), 2);
  EXPECT_EQ(srv_.Count("/latest/meta-data/hostname"), 2u);
  EXPECT_EQ(Hostname().value_or(""), "ip-10-0-0-2");
  // The read just before reused "tok-2", so the count has not moved.
  EXPECT_EQ(imds_.puts.load(), 2);

  // A failing metadata service leaves the last good name.
  imds_.hostname = std::string(300, 'x');
  EXPECT_EQ(Hostname().value_or(""), "ip-10-0-0-2");
  // True although the service now gives an overlong name, because the check goes through the same
  // fetcher and its remembered value.
  EXPECT_TRUE(IsRunningOn(util::Background()));
  EXPECT_EQ(GetNTPHosts(util::Background()), std::vector<std::string>{"169.254.169.123"});
}

TEST_F(EC2Test, ForbiddenTokenReadsWithoutHeaderAndTriesAgain) {
  imds_.tokenForbidden = true;
  // Needed because the reads carry no token here; otherwise each would end in a 401.
  imds_.requireToken = false;
  // Makes three reads: the list of addresses and one VPC look-up for each of the two.
  EXPECT_TRUE(GetNetworkID(util::Background()));
  for (const auto& r : srv_.Requests()) {
    if (r.path != "/latest/api/token") {
      EXPECT_EQ(r.Header("x-aws-ec2-metadata-token"), "") << r.path;
    }
  }
  // Each read asked for a token again.
  EXPECT_EQ(srv_.Count("/latest/api/token"), srv_.Requests().size() / 2);
}

TEST_F(EC2Test, ShortLifetimeTakesATokenPerRead) {
  // A token serves for its lifetime less 15 seconds, so 15 leaves no time in which it could be
  // reused.
  config::Global().Set("ec2_metadata_token_lifetime", 15);
  (void)GetPublicIPv4(util::Background());
  (void)GetPublicIPv4(util::Background());
  // The fake has no public address and answers 404, which is why the results are ignored. A 404
  // does not trigger the repeat for refused tokens, so two reads make exactly two PUTs.
  EXPECT_EQ(imds_.puts.load(), 2);
  const auto reqs = srv_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The token request comes before the read it serves and is therefore the first one recorded.
  EXPECT_EQ(reqs[0].Header("x-aws-ec2-metadata-token-ttl-seconds"), "15");
}

TEST_F(EC2Test, NetworkIDFromMacs) {
  // Two MACs (trailing "/" and line feed) in one VPC.
  EXPECT_EQ(GetNetworkID(util::Background()).value_or(""), "vpc-1");
}

TEST(EC2Names, DefaultHostnames) {
  // The columns are the expected results of the plain list, the list with the Windows prefix, and
  // the test for names that match by the Windows prefix alone. The mixed-case names check that
  // case is ignored.
  struct Case {
    std::string name;
    bool plain, windowsList, windowsDefault;
  };
  const Case cases[] = {
      {"IP-10-0-0-1", true, true, false},
      {"domU-12-31", true, true, false},
      {"EC2AMAZ-AB12CD", false, true, true},
      {"ip-10-0-0-1", true, true, false},
      {"web1", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDefaultHostname(c.name, false), c.plain) << c.name;
    EXPECT_EQ(isDefaultHostname(c.name, true), c.windowsList) << c.name;
    EXPECT_EQ(IsWindowsDefaultHostname(c.name), c.windowsDefault) << c.name;
    EXPECT_EQ(IsDefaultHostnameForIntake(c.name), c.plain) << c.name;
  }
}

TEST(EC2Tags, ClusterName) {
  // The value "owned" behind the colon must not become part of the name, and tags in front without
  // the prefix are skipped.
  EXPECT_EQ(extractClusterName({"env:prod", "kubernetes.io/cluster/prod:owned"}).value_or(""), "prod");
  auto none = extractClusterName({"env:prod"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unable to parse cluster name from EC2 tags");
}

TEST(EC2Tags, ParseDescribeTags) {
  // The three items cover an escaped character, an empty element and a plain pair. The closed
  // "<value/>" must give "empty:" and must not take the value of the item after it.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeTagsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r1</requestId>
  <tagSet>
    <item><resourceId>i-1</resourceId><resourceType>instance</resourceType><key>Name</key><value>web &amp; db</value></item>
    <item><resourceId>i-1</resourceId><resourceType>instance</resourceType><key>empty</key><value/></item>
    <item><resourceId>i-1</resourceId><resourceType>instance</resourceType><key>env</key><value>prod</value></item>
  </tagSet>
</DescribeTagsResponse>)";
  EXPECT_EQ(parseDescribeTags(xml).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"Name:web & db", "empty:", "env:prod"}));
}

// Compares with a fixed signature, so a change in header order, spacing, scope or key derivation
// shows up as a different value.
TEST(EC2API, SignatureMatchesReferenceSigner) {
  SignInput in;
  in.region = "us-east-1";
  in.body = "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=i-0abc";
  in.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}, {"host", "127.0.0.1:8080"}};
  // A fixed time keeps the signature the same on every run, as both the string to sign and the
  // derived key depend on it.
  in.when = 1797681600;  // 2026-12-19T12:00:00Z
  SignV4(in, Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "tok"});
  std::map<std::string, std::string> h(in.headers.begin(), in.headers.end());
  EXPECT_EQ(h["x-amz-date"], "20261219T120000Z");
  EXPECT_EQ(h["x-amz-security-token"], "tok");
  // The signed names include the two headers that SignV4 adds itself, while authorization is
  // absent from its own list.
  EXPECT_EQ(h["authorization"],
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261219/us-east-1/ec2/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
            "Signature=4b7cf43d4c6c737c07afe15dce11a6da4814d96c1cefe0f67ac7daaa1e592246");
}

TEST(EC2API, CredentialsFile) {
  // Covers both forms of section header, and "=" with and without spaces around it.
  const std::string ini = "[default]\naws_access_key_id = A1\naws_secret_access_key=S1\n"
                          "[profile ops]\naws_access_key_id=A2\naws_secret_access_key=S2\naws_session_token=T2\n";
  auto d = credentialsFromINI(ini, "default");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AccessKeyID, "A1");
  // The token belongs to the other section, so an empty one here shows that keys do not leak
  // between profiles.
  EXPECT_EQ(d->SessionToken, "");
  auto ops = credentialsFromINI(ini, "ops");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->SessionToken, "T2");
  EXPECT_FALSE(credentialsFromINI(ini, "missing"));
}

// Uses an address that is not loopback, so the call must be refused for its scheme before any
// request goes out.
TEST(EC2API, PlainHTTPOnlyToLoopback) {
  config::Global().Set("test_endpoints.ec2_api", "http://10.1.2.3:80");
  auto got = DescribeTags(util::Background(), "us-east-1", "i-1", Credentials{"A", "S", ""});
  // Set back before the assertions, because a failing ASSERT leaves the function at once and would
  // skip it.
  config::Global().Set("test_endpoints.ec2_api", "");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("https"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::ec2
