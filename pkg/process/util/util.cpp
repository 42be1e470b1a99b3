/*
 * Reads files into lines, looks up settings in the environment, tests list membership and locates
 * the Docker socket. The socket lookup goes through GetEnv, so an empty variable counts as unset
 * there too.
 */
#include "pkg/process/util/util.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/util/strfmt.h"

namespace kelvane::process::util {

std::expected<std::vector<std::string>, kelvane::util::Error> ReadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(kelvane::util::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the line feed, so the carriage return of a CRLF line end is dropped
    // here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // Reaching the end of the file also stops the loop, but only a failed read sets bad().
  if (in.bad()) return std::unexpected(kelvane::util::Errorf("read %s: %s", path, std::string(std::strerror(errno))));
  return lines;
}

std::string GetEnv(const std::string& key, std::string_view fallback, std::initializer_list<std::string_view> parts) {
  const char* v = std::getenv(key.c_str());
  std::string value = (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
  if (parts.size() == 0) return value;
  if (parts.size() == 1) {
    // An absolute part would replace the value instead of extending it, as the path operator does.
    // Normalising can leave a trailing slash, which the loop below strips, except from the root
    // "/".
    std::string joined = (std::filesystem::path(value) / std::string(*parts.begin())).lexically_normal().string();
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined;
  }
  for (std::string_view p : parts) {
    value += '/';
    value += p;
  }
  return value;
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::expected<std::string, kelvane::util::Error> GetDockerSocketPath() {
  const std::string path = GetEnv("DOCKER_SOCKET_PATH", "/var/run/docker.sock");
  struct stat st{};
  // Existence is the whole test, so a regular file at the path is accepted as well.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(kelvane::util::Error("docker not available"));
  return path;
}

}  // namespace kelvane::process::util
