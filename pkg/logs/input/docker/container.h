// A container as the Docker log launcher matches it against the "docker"
// log sources: by identifier, image, labels and name, the best source
// winning; a container that declares its own logs configuration (label
// "com.kelvane.ad.logs", or its pod's annotation "ad.kelvane.com/<name>.logs"
// where the Kubernetes feature is present) is matched only by a source
// made for it.
//
//   docker::Container c(inspect, service);
//   if (auto src = c.FindSource(sources)) ...;
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/service/services.h"
#include "pkg/util/docker/types.h"

namespace kelvane::logs::input::docker {

inline constexpr std::string_view kLogsLabel = "com.kelvane.ad.logs";
// A pod declares the logs of its container <name> under this prefix
// followed by "<name>.logs", as the Kubernetes pod log launcher reads them.
inline constexpr std::string_view kLogsAnnotationPrefix = "ad.kelvane.com/";

class Container {
 public:
  Container(::kelvane::docker::ContainerJSON container, std::shared_ptr<service::Service> service)
      : container_(std::move(container)), service_(std::move(service)) {}

  const ::kelvane::docker::ContainerJSON& JSON() const { return container_; }
  const std::shared_ptr<service::Service>& Service() const { return service_; }

  std::shared_ptr<config::LogSource> FindSource(const std::vector<std::shared_ptr<config::LogSource>>& sources) const;
  bool IsMatch(const config::LogSource& source) const;
  int computeScore(const config::LogSource& source) const;
  bool isImageMatch(std::string_view image) const;
  bool isNameMatch(std::string_view pattern) const;
  bool isLabelMatch(std::string_view label) const;
  bool ContainsADIdentifier() const;

 private:
  ::kelvane::docker::ContainerJSON container_;
  std::shared_ptr<service::Service> service_;
};

}  // namespace kelvane::logs::input::docker
