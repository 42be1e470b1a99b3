// The containerd client's gRPC half, in the gRPC module: the transport on
// grpc++ and the protobuf decoders of event payloads and task metrics.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/containerd/transport.h"

namespace kelvane::containerd {

// Reads "id" or "container_id" of a payload by its topic; false for topics
// without such a field.
bool DecodeEventIDs(std::string_view topic, std::string_view payload, Envelope& out);

std::expected<std::shared_ptr<Transport>, util::Error> DialGrpc(const std::string& socketPath, util::Duration timeout);

// The v1 or v2 cgroups payload of a task's metrics, chosen by the type URL's
// message name.
std::expected<TaskMetricsPayload, util::Error> DecodeCgroupMetrics(std::string_view typeURL, std::string_view data);

}  // namespace kelvane::containerd
