#include "pkg/config/features.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/system/system.h"
#include "platform/pipe/pipe.h"

namespace kelvane::config {
namespace {

using namespace std::chrono_literals;

constexpr util::Duration kProbeTimeout = 500ms;

util::Mutex probes_mu;
FeatureProbes& Probes() REQUIRES(probes_mu) {
  static FeatureProbes probes = HostFeatureProbes();
  return probes;
}
FeatureProbes CurrentProbes() {
  util::MutexLock lock(probes_mu);
  return Probes();
}

// Detection reads the probes with the features locked.
util::SharedMutex features_mu ACQUIRED_BEFORE(probes_mu);
std::shared_ptr<const FeatureMap> detected GUARDED_BY(features_mu);  // null before the first detection

bool NotEmpty(const FeatureProbes& p, const char* name) {
  auto v = p.getenv(name);
  return v && !v->empty();
}

bool IsKubernetesWith(const FeatureProbes& p) {
  return NotEmpty(p, "KUBERNETES_SERVICE_PORT") || NotEmpty(p, "KUBERNETES");
}

void DetectKubernetes(FeatureMap& f, const Config& cfg, const FeatureProbes& p) {
  if (!IsKubernetesWith(p)) return;
  f.Add(kKubernetes);
  if (cfg.GetBool("orchestrator_explorer.enabled")) f.Add(kKubeOrchestratorExplorer);
}

void DetectDocker(FeatureMap& f, const FeatureProbes& p) {
  if (p.getenv("DOCKER_HOST")) {
    f.Add(kDocker);
    return;
  }
  const std::string pipe = DockerEnginePipe();
  auto [exists, reachable] = p.checkSocket(pipe, kProbeTimeout);
  if (!exists) return;
  if (!reachable) {
    log::Infof("Agent found Docker socket at: %s but socket not reachable (permissions?)", pipe);
    return;
  }
  f.Add(kDocker);
  // Docker clients made after the load find the engine through DOCKER_HOST.
  auto setenv = p.setenv;
  AddOverrideFunc([setenv, pipe](Config&) { setenv("DOCKER_HOST", platform::pipe::ClientURL(pipe)); });
}

void DetectContainerd(FeatureMap& f, const Config& cfg, const FeatureProbes& p) {
  std::string path = cfg.GetString("cri_socket_path");
  if (path.empty() && !p.fileExists("/.dockerenv")) {
    const std::string pipe = ContainerdPipe();
    auto [exists, reachable] = p.checkSocket(pipe, kProbeTimeout);
    if (exists && !reachable) {
      log::Infof("Agent found cri socket at: %s but socket not reachable (permissions?)", pipe);
    } else if (exists) {
      path = pipe;
      AddOverride("cri_socket_path", pipe);
    }
  }
  if (!path.empty() && path.find("containerd") != std::string::npos) f.Add(kContainerd);
  // The "cri" feature is known but never detected here.
}

void DetectFargate(FeatureMap& f, const Config& cfg, const FeatureProbes& p) {
  if (NotEmpty(p, "ECS_FARGATE")) {
    f.Add(kECSFargate);
    return;
  }
  if (cfg.GetBool("eks_fargate")) {
    f.Add(kEKSFargate);
    f.Add(kKubernetes);
  }
}

void detectCloudFoundry(FeatureMap& f, const Config& cfg) {
  if (cfg.GetBool("cloud_foundry")) f.Add(kCloudFoundry);
}

void excludeFeatures(FeatureMap& f, const std::vector<std::string>& filters) {
  std::vector<std::unique_ptr<RE2>> compiled;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& raw : filters) {
    std::string filter = raw;
    if (filter.size() > 4 && filter.starts_with("name:")) filter = filter.substr(5);
    filter = util::AsciiLower(filter);
    auto re = std::make_unique<RE2>(filter, opts);
    if (!re->ok()) {
      (void)log::Warnf("Unbale to parse exclude feature filter: '%s'", filter);
      continue;
    }
    compiled.push_back(std::move(re));
  }
  std::vector<Feature> remove;
  for (const auto& feature : f) {
    for (const auto& re : compiled) {
      if (RE2::PartialMatch(feature, *re)) {
        remove.push_back(feature);
        break;
      }
    }
  }
  for (const auto& r : remove) f.Remove(r);
}

[[noreturn]] void NotDetectedYet() {
  std::fputs("Trying to access features before detection has run\n", stderr);
  std::abort();
}

}  // namespace

std::string FeatureMap::String() const {
  std::string out;
  for (const auto& f : set_) {
    if (!out.empty()) out += ",";
    out += f;
  }
  return out;
}

const std::vector<Feature>& KnownFeatures() {
  static const std::vector<Feature> known = {Feature(kDocker),
                                             Feature(kContainerd),
                                             Feature(kCri),
                                             Feature(kKubernetes),
                                             Feature(kECSFargate),
                                             Feature(kEKSFargate),
                                             Feature(kKubeOrchestratorExplorer),
                                             Feature(kCloudFoundry)};
  return known;
}

FeatureProbes HostFeatureProbes() {
  FeatureProbes p;
  p.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  p.setenv = [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); };
  p.checkSocket = [](const std::string& path, util::Duration timeout) {
    return system::CheckSocketAvailable(path, timeout);
  };
  p.fileExists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  return p;
}

FeatureProbes SetFeatureProbes(FeatureProbes probes) {
  util::MutexLock lock(probes_mu);
  FeatureProbes prev = Probes();
  Probes() = std::move(probes);
  return prev;
}

std::string DockerEnginePipe() { return platform::pipe::SocketPath("//./pipe/docker_engine"); }
std::string ContainerdPipe() { return platform::pipe::SocketPath("//./pipe/containerd-containerd"); }

bool IsAutoconfigEnabled() { return IsAutoconfigEnabled(Global()); }

bool IsAutoconfigEnabled(const Config& cfg) {
  const FeatureProbes p = CurrentProbes();
  for (const char* name : {"AUTOCONFIG_FROM_ENVIRONMENT", "AUTCONFIG_FROM_ENVIRONMENT"}) {
    auto v = p.getenv(name);
    if (!v) continue;
    const std::optional<bool> value = util::ParseBoolText(*v);
    if (!value) {
      (void)log::Errorf(
          "Unable to parse Autoconf value: '%s', err: %v - autoconfig from environment will be deactivated", *v,
          util::Errorf("strconv.ParseBool: parsing %q: invalid syntax", *v));
      return false;
    }
    (void)log::Warnf(
        "Usage of '%s' variable is deprecated - please use ZR_AUTOCONFIG_FROM_ENVIRONMENT or "
        "'autoconfig_from_environment' in config file",
        name);
    return *value;
  }
  return cfg.GetBool("autoconfig_from_environment");
}

void DetectFeatures(Config& cfg) {
  const FeatureProbes p = CurrentProbes();
  util::WriterLock lock(features_mu);
  auto features = std::make_shared<FeatureMap>();
  if (!IsAutoconfigEnabled(cfg)) {
    (void)log::Warnf(
        "Deactivating Autoconfig will disable most components. It's recommended to use "
        "autoconfig_exclude_features and autoconfig_include_features to activate/deactivate features selectively");
  } else {
    DetectKubernetes(*features, cfg, p);
    DetectDocker(*features, p);
    DetectContainerd(*features, cfg, p);
    DetectFargate(*features, cfg, p);
    detectCloudFoundry(*features, cfg);

    excludeFeatures(*features, cfg.GetStringSlice("autoconfig_exclude_features"));

    for (const auto& entry : cfg.GetStringSlice("autoconfig_include_features")) {
      std::string name = util::AsciiLower(entry);
      bool known = false;
      for (const auto& k : KnownFeatures()) known = known || k == name;
      if (known) {
        features->Add(name);
      } else {
        (void)log::Warnf("Unknown feature in autoconfig_include_features: %s - discarding", name);
      }
    }
    log::Infof("Features detected from environment: %v", features->String());
  }
  detected = std::move(features);
}

std::shared_ptr<const FeatureMap> GetDetectedFeatures() {
  util::ReaderLock lock(features_mu);
  if (!detected) NotDetectedYet();
  return detected;
}

bool IsFeaturePresent(std::string_view feature) { return GetDetectedFeatures()->Has(feature); }

void ResetDetectedFeaturesForTest() {
  util::WriterLock lock(features_mu);
  detected.reset();
}

bool IsKubernetes() { return IsKubernetesWith(CurrentProbes()); }
bool IsDockerRuntime() { return CurrentProbes().fileExists("/.dockerenv"); }
bool IsECSFargate() { return NotEmpty(CurrentProbes(), "ECS_FARGATE"); }
bool IsContainerized() { return NotEmpty(CurrentProbes(), "DOCKER_KEL_AGENT"); }
bool IsDockerSwarm() { return NotEmpty(CurrentProbes(), "DOCKER_SWARM"); }

}  // namespace kelvane::config
