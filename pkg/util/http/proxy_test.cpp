#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/config/load.h"
#include "pkg/util/http/http.h"
#include "pkg/util/http/proxy_internal.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::http {
namespace {

util::URL U(std::string_view s) {
  auto u = util::ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(util::URL{});
}

config::Proxy WithNoProxy(std::vector<std::string> no_proxy) {
  config::Proxy p;
  p.HTTP = "http://proxy.test:3128";
  p.HTTPS = "http://proxy.test:3129";
  p.NoProxy = std::move(no_proxy);
  return p;
}

struct MatchCase {
  std::vector<std::string> no_proxy;
  std::string url;
  bool proxied;
};

TEST(NoProxyNonExact, Table) {
  const MatchCase cases[] = {
      {{"*"}, "http://example.com", false},
      {{"other.org", "*"}, "https://example.com", false},
      // Leading dot: names below only.
      {{".example.com"}, "http://example.com", true},
      {{".example.com"}, "http://a.example.com", false},
      {{"*.example.com"}, "http://example.com", true},
      {{"*.example.com"}, "http://a.b.example.com", false},
      // No dot: the domain and every name below it, but not a longer name.
      {{"example.com"}, "http://example.com", false},
      {{"example.com"}, "http://a.b.example.com", false},
      {{"example.com"}, "http://notexample.com", true},
      // Ports: given on the entry, the request's port (or its default) must equal it.
      {{"example.com:8080"}, "http://example.com:8080", false},
      {{"example.com:8080"}, "http://example.com", true},
      {{"example.com:8080"}, "http://example.com:8081", true},
      {{"192.168.1.1:80"}, "http://192.168.1.1", false},
      {{"192.168.1.1:80"}, "https://192.168.1.1", true},
      {{"192.168.1.1"}, "http://192.168.1.1:9000", false},
      {{"[2001:db8::2]:443"}, "https://[2001:db8::2]/x", false},
      {{"[2001:db8::2]:443"}, "http://[2001:db8::2]/x", true},
      {{"2001:db8::2"}, "http://[2001:db8::2]:81/x", false},
      // Ranges.
      {{"10.0.0.0/8"}, "http://10.1.2.3/x", false},
      {{"10.0.0.0/8"}, "http://11.0.0.1/x", true},
      {{"fe80::/10"}, "http://[fe80::1]/", false},
      {{"10.0.0.0/8"}, "http://ten.example/", true},
      // Items are joined and split again at ",", trimmed and lower-cased;
      // request hosts are lower-cased too.
      {{" Example.COM , other.org"}, "http://other.org", false},
      {{" Example.COM , other.org"}, "http://EXAMPLE.com", false},
      {{"", ",", " "}, "http://x.org", true},
      // Loopback never goes through a proxy.
      {{}, "http://localhost:8080", false},
      {{}, "http://127.0.0.1:8080", false},
      {{}, "http://127.9.9.9", false},
      {{}, "http://[::1]:80", false},
      {{}, "http://x.org", true},
      // Malformed entries are skipped, not fatal.
      {{":80", "[::1", "10.0.0.0/99"}, "http://x.org", true},
  };
  for (const auto& c : cases) {
    auto u = U(c.url);
    EXPECT_EQ(detail::UseProxyNonExact(c.no_proxy, u), c.proxied)
        << "no_proxy=" << testing::PrintToString(c.no_proxy) << " url=" << c.url;
  }
}

TEST(NoProxyExact, Table) {
  const MatchCase cases[] = {
      // Byte-for-byte comparison with the URL's host field.
      {{"example.com"}, "http://example.com/x", false},
      {{"example.com"}, "http://example.com:8080/x", true},
      {{"example.com:8080"}, "http://example.com/x", true},
      {{"example.com:8080"}, "http://example.com:8080/x", false},
      {{"Example.com"}, "http://example.com", true},
      {{" example.com"}, "http://example.com", true},
      {{".example.com"}, "http://a.example.com", true},
      {{"example.com"}, "http://a.example.com", true},
      {{"*"}, "http://example.com", true},
      // localhost is proxied unless listed.
      {{}, "http://localhost", true},
      {{"localhost"}, "http://localhost", false},
  };
  for (const auto& c : cases) {
    auto got = detail::ExactProxy(WithNoProxy(c.no_proxy), U(c.url));
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->has_value(), c.proxied) << "no_proxy=" << testing::PrintToString(c.no_proxy) << " url=" << c.url;
  }
}

TEST(ProxyDecision, SchemeChoosesTheProxyText) {
  auto p = WithNoProxy({});
  EXPECT_EQ(detail::ExactProxy(p, U("http://a.org")).value()->String(), "http://proxy.test:3128");
  EXPECT_EQ(detail::ExactProxy(p, U("https://a.org")).value()->String(), "http://proxy.test:3129");
  EXPECT_EQ(detail::NonExactProxy(p, U("http://a.org"))->String(), "http://proxy.test:3128");
  EXPECT_EQ(detail::NonExactProxy(p, U("https://a.org"))->String(), "http://proxy.test:3129");
  p.HTTPS.clear();
  EXPECT_FALSE(detail::ExactProxy(p, U("https://a.org")).value().has_value());
  EXPECT_FALSE(detail::NonExactProxy(p, U("https://a.org")).has_value());
}

class ProxyLogTest : public testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    detail::ResetNoProxyWarningsForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }

  std::vector<std::string> Containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& m : rec_->Messages())
      if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(ProxyLogTest, ProxyTextWithoutScheme) {
  // An address and a port: not a URL in exact mode, usable with "http://"
  // in front in non-exact mode.
  config::Proxy p;
  p.HTTP = "127.0.0.1:3128";
  auto exact = detail::ExactProxy(p, U("http://a.org/x"));
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().message(),
            "Could not parse the proxy URL for scheme http from configuration: parse \"127.0.0.1:3128\": first path "
            "segment in URL cannot contain colon");
  EXPECT_THAT(Containing("Could not parse the proxy URL"), testing::SizeIs(1));
  auto nonexact = detail::NonExactProxy(p, U("http://a.org/x"));
  ASSERT_TRUE(nonexact.has_value());
  EXPECT_EQ(nonexact->String(), "http://127.0.0.1:3128");

  // A name and a port parses as a URL with the wrong scheme.
  p.HTTP = "proxy.local:3128";
  auto odd = detail::ExactProxy(p, U("http://a.org/x"));
  ASSERT_TRUE(odd.has_value() && odd->has_value());
  EXPECT_EQ((*odd)->scheme, "proxy.local");
  EXPECT_EQ(detail::NonExactProxy(p, U("http://a.org/x"))->String(), "http://proxy.local:3128");

  // A text that parses neither way is ignored in non-exact mode.
  p.HTTP = "http://%zz";
  EXPECT_FALSE(detail::NonExactProxy(p, U("http://a.org/x")).has_value());
}

TEST_F(ProxyLogTest, UnsupportedSchemeWarnsEveryTime) {
  auto f = GetProxyTransportFunc(std::make_shared<config::Proxy>(WithNoProxy({})), false);
  for (int i = 0; i < 2; i++) {
    auto d = f(U("ftp://files.example/x"));
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
  }
  EXPECT_THAT(Containing("Proxy configuration do not support scheme 'ftp'"), testing::SizeIs(2));
}

TEST_F(ProxyLogTest, DebugLineMasksCredentials) {
  config::Proxy p;
  p.HTTP = "http://user:secret@proxy.test:3128";
  p.HTTPS = "http://user@proxy.test:3128";
  ASSERT_TRUE(detail::ExactProxy(p, U("http://a.org/path?q=1")).has_value());
  ASSERT_TRUE(detail::ExactProxy(p, U("https://b.org/path")).has_value());
  // The logger's scrubber rewrites the credential mask once more; what
  // matters is that the proxy host and the request origin are there and
  // the password is not.
  EXPECT_THAT(Containing("Using proxy"),
              testing::ElementsAre(testing::EndsWith("@proxy.test:3128 for URL 'http://a.org'"),
                                   testing::EndsWith("@proxy.test:3128 for URL 'https://b.org'")));
  for (const auto& m : rec_->Messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST_F(ProxyLogTest, DeprecationWarningsOncePerOrigin) {
  // Exact uses the proxy, non-exact would not: "sub.drop.example" is below
  // the listed domain.
  auto drop = GetProxyTransportFunc(std::make_shared<config::Proxy>(WithNoProxy({"drop.example"})), false);
  for (int i = 0; i < 3; i++) {
    auto d = drop(U("http://sub.drop.example/a" + std::to_string(i)));
    ASSERT_TRUE(d.has_value() && d->has_value());  // the exact decision is what applies
  }
  ASSERT_TRUE(drop(U("http://other.drop.example/")).has_value());
  EXPECT_THAT(
      Containing("will ignore the proxy"),
      testing::ElementsAre(
          "Deprecation warning: the HTTP request to http://sub.drop.example uses proxy http://proxy.test:3128 but "
          "will ignore the proxy when the Agent configuration option no_proxy_nonexact_match defaults to true in a "
          "future agent version. Please adapt the Agent\u2019s proxy configuration accordingly",
          testing::HasSubstr("http://other.drop.example uses proxy")));

  // Exact fails on the text, non-exact would use it.
  config::Proxy bare;
  bare.HTTP = "127.0.0.1:3128";
  auto add = GetProxyTransportFunc(std::make_shared<config::Proxy>(bare), false);
  EXPECT_FALSE(add(U("http://add.example/")).has_value());
  EXPECT_FALSE(add(U("http://add.example/again")).has_value());
  EXPECT_THAT(Containing("does not use a proxy"),
              testing::ElementsAre("Deprecation warning: the HTTP request to http://add.example does not use a proxy "
                                   "but will use: http://127.0.0.1:3128 when the Agent configuration option "
                                   "no_proxy_nonexact_match defaults to true in a future agent version."));

  // Both use a proxy, but not the same one.
  config::Proxy odd;
  odd.HTTP = "proxy.local:3128";
  auto change = GetProxyTransportFunc(std::make_shared<config::Proxy>(odd), false);
  ASSERT_TRUE(change(U("http://change.example/")).has_value());
  ASSERT_TRUE(change(U("http://change.example/")).has_value());
  EXPECT_THAT(Containing("will change to"),
              testing::ElementsAre("Deprecation warning: the HTTP request to http://change.example uses proxy "
                                   "proxy.local:3128 but will change to http://proxy.local:3128 when the Agent "
                                   "configuration option no_proxy_nonexact_match defaults to true"));

  // The status page and the host payload read the same origins.
  const NoProxyWarnings w = GetNoProxyWarnings();
  EXPECT_THAT(w.ignored, testing::ElementsAre("http://other.drop.example", "http://sub.drop.example"));
  EXPECT_THAT(w.usedInFuture, testing::ElementsAre("http://add.example"));
  EXPECT_THAT(w.changed, testing::ElementsAre("http://change.example"));
  EXPECT_TRUE(w.Any());
}

TEST_F(ProxyLogTest, NoWarningWhenBothModesAgree) {
  auto f = GetProxyTransportFunc(std::make_shared<config::Proxy>(WithNoProxy({"agree.example"})), false);
  ASSERT_TRUE(f(U("http://elsewhere.example/")).value().has_value());
  ASSERT_FALSE(f(U("http://agree.example/")).value().has_value());
  EXPECT_THAT(Containing("Deprecation"), testing::IsEmpty());
  EXPECT_FALSE(GetNoProxyWarnings().Any());
}

TEST_F(ProxyLogTest, NonExactModeNeverWarns) {
  auto f = GetProxyTransportFunc(std::make_shared<config::Proxy>(WithNoProxy({"quiet.example"})), true);
  EXPECT_FALSE(f(U("http://sub.quiet.example/")).value().has_value());
  EXPECT_FALSE(f(U("http://localhost/")).value().has_value());
  EXPECT_TRUE(f(U("http://loud.example/")).value().has_value());
  EXPECT_THAT(Containing("Deprecation"), testing::IsEmpty());
}

TEST(LogSafeURL, DropsCredentialsPathAndQuery) {
  EXPECT_EQ(logSafeURLString(U("https://user:pw@host.example:8443/a/b?c=d#e")), "https://host.example:8443");
}

TEST(CanonicalHeaderKey, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-KEL-API-KEY", "X-Kel-Api-Key"}, {"accept", "Accept"},
      {"bad header", "bad header"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace kelvane::http
