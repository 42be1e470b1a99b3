/*
 * Drives the two fetcher routes through the agent's real router, with a test token and a fresh
 * configuration for each test, and calls the answer builder directly where only its text matters.
 * Scheduled configurations and the stored status live outside the fixture, so the tests read them
 * back through the same packages the routes use.
 */
#include "cmd/agent/app/jmx_routes.h"

#include <gtest/gtest.h>
#include "pkg/util/nlohmann/json.h"

#include <ctime>

#include "cmd/agent/app/api_routes.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/collector/corechecks/embed/jmx/jmx.h"
#include "pkg/config/keys.h"
#include "pkg/status/status.h"

namespace kelvane::agent::app {
namespace {

using json = nlohmann::json;
namespace jmx = ::kelvane::collector::corechecks::embed::jmx;

const std::string kTok(64, 'j');

// Sets the token before the router exists and resets it afterwards, so that other tests do not
// inherit it.
class JMXRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kelvane::api::apiutil::SetAuthTokenForTest(kTok);
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_JMX", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    // The server getter returns null, as the routes under test do not use one.
    router_ = NewAgentRouter(*cfg_, [] { return static_cast<const zepstatsd::Server*>(nullptr); });
  }
  void TearDown() override { ::kelvane::api::apiutil::ResetAuthTokenForTest(); }
  // Goes through Serve, so routing and the token check are covered as well as the handler. With
  // token false, the request carries no authorization.
  api::Response Call(std::string method, std::string path, std::string query = "", std::string body = "",
                     bool token = true) {
    api::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    if (token) r.authorization = "Bearer " + kTok;
    return router_->Serve(std::move(r));
  }
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<api::Router> router_;
};

integration::Config Conf(std::string name, std::vector<std::string> instances, std::string init) {
  integration::Config c;
  c.Name = std::move(name);
  for (auto& i : instances) c.Instances.push_back(integration::Data(i));
  c.InitConfig = integration::Data(init);
  return c;
}

TEST_F(JMXRoutesTest, ConfigsAnswerAndTimestamps) {
  auto tomcat = Conf("tomcat", {"host: a\nport: 9000\ntags: [x, \"y\"]\nnested: {k: [1, {z: true}]}\n"},
                     "is_jmx: true\nconf: []\n");
  auto bare = Conf("kafka", {}, "");
  jmx::AddScheduledConfig(tomcat);
  jmx::AddScheduledConfig(bare);
  // Taken before the request, so the comparison below holds even if the second changes in between.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  api::Response r = Call("GET", "/agent/jmx/configs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  json doc = json::parse(r.body);
  EXPECT_GE(doc["timestamp"].get<int64_t>(), before);
  const json& t = doc["configs"][jmx::ConfigKey(tomcat)];
  EXPECT_EQ(t["check_name"], "tomcat");
  EXPECT_EQ(t["init_config"], json::parse(R"({"is_jmx":true,"conf":[]})"));
  // Quoted and plain texts come out alike, while 9000 and true keep their number and boolean
  // types, also inside nested lists and maps.
  EXPECT_EQ(t["instances"], json::parse(R"([{"host":"a","port":9000,"tags":["x","y"],"nested":{"k":[1,{"z":true}]}}])"));
  const json& k = doc["configs"][jmx::ConfigKey(bare)];
  ASSERT_TRUE(k["instances"].is_array());
  EXPECT_TRUE(k["instances"].empty());

  const int64_t mod = jmx::GetScheduledConfigsModificationTimestamp();
  // One past the last change means the client is up to date; the same time, next, still gets the
  // full answer.
  r = Call("GET", "/agent/jmx/configs", "timestamp=" + std::to_string(mod + 1));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Call("GET", "/agent/jmx/configs", "timestamp=" + std::to_string(mod)).status, 200);
  // An unreadable timestamp counts as none, so everything is sent and the request is not refused.
  EXPECT_EQ(Call("GET", "/agent/jmx/configs", "timestamp=x").status, 200);
  EXPECT_EQ(Call("GET", "/agent/jmx/configs", "", "", false).status, 401);
}

TEST(JMXConfigsAnswer, BadDocumentsAreErrors) {
  // The first text is broken YAML. The others parse but use an integer, a nested integer, a
  // boolean and a sequence as a key.
  for (const char* bad : {"key: [unclosed\n", "1: a\n", "a: {2: b}\n", "[{true: 1}]\n", "? [a, b]\n: c\n"}) {
    auto c = Conf("tomcat", {bad}, "");
    auto a = JMXConfigsAnswer({{"k", c}}, 1);
    EXPECT_FALSE(a.has_value()) << bad;
  }
  // The quotes make this key a text, so it is accepted where a bare 1 is not.
  auto ok = JMXConfigsAnswer({{"k", Conf("tomcat", {"\"1\": quoted key\n"}, "")}}, 1);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"({"configs":{"k":{"check_name":"tomcat","init_config":null,"instances":[{"1":"quoted key"}]}},"timestamp":1})");
}

// All calls share the key "k", so a cache that looked at keys alone would return host a twice.
TEST(JMXConfigsAnswer, AChangedConfigurationUnderTheSameKeyIsAnsweredAnew) {
  auto a = JMXConfigsAnswer({{"k", Conf("tomcat", {"host: a\n"}, "")}}, 1);
  auto b = JMXConfigsAnswer({{"k", Conf("tomcat", {"host: b\n"}, "")}}, 1);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->find("\"host\":\"a\""), std::string::npos);
  EXPECT_NE(b->find("\"host\":\"b\""), std::string::npos);
  auto bad = JMXConfigsAnswer({{"k", Conf("tomcat", {"1: x\n"}, "")}}, 1);
  EXPECT_FALSE(bad.has_value());
  // The text is the same as in the call before, so this error comes from the kept entry and must
  // not turn into a success.
  EXPECT_FALSE(JMXConfigsAnswer({{"k", Conf("tomcat", {"1: x\n"}, "")}}, 1).has_value());
}

TEST_F(JMXRoutesTest, BadYamlIs500) {
  auto c = Conf("zbad", {"1: numeric key\n"}, "");
  // A single bad configuration is enough to fail the route, whatever else is scheduled.
  jmx::AddScheduledConfig(c);
  api::Response r = Call("GET", "/agent/jmx/configs");
  EXPECT_EQ(r.status, 500);
  // The plain-text error reply: the parse error's text and a line feed.
  EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
}

TEST_F(JMXRoutesTest, StatusIsDecodedAsTheTypedRecord) {
  api::Response r = Call("POST", "/agent/jmx/status", "",
                         R"({"info":{"version":"1.0"},"checks":{"initialized_checks":{"tomcat":[{"instance_name":"a"}]},)"
                         R"("failed_checks":{}},"timestamp":1700000000000,"errors":0,"extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  json st = json::parse(status::GetJMXStatusJSON());
  EXPECT_EQ(st["timestamp"], 1700000000000);
  EXPECT_EQ(st["checks"]["initialized_checks"]["tomcat"][0]["instance_name"], "a");
  // Unknown fields are accepted in the report but dropped from the stored record.
  EXPECT_FALSE(st.contains("extra"));

  // In turn: a text, a fraction and a boolean for integers, a list and a text for objects, a list
  // as the whole report, and broken JSON.
  for (const char* bad : {R"({"timestamp":"x"})", R"({"timestamp":1.5})", R"({"errors":true})", R"({"info":[1]})",
                          R"({"checks":{"failed_checks":"no"}})", "[1]", "{not json"}) {
    r = Call("POST", "/agent/jmx/status", "", bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << bad;
    EXPECT_FALSE(r.body.starts_with("{\"error\"")) << bad << ": " << r.body;
    // The timestamp of the good report above must survive each refused one.
    EXPECT_EQ(json::parse(status::GetJMXStatusJSON())["timestamp"], 1700000000000) << bad;
  }
}

}  // namespace
}  // namespace kelvane::agent::app
