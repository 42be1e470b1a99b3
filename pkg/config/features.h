// Environment features detected at the end of every configuration load,
// so components ask IsFeaturePresent instead of probing the host.
//
//   if (config::IsFeaturePresent(config::Docker)) { ... start the Docker collector ... }
//
// The detected set is replaced whole by each detection and never changed
// in place; readers may keep what GetDetectedFeatures gave them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/duration.h"

namespace kelvane::config {

using Feature = std::string;

inline constexpr std::string_view kDocker = "docker";
inline constexpr std::string_view kContainerd = "containerd";
inline constexpr std::string_view kCri = "cri";
inline constexpr std::string_view kKubernetes = "kubernetes";
inline constexpr std::string_view kECSFargate = "ecsfargate";
inline constexpr std::string_view kEKSFargate = "eksfargate";
inline constexpr std::string_view kKubeOrchestratorExplorer = "orchestratorexplorer";
inline constexpr std::string_view kCloudFoundry = "cloudfoundry";

// A set of features.
class FeatureMap {
 public:
  bool Has(std::string_view f) const { return set_.find(f) != set_.end(); }
  void Add(std::string_view f) { set_.emplace(f); }
  void Remove(std::string_view f) {
    if (auto it = set_.find(f); it != set_.end()) set_.erase(it);
  }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }
  // The names joined with ",".
  std::string String() const;

 private:
  std::set<Feature, std::less<>> set_;
};

// The known features, in registration order.
const std::vector<Feature>& KnownFeatures();

// How detection looks at the host; tests replace these.
struct FeatureProbes {
  // A variable of the process environment; none when it does not exist.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // Sets a variable of the process environment.
  std::function<void(const std::string& name, const std::string& value)> setenv;
  // Whether the pipe or socket exists, and whether it accepted a connection.
  std::function<std::pair<bool, bool>(const std::string& path, util::Duration timeout)> checkSocket;
  // Whether a file exists ("/.dockerenv").
  std::function<bool(const std::string& path)> fileExists;
};

// The host's probes.
FeatureProbes HostFeatureProbes();
// Replaces the probes every detection and predicate uses; returns the
// previous ones.
FeatureProbes SetFeatureProbes(FeatureProbes probes);

// The sockets probed for the Docker engine and containerd (the named pipes
// "//./pipe/docker_engine" and "//./pipe/containerd-containerd").
std::string DockerEnginePipe();
std::string ContainerdPipe();

// Runs a detection on `cfg` and publishes the result.
void DetectFeatures(Config& cfg);
// The detected set. Before the first detection the program stops with
// "Trying to access features before detection has run".
std::shared_ptr<const FeatureMap> GetDetectedFeatures();
bool IsFeaturePresent(std::string_view feature);
// Whether detection from the environment is on.
bool IsAutoconfigEnabled();
bool IsAutoconfigEnabled(const Config& cfg);

// Forgets the detected set, as before the first detection (tests only).
void ResetDetectedFeaturesForTest();

// Predicates on the environment; a variable set to the empty text counts
// as unset.
bool IsKubernetes();
bool IsDockerRuntime();
bool IsECSFargate();
bool IsContainerized();
bool IsDockerSwarm();

}  // namespace kelvane::config
