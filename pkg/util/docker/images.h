// The engine's image and volume figures, as the Docker check
// reports them. Each is one query under the client's query time-out.
//
//   auto images = docker::Images(*du, ctx, false);          // top-level images
//   auto [attached, dangling] = *docker::CountVolumes(*du, ctx);
#pragma once

#include <expected>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/types.h"
#include "pkg/util/error.h"

namespace kelvane::docker {

// Intermediate layers too when `all`; "unable to list docker images: %s".
std::expected<std::vector<ImageSummary>, util::Error> Images(DockerUtil& du, const util::Context& ctx, bool all);
// (attached, dangling); "unable to list attached docker volumes: %s",
// "unable to list dangling docker volumes: %s".
std::expected<std::pair<size_t, size_t>, util::Error> CountVolumes(DockerUtil& du, const util::Context& ctx);

}  // namespace kelvane::docker
