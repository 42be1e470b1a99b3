/*
 * Turns the v2 task document and its statistics into container records. Listing fetches the task,
 * drops containers the metrics filter excludes, converts the rest, then makes one statistics
 * request and matches the answer to the records by container ID. A failed task request is returned
 * to the caller, whereas times that do not parse and missing statistics are only logged and leave
 * the record in the list. Updating runs just the statistics step on records listed before.
 */
#include "pkg/util/ecs/task.h"

#include <arpa/inet.h>

#include "pkg/util/containers/filter.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::ecs {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The address in its usual text form, or nothing.
std::optional<std::string> ParseIP(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families. Going to binary and back
  // also normalizes the text: "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1".
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

// Adds up one kind over all devices. The match is exact and case-sensitive, so "Total" entries are
// not counted on top of "Read" and "Write".
uint64_t SumStats(const std::vector<v2::OPStat>& stats, std::string_view kind) {
  uint64_t sum = 0;
  for (const auto& s : stats) {
    if (s.Kind == kind) sum += s.Value;
  }
  return sum;
}

}  // namespace

// Pairs each valid address with each port, ordered by network, address and port: two addresses and
// three ports give six entries. The port is the container's, not the host's.
std::vector<containers::NetworkAddress> parseContainerNetworkAddresses(
    const std::vector<v2::Port>& ports, const std::optional<std::vector<v2::Network>>& networks,
    const std::string& containerName) {
  std::vector<containers::NetworkAddress> out;
  if (!networks) {
    log::Debug("No network settings available in ECS metadata");
    return out;
  }
  for (const auto& net : *networks) {
    for (const auto& text : net.IPv4Addresses) {
      auto ip = ParseIP(text);
      if (!ip) {
        log::Warnf("Unable to parse IP: %v for container: %s", text, containerName);
        continue;
      }
      // Without this branch the port loop would run zero times and the address would be lost; port
      // 0 and an empty protocol stand for "no port known".
      if (ports.empty()) {
        out.push_back({*ip, 0, ""});
        continue;
      }
      for (const auto& p : ports) out.push_back({*ip, p.ContainerPort, p.Protocol});
    }
  }
  return out;
}

// The container is filled in whatever happens to the times. Only one error is kept, so a bad start
// time replaces the error of a bad creation time.
ConvertResult convertMetaV2Container(const v2::Container& c, const std::map<std::string, double>& taskLimits) {
  auto out = std::make_shared<containers::Container>();
  out->Type = "ECS";
  out->ID = c.DockerID;
  out->EntityID = c.DockerID.empty() ? std::string() : "container_id://" + c.DockerID;
  out->Name = c.DockerName;
  out->Image = c.Image;
  out->ImageID = c.ImageID;
  out->AddressList = parseContainerNetworkAddresses(c.Ports, c.Networks, c.DockerName);
  util::Error err;
  auto seconds = [](util::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // A pulled container has neither time read and a created one only its creation time, so text
  // that cannot be parsed there is no error. Any other status, even an empty one, needs both.
  if (c.KnownStatus != "PULLED") {
    if (auto t = util::ParseRFC3339(c.CreatedAt)) {
      out->Created = seconds(*t);
    } else {
      err = util::Errorf("Unable to determine creation time for container %s - %w", c.DockerID, t.error());
    }
    if (c.KnownStatus != "CREATED") {
      if (auto t = util::ParseRFC3339(c.StartedAt)) {
        out->StartedAt = seconds(*t);
      } else {
        err = util::Errorf("Unable to determine start time for container %s - %w", c.DockerID, t.error());
      }
    }
  }
  auto cpu = taskLimits.find("CPU");
  // The CPU limit comes from the task, as a percentage: 0.25 gives 25. A missing or zero value
  // gives 100.
  out->Limits.CPULimit = (cpu != taskLimits.end() && cpu->second > 0) ? cpu->second * 100 : 100;
  // ECS gives memory limits in MiB.
  if (auto m = c.Limits.find("Memory"); m != c.Limits.end() && m->second != 0) {
    // The container's own non-zero limit wins over the task's. The task value is a double and is
    // cut to whole MiB before scaling, so 1024.7 counts as 1024 MiB.
    out->Limits.MemLimit = m->second * kMiB;
  } else if (auto tm = taskLimits.find("Memory"); tm != taskLimits.end() && tm->second > 0) {
    out->Limits.MemLimit = static_cast<uint64_t>(tm->second) * kMiB;
  }
  return {std::move(out), std::move(err)};
}

void applyContainerStats(containers::Container& c, const v2::ContainerStats& s) {
  auto cpu = std::make_shared<containers::ContainerCPUStats>();
  cpu->User = static_cast<double>(s.CPU.Usage.Usermode) / 1e7;
  cpu->System = static_cast<double>(s.CPU.Usage.Kernelmode) / 1e7;
  // This is an integer division, unlike the two above: 123456789 gives 12 here but 12.3456789
  // there.
  cpu->SystemUsage = s.CPU.System / 10000000;
  auto mem = std::make_shared<containers::ContainerMemStats>();
  mem->Cache = s.Memory.Details.Cache;
  mem->RSS = s.Memory.Details.RSS;
  mem->Pgfault = s.Memory.Details.PgFault;
  mem->MemUsageInBytes = s.Memory.Usage;
  auto io = std::make_shared<containers::ContainerIOStats>();
  io->ReadBytes = SumStats(s.IO.BytesPerDeviceAndKind, "Read");
  io->WriteBytes = SumStats(s.IO.BytesPerDeviceAndKind, "Write");
  // New objects replace the old ones, so whoever still holds an earlier pointer keeps the earlier
  // numbers unchanged.
  c.CPU = std::move(cpu);
  c.Memory = std::move(mem);
  c.IO = std::move(io);
  // A limit already known from the task document is kept. One taken from here also stays on later
  // updates, as it is no longer zero.
  if (c.Limits.MemLimit == 0) c.Limits.MemLimit = s.Memory.Limit;
  if (!s.Networks.empty()) {
    containers::ContainerNetStats net;
    for (const auto& [name, n] : s.Networks) {
      auto i = std::make_shared<containers::InterfaceNetStats>();
      i->NetworkName = name;
      i->BytesRcvd = n.RxBytes;
      i->PacketsRcvd = n.RxPackets;
      i->BytesSent = n.TxBytes;
      i->PacketsSent = n.TxPackets;
      net.Interfaces.push_back(std::move(i));
    }
    c.Network = std::move(net);
  }
}

void updateContainerMetrics(const v2::Client& client, const ContainerList& list) {
  if (list.empty()) return;
  // One answer holds the statistics of every container of the task.
  auto all = client.GetTaskContainerStats(util::Background());
  for (const auto& c : list) {
    // When the request failed, each container gets its own log line and keeps the metrics it had.
    if (!all) {
      log::Debugf("Unable to get stats from ECS for container %s: %s", c->ID, all.error());
      continue;
    }
    auto it = all->find(c->ID);
    if (it == all->end()) {
      log::Debugf("Unable to get stats from ECS for container %s: %s", c->ID,
                  util::Errorf("Failed to retrieve container stats for id: %s", c->ID));
      continue;
    }
    applyContainerStats(*c, it->second);
  }
}

// An error is returned only when there is no client; failed or missing statistics show up in the
// debug log alone.
util::Error UpdateContainerMetrics(const ContainerList& list) {
  auto client = metadata::V2();
  if (!client) {
    log::Debugf("error while initializing ECS metadata V2 client: %s", client.error());
    return client.error();
  }
  updateContainerMetrics(**client, list);
  return {};
}

std::expected<ContainerList, util::Error> listContainersInTask(const v2::Client& client) {
  auto task = client.GetTask(util::Background());
  // Both cases are logged as an error, but an empty task is returned as a successful empty list.
  if (!task || task->Containers.empty()) {
    (void)log::Error("Unable to get the container list from ecs");
    if (!task) return std::unexpected(task.error());
    return ContainerList{};
  }
  std::shared_ptr<const containers::Filter> filter;
  if (auto f = containers::GetSharedMetricFilter()) {
    filter = *f;
  } else {
    log::Warnf("Unable to get container filter. All containers in ECS Task will be processed, err: %v", f.error());
  }
  ContainerList list;
  for (const auto& c : task->Containers) {
    // The filter sees the name from the task definition, while the record's Name is the Docker
    // name. With no filter, everything is kept.
    if (filter && filter->IsExcluded(c.Name, c.Image, "")) continue;
    auto r = convertMetaV2Container(c, task->Limits);
    if (r.err) (void)log::Errorf("%s", r.err);
    list.push_back(std::move(r.container));
  }
  // Runs after filtering, so excluded containers get no metrics, and if all are excluded no
  // statistics request is sent.
  updateContainerMetrics(client, list);
  return list;
}

std::expected<ContainerList, util::Error> ListContainersInCurrentTask() {
  auto client = metadata::V2();
  if (!client) {
    log::Debugf("error while initializing ECS metadata V2 client: %s", client.error());
    return std::unexpected(client.error());
  }
  return listContainersInTask(**client);
}

}  // namespace kelvane::ecs
