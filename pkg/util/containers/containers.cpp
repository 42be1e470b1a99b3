#include "pkg/util/containers/containers.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>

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

// The files an engine keeps in a container's own folder and mounts into
// it.
bool IsEngineFile(std::string_view point) {
  return point == "/etc/hostname" || point == "/etc/hosts" || point == "/etc/resolv.conf";
}

// A mount table line that mounts one of the engine's files: its mount
// point, and the ID of the container folder its root (the file's path in
// the engine's filesystem) names, "containers/<id>/"
// (".../containers/<id>/hostname"; ".../overlay-containers/<id>/userdata/hosts"),
// "" for a file from elsewhere (the kubelet's "etc-hosts", a sandbox's
// folder of containerd). Nothing for other lines.
struct EngineFileMount {
  std::string point;
  std::string id;
};
std::optional<EngineFileMount> EngineFileOf(std::string_view line) {
  // ID, parent, device, root, mount point, ...
  std::array<std::string_view, 5> field;
  size_t at = 0;
  for (auto& f : field) {
    const size_t end = line.find(' ', at);
    if (end == std::string_view::npos) return std::nullopt;
    f = line.substr(at, end - at);
    at = end + 1;
  }
  const std::string_view root = field[3];
  const std::string_view point = field[4];
  if (!IsEngineFile(point)) return std::nullopt;
  EngineFileMount out{std::string(point), ""};
  constexpr std::string_view kFolder = "containers/";
  for (size_t from = root.find(kFolder); from != std::string_view::npos; from = root.find(kFolder, from + 1)) {
    const std::string_view rest = root.substr(from + kFolder.size());
    if (rest.size() > 64 && rest[64] == '/' && std::all_of(rest.begin(), rest.begin() + 64, IsHex)) {
      out.id = std::string(rest.substr(0, 64));
      break;
    }
  }
  return out;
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
  // still names the container's folder, where the engine's files all come
  // from one. In a pod some come from the pod's sandbox's folder (CRI-O,
  // cri-dockerd: /etc/hostname, /etc/resolv.conf) and /etc/hosts from the
  // kubelet's: no ID then, rather than the sandbox's. The last mount at a
  // point is the one seen there.
  std::map<std::string, std::string> idAt;
  std::ifstream in(mountInfoFile);
  for (size_t lines = 0; in && lines < kMaxLines && std::getline(in, line); ++lines) {
    if (auto m = EngineFileOf(line)) idAt[m->point] = std::move(m->id);
  }
  if (idAt.empty()) return std::string();
  const std::string& id = idAt.begin()->second;
  for (const auto& [point, other] : idAt) {
    if (other != id) return std::string();
  }
  return id;
}

std::expected<std::string, util::Error> GetAgentCID() {
  // The container a process runs in never changes.
  static const std::expected<std::string, util::Error> cid =
      AgentCIDFromFiles("/proc/self/cgroup", "/proc/self/mountinfo");
  return cid;
}

}  // namespace kelvane::containers
