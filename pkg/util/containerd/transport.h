// The calls the containerd client makes of the daemon, one method each:
// gRPC on its Unix socket, built in the gRPC module (grpc/transport.cpp) so
// that the client itself names neither grpc++ nor the messages.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/containerd/containerd.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::containerd {

// Every call runs in a namespace ("containerd-namespace") until a deadline.
struct CallOptions {
  std::string ns;
  std::chrono::system_clock::time_point deadline;
};

// A live event stream.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next envelope (ID and ContainerID read from its payload); false at
  // the stream's end, whose reason Finish gives.
  virtual bool Read(Envelope& out) = 0;
  // No error only for a clean end.
  virtual util::Error Finish() = 0;
  // Ends a Read in progress; from any thread.
  virtual void Cancel() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<VersionInfo, util::Error> Version(const CallOptions& o) = 0;
  // A not-found AgentError for an unknown container.
  virtual std::expected<Container, util::Error> GetContainer(const CallOptions& o, const std::string& id) = 0;
  virtual std::expected<std::vector<Container>, util::Error> ListContainers(const CallOptions& o) = 0;
  // A not-found AgentError for an unknown image.
  virtual std::expected<Image, util::Error> GetImage(const CallOptions& o, const std::string& name) = 0;
  // A blob of the content store, at most `max` bytes.
  virtual std::expected<std::string, util::Error> ReadBlob(const CallOptions& o, const std::string& digest,
                                                           size_t max) = 0;
  // "running", "stopped", ...; a container without a task gives a
  // not-found AgentError.
  virtual std::expected<std::string, util::Error> TaskStatus(const CallOptions& o, const std::string& id) = 0;
  virtual std::expected<Metric, util::Error> TaskMetrics(const CallOptions& o, const std::string& id) = 0;
  virtual std::expected<std::vector<ProcessInfo>, util::Error> TaskPids(const CallOptions& o, const std::string& id) = 0;
  // A stream that does no I/O until its first Read: it may be made under a
  // lock, and a Cancel before that Read ends the call as it starts.
  virtual std::unique_ptr<EventStream> Subscribe(const std::string& ns, const std::vector<std::string>& filters) = 0;
};

// A channel to the daemon's socket, connected within `timeout` ("failed to
// dial %q: context deadline exceeded" when it is not).
[[nodiscard]] std::expected<std::shared_ptr<Transport>, util::Error> Dial(const std::string& socketPath,
                                                                          util::Duration timeout);

}  // namespace kelvane::containerd
