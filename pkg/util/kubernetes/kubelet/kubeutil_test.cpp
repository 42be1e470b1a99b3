/*
 * Checks the kubelet lookups at two levels. The first tests call free functions and small helpers
 * with hand-built pods, payloads and client settings, so they need no server. The last test builds
 * a whole KubeUtil, points it at a loopback HTTP server that counts its requests, and uses that
 * count to tell cached answers from fetched ones. It works through the global config and the
 * shared pod-list cache, so it sets its options before construction and clears the cache entry
 * before its first lookup and again after its last cached one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"

#include "pkg/errors/errors.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/kubernetes/kubelet/kubeutil_impl.h"

namespace kelvane::kubelet {
namespace {

// Puts the IDs straight into AllContainers, the list that decoding would otherwise fill, and
// leaves the separate init and regular lists empty. Code under test that reads those other lists
// sees no containers here.
PodPtr MakePod(const std::string& uid, std::vector<std::string> ids) {
  auto p = std::make_shared<Pod>();
  p->Metadata.UID = uid;
  for (auto& id : ids) {
    ContainerStatus s;
    s.ID = std::move(id);
    p->Status.AllContainers.push_back(s);
  }
  return p;
}

TEST(PodSearchTest, OnlyThePartAfterTheRuntimeIsCompared) {
  // The first pod has a container without an ID, as before its creation, and one with another ID.
  // Neither may match, so the search has to go on to p1.
  const std::vector<PodPtr> pods{MakePod("p0", {"", "containerd://other"}), MakePod("p1", {"docker://abc"})};
  for (const char* id : {"docker://abc", "abc", "containerd://abc"}) {
    auto pod = SearchPodForContainerID(pods, id);
    ASSERT_TRUE(pod) << id;
    EXPECT_EQ((*pod)->Metadata.UID, "p1") << id;
  }
  // "ab" is a prefix of "abc" and must not match. The error names the ID with its runtime already
  // removed.
  auto missing = SearchPodForContainerID(pods, "docker://ab");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "\"container ab in PodList\" not found");
  // An empty ID is a different kind of error from a missing pod, so callers that test IsNotFound
  // can tell the two apart.
  auto empty = SearchPodForContainerID(pods, "");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(errors::IsNotFound(empty.error()));
  EXPECT_EQ(empty.error().message(), "containerID is empty");
}

// Overrides just enough to make the interface concrete. The status and spec lookups tested through
// it are the base's own and work on the pod passed in.
class NoKubelet final : public KubeUtilInterface {
 public:
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return ""; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
};

TEST(PodSearchTest, StatusComparesWholeIDsAndSpecsSearchContainersFirst) {
  NoKubelet ku;
  Pod p = *MakePod("p", {"docker://abc"});
  EXPECT_FALSE(ku.GetStatusForContainerID(p, "abc"));
  EXPECT_TRUE(ku.GetStatusForContainerID(p, "docker://abc"));
  // Both lists hold a container named "web", so the image in the answer shows which list was
  // searched first.
  p.Spec.InitContainers = {{.Name = "web", .Image = "init"}};
  p.Spec.Containers = {{.Name = "web", .Image = "main"}};
  EXPECT_EQ(ku.GetSpecForContainerName(p, "web")->Image, "main");
  auto none = ku.GetSpecForContainerName(p, "db");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "\"container db in pod\" not found");
}

TEST(MetricsTest, FirstSampleLineNamingTheMetric) {
  // The HELP and TYPE lines also contain the metric's name but start with "#", so they must be
  // passed over. Mixed "\r\n" and "\n" endings check that no carriage return stays on the returned
  // line, and the second sample checks that the first one wins.
  const std::string raw =
      "# HELP kubernetes_build_info x\n# TYPE kubernetes_build_info gauge\r\n"
      "kubernetes_build_info{gitVersion=\"v1.27.3\"} 1\r\nkubernetes_build_info{gitVersion=\"v2\"} 1\n";
  auto line = ParseMetricFromRaw(raw, "kubernetes_build_info");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "kubernetes_build_info{gitVersion=\"v1.27.3\"} 1");
  // A payload that mentions the metric only in a comment counts as not having it.
  auto none = ParseMetricFromRaw("# kubelet_x\n", "kubelet_x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "kubelet_x metric not found in payload");
}

TEST(ConnectionInfoTest, CredentialsOnlyOverHTTPS) {
  struct Case {
    KubeletClientConfig cfg;
    std::map<std::string, std::string> want;
  };
  // The maps are compared whole, so an extra key fails as much as a missing one. A client
  // certificate without its key is left out, a config that does not set tlsVerify reports "true",
  // and plain HTTP yields the URL alone, even with a CA path and a token configured.
  for (const Case& c : std::vector<Case>{
           {{.scheme = "https", .baseURL = "10.0.0.1:10250", .tlsVerify = true, .caPath = "/ca", .token = "t"},
            {{"url", "https://10.0.0.1:10250"}, {"verify_tls", "true"}, {"ca_cert", "/ca"}, {"token", "t"}}},
           {{.scheme = "https", .baseURL = "h:1", .tlsVerify = false, .clientCertPath = "/c", .clientKeyPath = "/k"},
            {{"url", "https://h:1"}, {"verify_tls", "false"}, {"client_crt", "/c"}, {"client_key", "/k"}}},
           {{.scheme = "https", .baseURL = "h:1", .clientCertPath = "/c"},
            {{"url", "https://h:1"}, {"verify_tls", "true"}}},
           {{.scheme = "http", .baseURL = "h:10255", .caPath = "/ca", .token = "t"}, {{"url", "http://h:10255"}}},
       }) {
    KubeletClient k(nullptr, {}, c.cfg.scheme + "://" + c.cfg.baseURL, {}, c.cfg);
    EXPECT_EQ(RawConnectionInfoFor(k), c.want) << c.cfg.scheme << " " << c.cfg.baseURL;
  }
}

TEST(ClientTest, TokenHeaderOnlyOverHTTPS) {
  auto https = NewForConfig({.scheme = "https", .baseURL = "h:1", .token = "t"}, {});
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)->headers(), (http::Headers{{"Authorization", "bearer t"}}));
  auto plain = NewForConfig({.scheme = "http", .baseURL = "h:1", .token = "t"}, {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->headers().empty());
  // The CA file is read while the client is being built, so a bad path fails here and not at the
  // first request.
  auto badCA = NewForConfig({.scheme = "https", .baseURL = "h:1", .caPath = "/nonexistent/ca.crt"}, {});
  EXPECT_FALSE(badCA);
}

TEST(HostsTest, LookupsEndWithTheirContext) {
  // Shared ownership matters: the blocked resolver can outlive the call that gave up on it, and
  // its captured copy keeps the channel alive until it has finished.
  auto release = std::make_shared<util::Chan<util::Signal>>(1);
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto stuck =
      LookupWithContext(ctx, "kubelet.example", [release]() -> std::expected<std::vector<std::string>, util::Error> {
        (void)release->Recv();  // a resolver that does not answer
        return std::vector<std::string>{"10.0.0.1"};
      });
  // Cancelling after the lookup has returned cannot affect its result, so the error below must
  // come from the 100 ms deadline. Closing the channel then lets the blocked resolver finish.
  cancel();
  release->Close();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "lookup kubelet.example: context deadline exceeded");
  // The bound is 20 times the deadline, which leaves room for a slow machine while still catching
  // a lookup that waits for its resolver.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto fast = LookupWithContext(util::Background(), "n", [] {
    return std::expected<std::vector<std::string>, util::Error>(std::vector<std::string>{"10.0.0.2"});
  });
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, std::vector<std::string>{"10.0.0.2"});
}

TEST(RawPodsTest, ItemsAsWrittenOrAClearError) {
  // The first pod has ended and the second has a member that the typed records do not hold. Both
  // must come back, in order and with that member intact.
  auto pods = DecodeRawPodList(
      R"({"kind":"PodList","apiVersion":"v1","items":[{"metadata":{"name":"a"},"status":{"phase":"Succeeded"}},)"
      R"({"metadata":{"name":"b"},"extra":{"kept":true}}]})");
  ASSERT_TRUE(pods) << pods.error().message();
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ((*(*pods)[0])["metadata"]["name"], "a");
  EXPECT_EQ((*(*pods)[1])["extra"]["kept"], true);
  EXPECT_TRUE(DecodeRawPodList(R"({"kind":"PodList","apiVersion":"v1","items":null})")->empty());
  struct Case {
    const char* body;
    const char* error;
  };
  // Items are kept and copied: one nested past the bound is refused before anything is built.
  const std::string deep =
      R"({"kind":"PodList","apiVersion":"v1","items":[{"spec":)" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
  // Each body fails at a different stage: the nesting bound, JSON syntax, the missing kind, the
  // wrong kind, then an item of the wrong type. The first case holds a pointer into `deep`, which
  // therefore has to outlive the loop.
  for (const Case& c : std::vector<Case>{
           {deep.c_str(), "unable to decode the pod list: JSON nested deeper than 100 levels"},
           {"{", "unable to decode the pod list: the body is not a JSON document"},
           {R"({"items":[]})", "unable to decode the pod list: Object 'Kind' is missing"},
           {R"({"kind":"Pod","apiVersion":"v1"})", "pod list type assertion failed on v1, Kind=Pod"},
           {R"({"kind":"PodList","apiVersion":"v1","items":[1]})",
            "unable to decode the pod list: an item is not an object"},
       }) {
    auto r = DecodeRawPodList(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

TEST(HostsTest, DedupeKeepsFirstOccurrences) {
  // The repeated address is not next to its first occurrence, so removing only adjacent duplicates
  // would not pass.
  ConnectionInfo info{{"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {"node", "node", "other"}};
  DedupeConnectionInfo(info);
  EXPECT_EQ(info.ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(info.hostnames, (std::vector<std::string>{"node", "other"}));
}

}  // namespace
}  // namespace kelvane::kubelet

namespace kelvane::kubelet {
namespace {

// A loopback HTTP server that answers every request with one pod list.
class PodsServer {
 public:
  explicit PodsServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one.
    // getsockname then reads it back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known. A client that connects
    // before the first accept waits in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the socket down makes the blocked accept fail, which is how Serve ends. The join
  // keeps the members alive until the thread has stopped using them.
  ~PodsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on to the blank line that ends the
      // headers. Request bodies are not read.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Counted before the answer is sent, so a client that has its response also finds its
      // request in requests().
      ++requests_;
      const std::string out =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
          body_;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the server thread while the test thread reads it, hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(KubeUtilTest, LookupsUseTheCacheAndTheWaitEndsWithTheContext) {
  // The list names no "kind". The typed decoder accepts that, while the raw list at the end of the
  // test must refuse it.
  PodsServer server(
      R"({"items":[{"metadata":{"uid":"u1","name":"web"},"spec":{"nodeName":"node-a"},)"
      R"("status":{"phase":"Running","hostIP":"10.0.0.1","containerStatuses":[{"name":"web","containerID":"docker://abc"}]}}]})");
  config::Config& cfg = config::Global();
  cfg.Set("kubelet_wait_on_missing_container", int64_t{10});
  cfg.Set("kubelet_cache_pods_duration", int64_t{60});
  KubeUtil ku(cfg);
  // Changed once `ku` exists, to show that it keeps the values read at construction. With a wait
  // of 0 the repeated refreshes checked below would not happen.
  cfg.Set("kubelet_wait_on_missing_container", int64_t{0});
  cfg.Set("kubelet_cache_pods_duration", int64_t{5});
  ku.SetClientForTest(*NewForConfig({.scheme = "http", .baseURL = "127.0.0.1:" + std::to_string(server.port())}, {}));
  // A list left in the shared cache would answer the first lookup and upset the request counts.
  cache::SharedCache().Delete(kPodListCacheKey);

  auto pod = ku.GetPodForContainerID(util::Background(), "containerd://abc");
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(*ku.GetNodename(util::Background()), "node-a");
  EXPECT_EQ(ku.GetNodeInfo(util::Background())->hostIP, "10.0.0.1");
  EXPECT_EQ(server.requests(), 1);  // the rest came from the cache
  EXPECT_EQ((*ku.GetPodForEntityID(util::Background(), "kubernetes_pod://u1"))->Metadata.Name, "web");

  const auto start = std::chrono::steady_clock::now();
  auto empty = ku.GetPodForContainerID(util::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "containerID is empty");
  // The 600 ms deadline falls between the first refreshes and the configured 10 s wait. On top of
  // the one earlier request come a forced refresh and others at about 250 and 500 ms, so four are
  // expected; asking for three tolerates one that comes late.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::milliseconds(600));
  auto missing = ku.GetPodForContainerID(ctx, "docker://missing");
  cancel();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsNotFound(missing.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the 10 s wait
  EXPECT_GE(server.requests(), 3);  // one forced refresh, then refreshes every 250 ms
  cache::SharedCache().Delete(kPodListCacheKey);

  // The raw list: uncached, unfiltered, in order.
  const int before = server.requests();
  // The count rises by one even though decoding fails, so the error comes from a fresh answer and
  // not from the cache.
  auto raw = ku.GetRawLocalPodList(util::Background());
  ASSERT_FALSE(raw);  // this body names no kind
  EXPECT_EQ(raw.error().message(), "unable to decode the pod list: Object 'Kind' is missing");
  EXPECT_EQ(server.requests(), before + 1);
}

}  // namespace
}  // namespace kelvane::kubelet
