#include "pkg/util/containers/containers.h"

#include <algorithm>
#include <array>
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

// The ID a line of a mount table names when it mounts, at /etc/hostname,
// /etc/hosts or /etc/resolv.conf, a file the engine keeps in the
// container's own folder: its root (the file's path in the engine's
// filesystem) holds "containers/<id>/" (".../containers/<id>/hostname";
// ".../overlay-containers/<id>/userdata/hosts"). A host's own files are
// not mounted there, and a pod's come from its sandbox's folder.
std::string MountedContainerID(std::string_view line) {
  // ID, parent, device, root, mount point, ...
  std::array<std::string_view, 5> field;
  size_t at = 0;
  for (auto& f : field) {
    const size_t end = line.find(' ', at);
    if (end == std::string_view::npos) return {};
    f = line.substr(at, end - at);
    at = end + 1;
  }
  const std::string_view root = field[3];
  const std::string_view point = field[4];
  if (point != "/etc/hostname" && point != "/etc/hosts" && point != "/etc/resolv.conf") return {};
  constexpr std::string_view kFolder = "containers/";
  for (size_t from = root.find(kFolder); from != std::string_view::npos; from = root.find(kFolder, from + 1)) {
    const std::string_view rest = root.substr(from + kFolder.size());
    if (rest.size() > 64 && rest[64] == '/' && std::all_of(rest.begin(), rest.begin() + 64, IsHex)) {
      return std::string(rest.substr(0, 64));
    }
  }
  return {};
}

// Lines read of each file at most: a mount table has a few dozen in a
// container, a few thousand on a busy host.
constexpr size_t kMaxLines = 100000;

}  // namespace

std::expected<std::string, util::Error> AgentCIDFromFiles(const std::string& cgroupFile,
                                                          const std::string& mountInfoFile) {
  std::string line;
  {
    std::ifstream in(cgroupFile);
    for (size_t lines = 0; in && lines < kMaxLines && std::getline(in, line); ++lines) {
      std::string id = FindContainerID(line);
      if (!id.empty()) return id;
    }
  }
  // A control group namespace of the container's own shows its groups as
  // the root ("0::/", the engine's default on cgroup v2): its mount table
  // still names the container's folder.
  std::ifstream in(mountInfoFile);
  for (size_t lines = 0; in && lines < kMaxLines && std::getline(in, line); ++lines) {
    std::string id = MountedContainerID(line);
    if (!id.empty()) return id;
  }
  return std::string();
}

std::expected<std::string, util::Error> GetAgentCID() {
  // The container a process runs in never changes.
  static const std::expected<std::string, util::Error> cid =
      AgentCIDFromFiles("/proc/self/cgroup", "/proc/self/mountinfo");
  return cid;
}

}  // namespace kelvane::containers
