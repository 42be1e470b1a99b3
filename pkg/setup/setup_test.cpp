#include "pkg/setup/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/config/load.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/tagger/collectors/types.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/context.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/hostname/provider.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::setup {
namespace {

// What each program's own code reaches, service by service: the agent all
// of it; spanhub its configuration's secrets, the host name's every step,
// the local tagger over the tag collectors and the workload store;
// taskwatch the same host name, its secrets and its older tagger
// ("cloudfoundry", "static"), the cell's container listing; the tray the
// host name of its flare, cloud steps included, and no container code.
TEST(ServicesOf, EachProgramTakesWhatItReaches) {
  struct Row {
    Service service;
    bool agent, spanhub, taskwatch, lumora;
  };
  const Row rows[] = {
      {Service::kSecrets, true, true, true, false},
      {Service::kCloudHostname, true, true, true, true},
      {Service::kContainerHostname, true, true, true, false},
      {Service::kClusterName, true, true, true, false},
      {Service::kWorkloadCollectors, true, true, false, false},
      {Service::kWorkloadTags, true, true, false, false},
      {Service::kCloudFoundryTags, true, true, true, false},
      {Service::kStaticTags, false, false, true, false},
      {Service::kCloudFoundryContainers, true, false, true, false},
      {Service::kCloudInstance, false, false, false, true},
  };
  ASSERT_EQ(std::size(rows), kServiceCount) << "a service without its row";
  for (const Row& r : rows) {
    EXPECT_EQ(ServicesOf(Program::kAgent).Has(r.service), r.agent) << Name(r.service);
    EXPECT_EQ(ServicesOf(Program::kSpanhub).Has(r.service), r.spanhub) << Name(r.service);
    EXPECT_EQ(ServicesOf(Program::kTaskwatch).Has(r.service), r.taskwatch) << Name(r.service);
    EXPECT_EQ(ServicesOf(Program::kLumora).Has(r.service), r.lumora) << Name(r.service);
  }
}

// Whether the service is in place in this process, seen from the code
// that uses it.
bool Installed(Service s) {
  switch (s) {
    case Service::kSecrets: {
      config::SecretsHooks hooks = config::SetSecretsHooks({});
      const bool set = hooks.decrypt != nullptr && hooks.init != nullptr;
      config::SetSecretsHooks(std::move(hooks));
      return set;
    }
    case Service::kCloudHostname:
      return hostname::GetProvider("ec2") && hostname::GetProvider("gce") && hostname::GetProvider("azure");
    case Service::kContainerHostname: {
      if (!hostname::GetProvider("docker") || !hostname::GetProvider("kubelet")) return false;
      // An engine that is not there, asked by a client that is.
      ::setenv("DOCKER_HOST", "unix:///nonexistent/kelvane-setup-test.sock", 1);
      auto name = docker::HostnameProvider(util::Background());
      return !name && name.error().message() != "docker client is not available";
    }
    case Service::kClusterName:
      return clustername::ClusterNameLookupInstalled();
    case Service::kWorkloadCollectors: {
      const auto& c = workloadmeta::DefaultCatalog();
      return c.contains("docker") && c.contains("containerd") && c.contains("kubelet") && c.contains("ecs");
    }
    case Service::kWorkloadTags:
      return tagger::collectors::DefaultCatalog().contains("workloadmeta");
    case Service::kCloudFoundryTags:
      return tagger::collectors::DefaultCatalog().contains("cloudfoundry");
    case Service::kStaticTags:
      return tagger::collectors::DefaultCatalog().contains("static");
    case Service::kCloudFoundryContainers:
      return containers::collectors::Catalog().contains("cloudfoundry");
    case Service::kCloudInstance:
      for (const auto& [name, d] : diagnosis::GlobalCatalog()) {
        if (name == "EC2 Metadata availability") return true;
      }
      return false;
  }
  return false;
}

template <Program P>
[[noreturn]] void InstallAndCompare() {
  Install<P>();
  Install<P>();  // a second call changes nothing
  int wrong = 0;
  for (size_t i = 0; i < kServiceCount; i++) {
    const auto s = static_cast<Service>(i);
    const bool want = ServicesOf(P).Has(s);
    if (Installed(s) != want) {
      std::fprintf(stderr, "%s: %s is %s\n", std::string(Name(P)).c_str(), std::string(Name(s)).c_str(),
                   want ? "missing" : "installed though the program does not take it");
      wrong++;
    }
  }
  std::fflush(stderr);
  ::_exit(wrong == 0 ? 0 : 1);
}

// Each program's install, in a process of its own (the services are
// process-wide): exactly the services of its row are in place after it.
TEST(Install, PutsInPlaceExactlyTheRowOfTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InstallAndCompare<Program::kAgent>(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(InstallAndCompare<Program::kSpanhub>(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(InstallAndCompare<Program::kTaskwatch>(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(InstallAndCompare<Program::kLumora>(), testing::ExitedWithCode(0), "");
}

TEST(Install, NothingInstalledBeforeIt) {
  for (size_t i = 0; i < kServiceCount; i++) {
    EXPECT_FALSE(Installed(static_cast<Service>(i))) << Name(static_cast<Service>(i));
  }
}

}  // namespace
}  // namespace kelvane::setup
