/*
 * Drives the GUI's routes mostly without a socket: the fixture builds a temporary configuration
 * folder and a Router over a shared State, and its helpers turn a method, path, headers and body
 * into a Request and hand back the Response. Later tests call the markup functions directly, spawn
 * shell scripts to see what a child process inherits, and start the real server on loopback ports
 * to examine failed starts and a bounded stop. Those server tests write the global configuration
 * and use the process-wide server, so each has to close it before another can start it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/util/nlohmann/json.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cmd/agent/gui/gui.h"
#include "cmd/agent/gui/internal.h"
#include "cmd/agent/gui/server.h"
#include "cmd/agent/gui/signin/signin.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::agent::gui {
namespace {

namespace fs = std::filesystem;

// Long enough that a match in a page or a cookie means the token itself got out, not a chance run
// of letters.
const std::string kToken(64, 't');

// A file that cannot be opened reads as "", the same as an empty one, so comparisons with a
// non-empty text also cover a missing file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of its statement, so the text is on file before the
// next call reads it.
void WriteAll(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
// Returns the first header whose name matches in exact case; an absent header and an empty value
// both give "", which the tests use to assert that no Set-Cookie was sent.
std::string HeaderOf(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// The router shares st_ with the fixture, so a test may fill in a backend member after SetUp and
// the routes will see it. Each test gets a fresh State with an empty backend.
class GUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("gui_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf.d");
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_GUI", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    cfg_->Set("confd_path", (dir_ / "conf.d").string());
    cfg_->Set("log_file", (dir_ / "agent.log").string());
    WriteAll(dir_ / "kelvane.yaml", "api_key: abc\n");
    cfg_->SetConfigFile((dir_ / "kelvane.yaml").string());
    // A plain pointer: cfg_ must stay alive for as long as the router serves requests.
    st_->cfg = cfg_.get();
    st_->authToken = kToken;
    st_->startTime = 1;
    router_ = std::make_unique<Router>(st_);
    cookie_ = NewSessionCookie(kToken);
    // The CSRF value is derived from the token and the part of the cookie before its first dot;
    // for a cookie "abc.def" that part is "abc". It therefore belongs to this one session.
    csrf_ = SessionCSRF(kToken, cookie_.substr(0, cookie_.find('.')));
  }
  void TearDown() override {
    // The sign-in switch is process-wide and not part of st_, so it is turned off here to keep it
    // from reaching the next test.
    SetSigninEnabled(false);
    fs::remove_all(dir_);
  }

  Response Call(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = "") {
    Request r;
    r.method = std::move(method);
    // Splits at the first "?": "/authenticate?csrf=ab" becomes the path "/authenticate" and the
    // query "csrf=ab". Without one, substr(0, npos) keeps the whole path and the query stays
    // empty.
    const size_t q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.query = path.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return router_->Serve(std::move(r));
  }
  // As the signed-in browser: the session cookie and the page's CSRF value.
  Response Browser(std::string method, std::string path, std::string body = "") {
    // The unrelated cookie in front makes every such call also check that the session cookie is
    // found among others.
    return Call(std::move(method), std::move(path),
                {{"Cookie", "other=1; kelvane_gui=" + cookie_}, {"X-CSRF-Token", csrf_}}, std::move(body));
  }

  fs::path dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::unique_ptr<Router> router_;
  std::string cookie_, csrf_;
};

// The page and the assets want a session cookie; the routes take either the bearer token or a
// session, and a session also needs the CSRF value for POST and DELETE but not for GET. The rows
// separate a missing credential from a wrong one by the text of the answer.
TEST_F(GUITest, AccessChecks) {
  const std::string good = "kelvane_gui=" + cookie_;
  // Well formed but made with another token, so its refusal shows that the cookie is tied to the
  // token and not just checked for its shape.
  const std::string otherToken = "kelvane_gui=" + NewSessionCookie(std::string(64, 'x'));
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" : not compared
  };
  const Case cases[] = {
      {"page without cookie", "GET", "/", {}, 401, "no authorization token\n"},
      {"page with a bad cookie", "GET", "/", {{"Cookie", "kelvane_gui=abc.def"}}, 401, "invalid authorization token\n"},
      {"page with another token's cookie", "GET", "/", {{"Cookie", otherToken}}, 401, "invalid authorization token\n"},
      {"page with the auth token as cookie",
       "GET",
       "/",
       {{"Cookie", "kelvane_gui=" + kToken}},
       401,
       "invalid authorization token\n"},
      {"asset without cookie", "GET", "/view/css/stylesheet.css", {}, 401, "no authorization token\n"},
      {"route without anything", "POST", "/agent/ping", {}, 401, "invalid authorization scheme\n"},
      {"lower-case scheme",
       "POST",
       "/agent/ping",
       {{"Authorization", "bearer " + kToken}},
       401,
       "invalid authorization scheme\n"},
      {"scheme alone", "POST", "/agent/ping", {{"Authorization", "Bearer"}}, 401, "invalid authorization token\n"},
      {"wrong token", "POST", "/agent/ping", {{"Authorization", "Bearer nope"}}, 401, "invalid authorization token\n"},
      {"bearer", "POST", "/agent/ping", {{"Authorization", "Bearer " + kToken}}, 200, ""},
      {"bearer, other method", "GET", "/agent/ping", {{"Authorization", "Bearer " + kToken}}, 405, ""},
      {"bearer, no route", "POST", "/agent/nope", {{"Authorization", "Bearer " + kToken}}, 404, "404 page not found\n"},
      {"session without CSRF", "POST", "/agent/ping", {{"Cookie", good}}, 403, "invalid CSRF token\n"},
      {"session, wrong CSRF",
       "POST",
       "/agent/ping",
       {{"Cookie", good}, {"X-CSRF-Token", csrf_ + "0"}},
       403,
       "invalid CSRF token\n"},
      {"session, the token as CSRF",
       "POST",
       "/agent/ping",
       {{"Cookie", good}, {"X-CSRF-Token", kToken}},
       403,
       "invalid CSRF token\n"},
      {"session, DELETE without CSRF",
       "DELETE",
       "/checks/setConfig/a.yaml",
       {{"Cookie", good}},
       403,
       "invalid CSRF token\n"},
      {"session and CSRF", "POST", "/agent/ping", {{"Cookie", good}, {"X-CSRF-Token", csrf_}}, 200, ""},
      {"session GET needs no CSRF", "GET", "/agent/getConfig/apm_config.receiver_port", {{"Cookie", good}}, 200, ""},
      {"bad session on a route",
       "POST",
       "/agent/ping",
       {{"Cookie", "kelvane_gui=x.y"}},
       401,
       "invalid authorization token\n"},
      {"unknown top path", "GET", "/nope", {{"Cookie", good}}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Response r = Call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty body in the table normally means "not compared", but for 405 it is the expected
    // value: that answer must really be empty.
    if (!c.body.empty() || c.status == 405) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // Refusals are included on purpose: a 401 for the page or an asset must not be cached either,
    // or a browser could keep showing it after sign-in.
    if (c.path == "/" || c.path.starts_with("/view/")) {
      EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-cache, no-store, must-revalidate") << c.name;
    }
  }
}

TEST_F(GUITest, PageCarriesTheSessionsCSRFValueAndNoToken) {
  Response r = Browser("GET", "/");
  ASSERT_EQ(r.status, 200) << r.body;
  // The page's script needs this value for its POST requests; the next check makes sure the auth
  // token was not put there in its place.
  EXPECT_NE(r.body.find("<meta name=\"csrf-token\" content=\"" + csrf_ + "\">"), std::string::npos);
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-cache, no-store, must-revalidate");
}

TEST_F(GUITest, SigninCodeOnceThenRefused) {
  // Must come before the code is made: with sign-in off, NewSigninCode returns "".
  SetSigninEnabled(true);
  const std::string code = NewSigninCode();
  // The wrong codes go first, to show that failed tries do not use up the good one. The code with
  // an extra "0" checks that the whole text is compared and not just its beginning.
  for (const std::string& bad : {std::string(""), std::string("abc"), code + "0"}) {
    Response r = Call("GET", "/authenticate?csrf=" + bad);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, "invalid sign-in code\n");
    EXPECT_EQ(HeaderOf(r, "Set-Cookie"), "");
  }
  Response ok = Call("GET", "/authenticate?csrf=" + code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string setCookie = HeaderOf(ok, "Set-Cookie");
  EXPECT_TRUE(setCookie.starts_with("kelvane_gui=")) << setCookie;
  EXPECT_TRUE(setCookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << setCookie;
  EXPECT_EQ(setCookie.find(kToken), std::string::npos);
  // Without an expiry date the browser treats it as a session cookie and does not keep it for a
  // fixed time.
  EXPECT_EQ(setCookie.find("Expires"), std::string::npos);
  EXPECT_EQ(HeaderOf(ok, "Cache-Control"), "no-store");
  EXPECT_EQ(HeaderOf(ok, "Referrer-Policy"), "no-referrer");
  // location.replace overwrites the current history entry, so the address with the code in it does
  // not stay behind the back button.
  EXPECT_NE(ok.body.find("location.replace(\"/\")"), std::string::npos);
  // 12 is the length of "kelvane_gui=". The value ends at the first ";", so its length is that
  // position minus 12.
  const std::string value = setCookie.substr(12, setCookie.find(';') - 12);
  EXPECT_TRUE(CheckSessionCookie(kToken, value).has_value());

  Response again = Call("GET", "/authenticate?csrf=" + code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(HeaderOf(again, "Set-Cookie"), "");
}

TEST_F(GUITest, Assets) {
  const auto names = AssetNames();
  // An exact count: adding or removing an embedded asset has to be matched here.
  EXPECT_EQ(names.size(), 26u);
  auto css = Asset("/private/css/stylesheet.css");
  ASSERT_TRUE(css.has_value());
  // Backslashes name the same asset as slashes do.
  auto back = Asset("\\private\\css\\stylesheet.css");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*css, *back);
  auto missing = Asset("/private/none.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open /private/none.js: file does not exist");
  EXPECT_TRUE(IsNotFound(missing.error()));

  Response r = Browser("GET", "/view/css/stylesheet.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/css; charset=utf-8");
  EXPECT_EQ(r.body, *css);
  // If the ".." were followed, the path would leave /private for /templates. The expected message
  // shows that the dots are dropped first and the rest is looked up below /private, where no such
  // asset exists.
  Response dotdot = Browser("GET", "/view/../templates/index.tmpl");
  EXPECT_EQ(dotdot.status, 404) << "cleaned inside /private";
  EXPECT_EQ(dotdot.body, "open /private/templates/index.tmpl: file does not exist");
  for (const char* ext : {".css", ".js", ".svg", ".png", ".woff", ".woff2", ".ttf", ".eot", ".otf"}) {
    EXPECT_FALSE(MimeType(std::string("a") + ext).empty()) << ext;
  }
  // The published libraries are the real ones.
  EXPECT_NE(Asset("/private/js/jquery-3.5.1.min.js")->find("jQuery"), std::string_view::npos);
  EXPECT_NE(Asset("/private/js/codemirror.js")->find("CodeMirror"), std::string_view::npos);
}

TEST_F(GUITest, FlipAndLog) {
  struct Case {
    const char* flip;
    bool want;
  };
  const Case cases[] = {{"1", true},    {"t", true},    {"T", true},  {"TRUE", true},  {"true", true},
                        {"True", true}, {"yes", false}, {"0", false}, {"tRUE", false}, {"false", false}};
  // Only certain spellings count as true: "TRUE", "True" and "true" do, while the mixed "tRUE" and
  // the word "yes" are false without any error.
  for (const Case& c : cases) EXPECT_EQ(ParseBool(c.flip), c.want) << c.flip;

  WriteAll(dir_ / "agent.log", "a <x> & 'q' \"d\"\nb\n");
  Response newest = Browser("POST", "/agent/log/true");
  // Splitting the log at its newlines gives the first line, "b" and an empty last piece. Newest
  // first, the empty piece leads, hence the "<br>" at the front; in file order it comes last and
  // leaves one at the end.
  EXPECT_EQ(newest.body, "<br>b<br>a &lt;x&gt; &amp; &#39;q&#39; &#34;d&#34;");
  EXPECT_EQ(newest.contentType, "text/html");
  // "yes" is not true for ParseBool, so this asks for the file's own order.
  Response oldest = Browser("POST", "/agent/log/yes");
  EXPECT_EQ(oldest.body, "a &lt;x&gt; &amp; &#39;q&#39; &#34;d&#34;<br>b<br>");
}

TEST_F(GUITest, ConfigFileRoutes) {
  Response get = Browser("POST", "/agent/getConfig");
  EXPECT_EQ(get.body, "api_key: abc\n");
  EXPECT_EQ(get.contentType, "text");

  Response port = Browser("GET", "/agent/getConfig/apm_config.receiver_port");
  EXPECT_EQ(port.status, 200);
  EXPECT_EQ(port.body, "{\"apm_config.receiver_port\":8126}\n");
  Response key = Browser("GET", "/agent/getConfig/api_key");
  // The key is set in the file, yet the route answers only for settings on its list and must not
  // echo the value.
  EXPECT_EQ(key.status, 403);
  EXPECT_EQ(key.body, "\"error\": \"requested setting is not whitelisted\"");

  struct Case {
    const char* name;
    std::string body;
    std::string answerPrefix;
  };
  const Case bad[] = {
      {"not JSON", "{", ""},
      {"YAML list", R"({"config": "- a\n- b\n"})", "Error: "},
      {"broken YAML", R"({"config": "a: [\n"})", "Error: "},
  };
  for (const Case& c : bad) {
    Response r = Browser("POST", "/agent/setConfig", c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_NE(r.body, "Success") << c.name;
    // Each answer starts with an empty prefix, so for the row that is not JSON this proves
    // nothing; there the checks around it do the work.
    EXPECT_TRUE(r.body.starts_with(c.answerPrefix)) << c.name << ": " << r.body;
    EXPECT_FALSE(r.body.ends_with("\n")) << c.name;
    // The text is parsed before anything is written, so a refused one leaves the file as it was.
    EXPECT_EQ(ReadAll(dir_ / "kelvane.yaml"), "api_key: abc\n") << c.name;
  }
  ::chmod((dir_ / "kelvane.yaml").c_str(), 0644);
  Response ok = Browser("POST", "/agent/setConfig", R"({"config": "api_key: new\n"})");
  EXPECT_EQ(ok.body, "Success");
  EXPECT_EQ(ReadAll(dir_ / "kelvane.yaml"), "api_key: new\n");
  struct stat s {};
  ASSERT_EQ(::stat((dir_ / "kelvane.yaml").c_str(), &s), 0);
  // The file was 0644 just before the write, so 0600 shows that the old mode is not carried over
  // to the replacement.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int files = 0;
  // The folder conf.d is not counted and no log was written in this test, which leaves
  // kelvane.yaml alone. A leftover such as ".kelvane.yaml.<hex>" would make it 2.
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(GUITest, CheckConfigFilesStayInTheirFolder) {
  const fs::path confd = dir_ / "conf.d";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // With RESOLVE_IN_ROOT the absolute target is looked up from conf.d and not from "/", and a ".."
  // at the top stays in conf.d. Both folder links therefore lead to places that do not exist,
  // although the real folder does.
  fs::create_symlink(outside, confd / "out.d");
  fs::create_symlink("../outside", confd / "rel.d");
  // A dangling link: a write that followed it would create x.yaml outside. WriteAt renames over
  // the link itself instead.
  fs::create_symlink(outside / "x.yaml", confd / "link.yaml");
  const std::string valid = R"({"config": "instances:\n  - {}\n"})";

  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"dot-dot file", "POST", "/checks/setConfig/..", 404, ""},
      {"encoded slash", "POST", "/checks/setConfig/..%2Fx.yaml", 404, ""},
      {"encoded backslash", "POST", "/checks/setConfig/a%5Cb.yaml", 404, ""},
      {"hidden file", "POST", "/checks/setConfig/.x.yaml", 404, ""},
      {"hidden folder", "POST", "/checks/setConfig/.d/x.yaml", 404, ""},
      {"dot-dot folder", "POST", "/checks/getConfig/../x.yaml", 404, ""},
      {"encoded dot-dot folder", "POST", "/checks/getConfig/%2E%2E/x.yaml", 404, ""},
  };
  for (const Case& c : cases) {
    Response r = Browser(c.method, c.path, valid);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The empty body tells these refusals from an unknown route, which answers "404 page not
    // found".
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Through links: never outside.
  for (const std::string path :
       {"/checks/setConfig/out.d/conf.yaml", "/checks/setConfig/rel.d/conf.yaml", "/checks/setConfig/link.yaml"}) {
    (void)Browser("POST", path, valid);
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "a write landed outside conf.d";
  Response through = Browser("POST", "/checks/getConfig/out.d/conf.yaml");
  EXPECT_TRUE(through.body.starts_with("Error: Couldn't find ")) << through.body;

  // A proper one: 0600, its text, the folder made.
  Response ok = Browser("POST", "/checks/setConfig/uptime.d/conf.yaml", valid);
  // The folder uptime.d did not exist before this request, so success also means that it was
  // created.
  EXPECT_EQ(ok.body, "Success");
  struct stat s {};
  ASSERT_EQ(::stat((confd / "uptime.d/conf.yaml").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(Browser("POST", "/checks/getConfig/uptime.d/conf.yaml").body, "instances:\n  - {}\n");

  // Valid YAML is not enough: a check file needs instances or a logs section, and the next request
  // shows that logs alone will do.
  Response none = Browser("POST", "/checks/setConfig/uptime.d/conf.yaml", R"({"config": "init_config: {}\n"})");
  EXPECT_EQ(none.body, "Configuration file contains no valid instances or log configuration");
  Response logs = Browser("POST", "/checks/setConfig/web.d/conf.yaml", R"({"config": "logs:\n  - type: file\n"})");
  EXPECT_EQ(logs.body, "Success");

  Response off = Browser("DELETE", "/checks/setConfig/uptime.d/conf.yaml");
  EXPECT_EQ(off.body, "Success");
  // Disabling renames the file and keeps its content, so the check can be turned on again by hand.
  EXPECT_TRUE(fs::exists(confd / "uptime.d/conf.yaml.disabled"));
  EXPECT_FALSE(fs::exists(confd / "uptime.d/conf.yaml"));
  // The file is gone from its old name by now, so a second disable reports an error and is not
  // taken as done.
  Response gone = Browser("DELETE", "/checks/setConfig/uptime.d/conf.yaml");
  EXPECT_TRUE(gone.body.starts_with("Error disabling config file: ")) << gone.body;
}

TEST_F(GUITest, ListConfigsRules) {
  const fs::path confd = dir_ / "conf.d";
  // Each name stands for one rule. A ".default" file is listed only without a conf.yaml beside it,
  // so disk.d shows one and cpu.d does not. A metrics.yaml counts at the top and in metrics.d but
  // not in jvm.d. Files two folders deep, and those ending in ".txt" or ".disabled", are left out.
  for (const char* f : {"cpu.d/conf.yaml", "cpu.d/conf.yaml.default", "disk.d/conf.yaml.default", "metrics.yaml",
                        "jvm.d/metrics.yaml", "metrics.d/metrics.yaml", "a.yml.example", "b.yaml.txt",
                        "c.yaml.default.disabled", "net.d/deep/conf.yaml", "top.yaml"}) {
    WriteAll(confd / f, "x: 1\n");
  }
  // The link's target is listed as top.yaml; the link itself must not appear as a second entry.
  fs::create_symlink(confd / "top.yaml", confd / "linked.yaml");
  Response r = Browser("POST", "/checks/listConfigs");
  ASSERT_EQ(r.contentType, "application/json") << r.body;
  const auto got = nlohmann::json::parse(r.body).get<std::vector<std::string>>();
  const std::vector<std::string> want = {"a.yml.example",          "cpu.d/conf.yaml", "disk.d/conf.yaml.default",
                                         "metrics.d/metrics.yaml", "metrics.yaml",    "top.yaml"};
  // The order is compared too: the list is sorted by text, so "metrics.d/" comes before
  // "metrics.yaml".
  EXPECT_EQ(got, want);

  fs::remove_all(confd);
  fs::create_directories(confd);
  // With nothing to list the answer is a plain sentence and not an empty JSON array, so a caller
  // cannot parse it blindly.
  EXPECT_EQ(Browser("POST", "/checks/listConfigs").body, "No configuration (.yaml) files found.");

  Response checks = Browser("POST", "/checks/listChecks");
  const auto names = nlohmann::json::parse(checks.body).get<std::vector<std::string>>();
  // conf.d is empty and the backend offers no factories here, so these names have to come from the
  // route's own knowledge.
  for (const char* jmx : {"activemq", "activemq_58", "cassandra", "jmx", "kafka", "presto", "solr", "tomcat"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), jmx), names.end()) << jmx;
  }
}

TEST_F(GUITest, FlareEscapesPathAndAnswer) {
  st_->backend.makeFlareArchive = []() -> std::expected<std::string, util::Error> { return "/tmp/<b>.zip"; };
  st_->backend.sendFlare = [](const std::string&, const std::string& caseID,
                             const std::string& email) -> std::expected<std::string, util::Error> {
    EXPECT_EQ(caseID, "0");
    EXPECT_EQ(email, "a@b.c");
    return "<script>alert(1)</script>";
  };
  Response missing = Browser("POST", "/agent/flare", R"({"email": "a@b.c"})");
  EXPECT_EQ(missing.body, "Error creating flare: missing information");
  // A case ID of "0" is a given value, handed on as text; only leaving the field out, as above,
  // counts as missing.
  Response r = Browser("POST", "/agent/flare", R"({"email": "a@b.c", "caseID": "0"})");
  // Both the archive's path and the receiver's answer are escaped, while the "<br>" tags between
  // them are the route's own markup.
  EXPECT_EQ(r.body,
            "Flare zipfile successfully created: /tmp/&lt;b&gt;.zip<br><br>&lt;script&gt;alert(1)&lt;/script&gt;");
}

TEST_F(GUITest, RunOnceWithoutInstances) {
  st_->backend.loaderErrorsJSON = [] {
    return std::string(R"({"nosuch": {"Python Check Loader": "no <module>\n  x"}})");
  };
  Response r = Browser("POST", "/checks/run/nosuch/once");
  auto j = nlohmann::json::parse(r.body);
  // The key must be present and hold an empty text: a missing key would read as null here, which
  // does not equal "".
  EXPECT_EQ(j["success"], "");
  const std::string html = j["html"];
  EXPECT_NE(html.find("Error running nosuch check: "), std::string::npos);
  // The markup is escaped, the newline turns into "<br>" and the two spaces after it into three
  // "&nbsp;", which keeps the indentation visible in HTML.
  EXPECT_NE(html.find("no &lt;module&gt;<br>&nbsp;&nbsp;&nbsp;x"), std::string::npos) << html;
  // No checksByName is set, so there are no instances to schedule and the reload says so.
  EXPECT_EQ(Browser("POST", "/checks/reload/nosuch").body, "Can't reload nosuch: check has no new instances");
}

TEST(Fragments, MarkupFunctions) {
  EXPECT_EQ(PythonLoaderError("a\n  <b>"), "a<br>&nbsp;&nbsp;&nbsp;&lt;b&gt;");
  // Text that is not the expected JSON gives a fixed placeholder and no exception, so one odd
  // error cannot spoil the whole page.
  EXPECT_EQ(LastErrorMessage("not json"), "UNKNOWN ERROR");
  EXPECT_EQ(LastErrorMessage(R"([{"message": "boom", "traceback": "t"}])"), "boom");
  EXPECT_EQ(LastErrorTraceback("[]"), "No traceback");
  EXPECT_EQ(LastErrorTraceback(R"([{"message": "m", "traceback": "l1\nl2"}])"), "l1<br>l2");

  // The second argument becomes part of the template's name: "other" looks for otherStatus.tmpl,
  // which does not exist.
  auto other = RenderStatus("{}", "other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "open /templates/otherStatus.tmpl: file does not exist");

  // A check name and a value with markup are text; the badge is markup.
  const std::string status = R"({"runnerStats": {"Runs": 1, "Checks": {"<x>": {"<x>:1": {
      "CheckID": "<x>:1", "LastError": "", "LastWarnings": ["<w>"], "TotalRuns": 1}}}}})";
  auto html = RenderStatus(status, "collector");
  ASSERT_TRUE(html.has_value()) << html.error().message();
  EXPECT_NE(html->find("&lt;x&gt;"), std::string::npos);
  // The name occurs as a check and inside an instance ID, so one unescaped place would be enough
  // to fail this.
  EXPECT_EQ(html->find("<x>"), std::string::npos);
  EXPECT_NE(html->find("[<span class=\"warning\">WARNING</span>]"), std::string::npos);
  EXPECT_NE(html->find("&lt;w&gt;"), std::string::npos);
  // LastError is a number where a text is expected: rendering must return an error and not a
  // half-made page.
  auto broken =
      RenderStatus(R"({"runnerStats": {"Runs": 1, "Checks": {"c": {"c:1": {"LastError": 3}}}}})", "collector");
  EXPECT_FALSE(broken.has_value());

  auto general = RenderStatus(R"({"version": "<v>"})", "general");
  ASSERT_TRUE(general.has_value());
  EXPECT_NE(general->find("Agent Info"), std::string::npos);
  EXPECT_NE(general->find("id=\"apmStats\""), std::string::npos);
  EXPECT_NE(general->find("&lt;v&gt;"), std::string::npos);

  // The host information without the host name and the host ID, as the
  // status text shows it.
  auto host = RenderStatus(
      R"({"hostinfo": {"hostname": "h-name", "hostid": "01234567-89ab-cdef-0123-456789abcdef", "procs": 3,
          "kernelVersion": "6.1.0"}})",
      "general");
  ASSERT_TRUE(host.has_value()) << host.error().message();
  // Checked first to show that the host section was rendered at all; otherwise the two absences
  // below would prove nothing.
  EXPECT_NE(host->find("6.1.0"), std::string::npos) << *host;
  EXPECT_EQ(host->find("01234567-89ab"), std::string::npos) << *host;
  EXPECT_EQ(host->find("h-name"), std::string::npos) << *host;

  auto single = RenderCheck("disk_io", {R"({"CheckID": "a"})", R"({"CheckID": "b"})"});
  ASSERT_TRUE(single.has_value());
  // "disk_io" is shown as "Disk Io": the underscore becomes a space and each word gets a capital.
  // The instances are numbered from 1 in the order given.
  EXPECT_NE(single->find("Disk Io run result: "), std::string::npos);
  EXPECT_NE(single->find("Instance 1"), std::string::npos);
  EXPECT_NE(single->find("Instance 2"), std::string::npos);
}

// An instance shows its counters, then its inventory, then its last error
// and its warnings.
TEST(Fragments, CollectorShowsTheInventoryBeforeTheErrorAndWarnings) {
  // LastError is a JSON text held inside a JSON string, so its quotes are escaped once more than
  // those around it.
  const std::string status = R"({"runnerStats": {"Runs": 1, "Checks": {"c": {"c:1": {
      "CheckID": "c:1", "TotalRuns": 1, "LastWarnings": ["low disk"],
      "LastError": "[{\"message\": \"boom\", \"traceback\": \"tb-line\"}]"}}}},
      "inventories": {"c:1": {"version.raw": "4.2.1"}}})";
  auto html = RenderStatus(status, "collector");
  ASSERT_TRUE(html.has_value()) << html.error().message();
  const std::vector<std::string> order = {"Last Successful Execution Date", "Version.raw: 4.2.1", "boom", "tb-line",
                                          "low disk"};
  size_t at = 0;
  for (const std::string& want : order) {
    // Each search starts where the previous match ended, so a text that is present but too early
    // counts as missing.
    const size_t found = html->find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " missing or out of order in\n" << *html;
    at = found + want.size();
  }
}

}  // namespace
}  // namespace kelvane::agent::gui

namespace kelvane::agent::gui {
namespace {

// Starts the shell `command` in a script in `dir` through
// SpawnWithStdStreamsOnly; what it printed once it is done.
std::string SpawnAndRead(const fs::path& dir, const std::string& command) {
  const fs::path script = dir / "child.sh", out = dir / "out";
  // The output goes to a temporary name and is renamed when the command has succeeded. The file's
  // existence therefore means that it is complete, and the polling below never reads half of it.
  WriteAll(script, "#!/bin/sh\n" + command + " > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  if (util::Error err = SpawnWithStdStreamsOnly(script.string(), {out.string()})) return "error: " + err.message();
  // Polling takes the place of waitpid, since the script is not a child of this process.
  if (!util::Eventually([&] { return fs::exists(out); })) return "no output";
  return ReadAll(out);
}

TEST(Restart, ChildGetsTheStandardStreamsOnly) {
  const fs::path dir = fs::temp_directory_path() / ("gui_spawn_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A descriptor like a listener's, without close-on-exec.
  const int extra = ::dup(0);
  // The extra descriptor must lie above the standard three, or the test could not tell whether it
  // was inherited.
  ASSERT_GE(extra, 3);
  const std::string fds = SpawnAndRead(dir, "ls /proc/$$/fd");
  ::close(extra);
  // 0, 1, 2, and the shell's own (it keeps its script at 10 and above).
  std::istringstream in(fds);
  int n = 0;
  // A list of 0, 1, 2 and 10 passes with n = 4, whereas an inherited 3 fails. The count below
  // catches output that holds no numbers, such as an error text.
  for (int fd; in >> fd; ++n) EXPECT_TRUE(fd <= 2 || fd >= 10) << fds;
  EXPECT_GE(n, 3) << fds;
  EXPECT_TRUE(SpawnWithStdStreamsOnly((dir / "none").string(), {})
                  .message()
                  .starts_with("Failed to restart the agent. Error: "));
  fs::remove_all(dir);
}

// The restarter is never left as this process's zombie: it is not our
// child (the one in between is reaped at once, the program by init), and
// it runs in a session of its own.
TEST(Restart, ChildIsNotOursToReap) {
  const fs::path dir = fs::temp_directory_path() / ("gui_reap_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // "pid (comm) state ppid pgrp session ..."
  const std::string stat = SpawnAndRead(dir, "cat /proc/$$/stat");
  ASSERT_NE(stat.find(')'), std::string::npos) << stat;
  // The name in parentheses may itself contain spaces or brackets, so reading starts after the
  // last ")". From "12 (child.sh) S 1 12 12" come the state S, the parent 1, the group 12 and the
  // session 12.
  std::istringstream in(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  in >> state >> ppid >> pgrp >> session;
  ASSERT_GT(session, 0) << stat;
  // The line begins with the process id, and stoi stops at the space after it.
  const pid_t pid = std::stoi(stat);
  EXPECT_NE(ppid, ::getpid()) << stat;
  EXPECT_NE(session, ::getsid(0)) << stat;
  errno = 0;
  // For a child of ours this would return 0 or its pid; -1 with ECHILD means that the kernel does
  // not count it as ours. errno is cleared first so that the value surely comes from this call.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  errno = 0;
  // A pid of -1 asks for any child, so this also finds the process in between if it was not
  // reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of ours is left";
  EXPECT_EQ(errno, ECHILD);
  // A program that cannot start: its error, and still no child left.
  const util::Error err = SpawnWithStdStreamsOnly((dir / "none").string(), {});
  EXPECT_EQ(err.message(), "Failed to restart the agent. Error: No such file or directory");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  fs::remove_all(dir);
}

TEST(StartGUIServer, TakenPortAndMissingTokenLeaveNothingRunning) {
  const fs::path dir = fs::temp_directory_path() / ("gui_start_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // StartGUIServer reads the global configuration, so the fixture's private one would have no
  // effect here.
  config::Global().Set("auth_token_file_path", (dir / "auth_token").string());

  // No token file: its error, and the port is free again.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, and getsockname then writes it into a. The probe is
  // closed before the start so that the server can bind the same port.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ::close(probe);
  util::Error err = StartGUIServer(port);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("unable to read authentication token file: ")) << err.message();
  EXPECT_EQ(GUIPort(), 0);
  // Sign-in is enabled only at the end of a successful start, so after a failed one there is no
  // code to be had.
  EXPECT_EQ(NewSigninCode(), "");

  WriteAll(dir / "auth_token", std::string(64, 'a'));
  // Using the same port again proves that the failed start above gave up its listener.
  ASSERT_FALSE(StartGUIServer(port)) << "the port is free again";
  EXPECT_EQ(GUIPort(), std::stoi(port));
  EXPECT_EQ(NewSigninCode().size(), 64u);
  CloseGUIListener();
  CloseGUIListener();  // a second close does nothing
  EXPECT_EQ(NewSigninCode(), "");

  // A taken port: the listen error.
  const int taker = ::socket(AF_INET, SOCK_STREAM, 0);
  // a still holds the port found by the probe, so this socket takes the very one the server is
  // about to ask for.
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taker, 1), 0);
  err = StartGUIServer(port);
  ::close(taker);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("127.0.0.1:" + port), std::string::npos) << err.message();
  EXPECT_EQ(GUIPort(), 0);
  fs::remove_all(dir);
}

// A stop ends within its bound while a flare is still being built: the
// request's thread is let go (counted), and it ends with its job after the
// server and its state are gone, its answer dropped (under ASan: nothing
// freed is touched).
TEST(CloseGUIListener, EndsWhileAFlareIsStillBeingBuilt) {
  const fs::path dir = fs::temp_directory_path() / ("gui_stop_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WriteAll(dir / "auth_token", kToken);
  config::Global().Set("auth_token_file_path", (dir / "auth_token").string());
  std::promise<void> release;
  // The backend's functions capture this and the other locals by reference, so the test may not
  // return before the request's thread has ended; the wait near the end sees to that.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false}, sent{false};
  Backend b;
  b.makeFlareArchive = [&]() -> std::expected<std::string, util::Error> {
    // Tells the test that the request is now inside the job, which then blocks until the promise
    // is set.
    entered = true;
    released.wait();
    return (dir / "flare.zip").string();
  };
  b.sendFlare = [&](const std::string&, const std::string&, const std::string&)
      -> std::expected<std::string, util::Error> {
    sent = true;
    return "received";
  };
  // Has to come before the start, which copies the backend.
  SetBackend(b);
  // Port "0" lets the kernel choose; GUIPort gives the real number for the connection below.
  ASSERT_FALSE(StartGUIServer("0"));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(GUIPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"email": "a@b.c", "caseID": "12"})";
  const std::string req = "POST /agent/flare HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Stopping before the job has begun could find nothing to wait for, and the test would pass
  // without testing anything.
  ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));

  // The counter covers the whole process, so only its growth is compared.
  const size_t letGo = util::LetGoThreads();
  std::atomic<bool> closed{false};
  const auto t0 = std::chrono::steady_clock::now();
  // The stop runs in a thread of its own, so that one that hangs can be noticed and ended.
  std::thread closer([&] {
    CloseGUIListener();
    closed = true;
  });
  const bool ended = util::Eventually([&] { return closed.load(); }, kStopWait + std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - t0;
  // If the stop did hang, freeing the flare lets it finish; otherwise the join below would block
  // forever and the failure would never be reported.
  if (!ended) release.set_value();
  closer.join();
  ASSERT_TRUE(ended) << "the stop waited for the flare";
  // The lower bound shows that the stop really gave the request its time, with 100 ms of
  // tolerance; the upper one shows that it did not wait for the flare.
  EXPECT_GE(took, kStopWait - std::chrono::milliseconds(100));
  EXPECT_LT(took, 2 * kStopWait);
  EXPECT_EQ(util::LetGoThreads(), letGo + 1);
  EXPECT_EQ(GUIPort(), 0);
  // The client's connection ends without an answer.
  pollfd p{fd, POLLIN, 0};
  // An ended connection counts as readable too, so poll returns 1 for it. The recv then tells the
  // cases apart: 0 or -1 means closed or reset, while 1 would be a byte of an answer.
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the connection is left open";
  char c;
  EXPECT_LE(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
  ::close(fd);

  release.set_value();
  // The let-go thread goes on to send the flare and then ends; waiting for its name to vanish
  // keeps it from using locals that are gone.
  EXPECT_TRUE(util::Eventually([&] { return sent.load() && util::ThreadNames().count("gui-work") == 0; }));
  // Drops the stored functions, which refer to this test's locals, before those go out of scope.
  SetBackend({});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::agent::gui
