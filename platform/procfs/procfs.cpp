#include "platform/procfs/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kelvane::platform::procfs {
namespace {

template <class T>
T Num(std::string_view s) {
  T v{};
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool IsNumber(std::string_view s, int32_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

}  // namespace

std::optional<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

long ClockTicks() {
  static const long t = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return t;
}

uint64_t PageSize() {
  static const uint64_t p = ::sysconf(_SC_PAGESIZE) > 0 ? static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 4096;
  return p;
}

bool Proc::Readable() const {
  DIR* d = ::opendir(root_.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

std::vector<int32_t> Proc::Pids() const {
  std::vector<int32_t> out;
  DIR* d = ::opendir(root_.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int32_t pid = 0;
    if (IsNumber(e->d_name, pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::optional<Stat> Proc::ParseStat(std::string_view line) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat s;
  s.pid = Num<int32_t>(line.substr(0, open));
  s.comm = std::string(line.substr(open + 1, close - open - 1));
  std::vector<std::string_view> f;  // fields from "state" (field 3) on
  std::string_view rest = line.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  if (f.size() < 22) return std::nullopt;
  s.state = f[0].empty() ? 0 : f[0][0];
  s.ppid = Num<int32_t>(f[1]);
  s.utime = Num<uint64_t>(f[11]);
  s.stime = Num<uint64_t>(f[12]);
  s.nice = Num<int32_t>(f[16]);
  s.numThreads = Num<int32_t>(f[17]);
  s.startTime = Num<uint64_t>(f[19]);
  s.vsize = Num<uint64_t>(f[20]);
  s.rss = Num<int64_t>(f[21]);
  return s;
}

std::optional<Stat> Proc::ReadStat(int32_t pid) const {
  auto line = ReadWhole(Dir(pid) + "/stat");
  if (!line) return std::nullopt;
  return ParseStat(*line);
}

std::optional<Status> Proc::ReadStatus(int32_t pid) const {
  auto text = ReadWhole(Dir(pid) + "/status");
  if (!text) return std::nullopt;
  Status st;
  std::string_view t(*text);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find('\n', pos);
    if (end == std::string_view::npos) end = t.size();
    std::string_view line = t.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("Uid:")) {
      // real, effective, saved, file system
      std::string_view r = line.substr(4);
      while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
      const size_t sep = r.find_first_of(" \t");
      if (sep != std::string_view::npos) st.effectiveUid = Num<uint32_t>(r.substr(sep));
    } else if (line.starts_with("voluntary_ctxt_switches:")) {
      st.voluntaryCtxSwitches = Num<int64_t>(line.substr(24));
    } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
      st.involuntaryCtxSwitches = Num<int64_t>(line.substr(27));
    }
  }
  return st;
}

std::vector<std::string> Proc::Cmdline(int32_t pid) const {
  std::vector<std::string> out;
  auto raw = ReadWhole(Dir(pid) + "/cmdline");
  if (!raw || raw->empty()) return out;
  std::string_view r(*raw);
  if (r.back() == '\0') r.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    const size_t at = r.find('\0', start);
    out.emplace_back(r.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string Proc::Exe(int32_t pid) const {
  std::string target = ReadLink(Dir(pid) + "/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::string Proc::Cwd(int32_t pid) const { return ReadLink(Dir(pid) + "/cwd"); }

int32_t Proc::FdCount(int32_t pid) const {
  DIR* d = ::opendir((Dir(pid) + "/fd").c_str());
  if (!d) return 0;
  int32_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::optional<IO> Proc::ReadIO(int32_t pid) const {
  auto text = ReadWhole(Dir(pid) + "/io");
  if (!text || text->empty()) return std::nullopt;
  auto field = [&](std::string_view key) -> uint64_t {
    const size_t at = text->find(key);
    return at == std::string::npos ? 0 : Num<uint64_t>(std::string_view(*text).substr(at + key.size()));
  };
  IO io;
  io.syscr = field("syscr:");
  io.syscw = field("syscw:");
  io.readBytes = field("\nread_bytes:");
  io.writeBytes = field("\nwrite_bytes:");
  return io;
}

std::vector<uint64_t> Proc::SocketInodes(int32_t pid) const {
  std::vector<uint64_t> out;
  const std::string dir = Dir(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = ReadLink(dir + "/" + e->d_name);
    if (t.starts_with("socket:[") && t.back() == ']') {
      out.push_back(Num<uint64_t>(std::string_view(t).substr(8, t.size() - 9)));
    }
  }
  ::closedir(d);
  return out;
}

int64_t Proc::BootTime() const {
  auto stat = ReadWhole(root_ + "/stat");
  if (!stat) return 0;
  size_t at = stat->starts_with("btime ") ? 0 : stat->find("\nbtime ");
  if (at == std::string::npos) return 0;
  if (at != 0 || !stat->starts_with("btime ")) at += 1;
  return Num<int64_t>(std::string_view(*stat).substr(at + 6));
}

std::optional<std::string> Proc::ReadFile(std::string_view relative) const {
  return ReadWhole(root_ + "/" + std::string(relative));
}

}  // namespace kelvane::platform::procfs
