#include "pkg/util/kubernetes/apiserver/kubeclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include <filesystem>
#include <fstream>

#include "pkg/util/base64.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"

namespace kelvane::apiserver {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use standin_ and
  // client_ without checking them again. TearDown still runs, possibly with standin_ null, which
  // reset() accepts.
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("kapi-client");
    ASSERT_FALSE(dir_.empty());
    standin_ = std::make_unique<testutil::Standin>(dir_ + "/api", "t0ken-1");
    ASSERT_TRUE(standin_->ok());
    auto c = Client::New(standin_->Config());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void TearDown() override {
    standin_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<testutil::Standin> standin_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, CreateGetUpdateAndTheirRefusals) {
  Object cm = {{"metadata", {{"name", "zephreltoken"}, {"namespace", "kube-system"}}}};
  auto made = client_->Create(kConfigMaps, "kube-system", cm);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_FALSE(ResourceVersionOf(*made).empty());
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(UIDOf(*made).size(), 36u);

  auto again = client_->Create(kConfigMaps, "kube-system", cm);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ReasonForError(again.error()), "AlreadyExists");

  auto got = client_->Get(kConfigMaps, "kube-system", "zephreltoken");
  ASSERT_TRUE(got.has_value());
  // The change is made on a copy, so *got keeps the resourceVersion from before the update and can
  // serve as the outdated object below.
  Object fresh = *got;
  fresh["data"] = {{"event.tokenKey", "42"}};
  auto updated = client_->Update(kConfigMaps, "kube-system", fresh);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();

  // The copy read before the update is stale now.
  Object stale = *got;
  stale["data"] = {{"event.tokenKey", "7"}};
  auto refused = client_->Update(kConfigMaps, "kube-system", stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsConflict(refused.error()));
  EXPECT_THAT(refused.error().message(), HasSubstr("the object has been modified"));
  // The value is still 42, not 7: a refused update leaves the stored object as it was.
  EXPECT_EQ((*client_->Get(kConfigMaps, "kube-system", "zephreltoken"))["data"]["event.tokenKey"], "42");

  auto missing = client_->Get(kConfigMaps, "kube-system", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "configmaps \"nope\" not found");
}

TEST_F(ClientTest, NamesAreOneEscapedPathSegment) {
  standin_->Put("configmaps", R"({"metadata":{"name":"secret-one","namespace":"default"}})");
  // A name that would climb to another object if it were not escaped.
  auto r = client_->Get(kConfigMaps, "other", "../../default/configmaps/secret-one");
  // Unescaped, the path /api/v1/namespaces/other/configmaps/../../default/configmaps/secret-one
  // would resolve to the object put above and the Get would succeed. NotFound shows that the
  // server looked for one oddly named object in "other".
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(Client::ResourcePath(kPods, "a b", "x/y?z"), "/api/v1/namespaces/a%20b/pods/x%2Fy%3Fz");
  // Nodes are not namespaced, so the namespace argument is dropped from the path instead of being
  // refused.
  EXPECT_EQ(Client::ResourcePath(kNodes, "ignored", "n1"), "/api/v1/nodes/n1");
}

TEST_F(ClientTest, ListPagesAndSelectors) {
  // Two properties that cut across each other: p0, p1 and p2 are on node-a, p3 and p4 on node-b;
  // the odd ones, p1 and p3, are labelled web, the others db.
  for (int i = 0; i < 5; ++i) {
    standin_->Put("pods", nlohmann::json({{"metadata", {{"name", "p" + std::to_string(i)}, {"namespace", "shop"},
                                                        {"labels", {{"app", i % 2 ? "web" : "db"}}}}},
                                          {"spec", {{"nodeName", i < 3 ? "node-a" : "node-b"}}}})
                              .dump());
  }
  // An empty namespace lists across all namespaces. With five pods and a limit of 2, List returns
  // one page and a continue token; it does not fetch the remaining pages itself.
  auto first = client_->List(kPods, "", {.limit = 2});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->items.size(), 2u);
  ASSERT_FALSE(first->continueToken.empty());
  // The token resumes after the first two pods. The three that are left fit under the limit of 10,
  // so the token comes back empty, which is how a caller knows to stop.
  auto rest = client_->List(kPods, "", {.continueToken = first->continueToken, .limit = 10});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->items.size(), 3u);
  EXPECT_TRUE(rest->continueToken.empty());

  auto onA = client_->List(kPods, "shop", {.fieldSelector = "spec.nodeName=node-a"});
  ASSERT_TRUE(onA.has_value());
  EXPECT_EQ(onA->items.size(), 3u);
  // Both selectors must hold: web leaves p1 and p3, and "not node-a" then removes p1.
  auto web = client_->List(kPods, "", {.labelSelector = "app=web", .fieldSelector = "spec.nodeName!=node-a"});
  ASSERT_TRUE(web.has_value());
  ASSERT_EQ(web->items.size(), 1u);
  EXPECT_EQ(NameOf(web->items[0]), "p3");
  EXPECT_FALSE(web->resourceVersion.empty());
}

TEST_F(ClientTest, ForbiddenAndUnauthorized) {
  standin_->Deny("events", "list");
  auto r = client_->List(kEvents, "", {.limit = 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsForbidden(r.error()));
  EXPECT_THAT(r.error().message(), HasSubstr("cannot list resource \"events\""));
  // The denial covers one verb on one resource, so the same client can still list pods.
  EXPECT_TRUE(client_->List(kPods, "", {.limit = 1}).has_value());

  ClientConfig bad = standin_->Config();
  bad.bearerToken = "wrong";
  auto other = Client::New(bad);
  // A wrong token does not make New fail; the refusal shows up at the first request.
  ASSERT_TRUE(other.has_value());
  auto denied = (*other)->List(kPods, "");
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(IsUnauthorized(denied.error()));
}

TEST_F(ClientTest, ServerCertificateIsVerified) {
  ClientConfig noCA = standin_->Config();
  noCA.caFile.clear();  // the system's roots do not know the stand-in's CA
  auto c = Client::New(noCA);
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->GetPath("/version");
  ASSERT_FALSE(r.has_value());
  // A failed certificate check happens before any HTTP answer, so there is no Status and the
  // reason is empty. Code that branches on reasons must also handle this kind of error.
  EXPECT_EQ(ReasonForError(r.error()), "");
  noCA.insecure = true;
  EXPECT_TRUE((*Client::New(noCA))->GetPath("/version").has_value());
}

TEST_F(ClientTest, WatchFromAVersionAndExpiredVersions) {
  long rv = standin_->Put("configmaps", R"({"metadata":{"name":"a","namespace":"default"}})");
  standin_->Put("configmaps", R"({"metadata":{"name":"b","namespace":"default"}})");
  std::vector<std::string> seen;
  // A watch delivers what came after the given version, so it starts at rv - 1 to include "a"
  // itself; starting at rv would deliver only "b".
  auto err = client_->Watch(kConfigMaps, "", {.resourceVersion = std::to_string(rv - 1), .timeoutSeconds = 1},
                            util::Background(), [&](WatchEvent&& ev) {
                              seen.push_back(ev.type + ":" + NameOf(*ev.object));
                              // Returning false at the second event ends the watch early, and
                              // Watch reports that as success, not as an error.
                              return seen.size() < 2;
                            });
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(seen, ::testing::ElementsAre("ADDED:a", "ADDED:b"));

  standin_->Expire();
  seen.clear();
  std::string reason;
  // An expired version is not a Watch error here: it arrives as an ERROR event whose object is the
  // Status, and the call then returns no error. A handler that ignores the event type would miss
  // it and take the Status for a resource.
  err = client_->Watch(kConfigMaps, "", {.resourceVersion = std::to_string(rv), .timeoutSeconds = 2},
                       util::Background(), [&](WatchEvent&& ev) {
                         seen.push_back(ev.type);
                         reason = ev.object->value("reason", "");
                         return true;
                       });
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(seen, ::testing::ElementsAre("ERROR"));
  EXPECT_EQ(reason, "Expired");

  standin_->Deny("configmaps", "watch");
  // A refusal of the watch request itself, in contrast, comes back as the return value.
  err = client_->Watch(kConfigMaps, "", {}, util::Background(), [](WatchEvent&&) { return true; });
  EXPECT_TRUE(IsForbidden(err)) << err.message();
}

TEST_F(ClientTest, WatchEndsWithItsContext) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  // Neither the options nor the handler end this watch, so the 300 ms deadline has to. Unlike a
  // stream that ends normally, this gives an error.
  auto err = client_->Watch(kConfigMaps, "", {}, ctx, [](WatchEvent&&) { return true; });
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel();
}

// The second line ends in CR LF and is followed by a blank line; the decoder must drop the CR and
// skip the blank line without producing an event or an error.
TEST(WatchDecoder, LinesSplitAnywhere) {
  std::string stream =
      R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"5"}}})"
      "\n"
      R"({"type":"DELETED","object":{"metadata":{"name":"b"}}})"
      "\r\n\n"
      R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})"
      "\n";
  // Cuts the stream into three pieces at many positions, inside keys, strings and line ends. At
  // cut1 = 0 the first piece is empty, and at cut2 = cut1 the middle one is, so an empty piece
  // must be accepted too.
  for (size_t cut1 = 0; cut1 <= stream.size(); cut1 += 7) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 13) {
      WatchDecoder d;
      std::vector<std::string> got;
      auto on = [&](WatchEvent&& ev) {
        got.push_back(ev.type);
        return true;
      };
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(0, cut1), on));
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(cut1, cut2 - cut1), on));
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(cut2), on));
      ASSERT_THAT(got, ::testing::ElementsAre("ADDED", "DELETED", "BOOKMARK")) << cut1 << " " << cut2;
    }
  }
  WatchDecoder bad;
  // Valid JSON, but without the type and object of an event, so Feed returns false and error()
  // gives the cause.
  EXPECT_FALSE(bad.Feed("{\"kind\":\"Status\"}\n", [](WatchEvent&&) { return true; }));
  EXPECT_THAT(bad.error().message(), HasSubstr("unable to decode a watch event"));
}

TEST(DecodeJSON, RefusesObjectsNestedPastTheBound) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ASSERT_TRUE(DecodeJSON(nested(100)));
  // 101 levels is the first depth past the bound. The last text never closes its braces, yet the
  // error names the depth: reading stops at the bound, before the missing ends could be noticed.
  for (const std::string& deep : {nested(101), nested(200000), R"({"a":)" + std::string(200000, '{')}) {
    auto j = DecodeJSON(deep);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "JSON nested deeper than 100 levels");
    EXPECT_TRUE(ParseJSON(deep).is_discarded());
  }
  // The brackets are balanced, so depth is the one ground for refusing this line.
  const std::string deepEvent = R"({"type":"ADDED","object":{"spec":)" + nested(200000) + "}}";
  auto ev = DecodeWatchLine(deepEvent);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "unable to decode a watch event: JSON nested deeper than 100 levels");
  // The stream stops at the bad line, as for any line that is not an event.
  WatchDecoder d;
  int seen = 0;
  EXPECT_FALSE(d.Feed(R"({"type":"ADDED","object":{}})" "\n" + deepEvent + "\n", [&](WatchEvent&&) {
    ++seen;
    return true;
  }));
  // The good line ahead of the bad one, fed in the same piece, has already been delivered when
  // Feed returns false.
  EXPECT_EQ(seen, 1);
  EXPECT_THAT(d.error().message(), HasSubstr("nested deeper than 100 levels"));
}

TEST(ParseJSON, ReadsWhatNlohmannReads) {
  const char* texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"a":2})",
      R"(["\u00e9\ud83d\ude00\n\t\"\\\/",-0,0.5,1e3,-12,18446744073709551615,9223372036854775807])",
      R"(  {"k" : "v" }  )",
      R"({"big":123456789012345678901234567890})",
      "\"\u0001\"",
      R"({})",
      R"([])",
      // Not JSON: both refuse.
      R"({"a":1,})",
      R"([01])",
      "\"a\u0000",
      R"({"a":"\ud800"})",
      "\"tab\there\"",
      R"(nul)",
      R"({"a":1} x)",
  };
  for (const char* t : texts) {
    // The expected result comes from nlohmann itself, called without exceptions, so an invalid
    // text gives a discarded value to compare with.
    auto want = nlohmann::json::parse(t, nullptr, false);
    auto got = ParseJSON(t);
    EXPECT_EQ(got.is_discarded(), want.is_discarded()) << t;
    if (!want.is_discarded()) {
      // Comparing the dumped text is stricter than comparing values: nlohmann treats 1000 and
      // 1000.0 as equal, but prints them differently.
      EXPECT_EQ(got.dump(), want.dump()) << t;
    }
  }
}

TEST(Warnings, OnlyCode299AndNotTheComponentStatusDeprecation) {
  EXPECT_EQ(*WarningToLog(R"(299 - "policy/v1beta1 is deprecated")"), "policy/v1beta1 is deprecated");
  EXPECT_FALSE(WarningToLog(R"(299 - "v1 ComponentStatus is deprecated in v1.19+")"));
  EXPECT_FALSE(WarningToLog(R"(199 - "misc")"));
  EXPECT_FALSE(WarningToLog(R"(299 - "")"));
  // The quoted text is unescaped, and the date that may follow it is left out.
  EXPECT_EQ(*WarningToLog(R"(299 kube "say \"hi\"" "Sat, 19 Dec 2026 10:00:00 GMT")"), "say \"hi\"");
}

// A Status body supplies the reason and message. Without one the reason follows from the code, and
// the message may be built from the description of the request: 403 with the body "nope" gives
// "forbidden: update x".
TEST(StatusFromResponse, StatusBodiesAndBareCodes) {
  struct Case {
    int code;
    std::string body, reason, message;
  } cases[] = {
      {404, R"({"kind":"Status","reason":"NotFound","message":"pods \"x\" not found","code":404})", "NotFound",
       "pods \"x\" not found"},
      {410, R"({"kind":"Status","reason":"Expired","message":"too old","code":410})", "Expired", "too old"},
      {409, "", "Conflict", "the server reported a conflict (update x)"},
      {401, "Unauthorized", "Unauthorized", "Unauthorized"},
      {403, "nope", "Forbidden", "forbidden: update x"},
  };
  for (const auto& c : cases) {
    auto err = StatusFromResponse(c.code, c.body, "update x");
    EXPECT_EQ(ReasonForError(err), c.reason) << c.code;
    EXPECT_EQ(err.message(), c.message) << c.code;
  }
  EXPECT_TRUE(IsExpired(StatusFromResponse(410, "", "watch")));
}

class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kelvane::testutil::MakeExecTempDir("kapi-kcfg"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

// The current context is the second one, so a reader that simply took the first cluster or user
// would give c1's address or the token "one".
TEST_F(KubeconfigTest, CurrentContextFilesAndInlineData) {
  std::string data = util::Base64StdEncoding().Encode("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  std::string path = Write("config", R"(apiVersion: v1
kind: Config
current-context: two
clusters:
- name: c1
  cluster: {server: "https://10.0.0.1:6443", certificate-authority: /etc/ca1.crt}
- name: c2
  cluster:
    server: https://127.0.0.1:8443
    certificate-authority-data: )" + data + R"(
users:
- name: u1
  user: {token: one}
- name: u2
  user: {token: two, client-certificate: certs/me.crt, client-key: /abs/me.key}
contexts:
- name: one
  context: {cluster: c1, user: u1}
- name: two
  context: {cluster: c2, user: u2}
)");
  // Declared outside the block so that the path outlives cfg. Leaving the block drops the last
  // copy of the configuration, and with it the file written from the inline certificate.
  std::string caFile;
  {
    auto cfg = ConfigFromKubeconfig(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->host, "https://127.0.0.1:8443");
    EXPECT_EQ(cfg->bearerToken, "two");
    // A relative path is taken from the kubeconfig's own directory, not the working directory; an
    // absolute one stays unchanged.
    EXPECT_EQ(cfg->certFile, dir_ + "/certs/me.crt");
    EXPECT_EQ(cfg->keyFile, "/abs/me.key");
    caFile = cfg->caFile;
    ASSERT_TRUE(fs::exists(caFile));
    // Exactly read and write for the owner, with nothing for group or others.
    EXPECT_EQ(fs::status(caFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(caFile));  // removed with the configuration

  // Each text gets one step further than the one before: no current context, a context that is not
  // listed, then a context whose cluster is not listed.
  struct Bad {
    std::string text, message;
  } bad[] = {
      {"clusters: []\n", "invalid configuration: no current context is set"},
      {"current-context: x\ncontexts: []\n", "context was not found for specified context: x"},
      {"current-context: x\ncontexts: [{name: x, context: {cluster: c}}]\n", "cluster \"c\" not found"},
  };
  for (const auto& b : bad) {
    auto cfg = ConfigFromKubeconfig(Write("bad", b.text));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().message(), HasSubstr(b.message));
  }
  EXPECT_FALSE(ConfigFromKubeconfig(dir_ + "/absent").has_value());
}

TEST_F(KubeconfigTest, InClusterNeedsTheEnvironmentAndTheToken) {
  fs::create_directories(dir_ + "/sa");
  auto r = InClusterConfig({.host = "", .port = "", .accountDir = dir_ + "/sa"});
  // Empty host and port fall back to the environment. Inside a pod those variables are set, so the
  // message is checked only where they are not.
  if (!std::getenv("KUBERNETES_SERVICE_HOST")) {
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  }
  auto noToken = InClusterConfig({.host = "10.96.0.1", .port = "443", .accountDir = dir_ + "/sa"});
  ASSERT_FALSE(noToken.has_value());
  EXPECT_THAT(noToken.error().message(), HasSubstr("could not read token from"));
  std::ofstream(dir_ + "/sa/token") << "abc.def\n";
  // An IPv6 host gets brackets, since its colons would otherwise run into the port. The newline at
  // the end of the token file is trimmed, and a missing CA file, unlike a missing token, is no
  // error.
  auto ok = InClusterConfig({.host = "fd00::1", .port = "443", .accountDir = dir_ + "/sa"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->host, "https://[fd00::1]:443");
  EXPECT_EQ(ok->bearerToken, "abc.def");
  EXPECT_TRUE(ok->caFile.empty());  // no ca.crt there
}

}  // namespace
}  // namespace kelvane::apiserver
