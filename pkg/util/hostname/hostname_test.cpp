/*
 * Tests the resolution from end to end against made-up answers from its sources. The fixture swaps
 * the hooks of the source libraries for lambdas that read one World, and a test changes that
 * World, installs it and asks for the name. The cache and the published map belong to the whole
 * process, so they are cleared before each test and before each case of the table. TearDown puts
 * the saved hooks back. The last test needs no fixture, because Fqdn uses neither the cache nor
 * the sources.
 */
#include "pkg/util/hostname/hostname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "pkg/config/keys.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/util/fargate/fargate.h"
#include "pkg/util/hostname/kubelet/kubelet.h"
#include "pkg/util/hostname/provider.h"
#include "pkg/util/hostname/sources/sources.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"

namespace kelvane::hostname {
namespace {

using Answer = std::expected<std::string, util::Error>;
// Ok and Fail give both outcomes the same type, so a World member can be switched from one to the
// other by plain assignment.
Answer Ok(std::string s) { return s; }
Answer Fail(std::string s) { return std::unexpected(util::Error(std::move(s))); }

// Stands in for the kubelet client with two answers that Install copies from the World. Its own
// defaults matter only until then.
class FakeKubeUtil : public kubelet::KubeUtilInterface {
 public:
  Answer node = Fail("no pods");
  std::expected<bool, util::Error> hostNetwork = true;
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return node; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return hostNetwork; }
};

// Everything the resolution asks, with a plain non-cloud, non-container
// host as the starting point.
struct World {
  std::string hostname;                      // `hostname`
  std::optional<std::string> fileContent;    // `hostname_file` with this content
  bool fqdnFlag = false;                     // `hostname_fqdn`
  bool skipValidation = false;               // `skip_hostname_validation`
  bool fargate = false;
  // The texts of the failing defaults matter: the table expects to find some of them again,
  // unchanged, in the published errors.
  Answer gce = Fail("unable to retrieve hostname from GCE: no metadata");
  bool containerized = false;
  // The mode is only asked for in a container. With "host" and the kubelet's default answers, the
  // OS name stays usable there.
  Answer uts = Ok("host");
  std::set<std::string> features;
  Answer docker = Fail("unable to get Docker info: down");
  // Unset means that the kubelet can't be reached at all, which differs from a node whose name is
  // empty.
  std::optional<std::string> kubeNode;
  std::expected<bool, util::Error> kubeHostNetwork = true;
  std::string cluster;
  Answer os = Ok("myhost");
  // Differs from the OS name on purpose, so a result shows which of the two was used.
  Answer fqdn = Ok("myhost.example.com");
  bool ecs = false;
  Answer ec2 = Fail("no EC2 metadata");
  Answer azure = Fail("no Azure metadata");
  std::vector<std::string> azureIDs;
};

// Each test starts from a plain World that SetUp installs. The hooks capture the fixture, so they
// must not outlive it; saved_ holds what TearDown needs to put back.
class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud, container and Kubernetes sources, as the programs register them.
    sources::Register();
    dir_ = std::filesystem::temp_directory_path() / ("hostname-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ResetHostnameCacheForTest();
    // Get returns the general variable type, so the cast also checks that "errors" really is a map
    // before it is used.
    auto errors = std::dynamic_pointer_cast<expvar::Map>(PublishedHostnameVars().Get("errors"));
    ASSERT_TRUE(errors);
    // Empties the map, since entries from an earlier test would otherwise look like results of
    // this one.
    errors->Init();
    // The setters return the previous value, so passing an empty one is the way to read it. The
    // services and hooks stay empty until Install fills them, so nothing may resolve a name in
    // between.
    saved_.services = SetHostServices({});
    saved_.gce = gce::SetHostnameImpl(nullptr);
    saved_.ec2 = ec2::SetInstanceIDImpl(nullptr);
    saved_.ecs = ecs::SetIsECSInstanceImpl(nullptr);
    saved_.fargate = fargate::SetECSFargateImpl(nullptr);
    saved_.azure = azure::SetHostnameImpl(nullptr);
    saved_.azureIDs = azure::SetIdentifiersImpl(nullptr);
    saved_.docker = docker::SetHostnameImpl(nullptr);
    saved_.kube = kubelet::SetKubeUtilGetter(nullptr);
    saved_.cluster = clustername::SetClusterNameImpl(nullptr);
    saved_.kubeFeature = kubelet::SetKubernetesFeatureCheckForTest(nullptr);
    // Captures what the resolution reports to the inventory, so a test can check
    // "hostname_source".
    saved_.sink = inventories::SetAgentMetadataSink(
        [this](std::string_view name, const std::string& v) { metadata_[std::string(name)] = v; });
    Install(World{});
  }
  void TearDown() override {
    // Drops the made-up name, which would otherwise stay cached for whatever runs next in the
    // process.
    ResetHostnameCacheForTest();
    auto& cfg = config::Global();
    cfg.Set("hostname", "");
    cfg.Set("hostname_file", "");
    cfg.Set("hostname_fqdn", false);
    cfg.Set("skip_hostname_validation", false);
    SetHostServices(saved_.services);
    gce::SetHostnameImpl(saved_.gce);
    ec2::SetInstanceIDImpl(saved_.ec2);
    ecs::SetIsECSInstanceImpl(saved_.ecs);
    fargate::SetECSFargateImpl(saved_.fargate);
    azure::SetHostnameImpl(saved_.azure);
    azure::SetIdentifiersImpl(saved_.azureIDs);
    docker::SetHostnameImpl(saved_.docker);
    kubelet::SetKubeUtilGetter(saved_.kube);
    clustername::SetClusterNameImpl(saved_.cluster);
    kubelet::SetKubernetesFeatureCheckForTest(saved_.kubeFeature);
    inventories::SetAgentMetadataSink(saved_.sink);
    // Removes the directory with any host-name file that Install wrote there.
    std::filesystem::remove_all(dir_);
  }

  // Puts a World into effect through the configuration and the hooks. It doesn't touch the cache,
  // so after a first resolution the new World shows only once the cache is reset.
  void Install(const World& w) {
    // The lambdas below read this copy when they are called, so the caller's World may go out of
    // scope.
    world_ = w;
    auto& cfg = config::Global();
    cfg.Set("hostname", w.hostname);
    cfg.Set("hostname_fqdn", w.fqdnFlag);
    cfg.Set("skip_hostname_validation", w.skipValidation);
    // Fixed values, so that a setting left over from elsewhere can't change the result.
    cfg.Set("eks_fargate", false);
    cfg.Set("ec2_use_windows_prefix_detection", false);
    if (w.fileContent) {
      auto path = dir_ / "hostname";
      // The temporary stream closes at the end of the statement, so the content is on disk before
      // the provider opens the file.
      std::ofstream(path) << *w.fileContent;
      cfg.Set("hostname_file", path.string());
    } else {
      // Clears the path of an earlier case, whose file may still be in the directory.
      cfg.Set("hostname_file", "");
    }
    HostServices s;
    s.osHostname = [this] { return world_.os; };
    s.systemFQDN = [this] { return world_.fqdn; };
    s.agentUTSMode = [this](const util::Context&) { return world_.uts; };
    s.isContainerized = [this] { return world_.containerized; };
    s.isFeaturePresent = [this](std::string_view f) { return world_.features.contains(std::string(f)); };
    SetHostServices(s);
    gce::SetHostnameImpl([this](const util::Context&) { return world_.gce; });
    ec2::SetInstanceIDImpl([this](const util::Context&) { return world_.ec2; });
    ecs::SetIsECSInstanceImpl([this] { return world_.ecs; });
    fargate::SetECSFargateImpl([this](const util::Context&) { return world_.fargate; });
    azure::SetHostnameImpl([this](const util::Context&) { return world_.azure; });
    azure::SetIdentifiersImpl([this](const util::Context&) -> std::expected<std::vector<std::string>, util::Error> {
      return world_.azureIDs;
    });
    docker::SetHostnameImpl([this](const util::Context&) { return world_.docker; });
    // The return type is spelled out because the two return statements have different types.
    kubelet::SetKubeUtilGetter([this]() -> std::expected<std::shared_ptr<kubelet::KubeUtilInterface>, util::Error> {
      if (!world_.kubeNode) return std::unexpected(util::Error("kubelet not reachable"));
      auto ku = std::make_shared<FakeKubeUtil>();
      ku->node = *world_.kubeNode;
      ku->hostNetwork = world_.kubeHostNetwork;
      return ku;
    });
    clustername::SetClusterNameImpl([this](const util::Context&, std::string_view) { return world_.cluster; });
    // Answers from the same feature set as isFeaturePresent, so the kubelet code and the
    // resolution agree on whether Kubernetes is there.
    kubelet::SetKubernetesFeatureCheckForTest([this] { return world_.features.contains("kubernetes"); });
  }

  // Copies the published errors into a plain map. An entry that isn't a String makes the cast
  // throw, which fails the test.
  std::map<std::string, std::string> Errors() const {
    std::map<std::string, std::string> out;
    auto errors = std::dynamic_pointer_cast<expvar::Map>(PublishedHostnameVars().Get("errors"));
    errors->Do([&](const expvar::KeyValue& kv) {
      out[std::string(kv.key)] = dynamic_cast<const expvar::String&>(kv.value).Value();
    });
    return out;
  }
  std::string PublishedProvider() const {
    return std::dynamic_pointer_cast<expvar::String>(PublishedHostnameVars().Get("provider"))->Value();
  }

  std::filesystem::path dir_;
  World world_;
  std::map<std::string, std::string> metadata_;
  // The values SetUp took out, one for each hook, for TearDown to restore.
  struct {
    HostServices services;
    gce::HostnameFunc gce;
    ec2::InstanceIDFunc ec2;
    std::function<bool()> ecs;
    fargate::IsFargateFunc fargate;
    azure::HostnameFunc azure;
    azure::IdentifiersFunc azureIDs;
    docker::HostnameFunc docker;
    kubelet::KubeUtilGetter kube;
    clustername::ClusterNameFunc cluster;
    kubelet::FeatureCheck kubeFeature;
    inventories::AgentMetadataSink sink;
  } saved_;
};

// The messages are written out again here, so an accidental change to the wording in the code
// fails the tests.
const char kNoName[] =
    "unable to reliably determine the host name. You can define one in the agent config file or in your hosts file";
const char kNotAWS[] =
    "not retrieving hostname from AWS: the host is not an ECS instance and other providers already retrieve "
    "non-default hostnames";

// Each case changes a plain World and states the name, the provider and the recorded errors.
// Together they fix the order of the sources and what happens when one of them fails.
TEST_F(HostnameTest, SourcesAndPrecedence) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string wantName;
    std::string wantProvider;
    std::string wantError;                          // empty: success
    // An empty text means the opposite of the rest: the key must be absent, because the source
    // wasn't asked.
    std::map<std::string, std::string> wantErrors;  // entries that must be published
  };
  const std::vector<Case> cases = {
      {"valid configured name wins over everything",
       [](World& w) {
         // GCE and Azure would both answer too, so the case fails if the configuration doesn't end
         // the search.
         w.hostname = "cfg-host";
         w.gce = Ok("gce-host");
         w.azure = Ok("vm");
       },
       "cfg-host", "configuration", "", {}},
      {"invalid configured name falls to the file",
       [](World& w) {
         // The leading hyphen makes the name invalid, and its error stays published although the
         // file then succeeds. The spaces and line break around "filehost" are trimmed.
         w.hostname = "-bad";
         w.fileContent = "  filehost \n";
         w.gce = Ok("gce-host");
       },
       "filehost", "file", "", {{"configuration/environment", "-bad is not RFC1123 compliant"}}},
      {"empty file is recorded and the automatic sources follow",
       [](World& w) { w.fileContent = " \n"; },
       "myhost", "os", "", {{"configuration/environment", "hostname is empty"}}},
      {"Fargate task has no name and no error",
       [](World& w) {
         // GCE has a name ready, which shows that the Fargate check comes first.
         w.fargate = true;
         w.gce = Ok("gce-host");
       },
       "", "", "", {}},
      {"GCE wins over the other automatic sources",
       [](World& w) {
         // Azure replaces the names of other automatic sources, but a GCE name returns before
         // Azure is asked.
         w.gce = Ok("gce-host");
         w.azure = Ok("vm");
       },
       "gce-host", "gce", "", {}},
      {"operating system name on a plain host",
       [](World&) {},
       "myhost", "os", "",
       {{"gce", "unable to retrieve hostname from GCE: no metadata"},
        {"aws", kNotAWS},
        {"azure", "no Azure metadata"}}},
      {"FQDN with hostname_fqdn", [](World& w) { w.fqdnFlag = true; }, "myhost.example.com", "fqdn", "", {}},
      {"FQDN lookup failure is recorded",
       [](World& w) { w.fqdn = Fail("lookup myhost: no such host"); },
       "myhost", "os", "", {{"fqdn", "lookup myhost: no such host"}}},
      {"container name replaces the FQDN",
       [](World& w) {
         // The UTS mode is "host", so the FQDN is found first and becomes the candidate; the
         // Docker name then replaces it.
         w.fqdnFlag = true;
         w.containerized = true;
         w.features = {"docker"};
         w.docker = Ok("dockerhost");
       },
       "dockerhost", "container", "", {}},
      {"container without host UTS mode and no engine: nothing",
       [](World& w) {
         // A private UTS mode rules out the FQDN and the OS name, and Docker fails by default, so
         // no source is left.
         w.containerized = true;
         w.uts = Ok("private");
         w.features = {"docker"};
       },
       "", "", kNoName,
       {{"container", "Unable to get hostname from container API"}, {"all", kNoName}}},
      {"pod without host network: kubelet node and cluster name",
       [](World& w) {
         // The failed UTS lookup passes the question to the kubelet, which says the pod isn't on
         // the host's network. The OS is therefore never asked, and the name joins the node with
         // the cluster, whose underscore becomes a hyphen.
         w.containerized = true;
         w.uts = Fail("could not detect agent UTS mode: no engine");
         w.features = {"kubernetes"};
         w.kubeNode = "node1";
         w.kubeHostNetwork = false;
         w.cluster = "my_cluster";
       },
       "node1-my-cluster", "container", "", {{"os", ""}}},
      {"EC2 default name becomes the instance ID",
       [](World& w) {
         // The OS name counts as an EC2 default, so the instance ID takes its place.
         w.os = Ok("ip-10-0-0-1");
         w.ec2 = Ok("i-0abc");
       },
       "i-0abc", "aws", "", {}},
      {"EC2 default name kept when the instance ID fails",
       [](World& w) { w.os = Ok("IP-10-0-0-1"); },
       "IP-10-0-0-1", "os", "", {{"aws", "Unable to determine hostname from EC2: no EC2 metadata"}}},
      {"invalid instance ID is refused",
       [](World& w) {
         // "domu-1" is an EC2 default too, but the ID fails validation, so the OS name stays and
         // the reason is recorded.
         w.os = Ok("domu-1");
         w.ec2 = Ok("i_bad.");
       },
       "domu-1", "os", "", {{"aws", "EC2 instance ID is not a valid hostname: i_bad. is not RFC1123 compliant"}}},
      {"ECS instance takes the instance ID over a plain name",
       [](World& w) {
         // The OS name is still "myhost", which is no EC2 default, so the ECS flag alone brings in
         // the instance ID.
         w.ecs = true;
         w.ec2 = Ok("i-0abc");
       },
       "i-0abc", "aws", "", {}},
      {"Azure name wins over earlier automatic sources",
       [](World& w) {
         // The name changes twice on the way: the OS gives "ip-10-0-0-1", EC2 makes it "i-0abc",
         // and Azure makes it "vm1".
         w.os = Ok("ip-10-0-0-1");
         w.ec2 = Ok("i-0abc");
         w.azure = Ok("vm1");
         // The two differ only in case and must both come through, in this order.
         w.azureIDs = {"urn:azure:/sub/x", "urn:azure:/SUB/X"};
       },
       "vm1", "azure", "", {}},
      {"operating system failure with nothing else",
       [](World& w) { w.os = Fail("uname failed"); },
       "", "", kNoName, {{"os", "uname failed"}, {"all", kNoName}}},
      {"skipped validation does not turn an unset name into a result",
       [](World& w) { w.skipValidation = true; },
       "myhost", "os", "", {{"configuration/environment", "hostname is empty"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, every case after the first would get the first one's cached answer.
    ResetHostnameCacheForTest();
    std::dynamic_pointer_cast<expvar::Map>(PublishedHostnameVars().Get("errors"))->Init();
    World w;
    c.setup(w);
    Install(w);
    auto got = GetHostnameData(util::Background());
    if (c.wantError.empty()) {
      // A failed assertion leaves the whole test, so the cases after it don't run; the EXPECT
      // checks let the loop go on.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Hostname, c.wantName);
      EXPECT_EQ(got->Provider, c.wantProvider);
      if (c.wantProvider == "azure") {
        EXPECT_EQ(got->Identifiers, w.azureIDs);
      }
      // With no provider, as on Fargate, the published value is still that of an earlier case, so
      // there is nothing to compare.
      if (!c.wantProvider.empty()) {
        EXPECT_EQ(PublishedProvider(), c.wantProvider);
        EXPECT_EQ(metadata_["hostname_source"], c.wantProvider);
      }
    } else {
      ASSERT_FALSE(got.has_value()) << got->Hostname;
      EXPECT_EQ(got.error().message(), c.wantError);
    }
    auto errors = Errors();
    for (const auto& [key, text] : c.wantErrors) {
      if (text.empty()) {
        EXPECT_FALSE(errors.contains(key)) << key;  // source not asked
      } else {
        // A missing key reads as an empty string, so it fails the comparison and the output names
        // the key.
        EXPECT_EQ(errors[key], text) << key;
      }
    }
  }
}

// A change of configuration after the first answer must have no effect: the second World sets
// "other", yet the cached "myhost" comes back.
TEST_F(HostnameTest, FirstResolutionIsKeptForTheProcess) {
  Install(World{});
  auto first = GetHostname(util::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "myhost");
  World changed;
  changed.hostname = "other";
  Install(changed);
  auto again = GetHostname(util::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "myhost");
}

// The first call runs the resolution and the next two read the cached record, so this fails if a
// cached failure ever comes back as an empty name.
TEST_F(HostnameTest, FailureIsReportedOnEveryCall) {
  World w;
  w.os = Fail("uname failed");
  Install(w);
  for (int i = 0; i < 3; ++i) {
    auto got = GetHostname(util::Background());
    ASSERT_FALSE(got.has_value()) << "call " << i << " gave '" << *got << "'";
    EXPECT_EQ(got.error().message(), kNoName);
  }
}

TEST_F(HostnameTest, PublishedMapHasProviderAndErrors) {
  Install(World{});
  ASSERT_TRUE(GetHostname(util::Background()).has_value());
  // Looks the map up by its public name, not through PublishedHostnameVars, so this also checks
  // that it was published.
  auto published = expvar::Get("hostname");
  ASSERT_TRUE(published);
  const std::string json = published->JSON();
  // The search string includes the space after the colon, so it depends on how the map writes its
  // JSON.
  EXPECT_NE(json.find("\"provider\": \"os\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"errors\": {"), std::string::npos) << json;
}

TEST(FqdnTest, LoopbackAndUnresolvable) {
  // Numeric and /etc/hosts lookups only: nothing leaves the machine.
  const std::string got = Fqdn("127.0.0.1");
  // The reverse name of the loopback address depends on the machine, so the test asks only that
  // there is one or that the address itself comes back.
  EXPECT_FALSE(got.empty());
  // A host that can't be looked up is returned as it was given, here the empty string.
  EXPECT_EQ(Fqdn(""), "");
}

}  // namespace
}  // namespace kelvane::hostname
