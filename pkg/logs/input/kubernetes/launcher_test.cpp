/*
 * Runs the pod log launcher against a fake kubelet and a temporary folder that stands in for the
 * node's pod log folder. The name, source and path tests call the launcher's methods directly and
 * never start its loop, so they need no waiting. The last two tests start the loop, announce
 * services and poll the shared sources until the loop's thread has added one. The availability
 * test swaps the folder, the client getter and the retrier through a probe, and the back-off test
 * feeds in its own time and does not sleep.
 */
#include "pkg/logs/input/kubernetes/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::logs::input::kubernetes {
namespace {

namespace kl = ::kelvane::kubelet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed names reappear in the expected results: namespace, pod name and UID joined by
// underscores form the folder in PathLayouts, and namespace/pod/container forms the source's name.
// Change them here and there together.
kl::Pod MakePod(std::map<std::string, std::string> annotations = {}) {
  kl::Pod p;
  p.Metadata.Name = "web-5d6f7-x2k9p";
  p.Metadata.Namespace = "shop";
  p.Metadata.UID = "0d5e2c1a-1111-4c8e-9d53-000000000001";
  p.Metadata.Annotations = std::move(annotations);
  p.Spec.Containers = {{.Name = "web", .Image = "registry/team/web:1.2"}};
  kl::ContainerStatus s;
  s.Name = "web";
  s.ID = "containerd://c1";
  p.Status.Containers = {s};
  p.Status.AllContainers = {s};
  return p;
}

// The counter and the switch are atomic because the launcher's thread calls in while the test
// thread reads and sets them. The pod is a plain field, so change it only while no loop runs.
class FakeKubelet final : public kl::KubeUtilInterface {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> reachable{false};
  kl::Pod pod = MakePod({{"ad.kelvane.com/web.logs", R"([{"source":"webapp","service":"shop-web"}])"}});
  // The entity ID is ignored: c1, c2 and c9 all get the same pod, whose only container is c1.
  std::expected<kl::PodPtr, util::Error> GetPodForEntityID(const util::Context&, std::string_view) override {
    // Counted before the switch is read, so failed lookups count too and a test can wait for a
    // retry by the number of calls.
    ++calls;
    if (!reachable) return std::unexpected(errors::NewRetriable("podlist", util::Error("connection refused")));
    return std::make_shared<kl::Pod>(pod);
  }
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return ""; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's folders.
    base_ = fs::temp_directory_path() / ("kel-k8slogs-" + std::to_string(::getpid()));
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  Launcher Make(bool collectAll) {
    // Built in the return statement itself: a launcher holds a thread and a mutex and cannot be
    // moved, so returning a named local would not compile.
    return Launcher(std::make_shared<config::LogSources>(), std::make_shared<service::Services>(), kubelet_, collectAll,
                    util::RealClock(), base_.string());
  }
  fs::path base_;
  std::shared_ptr<FakeKubelet> kubelet_ = std::make_shared<FakeKubelet>();
};

TEST_F(LauncherTest, OnlyKubernetesNamesReachThePathPattern) {
  struct Case {
    const char* what;
    std::function<void(kl::Pod&, kl::ContainerStatus&)> change;
    bool ok;
  };
  // Each row changes one field. A namespace of "*", for example, would turn the folder part of the
  // pattern into one that also matches pods of other namespaces.
  for (const Case& c : std::vector<Case>{
           {"as is", [](kl::Pod&, kl::ContainerStatus&) {}, true},
           {"dotted pod name", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.Name = "web.v2-1"; }, true},
           {"static pod hash UID", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.UID = "a1b2c3d4e5f6"; }, true},
           {"glob in namespace", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.Namespace = "*"; }, false},
           {"dots in namespace", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.Namespace = ".."; }, false},
           {"slash in pod", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.Name = "a/../../etc"; }, false},
           {"bracket in UID", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.UID = "[0-9]"; }, false},
           {"question in container", [](kl::Pod&, kl::ContainerStatus&s) { s.Name = "we?"; }, false},
           {"upper case container", [](kl::Pod&, kl::ContainerStatus&s) { s.Name = "Web"; }, false},
           {"empty UID", [](kl::Pod&p, kl::ContainerStatus&) { p.Metadata.UID.clear(); }, false},
       }) {
    kl::Pod p = MakePod();
    // A copy, so a row that renames the container leaves the status inside the pod as it was.
    kl::ContainerStatus s = p.Status.Containers[0];
    c.change(p, s);
    // The returned error tests true when a name is refused, hence the negation.
    EXPECT_EQ(!ValidateNames(p, s), c.ok) << c.what;
  }
}

TEST_F(LauncherTest, SourcesFromAnnotationsAndCollectAll) {
  Launcher off = Make(false);
  Launcher on = Make(true);
  struct Case {
    const char* what;
    std::map<std::string, std::string> annotations;
    bool collectAll;
    std::string source, service;  // "" source: no source
  };
  for (const Case& c : std::vector<Case>{
           {"annotation",
            {{"ad.kelvane.com/web.logs", R"([{"source":"webapp","service":"shop-web"}])"}},
            false,
            "webapp",
            "shop-web"},
           {"first usable entry",
            {{"ad.kelvane.com/web.logs", R"([{"type":"docker","source":"d"},{"source":"c"}])"}},
            false,
            "c",
            "c"},
           {"not json", {{"ad.kelvane.com/web.logs", "{oops"}}, true, "", ""},
           {"no annotation, collect-all off", {}, false, "", ""},
           {"no annotation, collect-all on", {}, true, "web", "web"},
       }) {
    kl::Pod p = MakePod(c.annotations);
    auto src = (c.collectAll ? on : off).getSource(p, p.Status.Containers[0]);
    // The "not json" row runs with collect-all on and still expects no source: a broken annotation
    // is an error and does not fall back to the container's defaults.
    if (c.source.empty()) {
      EXPECT_FALSE(src) << c.what;
      continue;
    }
    ASSERT_TRUE(src) << c.what << ": " << src.error().message();
    const auto& cfg = *(*src)->Config;
    EXPECT_EQ(cfg.Source, c.source) << c.what;
    // The collect-all row has "web" for both values, so it is picked by its title. The std::string
    // makes this a comparison of text, not of pointers.
    if (c.service != c.source || c.what == std::string("no annotation, collect-all on")) {
      EXPECT_EQ(cfg.Service, c.service) << c.what;
    }
    EXPECT_EQ(cfg.Type, "file");
    EXPECT_TRUE(cfg.Untrusted);
    EXPECT_EQ(cfg.Identifier, "c1");
    EXPECT_EQ((*src)->Name, "shop/web-5d6f7-x2k9p/web");
  }
  kl::Pod bad = MakePod({{"ad.kelvane.com/web.logs", "{oops"}});
  auto err = on.getSource(bad, bad.Status.Containers[0]);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "could not parse kubernetes annotation {oops");
}

// The steps build on each other in one folder, so their order matters. With nothing on disk the
// namespace_pod_UID layout is the answer.
TEST_F(LauncherTest, PathLayouts) {
  Launcher l = Make(true);
  kl::Pod p = MakePod();
  const auto& c = p.Status.Containers[0];
  const fs::path latest = base_ / "shop_web-5d6f7-x2k9p_0d5e2c1a-1111-4c8e-9d53-000000000001" / "web" / "*.log";
  EXPECT_EQ(l.getPath(p, c), latest.string());
  fs::create_directories(base_ / p.Metadata.UID);
  std::ofstream(base_ / p.Metadata.UID / "web_0.log") << "x\n";
  EXPECT_EQ(l.getPath(p, c), (base_ / p.Metadata.UID / "web_*.log").string());
  // web_0.log from the step before is still there, so this also shows that a container folder
  // under the UID wins over flat files.
  fs::create_directories(base_ / p.Metadata.UID / "web");
  EXPECT_EQ(l.getPath(p, c), (base_ / p.Metadata.UID / "web" / "*.log").string());
}

// The Kubernetes candidate of the container launcher: no pod folder, never
// (and the kubelet is not asked); a kubelet not ready yet, later, on its
// client's retrier; a ready kubelet, now.
TEST_F(LauncherTest, Availability) {
  ::kelvane::config::DetectFeatures(::kelvane::config::Global());
  retry::Retrier kubeRetrier;
  // Set up and then triggered once, so that the attempt fails and LastError has "connection
  // refused" to give to the probe below.
  ASSERT_FALSE(kubeRetrier.SetupRetrier(retry::Config{.Name = "kubeutil",
                                                      .AttemptMethod = [] { return util::Error("connection refused"); },
                                                      .Strategy = retry::Strategy::Backoff,
                                                      .InitialRetryDelay = std::chrono::seconds(1),
                                                      .MaxRetryDelay = std::chrono::minutes(5)}));
  (void)kubeRetrier.TriggerRetry();
  struct Case {
    const char* name;
    bool folder;
    bool ready;
    bool wantAvailable;
    bool wantRetrier;
    std::string wantLine;
  };
  const Case cases[] = {
      {"no pod folder", false, true, false, false, ""},
      {"kubelet not ready", true, false, false, true, "Kubernetes launcher is not available: "},
      {"kubelet ready", true, true, true, false, "Kubernetes launcher is available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row, so the count of one message below covers this row alone.
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "info");
    int asked = 0;
    AvailabilityProbe probe;
    probe.basePath = c.folder ? base_.string() : (base_ / "absent").string();
    probe.getKubeUtil = [&]() -> std::expected<std::shared_ptr<kl::KubeUtilInterface>, util::Error> {
      ++asked;
      if (!c.ready) return std::unexpected(kubeRetrier.LastError());
      return kubelet_;
    };
    probe.retrier = [&] { return &kubeRetrier; };
    container::Availability a = IsAvailable(probe);
    EXPECT_EQ(a.available, c.wantAvailable);
    EXPECT_EQ(a.retrier, c.wantRetrier ? &kubeRetrier : nullptr);
    // Without the folder the kubelet must not be asked at all; with it, exactly once.
    EXPECT_EQ(asked, c.folder ? 1 : 0);
    auto msgs = rec->Messages();
    if (!c.wantLine.empty()) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_TRUE(msgs[0].starts_with(c.wantLine)) << msgs[0];
      if (!c.ready) {
        EXPECT_NE(msgs[0].find("connection refused"), std::string::npos) << msgs[0];
      }
    }
  }
  log::logtest::ResetForTest();
}

TEST(BackoffTest, DelaysThenStop) {
  const util::Time t0 = util::Now();
  Backoff b(t0);
  std::vector<util::Duration> got;
  util::Time now = t0;
  while (auto d = b.Next(now)) {
    got.push_back(*d);
    now += *d;
  }
  // The first four delays add up to 7.5 s, and 8 s is capped to 5 s. Five delays of 5 s then start
  // at 7.5, 12.5, 17.5, 22.5 and 27.5 s. The next request comes at 32.5 s, past the 30 s limit,
  // and gets none. The limit is checked on request, so the last delay may run beyond it.
  EXPECT_EQ(got, (std::vector<util::Duration>{500ms, 1s, 2s, 4s, 5s, 5s, 5s, 5s, 5s}));
}

TEST_F(LauncherTest, RetriesUntilTheKubeletAnswersAndStopDropsPending) {
  auto sources = std::make_shared<config::LogSources>();
  auto services = std::make_shared<service::Services>();
  Launcher l(sources, services, kubelet_, false, util::RealClock(), base_.string());
  l.Start();
  services->AddService(std::make_shared<service::Service>("containerd", "c1", 1));
  ASSERT_TRUE(util::Eventually([&] { return kubelet_->calls >= 2; }, 10s));  // the first retry after 0.5 s
  // The second lookup may already see this, as it is counted before it reads the switch. If not,
  // the next retry follows 1 s later, well within the wait.
  kubelet_->reachable = true;
  ASSERT_TRUE(util::Eventually([&] { return !sources->GetSources().empty(); }, 10s));
  EXPECT_EQ(sources->GetSources()[0]->Config->Source, "webapp");
  // A second unreachable service is pending when the launcher stops.
  kubelet_->reachable = false;
  services->AddService(std::make_shared<service::Service>("containerd", "c2", 1));
  // The lookup for c2 may come before or after this read, so the count after the stop is only
  // required not to be lower.
  const int before = kubelet_->calls;
  l.Stop();
  const int after = kubelet_->calls;
  EXPECT_GE(after, before);
  std::this_thread::yield();
  // Once Stop has returned the loop is over, so a pending retry of c2 must not add a call.
  EXPECT_EQ(kubelet_->calls, after);
}

// Chosen once the kubelet answers, the launcher starts after autodiscovery
// announced the node's containers: it takes those first, once each, also
// when it is started again after a stop.
TEST_F(LauncherTest, ServicesAnnouncedBeforeStartAreTaken) {
  kubelet_->reachable = true;
  auto sources = std::make_shared<config::LogSources>();
  auto services = std::make_shared<service::Services>();
  services->AddService(std::make_shared<service::Service>("containerd", "c1", 0));
  Launcher l(sources, services, kubelet_, false, util::RealClock(), base_.string());
  l.Start();
  ASSERT_TRUE(util::Eventually([&] { return sources->GetSources().size() == 1; }, 10s));
  l.Stop();
  l.Start();
  services->AddService(std::make_shared<service::Service>("containerd", "c9", 1));  // handed over: the loop runs
  l.Stop();
  // c9 adds nothing because the pod lists only c1, and c1, taken again at the second start, must
  // not leave a second source beside the one that outlived the stop.
  EXPECT_EQ(sources->GetSources().size(), 1u);
}

}  // namespace
}  // namespace kelvane::logs::input::kubernetes
