#include "platform/hostfacts/hostfacts.h"

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"
#include "platform/sysinfo/tree.h"

namespace kelvane::platform::hostfacts {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFile = 1 << 20;  // no configuration or /proc file we read comes near this
constexpr size_t kMaxFolderEntries = 4096;  // files of one configuration folder

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > kMaxFile) return std::nullopt;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void ForLines(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// A kernel block-device name: letters, digits, "-", "_", "." and no path.
bool IsDeviceName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string FirstLine(const fs::path& p) {
  auto text = ReadFile(p);
  if (!text) return {};
  return std::string(Trim(text->substr(0, text->find('\n'))));
}

// A host name as a configuration gives it; anything that could not be one
// (separators of the "NtpServer" form, control characters) is dropped.
bool IsServerName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_' || c == '[' || c == ']' || c == '%';
  });
}

// What one reading of the time service's files may read of the host's
// tree, whatever its configuration names: folders listed, files read and
// their bytes.
struct ReadBudget {
  size_t folders = 64;
  size_t files = 1024;
  size_t bytes = 4 << 20;
};

// The files of a folder of the host's tree whose names end in `suffix`,
// in name order, as paths inside the tree. A folder that cannot be listed,
// or one past the budget, gives none.
std::vector<std::string> FilesWithSuffix(const sysinfo::Roots& roots, const std::string& dir, std::string_view suffix,
                                         ReadBudget& budget) {
  std::vector<std::string> out;
  if (budget.folders == 0) return out;
  --budget.folders;
  auto names = sysinfo::ListInTree(roots.tree, dir, kMaxFolderEntries);
  if (!names) return out;
  for (const auto& name : *names) {
    if (name.ends_with(suffix)) out.push_back(dir + "/" + name);
  }
  return out;
}

// A regular file of the host's tree, its links resolved inside the tree;
// none when it cannot be read there or is past the budget.
std::optional<std::string> ReadHostFile(const sysinfo::Roots& roots, const std::string& path, ReadBudget& budget) {
  if (budget.files == 0 || budget.bytes == 0) return std::nullopt;
  --budget.files;
  auto text = sysinfo::ReadInTree(roots.tree, path, std::min(kMaxFile, budget.bytes));
  if (!text) return std::nullopt;
  budget.bytes -= text->size();
  return std::move(*text);
}

// "server"/"pool" names of one chrony file; "confdir"/"sourcedir" folders
// are collected for the caller (they are read once, from the main file).
// The folders a file names are the host's: read inside its tree.
void ChronyServers(std::string_view text, std::vector<std::string>* servers, std::vector<std::string>* confdirs,
                   std::vector<std::string>* sourcedirs) {
  ForLines(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty() || StartsWithAny(f[0], {"#", "!", ";", "%"})) return;
    if ((f[0] == "server" || f[0] == "pool") && f.size() >= 2 && IsServerName(f[1])) {
      servers->emplace_back(f[1]);
    } else if (f[0] == "confdir" && confdirs) {
      for (size_t i = 1; i < f.size(); ++i) confdirs->emplace_back(f[i]);
    } else if (f[0] == "sourcedir" && sourcedirs) {
      for (size_t i = 1; i < f.size(); ++i) sourcedirs->emplace_back(f[i]);
    }
  });
}

std::vector<std::string> ChronyConfig(const sysinfo::Roots& roots, ReadBudget& budget) {
  std::vector<std::string> servers;
  std::optional<std::string> main;
  for (const char* path : {"etc/chrony/chrony.conf", "etc/chrony.conf"}) {
    main = ReadHostFile(roots, path, budget);
    if (main) break;
  }
  if (!main) return servers;
  std::vector<std::string> confdirs, sourcedirs;
  ChronyServers(*main, &servers, &confdirs, &sourcedirs);
  for (const auto& dir : confdirs) {
    for (const auto& file : FilesWithSuffix(roots, dir, ".conf", budget)) {
      if (auto text = ReadHostFile(roots, file, budget)) ChronyServers(*text, &servers, nullptr, nullptr);
    }
  }
  for (const auto& dir : sourcedirs) {
    for (const auto& file : FilesWithSuffix(roots, dir, ".sources", budget)) {
      if (auto text = ReadHostFile(roots, file, budget)) ChronyServers(*text, &servers, nullptr, nullptr);
    }
  }
  return servers;
}

// "NTP=" of the [Time] section; a later setting replaces an earlier one,
// and an empty one clears the list.
void TimesyncdServers(std::string_view text, std::vector<std::string>* servers) {
  bool inTime = false;
  ForLines(text, [&](std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    if (line.front() == '[') {
      inTime = line == "[Time]";
      return;
    }
    if (!inTime || !line.starts_with("NTP")) return;
    std::string_view rest = Trim(line.substr(3));
    if (!rest.starts_with('=')) return;
    servers->clear();
    for (auto f : Fields(rest.substr(1))) {
      if (IsServerName(f)) servers->emplace_back(f);
    }
  });
}

std::vector<std::string> TimesyncdConfig(const sysinfo::Roots& roots, ReadBudget& budget) {
  std::vector<std::string> servers;
  if (auto text = ReadHostFile(roots, "etc/systemd/timesyncd.conf", budget)) TimesyncdServers(*text, &servers);
  for (const auto& file : FilesWithSuffix(roots, "etc/systemd/timesyncd.conf.d", ".conf", budget)) {
    if (auto text = ReadHostFile(roots, file, budget)) TimesyncdServers(*text, &servers);
  }
  return servers;
}

}  // namespace

DriveType GetDriveType(std::string_view name, const sysinfo::Roots& roots) {
  if (!IsDeviceName(name)) return DriveType::NoRootDir;
  const fs::path dev = fs::path(roots.sys) / "class/block" / std::string(name);
  std::error_code ec;
  if (!fs::exists(dev, ec)) return DriveType::NoRootDir;
  if (StartsWithAny(name, {"loop"})) return DriveType::Unknown;
  if (StartsWithAny(name, {"ram", "zram"})) return DriveType::Ramdisk;
  if (StartsWithAny(name, {"nbd", "rbd"})) return DriveType::Remote;
  if (StartsWithAny(name, {"sr", "scd"})) return DriveType::Cdrom;
  // A partition carries no flags of its own: its disk is the folder above.
  fs::path disk = dev;
  if (fs::exists(dev / "partition", ec)) disk = fs::canonical(dev, ec).parent_path();
  if (ec) return DriveType::NoRootDir;
  if (FirstLine(disk / "device/type") == "5") return DriveType::Cdrom;
  static constexpr std::string_view kOne[] = {"1"}, kZero[] = {"0"};
  if (util::ParseBoolWords(FirstLine(disk / "removable"), {kOne, kZero}).value_or(false)) return DriveType::Removable;
  return DriveType::Fixed;
}

uint64_t GetTickCount64() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::expected<std::map<std::string, std::string>, util::Error> ParseCpuInfo(std::string_view text) {
  static const std::map<std::string_view, std::string_view> kKeys = {
      {"vendor_id", "vendor_id"}, {"model name", "model_name"}, {"cpu family", "family"},     {"model", "model"},
      {"stepping", "stepping"},   {"cpu MHz", "mhz"},           {"cache size", "cache_size"},
  };
  std::map<std::string, std::string> out;
  uint64_t processors = 0;
  ForLines(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      ++processors;
      return;
    }
    auto it = kKeys.find(key);
    if (it != kKeys.end() && processors == 1) out.emplace(std::string(it->second), std::string(value));
  });
  if (processors == 0) return std::unexpected(util::Error("no processor in the processor description"));
  out["cpu_logical_processors"] = std::to_string(processors);
  return out;
}

std::expected<std::map<std::string, std::string>, util::Error> GetCpuInfo(const sysinfo::Roots& roots) {
  const std::string path = roots.proc + "/cpuinfo";
  auto text = ReadFile(path);
  if (!text) return std::unexpected(util::Errorf("cannot read %s", path));
  return ParseCpuInfo(*text);
}

std::expected<std::string, util::Error> ReadLocalNtpServers(const sysinfo::Roots& roots) {
  ReadBudget budget;
  std::vector<std::string> servers = ChronyConfig(roots, budget);
  if (servers.empty()) servers = TimesyncdConfig(roots, budget);
  if (servers.empty()) return std::unexpected(util::Error("The system cannot find the file specified."));
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ' ';
    out += s + ",0x8";
  }
  return out;
}

}  // namespace kelvane::platform::hostfacts
