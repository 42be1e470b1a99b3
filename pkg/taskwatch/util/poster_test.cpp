/*
 * Exercises the poster against local HTTP receivers, then the feature query that uses the same
 * transport. A test scripts what a Receiver answers, builds an AgentConfig whose endpoints point
 * at it, posts the shared message and checks both sides: the errors PostMessage returns, one entry
 * per endpoint in configuration order, and the requests the receiver recorded. A script has to be
 * set before the post it is meant for. Connection failures are produced with a free local port
 * instead of a server. The last two tests cover how a feature answer is parsed and what a failed
 * query gives.
 */
#include "pkg/taskwatch/util/poster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/taskwatch/util/features.h"
#include "pkg/util/base64.h"

namespace kelvane::taskwatch::util {
namespace {

using testutil::Receiver;

// The URL must parse, since the parse result is dereferenced directly.
config::APIEndpoint EndpointAt(const std::string& key, const std::string& url) {
  return config::APIEndpoint{key, *kelvane::util::ParseURL(url)};
}

// The endpoint order matters to callers: errs[0] belongs to a and errs[1] to b.
config::AgentConfig TwoEndpoints(const Receiver& a, const Receiver& b) {
  config::AgentConfig cfg;
  cfg.HostName = "barhost";
  cfg.APIEndpoints = {EndpointAt("key-a", a.URL()), EndpointAt("key-b", b.URL())};
  return cfg;
}

// The envelope bytes: opaque to the poster.
const OpaqueMessage kMsg(std::string("\x03\x02\x0c\x00rest-of-envelope", 20), 12, 1700000000000);

// A missing header gives an empty string, so the caller's comparison fails instead of indexing an
// empty list.
std::string Header(const nlohmann::json& req, const std::string& name) {
  auto v = Receiver::HeaderValues(req, name);
  return v.empty() ? "" : v[0];
}

TEST(PosterTest, EveryEndpointGetsTheMessageWithItsKeyAndAFailureStaysThere) {
  Receiver a, b;
  // Just b is scripted to fail, so a clean errs[0] shows that one endpoint's failure does not
  // spread.
  b.SetScript(R"([{"path": "/api/", "responses": [{"status": 503, "body": "busy"}]}])");
  auto cfg = TwoEndpoints(a, b);
  Poster poster(cfg, MakeTransport(cfg));
  auto errs = poster.PostMessage("/api/v1/collector", kMsg);
  // ASSERT ends the test here, because the lines below index both entries.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_FALSE(errs[0]) << errs[0].message();
  EXPECT_EQ(errs[1].message(),
            "unexpected response from " + b.URL() + "/api/v1/collector. Status: 503 Service Unavailable, Body: busy");
  auto ra = a.WaitForRequests(1, "/api/v1/collector");
  auto rb = b.WaitForRequests(1, "/api/v1/collector");
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  // The two keys differ, so a key sent to the wrong endpoint would show.
  EXPECT_EQ(Header(ra[0], "Kel-Api-Key"), "key-a");
  EXPECT_EQ(Header(rb[0], "Kel-Api-Key"), "key-b");
  for (const auto& r : {ra[0], rb[0]}) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(Header(r, "Content-Encoding"), "x-zip");
    EXPECT_EQ(Header(r, "Kel-Hostname"), "barhost");
    EXPECT_EQ(Header(r, "Kel-Taskwatchversion"), "0.99.0");
  }
  // Takes raw_body_b64 when the receiver recorded it and body_b64 otherwise. A failed decode
  // becomes an empty string and so shows up as a mismatch.
  const std::string raw = ra[0].contains("raw_body_b64") ? ra[0]["raw_body_b64"] : ra[0]["body_b64"];
  EXPECT_EQ(kelvane::util::Base64StdEncoding().Decode(raw).value_or(""), kMsg.Body());
}

TEST(PosterTest, StatusesThatCount) {
  // 300 counts as success although it lies outside the 2xx range, while 404 and 500 must give an
  // error.
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {202, true}, {204, true}, {300, true}, {404, false}, {500, false}};
  Receiver rx;
  config::AgentConfig cfg;
  cfg.APIEndpoints = {EndpointAt("k", rx.URL())};
  Poster poster(cfg, MakeTransport(cfg));
  for (const auto& c : cases) {
    // The script is replaced before the post of each row, so one poster and one receiver serve the
    // whole table.
    rx.SetScript("[{\"path\": \"/api/\", \"responses\": [{\"status\": " + std::to_string(c.status) + "}]}]");
    auto errs = poster.PostMessage("/api/v1/collector", kMsg);
    // An error object converts to true, so the negation means that the post succeeded.
    EXPECT_EQ(!errs[0], c.ok) << c.status << ": " << errs[0].message();
  }
}

TEST(PosterTest, RedirectsStayOnTheSameServer) {
  Receiver a, b;
  // To another server: not followed, so b never sees the key.
  a.SetScript("[{\"path\": \"/api/v1/collector\", \"responses\": [{\"status\": 307, \"headers\": {\"Location\": \"" +
              b.URL() + "/api/v1/collector\"}}]}]");
  config::AgentConfig cfg;
  cfg.APIEndpoints = {EndpointAt("secret", a.URL())};
  Poster poster(cfg, MakeTransport(cfg));
  auto errs = poster.PostMessage("/api/v1/collector", kMsg);
  // The redirect that was not followed is itself reported as an unexpected status.
  EXPECT_NE(errs[0].message().find("Status: 307 Temporary Redirect"), std::string::npos) << errs[0].message();
  EXPECT_TRUE(b.Requests().empty());

  // On the same server: followed, with the body for a 307.
  a.SetScript(R"([{"path": "/api/v1/collector", "responses": [{"status": 307, "headers": {"Location": "/moved"}}]}])");
  // The same poster is used again: the redirect target is relative, so it resolves to a's own
  // address.
  errs = poster.PostMessage("/api/v1/collector", kMsg);
  EXPECT_FALSE(errs[0]) << errs[0].message();
  auto moved = a.WaitForRequests(1, "/moved");
  ASSERT_EQ(moved.size(), 1u);
  // The method has to survive the redirect as well; a 307 does not allow a change from POST to
  // GET.
  EXPECT_EQ(moved[0]["method"], "POST");
  EXPECT_EQ(Header(moved[0], "Kel-Api-Key"), "secret");
}

TEST(PosterTest, TimeoutAndRefusedConnection) {
  Receiver slow;
  // The answer is delayed by 3000 ms, ten times the 300 ms timeout given to the poster below, so
  // the timeout fires first.
  slow.SetScript(R"([{"path": "/api/", "responses": [{"status": 200, "delay_ms": 3000}]}])");
  // Nothing is expected to listen on this port, which makes the second endpoint refuse the
  // connection.
  const int freePort = Receiver::FreePort();
  config::AgentConfig cfg;
  cfg.APIEndpoints = {EndpointAt("k", slow.URL()), EndpointAt("k", "http://127.0.0.1:" + std::to_string(freePort))};
  Poster poster(cfg, MakeTransport(cfg), std::chrono::milliseconds(300));
  auto errs = poster.PostMessage("/api/v1/collector", kMsg);
  // Just the start of the message is compared, so the wording of the underlying error may vary.
  EXPECT_TRUE(errs[0].message().starts_with("Timeout detected on " + slow.URL() + "/api/v1/collector, "))
      << errs[0].message();
  EXPECT_TRUE(errs[1].message().starts_with("Error submitting payload to http://127.0.0.1:")) << errs[1].message();
}

TEST(PosterTest, UserInfoOfTheURLIsMaskedInErrors) {
  // The post has to fail to produce an error text that quotes the URL, hence a port without a
  // server.
  const int freePort = Receiver::FreePort();
  config::AgentConfig cfg;
  cfg.APIEndpoints = {EndpointAt("k", "http://user:pw@127.0.0.1:" + std::to_string(freePort))};
  Poster poster(cfg, MakeTransport(cfg));
  auto errs = poster.PostMessage("/api/v1/collector", kMsg);
  // The password must not appear anywhere in the text, and the next check makes sure that the host
  // is still shown behind the mask.
  EXPECT_EQ(errs[0].message().find("pw"), std::string::npos) << errs[0].message();
  EXPECT_NE(errs[0].message().find("xxxxx@127.0.0.1"), std::string::npos) << errs[0].message();
}

// Stop runs on the collector's stopping task while a check posts: both
// end, posts after the stop return at once, and a second stop is harmless.
TEST(PosterTest, StopWhilePosting) {
  Receiver rx;
  config::AgentConfig cfg;
  cfg.APIEndpoints = {EndpointAt("k", rx.URL())};
  Poster poster(cfg, MakeTransport(cfg));
  std::atomic<int> posted = 0;
  std::vector<std::thread> posters;
  // Three threads with 200 posts each give the 600 that is checked at the end.
  for (int t = 0; t < 3; t++) {
    posters.push_back(std::thread([&] {
      for (int i = 0; i < 200; i++) {
        (void)poster.PostMessage("/api/v1/collector", kMsg);
        // Counted after PostMessage has returned, so the total is reached only if no call hangs.
        posted++;
      }
    }));
  }
  (void)rx.WaitForRequests(1, "/api/v1/collector");
  // The wait above lets at least one request arrive first. The two Stop calls then race with each
  // other as well as with the posting threads.
  std::thread stopper([&] { poster.Stop(); });
  poster.Stop();
  stopper.join();
  // The threads hold references to poster and posted, so they must be joined before the test ends.
  for (auto& t : posters) t.join();
  EXPECT_EQ(posted.load(), 600);
  auto errs = poster.PostMessage("/api/v1/collector", kMsg);
  // A stopped poster still returns one entry per endpoint, and that entry holds no error.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_FALSE(errs[0]);
}

// Without "kelvane.yaml" the poster has taskwatch's own transport; with
// it, the agent module's (its settings, its proxies).
TEST(PosterTest, Transports) {
  config::AgentConfig cfg;
  auto own = MakeTransport(cfg);
  // These are the limits of taskwatch's own transport; the last check of this test compares the
  // agent module's with the TransportSettings defaults.
  EXPECT_EQ(own->Settings().maxIdleConns, 5u);
  EXPECT_EQ(own->Settings().connectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(own->Settings().tlsHandshakeTimeout, std::chrono::seconds(5));
  EXPECT_EQ(own->Settings().responseHeaderTimeout, std::chrono::seconds(5));
  EXPECT_FALSE(own->HasProxy());
  cfg.proxy.url = "http://127.0.0.1:3128";
  // The configured proxy applies to taskwatch's own transport too, before UseAgentTransport is
  // set.
  EXPECT_TRUE(MakeTransport(cfg)->HasProxy());
  cfg.UseAgentTransport = true;
  auto agent = MakeTransport(cfg);
  EXPECT_TRUE(agent->HasProxy()) << "the loader's proxy over the agent module's transport";
  cfg.proxy.url.clear();
  EXPECT_EQ(MakeTransport(cfg)->Settings().maxIdleConns, http::TransportSettings{}.maxIdleConns);
}

TEST(FeaturesTest, Answers) {
  struct Case {
    // A JSON array is a valid answer that enables nothing, and the string "yes" does not count as
    // true. Text that is not JSON is no answer at all.
    std::string body;
    bool answered;
    bool health;
  } cases[] = {
      {R"({"health-states": true, "incremental-topology": false})", true, true},
      {R"(["health-states"])", true, false},
      {R"({"health-states": "yes"})", true, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    auto f = ParseFeatures(c.body);
    ASSERT_EQ(f.has_value(), c.answered) << c.body;
    if (f) {
      EXPECT_EQ((*f)->FeatureEnabled("health-states"), c.health) << c.body;
      // Holds for an explicit false in the first row and for the absent key in the others.
      EXPECT_FALSE((*f)->FeatureEnabled("incremental-topology"));
    }
  }
  EXPECT_TRUE(AllFeatures().FeatureEnabled("anything"));
}

TEST(FeaturesTest, ErrorStatusGivesEmptySetAndNoAnswerNothing) {
  Receiver rx;
  // A 404 still counts as an answer: the result has a value, but its feature set is empty.
  rx.SetScript(R"([{"path": "/features", "responses": [{"status": 404}]}])");
  config::AgentConfig cfg;
  cfg.HostName = "barhost";
  cfg.APIEndpoints = {EndpointAt("k", rx.URL())};
  http::Client client(MakeTransport(cfg), std::chrono::seconds(5));
  auto f = GetFeatures(client, cfg, cfg.APIEndpoints[0]);
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)->FeatureEnabled("health-states"));
  auto reqs = rx.WaitForRequests(1, "/features");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(Header(reqs[0], "Content-Encoding"), "identity");
  // With the receiver gone there is no response to read, so GetFeatures gives no value, unlike the
  // 404 above.
  rx.Stop();
  EXPECT_FALSE(GetFeatures(client, cfg, cfg.APIEndpoints[0]));
}

}  // namespace
}  // namespace kelvane::taskwatch::util
