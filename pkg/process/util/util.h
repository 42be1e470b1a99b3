// Helpers of the process collection.
//
//   auto lines = process::util::ReadLines("/proc/self/cgroup");
//   std::string v = process::util::GetEnv("HOST_PROC", "/proc");
//   if (process::util::StringInSlice("process", cfg.EnabledChecks)) ...
//   auto sock = process::util::GetDockerSocketPath();
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::process::util {

// The file's lines without their line ends; the error of opening or reading.
[[nodiscard]] std::expected<std::vector<std::string>, kelvane::util::Error> ReadLines(const std::string& path);

// The variable's value, or `fallback` when it is unset or empty. With one
// path part: that value and the part joined as a cleaned path; with more,
// the value followed by "/" and each part, not cleaned.
//   GetEnv("HOST_PROC", "/proc", {"1", "cgroup"})  // "/proc/1/cgroup"
std::string GetEnv(const std::string& key, std::string_view fallback,
                   std::initializer_list<std::string_view> parts = {});

// Exact, case-sensitive membership.
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// The Docker engine's socket: DOCKER_SOCKET_PATH, else
// "/var/run/docker.sock"; "docker not available" when nothing is there.
[[nodiscard]] std::expected<std::string, kelvane::util::Error> GetDockerSocketPath();

}  // namespace kelvane::process::util
