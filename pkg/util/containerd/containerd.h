// The agent's client of the containerd daemon: gRPC over its Unix socket
// (transport.h, made by the gRPC module on the first connection),
// every call in the configured namespace (gRPC metadata
// "containerd-namespace") under cri_query_timeout; a process-wide
// singleton connected lazily behind a retrier ("containerdutil", back-off
// from 1 s to 5 min).
//
//   auto cu = containerd::GetContainerdUtil();          // will-retry error until the daemon answers
//   auto list = (*cu)->Containers();                      // every container of the namespace
//   auto st = (*cu)->Status(list->at(0));                 // "running", "stopped", ...
//   auto sub = (*cu)->Subscribe(filters);                 // envelopes until Cancel or a break
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/containers/topology.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::containerd {

using StringMap = std::map<std::string, std::string>;

// A container of the daemon's container store.
struct Container {
  std::string ID;
  StringMap Labels;
  std::string Image;
  std::string Runtime;
  util::Time CreatedAt{};
  util::Time UpdatedAt{};
  std::string SpecTypeURL;
  std::string SpecJSON;  // the container's OCI runtime configuration (JSON)
};

struct Mount {
  std::string Destination, Type, Source;
  std::vector<std::string> Options;
};

// The parts of the OCI runtime configuration the agent reads.
struct Spec {
  std::string Hostname;
  std::vector<std::string> Env;
  std::vector<Mount> Mounts;
  int64_t CPUQuota = 0;     // linux.resources.cpu.quota
  uint64_t CPUPeriod = 0;   // linux.resources.cpu.period
};
std::expected<Spec, util::Error> DecodeSpec(std::string_view json);

struct ProcessInfo {
  uint32_t Pid = 0;
};

// A task's metrics envelope.
struct Metric {
  util::Time Timestamp{};
  std::string ID;
  std::string TypeURL;
  std::string Data;
};

struct VersionInfo {
  std::string Version, Revision;
};

struct Image {
  std::string Name;
  std::string MediaType, Digest;
  int64_t Size = 0;
};

// One event of the subscription.
struct Envelope {
  util::Time Timestamp{};
  std::string Namespace;
  std::string Topic;
  std::string TypeURL;
  std::string Payload;
  // The payload's "id" and "container_id" fields, when it has them.
  std::optional<std::string> ID, ContainerID;
};
struct CallOptions;
class Transport;
class EventStream;

// A live event subscription: envelopes (handed over one at a time) and
// one error when the stream breaks; Cancel ends it and joins its task.
class Subscription {
 public:
  ~Subscription();
  void Cancel();
  std::shared_ptr<util::Chan<Envelope>> events = std::make_shared<util::Chan<Envelope>>(0);
  std::shared_ptr<util::Chan<util::Error>> errors = std::make_shared<util::Chan<util::Error>>(1);

 private:
  friend class ContainerdUtil;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

class ContainerdUtil final : public containers::spec::ContainerUtil {
 public:
  ContainerdUtil(std::string socketPath, std::string ns, util::Duration queryTimeout,
                 util::Duration connectionTimeout);
  ~ContainerdUtil();

  // One connection attempt: a channel, then the version query; a failed
  // attempt (a reconnect too) returns that query's error.
  util::Error connect();
  retry::Retrier& Retrier() { return initRetry_; }

  std::expected<Container, util::Error> ContainerWithContext(const util::Context& ctx, const std::string& id);
  std::expected<Container, util::Error> LoadContainer(const std::string& id) {
    return ContainerWithContext(util::Background(), id);
  }
  std::expected<std::vector<Container>, util::Error> Containers();
  // The namespace's containers as topology records (named after their
  // Kubernetes container name when they have one), in listing order; the
  // caller's context is not used: one query time-out covers the listing.
  std::expected<std::vector<containers::spec::Container>, util::Error> GetContainers(
      const util::Context& ctx) override;
  std::expected<StringMap, util::Error> EnvVars(const Container& c);
  std::expected<Image, util::Error> GetImage(const Container& c);
  std::expected<int64_t, util::Error> ImageSize(const Container& c);
  std::expected<Spec, util::Error> GetSpec(const Container& c);
  // Empty text and the error when the task cannot be asked; the error of a
  // container without a task is a not-found AgentError.
  std::expected<std::string, util::Error> Status(const Container& c);
  std::expected<Metric, util::Error> TaskMetrics(const Container& c);
  std::expected<std::vector<ProcessInfo>, util::Error> TaskPids(const Container& c);
  std::expected<VersionInfo, util::Error> Metadata();
  const std::string& Namespace() const { return namespace_; }
  // Subscribes with containerd's filters (alternatives).
  std::unique_ptr<Subscription> Subscribe(const std::vector<std::string>& filters);

  // Tests: calls go to `t` as if connected.
  void SetTransportForTest(std::shared_ptr<Transport> t);

 private:
  std::shared_ptr<Transport> transport() const;
  CallOptions call(const util::Context* parent = nullptr) const;

  std::string socketPath_;
  std::string namespace_;
  util::Duration queryTimeout_;
  util::Duration connectionTimeout_;
  retry::Retrier initRetry_;
  mutable util::Mutex mu_;
  std::shared_ptr<Transport> transport_ GUARDED_BY(mu_);
};

// The singleton, created from the configuration on first use.
std::expected<ContainerdUtil*, util::Error> GetContainerdUtil();

// The self-diagnosis "Containerd availability".
util::Error Diagnose();

}  // namespace kelvane::containerd
