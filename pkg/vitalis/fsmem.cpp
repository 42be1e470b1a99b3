/*
 * Lists mounted block devices with their sizes and reports total memory. GetFileSystemInfo reads
 * the whole mount table and hands it to ParseMountInfo, which takes the sizing function as a
 * parameter and so can work on any text. Lines that do not fit the format are skipped without an
 * error.
 */
#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/vitalis/vitalis.h"

namespace kelvane::vitalis {

namespace {

// mountinfo escapes blanks, tabs, line feeds and back-slashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits make one byte: "\040" is 0*64 + 4*8 + 0 = 32, a blank. The first digit
    // stops at 3 so that the value stays within 255. Any other back-slash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The pieces are views into the line, so they are valid only while the text behind it lives.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

uint64_t StatvfsTotal(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // Blocks are counted in units of f_frsize; the cast makes the product 64 bits wide.
  return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}

}  // namespace

std::vector<Section> ParseMountInfo(std::string_view text, const std::function<uint64_t(const std::string&)>& size) {
  std::vector<Section> out;
  std::set<std::string> seen;  // device numbers already listed
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto f = Fields(line);
    if (f.size() < 7) continue;
    // Optional fields vary in number, so the "-" is searched for from index 6 on. In "29 1 8:1 / /
    // rw - ext4 /dev/sda1 rw" it is at 6, and the source at 8.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    std::string_view dev = f[2];
    // Major 0 is the kernel's anonymous devices (proc, tmpfs, overlay...):
    // only block devices are volumes.
    if (dev.starts_with("0:")) continue;
    // The first mount of a device wins. Later ones are dropped before sizing, even when the first
    // could not be sized.
    if (!seen.insert(std::string(dev)).second) continue;
    const std::string mountPoint = Unescape(f[4]);
    const uint64_t total = size ? size(mountPoint) : 0;
    Section v;
    v["name"] = Unescape(f[dash + 2]);
    // Rounds down: a total of 512 bytes gives "0", while "Unknown" is kept for a total of 0.
    v["kb_size"] = total == 0 ? "Unknown" : std::to_string(total / 1024);
    v["mounted_on"] = mountPoint;
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::vector<Section>> GetFileSystemInfo(const platform::sysinfo::Roots& roots) {
  std::ifstream in(roots.proc + "/self/mountinfo");
  if (!in) return std::nullopt;  // nothing to enumerate: no list, and no error
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str(), StatvfsTotal);
}

std::expected<Section, util::Error> GetMemoryInfo(const platform::sysinfo::Roots& roots) {
  auto st = platform::sysinfo::GetMemoryStatus(roots);
  if (!st) return std::unexpected(st.error());
  return Section{{"total", std::to_string(st->TotalPhys)}};
}

}  // namespace kelvane::vitalis
