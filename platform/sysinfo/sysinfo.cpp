/*
 * Turns text from the kernel's files, plus statvfs, uname and sysconf, into plain structs, or into
 * an error that carries a numeric code. The /proc readers load a whole file with ReadSource, cut
 * it into views with Lines and Fields, and convert with ParseNum. The memory functions share
 * ReadMeminfo, whose map of byte counts StatusFrom, CommitFrom, SwapFrom and GetPerformanceInfo
 * pick their keys from. Nothing is kept between calls, so figures from separate calls can belong
 * to different moments.
 */
#include "platform/sysinfo/sysinfo.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/util/strfmt.h"
#include "platform/sysinfo/tree.h"

namespace kelvane::platform::sysinfo {

std::string HostFolder(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  // An empty folder would turn a path such as proc + "/meminfo" into "/meminfo".
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// "/" is handled apart because joining it with "/etc" would give "//etc".
std::string Roots::Etc() const { return tree == "/" ? "/etc" : tree + "/etc"; }

// Trailing slashes are cut first: parent_path of "/host/proc/" is "/host/proc", not "/host", and
// "/proc/" would not match "/proc" below. The size check leaves a bare "/" whole.
Roots RootsFor(std::string procRoot) {
  while (procRoot.size() > 1 && procRoot.back() == '/') procRoot.pop_back();
  Roots roots{.sys = "/sys", .cgroup = "/sys/fs/cgroup", .tree = "/"};
  if (procRoot.empty() || procRoot == "/proc") {
    roots.proc = "/proc";
    return roots;
  }
  roots.proc = procRoot;
  const std::filesystem::path parent = std::filesystem::path(procRoot).parent_path();
  // A relative "proc" has no parent part, so its tree is the working directory.
  roots.tree = parent.empty() ? "." : parent.string();
  return roots;
}
namespace {

constexpr size_t kMaxSourceSize = 64 << 20;  // no /proc file we read comes near this

util::Error SysErr(int code, std::string text) { return util::Error::Make<SourceError>(code, std::move(text)); }

// Data that was read but cannot be parsed has no errno of its own, so it carries kInvalidData.
util::Error BadData(const std::string& path, std::string_view what) {
  return SysErr(kInvalidData, util::Sprintf("%s: %s", path, what));
}

// Files in /proc report a size of 0, so the text is read in chunks to its end rather than sized
// beforehand.
std::expected<std::string, util::Error> ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno ? errno : ENOENT;
    return std::unexpected(SysErr(e, util::Sprintf("open %s: %s", path, std::strerror(e))));
  }
  std::string out;
  char buf[8192];
  // The last, short chunk makes read() fail although gcount() holds its bytes. 10000 bytes arrive
  // as 8192 and then 1808; without the second test the 1808 would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each chunk, so the text outgrows the limit by one chunk at the most.
    if (out.size() > kMaxSourceSize) return std::unexpected(BadData(path, "file too large"));
  }
  // Reaching the end sets only the eof and fail bits; bad() marks a real read error.
  if (in.bad()) {
    int e = errno ? errno : EIO;
    return std::unexpected(SysErr(e, util::Sprintf("read %s: %s", path, std::strerror(e))));
  }
  return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A run of blanks is one separator, so columns padded with several tabs give no empty fields. The
// views point into `line`.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Blank lines are kept, so index + 1 is the line number in the file. A final newline adds no line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr takes the rest of the text.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The whole text must be the number: "12x", " 12" and "+12" fail, as does "-1" for an unsigned T
// or a value too large for T. Base 16 takes no "0x" prefix. When no number can be read, *out keeps
// its value, which callers with a default of 0 rely on.
template <class T>
bool ParseNum(std::string_view s, T* out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// <proc>/meminfo as a map of byte counts ("kB" values are multiplied out).
std::expected<std::map<std::string, uint64_t, std::less<>>, util::Error> ReadMeminfo(const Roots& roots) {
  const std::string path = roots.proc + "/meminfo";
  auto text = ReadSource(path);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, uint64_t, std::less<>> out;
  for (std::string_view line : Lines(*text)) {
    if (Trim(line).empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(BadData(path, util::Sprintf("bad line %q", line)));
    auto f = Fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (f.empty() || f.size() > 2 || !ParseNum(f[0], &v)) {
      return std::unexpected(BadData(path, util::Sprintf("bad line %q", line)));
    }
    // A number without a unit, such as HugePages_Total, is a plain count and is stored as it
    // stands.
    if (f.size() == 2) {
      if (f[1] != "kB") return std::unexpected(BadData(path, util::Sprintf("bad unit in %q", line)));
      // Tested before multiplying, since unsigned arithmetic would wrap silently to a wrong size.
      if (v > UINT64_MAX / 1024) return std::unexpected(BadData(path, util::Sprintf("value out of range in %q", line)));
      v *= 1024;
    }
    // If a key occurs twice, the later line wins.
    out[std::string(Trim(line.substr(0, colon)))] = v;
  }
  return out;
}

// A missing key reads as 0, the same as a real 0; callers that must tell them apart ask contains()
// first.
uint64_t Get(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// MemAvailable where the kernel gives it, else free plus reclaimable
// caches; never more than the total.
uint64_t AvailablePhys(const std::map<std::string, uint64_t, std::less<>>& m, uint64_t total) {
  uint64_t avail;
  if (m.contains("MemAvailable")) {
    avail = Get(m, "MemAvailable");
  } else {
    avail = Get(m, "MemFree") + Get(m, "Buffers") + Get(m, "Cached");
  }
  // StatusFrom subtracts this from the total, and the unsigned difference would wrap if it were
  // larger. The fallback sum can be: 600 free + 300 + 300 cached against a total of 1000.
  return std::min(avail, total);
}

// The user address space of a 64-bit process.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

}  // namespace

namespace {

using Meminfo = std::map<std::string, uint64_t, std::less<>>;

// Only MemTotal is required; missing swap lines count as no swap.
std::expected<MemoryStatus, util::Error> StatusFrom(const Meminfo& m, const Roots& roots) {
  if (!m.contains("MemTotal")) return std::unexpected(BadData(roots.proc + "/meminfo", "no MemTotal"));
  MemoryStatus s;
  s.TotalPhys = Get(m, "MemTotal");
  s.AvailPhys = AvailablePhys(m, s.TotalPhys);
  if (s.TotalPhys > 0) {
    // The product with 100 is formed in 128 bits so that it cannot overflow. The division
    // truncates: a total of 8 with 3 available gives 500 / 8 = 62.
    s.MemoryLoad = static_cast<uint32_t>(static_cast<unsigned __int128>(s.TotalPhys - s.AvailPhys) * 100 / s.TotalPhys);
  }
  const uint64_t swap_total = Get(m, "SwapTotal");
  // Capped so that AvailPageFile cannot exceed TotalPageFile.
  const uint64_t swap_free = std::min(Get(m, "SwapFree"), swap_total);
  s.TotalPageFile = s.TotalPhys + swap_total;
  s.AvailPageFile = s.AvailPhys + swap_free;
  s.TotalVirtual = kUserAddressSpace;
  // Both virtual figures are the same constant, 128 TiB; neither depends on what a process has
  // mapped.
  s.AvailVirtual = kUserAddressSpace;
  return s;
}

std::expected<CommitCharge, util::Error> CommitFrom(const Meminfo& m, const Roots& roots) {
  // Get would report a missing line as 0, which looks like a real figure, so both keys are checked
  // first.
  for (const char* key : {"Committed_AS", "CommitLimit"}) {
    if (!m.contains(key)) return std::unexpected(BadData(roots.proc + "/meminfo", util::Sprintf("no %s", key)));
  }
  return CommitCharge{Get(m, "Committed_AS"), Get(m, "CommitLimit")};
}

// Stricter than StatusFrom: missing swap lines are an error here, while lines that say 0 are a
// valid host without swap.
std::expected<SwapSpace, util::Error> SwapFrom(const Meminfo& m, const Roots& roots) {
  for (const char* key : {"SwapTotal", "SwapFree"}) {
    if (!m.contains(key)) return std::unexpected(BadData(roots.proc + "/meminfo", util::Sprintf("no %s", key)));
  }
  const uint64_t total = Get(m, "SwapTotal");
  return SwapSpace{total, std::min(Get(m, "SwapFree"), total)};
}

}  // namespace

std::expected<MemoryStatus, util::Error> GetMemoryStatus(const Roots& roots) {
  auto m = ReadMeminfo(roots);
  if (!m) return std::unexpected(m.error());
  return StatusFrom(*m, roots);
}

std::expected<CommitCharge, util::Error> GetCommitCharge(const Roots& roots) {
  auto m = ReadMeminfo(roots);
  if (!m) return std::unexpected(m.error());
  return CommitFrom(*m, roots);
}

std::expected<SwapSpace, util::Error> GetSwapSpace(const Roots& roots) {
  auto m = ReadMeminfo(roots);
  if (!m) return std::unexpected(m.error());
  return SwapFrom(*m, roots);
}

// One read keeps the three results consistent with each other. Each can still fail alone: without
// CommitLimit only `commit` is an error. A failed read puts the same error in all three.
MemoryReading ReadMemory(const Roots& roots) {
  auto m = ReadMeminfo(roots);
  if (!m) return {std::unexpected(m.error()), std::unexpected(m.error()), std::unexpected(m.error())};
  return {StatusFrom(*m, roots), CommitFrom(*m, roots), SwapFrom(*m, roots)};
}

std::expected<PerformanceInfo, util::Error> GetPerformanceInfo(const Roots& roots, uint64_t page_size) {
  if (page_size == 0) {
    long ps = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; the fallback keeps the divisions below from dividing by zero.
    page_size = ps > 0 ? static_cast<uint64_t>(ps) : 4096;
  }
  auto m = ReadMeminfo(roots);
  if (!m) return std::unexpected(m.error());
  // Only these keys are required. Cached and the slab figures read as 0 when missing.
  for (const char* key : {"MemTotal", "Committed_AS", "CommitLimit"}) {
    if (!m->contains(key)) return std::unexpected(BadData(roots.proc + "/meminfo", util::Sprintf("no %s", key)));
  }
  PerformanceInfo p;
  p.PageSize = page_size;
  const uint64_t total = Get(*m, "MemTotal");
  // Part pages are dropped. 250000 kB is 256000000 bytes, or 62500 pages of 4096.
  p.CommitTotal = Get(*m, "Committed_AS") / page_size;
  p.CommitLimit = Get(*m, "CommitLimit") / page_size;
  p.CommitPeak = p.CommitTotal;
  p.PhysicalTotal = total / page_size;
  p.PhysicalAvailable = AvailablePhys(*m, total) / page_size;
  p.SystemCache = Get(*m, "Cached") / page_size;
  p.KernelTotal = Get(*m, "Slab") / page_size;
  p.KernelPaged = Get(*m, "SReclaimable") / page_size;
  p.KernelNonpaged = Get(*m, "SUnreclaim") / page_size;

  const std::string file_nr = roots.proc + "/sys/fs/file-nr";
  auto handles = ReadSource(file_nr);
  if (!handles) return std::unexpected(handles.error());
  auto hf = Fields(Trim(*handles));
  // Only the first number is used: "2848 0 9223372036854775807" gives 2848. A count beyond 32 bits
  // is an error.
  if (hf.empty() || !ParseNum(hf[0], &p.HandleCount)) return std::unexpected(BadData(file_nr, "bad contents"));

  const std::string loadavg = roots.proc + "/loadavg";
  auto load = ReadSource(loadavg);
  if (!load) return std::unexpected(load.error());
  auto lf = Fields(Trim(*load));
  // The fourth field looks like "2/613", and the part after the slash is the total. With fewer
  // than four fields slash stays npos, so the test below never touches lf[3].
  size_t slash = lf.size() >= 4 ? lf[3].find('/') : std::string_view::npos;
  if (slash == std::string_view::npos || !ParseNum(lf[3].substr(slash + 1), &p.ThreadCount)) {
    return std::unexpected(BadData(loadavg, "bad contents"));
  }

  DIR* d = ::opendir(roots.proc.c_str());
  if (d == nullptr) {
    // Saved at once, because the calls that build the message may change errno.
    int e = errno;
    return std::unexpected(SysErr(e, util::Sprintf("open %s: %s", roots.proc, std::strerror(e))));
  }
  while (struct dirent* ent = ::readdir(d)) {
    uint32_t pid;
    // Only the name counts: "42" is a process, "self" and "net" are not. Nothing inside the folder
    // is opened, so a process that ends meanwhile causes no error.
    if (ParseNum(std::string_view(ent->d_name), &pid)) ++p.ProcessCount;
  }
  ::closedir(d);
  return p;
}

std::expected<DiskSpace, util::Error> GetDiskFreeSpace(std::string_view path) {
  // c_str() would end at the NUL, and "/\0tmp" would quietly report on "/".
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SysErr(EINVAL, util::Sprintf("invalid path %q: it holds a NUL character", path)));
  }
  struct statvfs st{};
  std::string p(path);
  if (::statvfs(p.c_str(), &st) != 0) {
    int e = errno;
    return std::unexpected(SysErr(e, util::Sprintf("statvfs %s: %s", p, std::strerror(e))));
  }
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is 0. 1000 blocks of
  // 4096 are 4096000 bytes.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit,
                   static_cast<uint64_t>(st.f_bfree) * unit};
}

std::expected<KernelVersion, util::Error> ParseKernelRelease(std::string_view release) {
  KernelVersion v;
  v.Release = std::string(release);
  // Leading "major.minor[.patch]" digits; whatever follows ("-18-amd64",
  // "+", "-rc1") is kept in Release only.
  uint32_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  size_t i = 0;
  // The number of parts read so far, which decides at the end whether the release is valid.
  int n = 0;
  for (; n < 3; ++n) {
    size_t start = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    // Leaves n uncounted when there are no digits or the number exceeds 32 bits: "6.8.x" stops
    // with n = 2 and is valid, "linux" with n = 0 and is not.
    if (i == start || !ParseNum(release.substr(start, i - start), parts[n])) break;
    if (i >= release.size() || release[i] != '.') {
      ++n;
      break;
    }
    ++i;
  }
  // Major and minor are both needed: "6" fails, while "4.19" passes with Patch 0.
  if (n < 2) return std::unexpected(SysErr(kInvalidData, util::Sprintf("invalid kernel release %q", release)));
  return v;
}

// Takes no roots: containers share the host's kernel, so uname already answers for the host.
std::expected<KernelVersion, util::Error> GetKernelVersion() {
  struct utsname u{};
  if (::uname(&u) != 0) {
    int e = errno;
    return std::unexpected(SysErr(e, util::Sprintf("uname: %s", std::strerror(e))));
  }
  return ParseKernelRelease(u.release);
}

std::expected<std::map<std::string, std::string>, util::Error> ReadOsRelease(const Roots& roots) {
  auto text = ReadOsReleaseText(roots.tree);
  // The message is kept, but the code is ENOENT whatever the cause was.
  if (!text) return std::unexpected(SysErr(ENOENT, text.error().message()));
  std::map<std::string, std::string> out;
  for (std::string_view line : Lines(*text)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // not a field: skipped as the format asks
    std::string_view value = line.substr(eq + 1);
    // The size test stops a lone quote from counting as both its opening and closing mark.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string v;
    for (size_t i = 0; i < value.size(); ++i) {
      // The backslash goes and the next character is taken literally, so \" becomes a plain quote.
      // A backslash at the very end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      v.push_back(value[i]);
    }
    out[std::string(line.substr(0, eq))] = std::move(v);
  }
  return out;
}

std::expected<std::vector<Route>, util::Error> ReadIPv4Routes(const Roots& roots, size_t max_rows) {
  const std::string path = roots.proc + "/net/route";
  auto text = ReadSource(path);
  if (!text) return std::unexpected(text.error());
  std::vector<Route> out;
  auto lines = Lines(*text);
  for (size_t n = 1; n < lines.size(); ++n) {  // the first line names the columns
    auto f = Fields(lines[n]);
    if (f.empty()) continue;
    Route r;
    r.Iface = std::string(f[0]);
    // The field count comes first, so the later f[...] are not reached on a short line. Addresses,
    // mask and flags are hex without a prefix, the rest decimal.
    bool ok = f.size() == 11 && ParseNum(f[1], &r.Destination, 16) && ParseNum(f[2], &r.Gateway, 16) &&
              ParseNum(f[3], &r.Flags, 16) && ParseNum(f[4], &r.RefCnt) && ParseNum(f[5], &r.Use) &&
              ParseNum(f[6], &r.Metric) && ParseNum(f[7], &r.Mask, 16) && ParseNum(f[8], &r.Mtu) &&
              ParseNum(f[9], &r.Window) && ParseNum(f[10], &r.Irtt);
    if (!ok) return std::unexpected(BadData(path, util::Sprintf("bad line %d: %q", n + 1, lines[n])));
    // Exactly max_rows rows pass; one more fails the call instead of giving a cut list.
    if (out.size() >= max_rows) return std::unexpected(BadData(path, util::Sprintf("more than %d rows", max_rows)));
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// One attribute of <sys>/class/net/<name>, trimmed; empty when absent or
// unreadable (speed of a link that is down reads as an error).
std::string NetAttr(const Roots& roots, const std::string& name, const char* attr) {
  auto v = ReadSource(roots.sys + "/class/net/" + name + "/" + attr);
  return v ? std::string(Trim(*v)) : std::string();
}

// One bad part, such as "100" (over a byte) or an empty one between colons, discards the whole
// address. The length is not fixed at six bytes.
std::vector<uint8_t> ParseMac(std::string_view s) {
  std::vector<uint8_t> out;
  while (!s.empty()) {
    size_t colon = s.find(':');
    uint8_t b;
    if (!ParseNum(s.substr(0, colon), &b, 16)) return {};
    out.push_back(b);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::expected<std::vector<Interface>, util::Error> ReadInterfaces(const Roots& roots, size_t max_rows) {
  const std::string path = roots.proc + "/net/dev";
  auto text = ReadSource(path);
  if (!text) return std::unexpected(text.error());
  std::vector<Interface> out;
  auto lines = Lines(*text);
  for (size_t n = 2; n < lines.size(); ++n) {  // two lines of column names
    if (Trim(lines[n]).empty()) continue;
    // The first counter may follow the colon without a space ("eth0:2000"), so the line is split
    // here before it is cut into fields.
    size_t colon = lines[n].find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(BadData(path, util::Sprintf("bad line %d: %q", n + 1, lines[n])));
    }
    Interface i;
    i.Name = std::string(Trim(lines[n].substr(0, colon)));
    auto f = Fields(lines[n].substr(colon + 1));
    uint64_t v[16];
    // The name becomes part of a path under class/net, so names that would lead out of that folder
    // are refused. 16 is eight receive columns and eight transmit columns.
    bool ok = !i.Name.empty() && i.Name.find('/') == std::string::npos && i.Name != "." && i.Name != ".." &&
              f.size() == 16;
    // ok in the condition keeps f[k] from being indexed when there are too few fields.
    for (size_t k = 0; ok && k < 16; ++k) ok = ParseNum(f[k], &v[k]);
    if (!ok) return std::unexpected(BadData(path, util::Sprintf("bad line %d: %q", n + 1, lines[n])));
    i.RxBytes = v[0], i.RxPackets = v[1], i.RxErrors = v[2], i.RxDrop = v[3], i.RxMulticast = v[7];
    i.TxBytes = v[8], i.TxPackets = v[9], i.TxErrors = v[10], i.TxDrop = v[11];

    std::string index = NetAttr(roots, i.Name, "ifindex");
    // The one attribute that must be present: without it the whole call fails.
    if (!ParseNum(std::string_view(index), &i.Index)) {
      return std::unexpected(BadData(roots.sys + "/class/net/" + i.Name + "/ifindex", "missing or bad index"));
    }
    // The results are ignored on purpose of the defaults: an absent attribute leaves 0.
    ParseNum(std::string_view(NetAttr(roots, i.Name, "mtu")), &i.Mtu);
    ParseNum(std::string_view(NetAttr(roots, i.Name, "type")), &i.Type);
    // Signed, because a link of unknown speed can read as -1, which leaves SpeedMbps at 0.
    int64_t speed = 0;
    if (ParseNum(std::string_view(NetAttr(roots, i.Name, "speed")), &speed) && speed > 0) {
      i.SpeedMbps = static_cast<uint64_t>(speed);
    }
    std::string flags = NetAttr(roots, i.Name, "flags");
    uint32_t fl = 0;
    // The "0x" is cut off because ParseNum rejects it. Bit 0 is IFF_UP: set in 0x1003, clear in
    // 0x1002.
    if (flags.starts_with("0x") && ParseNum(std::string_view(flags).substr(2), &fl, 16)) i.Up = (fl & 1) != 0;
    std::string oper = NetAttr(roots, i.Name, "operstate");
    // Uses i.Up, so the flags must be read before this.
    i.OperUp = oper == "up" || (oper == "unknown" && i.Up);
    i.HardwareAddress = ParseMac(NetAttr(roots, i.Name, "address"));
    if (out.size() >= max_rows) return std::unexpected(BadData(path, util::Sprintf("more than %d rows", max_rows)));
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace kelvane::platform::sysinfo
