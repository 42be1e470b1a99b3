#include "pkg/metadata/common/common.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "pkg/config/config.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/util/log/log.h"
#include "pkg/version/version.h"

namespace kelvane::metadata::common {

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Payload GetPayload(const std::string& hostname) {
  return Payload{Trim(config::Global().GetString("api_key")), version::StampedVersionOrDefault(version::BuildVersion),
                 GetUUID(), hostname};
}

std::string HostEtc(const config::Config& cfg) {
  const std::string tree = sysinfo::host::RootsFor(config::ContainerRoots(cfg).proc).tree;
  return (std::filesystem::path(tree) / "etc").string();
}

std::string GetUUID() { return GetUUID(HostEtc(config::Global())); }

std::string GetUUID(const std::string& etc_root) {
  std::ifstream in(etc_root + "/machine-id");
  if (!in) {
    log::Warnf("Could not read the machine id from %s/machine-id", etc_root);
    return {};
  }
  std::string id;
  std::getline(in, id);
  id = Trim(id);
  if (id.size() != 32) {
    log::Warnf("the hostid was unexpected length (%d != %d)", static_cast<int>(id.size()), 32);
    return {};
  }
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      log::Warn("the hostid is not hexadecimal");
      return {};
    }
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(c);
  }
  return out;
}

}  // namespace kelvane::metadata::common
