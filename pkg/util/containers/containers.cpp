#include "pkg/util/containers/containers.h"

#include <fstream>

namespace kelvane::containers {

const util::Error& ErrEmptyImageName() {
  static const util::Error e("empty image name");
  return e;
}
const util::Error& ErrImageIsSha256() {
  static const util::Error e("invalid image name (is a sha256)");
  return e;
}

std::expected<ImageNameParts, util::Error> SplitImageName(std::string_view image) {
  if (image.empty()) return std::unexpected(ErrEmptyImageName());
  if (image.starts_with("sha256:")) return std::unexpected(ErrImageIsSha256());
  size_t at = image.rfind("@sha");
  if (at != std::string_view::npos && at > 0) image = image.substr(0, at);
  ImageNameParts out;
  const size_t colon = image.rfind(':');
  const size_t slash = image.rfind('/');
  std::string_view longName = image;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = std::string(image.substr(colon + 1));
    longName = image.substr(0, colon);
  }
  out.longName = std::string(longName);
  const size_t lastSlash = longName.rfind('/');
  out.shortName = std::string(lastSlash == std::string_view::npos ? longName : longName.substr(lastSlash + 1));
  return out;
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The first run of exactly 64 lower-case hex digits in `line`.
std::string FindContainerID(std::string_view line) {
  size_t run = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && IsHex(line[i])) {
      ++run;
      continue;
    }
    if (run == 64) return std::string(line.substr(i - 64, 64));
    run = 0;
  }
  return {};
}

}  // namespace

std::expected<std::string, util::Error> AgentCIDFromFile(const std::string& cgroupFile) {
  std::ifstream in(cgroupFile);
  if (!in) return std::string();
  std::string line;
  while (std::getline(in, line)) {
    std::string id = FindContainerID(line);
    if (!id.empty()) return id;
  }
  return std::string();
}

std::expected<std::string, util::Error> GetAgentCID() { return AgentCIDFromFile("/proc/self/cgroup"); }

}  // namespace kelvane::containers
