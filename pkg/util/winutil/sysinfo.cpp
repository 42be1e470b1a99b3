/*
 * Turns the platform's memory figures, NUL-separated UTF-16 lists and kernel versions into the
 * values and texts that callers report. Each memory call reads its source and passes a good result
 * to a small conversion function, or returns the platform's error. AllMemory uses the same
 * conversions on one combined read. The build string comes from the kernel release, with the
 * system's version id in front when there is one.
 */
#include "pkg/util/winutil/sysinfo.h"

#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::winutil {
namespace {

double Percent(uint64_t part, uint64_t whole) {
  // An empty total (no swap space, no commit limit) is 0 % in use rather
  // than a division by zero.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

namespace {

VirtualMemoryStat VirtualFrom(const platform::sysinfo::MemoryStatus& m) {
  VirtualMemoryStat s;
  s.Total = m.TotalPhys;
  s.Available = m.AvailPhys;
  s.Used = s.Total - s.Available;
  // The percentage is the platform's own load figure, not computed from Used and Total.
  s.UsedPercent = static_cast<double>(m.MemoryLoad);
  return s;
}

// The commit charge against the commit limit, which Windows calls the
// page file's figures.
PagefileStat PagefileFrom(const platform::sysinfo::CommitCharge& c) {
  // With a limit of 100 and a charge of 150, Used is 150, Available 0 and UsedPercent 150, so the
  // percentage can pass 100.
  PagefileStat s;
  s.Total = c.Limit;
  s.Used = c.Total;
  // The commit charge may pass the limit when memory is overcommitted:
  // nothing is available then (rather than a wrapped-around huge figure).
  s.Available = c.Limit > c.Total ? c.Limit - c.Total : 0;
  s.UsedPercent = Percent(s.Used, s.Total);
  return s;
}

SwapMemoryStat SwapFrom(const platform::sysinfo::SwapSpace& w) {
  SwapMemoryStat s;
  s.Total = w.Total;
  s.Free = w.Free;
  s.Used = w.Total - w.Free;
  s.UsedPercent = Percent(s.Used, s.Total);
  return s;
}

}  // namespace

std::expected<VirtualMemoryStat, util::Error> VirtualMemory(const platform::sysinfo::Roots& roots) {
  auto m = platform::sysinfo::GetMemoryStatus(roots);
  if (!m) return std::unexpected(m.error());
  return VirtualFrom(*m);
}

std::expected<PagefileStat, util::Error> PagefileMemory(const platform::sysinfo::Roots& roots) {
  auto c = platform::sysinfo::GetCommitCharge(roots);
  if (!c) return std::unexpected(c.error());
  return PagefileFrom(*c);
}

std::expected<SwapMemoryStat, util::Error> SwapMemory(const platform::sysinfo::Roots& roots) {
  auto w = platform::sysinfo::GetSwapSpace(roots);
  if (!w) return std::unexpected(w.error());
  return SwapFrom(*w);
}

// Each part carries its own value or error, so a failure in one does not hide the other two.
MemoryStats AllMemory(const platform::sysinfo::Roots& roots) {
  auto r = platform::sysinfo::ReadMemory(roots);
  MemoryStats out;
  if (r.status) {
    out.Virtual = VirtualFrom(*r.status);
  } else {
    out.Virtual = std::unexpected(r.status.error());
  }
  if (r.commit) {
    out.Pagefile = PagefileFrom(*r.commit);
  } else {
    out.Pagefile = std::unexpected(r.commit.error());
  }
  if (r.swap) {
    out.Swap = SwapFrom(*r.swap);
  } else {
    out.Swap = std::unexpected(r.swap.error());
  }
  return out;
}

// Splits at NULs and stops at two in a row: "ab", NUL, "c", NUL, NUL gives "ab" and "c". A text is
// taken only when something follows its NUL, so an unterminated last text is left out. Two NULs
// alone give one empty string.
std::vector<std::string> ConvertWindowsStringList(std::u16string_view list) {
  std::vector<std::string> out;
  if (list.size() < 2) return out;
  auto text = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) {
      uint32_t r = list[i];
      // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The bound on i keeps the pair inside the current text.
      if (r >= 0xD800 && r <= 0xDBFF && i + 1 < to && list[i + 1] >= 0xDC00 && list[i + 1] <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (list[i + 1] - 0xDC00);
        ++i;
      } else if (r >= 0xD800 && r <= 0xDFFF) {
        r = 0xFFFD;  // an unpaired surrogate
      }
      util::AppendRune(s, r);
    }
    return s;
  };
  size_t start = 0;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] != 0) continue;
    out.push_back(text(start, i));
    start = i + 1;
    if (list[i + 1] == 0) return out;
  }
  return out;
}

// Major 6 and minor 1 in ms (0x00060001) with 7601 in the upper half of ls give "6.1 Build 7601".
std::string FormatBuildString(uint32_t ms, uint32_t ls) {
  return util::Sprintf("%d.%d Build %d", ms >> 16, ms & 0xFF, ls >> 16);
}

std::expected<std::string, util::Error> GetWindowsBuildString(std::string_view version_id,
                                                              std::string_view kernel_release) {
  // The release is parsed even when a version id is present, so an unreadable release is an error
  // in both cases. Version id 22.04 with release 5.15.0 gives "22.04 Build 5.15.0".
  auto v = platform::sysinfo::ParseKernelRelease(kernel_release);
  if (!v) return std::unexpected(v.error());
  if (!version_id.empty()) return util::Sprintf("%s Build %s", version_id, kernel_release);
  // The product version packs 16 bits per part.
  const uint32_t ms = ((v->Major & 0xFFFF) << 16) | (v->Minor & 0xFFFF);
  const uint32_t ls = (v->Patch & 0xFFFF) << 16;
  return FormatBuildString(ms, ls);
}

std::expected<std::string, util::Error> GetWindowsBuildString(const platform::sysinfo::Roots& roots) {
  auto v = platform::sysinfo::GetKernelVersion();
  if (!v) return std::unexpected(v.error());
  std::string version_id;
  // An unreadable os-release or a missing VERSION_ID is no error: version_id stays empty and the
  // kernel version is used instead.
  if (auto rel = platform::sysinfo::ReadOsRelease(roots); rel) {
    if (auto it = rel->find("VERSION_ID"); it != rel->end()) version_id = it->second;
  }
  return GetWindowsBuildString(version_id, v->Release);
}

}  // namespace kelvane::winutil
