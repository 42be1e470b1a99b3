// The engine's records as the agent reads them (Docker Engine API JSON
// keys), and their decoders. A document that does not decode is an error
// for that document only.
//
//   auto c = docker::DecodeInspect(body);          // std::expected<ContainerJSON, util::Error>
//   auto list = docker::DecodeContainerList(body);
//   auto ev = docker::DecodeEventMessage(line);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/error.h"

namespace kelvane::docker {

using StringMap = std::map<std::string, std::string>;

struct ContainerState {
  std::string Status;
  bool Running = false;
  int64_t Pid = 0;
  std::string StartedAt;
  std::string FinishedAt;
  std::string Health;  // State.Health.Status
};

struct ContainerConfig {
  std::string Hostname;
  std::string Image;
  StringMap Labels;
  std::vector<std::string> Env;
  std::vector<std::string> ExposedPorts;  // keys of the set
};

struct HostConfig {
  int64_t NanoCpus = 0;
  int64_t CpuQuota = 0;
  int64_t CpuPeriod = 0;
  int64_t CpuShares = 0;
  int64_t CpuPercent = 0;
  int64_t CpuCount = 0;
  int64_t Memory = 0;
  int64_t PidsLimit = 0;
  std::string NetworkMode;
  std::string UTSMode;
  std::string LogType;  // LogConfig.Type: the log driver ("json-file", "local", "journald", ...)
};

struct EndpointSettings {
  std::string IPAddress;
};

// The inspect answer (base part: Id, State, Image, HostConfig).
struct ContainerJSON {
  std::string ID;
  std::string Name;
  std::string Image;  // the image ID
  std::string Created;
  ContainerState State;
  ContainerConfig Config;
  HostConfig Host;
  bool HasHostConfig = false;
  std::vector<std::string> PortKeys;  // keys of NetworkSettings.Ports
  std::map<std::string, EndpointSettings> Networks;
  int64_t SizeRw = 0, SizeRootFs = 0;
};

struct PortSummary {
  std::string IP;
  int PrivatePort = 0;
  int PublicPort = 0;
  std::string Type;
};

struct ContainerSummary {
  std::string ID;
  std::vector<PortSummary> Ports;
  std::map<std::string, std::string> NetworkIPs;  // NetworkSettings.Networks: name -> IPAddress
  bool HasNetworkSettings = false;
  std::string NetworkMode;  // HostConfig.NetworkMode
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  int64_t Created = 0;
  std::string State;
  std::string Status;
  StringMap Labels;
  std::vector<containers::MountPoint> Mounts;
};

// One message of the engine's event stream.
struct EventMessage {
  std::string Type;
  std::string Action;
  std::string ActorID;
  StringMap Attributes;
  int64_t Time = 0;
  int64_t TimeNano = 0;
  std::string Raw;  // the document as received
};

struct ImageInspect {
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
};

struct SystemInfo {
  std::string Name;
  std::string ServerVersion;
  int64_t Containers = 0;
  std::vector<std::pair<std::string, std::string>> DriverStatus;
  std::string SwarmLocalNodeState;  // Swarm.LocalNodeState
  bool SwarmControlAvailable = false;
  std::string DockerRootDir;  // the engine's data folder
};

// One entry of the image listing (sizes in bytes).
struct ImageSummary {
  std::string ID;
  int64_t Size = 0;
  int64_t VirtualSize = 0;
};

struct VersionInfo {
  std::string Version;
  std::string ApiVersion;
};

std::expected<ContainerJSON, util::Error> DecodeInspect(std::string_view doc);
std::expected<std::vector<ContainerSummary>, util::Error> DecodeContainerList(std::string_view doc);
std::expected<EventMessage, util::Error> DecodeEventMessage(std::string_view doc);
std::expected<std::vector<ImageSummary>, util::Error> DecodeImageList(std::string_view doc);
// The number of entries of the "Volumes" list of a volume listing.
std::expected<size_t, util::Error> DecodeVolumeCount(std::string_view doc);
std::expected<ImageInspect, util::Error> DecodeImageInspect(std::string_view doc);
std::expected<SystemInfo, util::Error> DecodeSystemInfo(std::string_view doc);
std::expected<VersionInfo, util::Error> DecodeVersion(std::string_view doc);
// The "message" of an engine error answer, else the body itself.
std::string ErrorMessage(std::string_view body);

}  // namespace kelvane::docker
