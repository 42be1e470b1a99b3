/*
 * Pins the router's status, body and headers, and the route names and lanes it reports. The
 * fixture registers its routes and a fixed token before a test and resets the token after it; Get
 * sends a request straight through Serve, with no network and no root handler. Two tests walk
 * tables of cases over that fixture, and the last one checks the JSON error form by itself.
 */
#include "cmd/agent/api/router.h"

#include <gtest/gtest.h>

#include "pkg/api/apiutil/apiutil_impl.h"

namespace kelvane::agent::api {
namespace apiutil = ::kelvane::api::apiutil;
namespace {

const std::string kTok(64, 'a');

std::string Header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apiutil::SetAuthTokenForTest(kTok);
    router_.Agent("GET", "/version", [](const Request&) { return JSONReply(R"({"Major":7})"); });
    // Sets no content type, hence the empty one expected below; `at` throws if Match did not store
    // the variable.
    router_.Agent("GET", "/{component}/status", [](const Request& r) {
      Response resp;
      resp.body = r.vars.at("component");
      return resp;
    });
    // The fields go by position, so `{}` is the empty header list between content type and body.
    router_.Check("GET", "/", [](const Request&) { return Response{200, "text/plain", {}, "Not yet implemented."}; });
  }
  void TearDown() override { apiutil::ResetAuthTokenForTest(); }
  Response Get(std::string method, std::string path, std::string auth) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.authorization = std::move(auth);
    return router_.Serve(std::move(r));
  }
  Router router_;
};

TEST_F(RouterTest, AnswersByteExact) {
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body, contentType, www;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string www = "Bearer realm=\"Zephrel Agent\"";
  // The 405 case and the "/agent/nothing" case carry no token, which proves they are decided
  // before the token check; with the check moved ahead of matching they would turn into 401.
  for (const Case& c : std::vector<Case>{
           {"GET", "/agent/version", "Bearer " + kTok, 200, R"({"Major":7})", "application/json", "<none>"},
           {"GET", "/agent/version", "", 401, "no session token provided\n", plain, www},
           {"GET", "/agent/version", "bearer " + kTok, 401, "unsupported authorization scheme: bearer\n", plain, www},
           {"GET", "/agent/version", "Bearer nope", 403, "invalid session token\n", plain, "<none>"},
           {"POST", "/agent/version", "", 405, "", "", "<none>"},
           {"GET", "/agent/nothing", "", 404, "404 page not found\n", plain, "<none>"},
           {"GET", "/agent/foo/status", "Bearer " + kTok, 200, "foo", "", "<none>"},
           {"GET", "/agent//status", "Bearer " + kTok, 404, "404 page not found\n", plain, "<none>"},
           {"GET", "/check/", "Bearer " + kTok, 200, "Not yet implemented.", "text/plain", "<none>"},
           {"GET", "/check/", "", 401, "no session token provided\n", plain, www},
           {"GET", "/elsewhere", "Bearer " + kTok, 404, "404 page not found\n", plain, "<none>"},
           {"GET", "/agent", "Bearer " + kTok, 404, "404 page not found\n", plain, "<none>"},
       }) {
    Response r = Get(c.method, c.path, c.auth);
    SCOPED_TRACE(c.method + " " + c.path + " [" + c.auth + "]");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_EQ(Header(r, "WWW-Authenticate"), c.www);
    // ServeTree builds the 405 without ErrorReply, so that answer has no nosniff header.
    if (c.status >= 400 && c.status != 405) {
      EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    }
  }
}

// Each request's route by name (its handlers' bound is the route's) and
// lane.
TEST_F(RouterTest, RouteOfNamesThePattern) {
  // GoogleTest makes a new fixture object per test, so this extra route stays within this one.
  router_.Agent("POST", "/flare", [](const Request&) { return Response{}; }, Lane::Long);
  struct Case {
    std::string method, path, name;
    Lane lane;
  };
  // "foo" and "bar" share one name because it comes from the pattern. POST on "/agent/version"
  // fits no route, so its name is put together from the request itself, as for the path outside
  // both trees.
  for (const Case& c : std::vector<Case>{
           {"GET", "/agent/version", "GET /agent/version", Lane::Ordinary},
           {"GET", "/agent/foo/status", "GET /agent/{component}/status", Lane::Ordinary},
           {"GET", "/agent/bar/status", "GET /agent/{component}/status", Lane::Ordinary},
           {"POST", "/agent/flare", "POST /agent/flare", Lane::Long},
           {"GET", "/check/", "GET /check/", Lane::Ordinary},
           {"POST", "/agent/version", "POST /agent/version", Lane::Ordinary},
           {"GET", "/v1/grpc/host", "GET /v1/grpc/host", Lane::Ordinary},
       }) {
    const Router::RouteInfo r = router_.RouteOf(c.method, c.path);
    EXPECT_EQ(r.name, c.name) << c.method << " " << c.path;
    EXPECT_EQ(r.lane, c.lane) << c.method << " " << c.path;
  }
}

TEST(Replies, JSONErrorEscapes) {
  Response r = JSONErrorReply(503, "agent <not> initialized & \"x\"");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"agent \\u003cnot\\u003e initialized \\u0026 \\\"x\\\"\"}\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kelvane::agent::api
