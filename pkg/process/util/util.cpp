#include "pkg/process/util/util.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pkg/util/strfmt.h"

namespace kelvane::process::util {

std::expected<std::vector<std::string>, kelvane::util::Error> ReadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(kelvane::util::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  if (in.bad()) return std::unexpected(kelvane::util::Errorf("read %s: %s", path, std::string(std::strerror(errno))));
  return lines;
}

std::string GetEnv(const std::string& key, std::string_view fallback) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::expected<std::string, kelvane::util::Error> GetDockerSocketPath() {
  std::string path = "/var/run/docker.sock";
  const std::string host = GetEnv("DOCKER_HOST", "");
  if (host.starts_with("unix://")) path = host.substr(7);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(kelvane::util::Errorf("stat %s: %s", path, std::string(std::strerror(errno))));
  }
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(kelvane::util::Errorf("%s is not a socket", path));
  return path;
}

}  // namespace kelvane::process::util
