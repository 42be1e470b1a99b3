#include "pkg/sysinfo/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "pkg/util/strfmt.h"

namespace kelvane::sysinfo::process {

namespace {

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a small file whole with one open and few reads.
bool ReadSmall(const std::string& path, std::string& out, size_t limit = 8192) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(limit);
  size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::read(fd, out.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return true;
}

template <class T>
T Num(std::string_view s) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(' ', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

int64_t BootTimeSeconds(const std::string& proc_root) {
  std::string stat;
  if (!ReadSmall(proc_root + "/stat", stat, 1 << 16)) return 0;
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return Num<int64_t>(std::string_view(stat).substr(at + 7));
}

int32_t CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int32_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::string ProcessName(const std::string& dir) {
  // Other users' "exe" links cannot be read: then the first word of the
  // command line, then the kernel's short name.
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return BaseName(target);
  }
  std::string cmdline;
  if (ReadSmall(dir + "/cmdline", cmdline, 4096) && !cmdline.empty() && cmdline[0] != '\0') {
    return BaseName(std::string_view(cmdline.c_str()));
  }
  std::string comm;
  ReadSmall(dir + "/comm", comm, 256);
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::expected<std::map<int32_t, FilledProcess>, util::Error> AllProcesses(const std::string& proc_root) {
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return std::unexpected(util::Errorf("open %s: %s", proc_root, std::strerror(errno)));
  static const long kTicks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  static const uint64_t kPage = ::sysconf(_SC_PAGESIZE) > 0 ? static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 4096;
  const int64_t boot = BootTimeSeconds(proc_root);
  std::unordered_map<uid_t, std::string> users;  // one look-up per owner
  std::map<int32_t, FilledProcess> out;
  std::string stat, io;
  while (dirent* e = ::readdir(d)) {
    int32_t pid = 0;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const std::string dir = proc_root + "/" + std::string(name);
    // stat: "pid (comm) state ppid ..."; comm may hold blanks and ")".
    if (!ReadSmall(dir + "/stat", stat)) continue;  // gone
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string_view> f;  // fields from "state" on (field 3)
    {
      std::string_view rest = std::string_view(stat).substr(close + 1);
      size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) f.push_back(rest.substr(i, j - i));
        i = j;
      }
    }
    if (f.size() < 22) continue;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;

    FilledProcess p;
    p.Pid = pid;
    p.Ppid = Num<int32_t>(f[1]);              // field 4
    const double utime = Num<double>(f[11]);  // field 14, ticks
    const double stime = Num<double>(f[12]);  // field 15
    p.CpuTime.CPU = "cpu";
    p.CpuTime.User = utime * 1e7 / static_cast<double>(kTicks);
    p.CpuTime.System = stime * 1e7 / static_cast<double>(kTicks);
    p.NumThreads = Num<int32_t>(f[17]);           // field 20
    const uint64_t start = Num<uint64_t>(f[19]);  // field 22, ticks since boot
    p.CreateTime = boot * 1000 + static_cast<int64_t>(start * 1000 / static_cast<uint64_t>(kTicks));
    p.MemInfo.VMS = Num<uint64_t>(f[20]);          // field 23, bytes
    p.MemInfo.RSS = Num<uint64_t>(f[21]) * kPage;  // field 24, pages
    p.Cmdline = SplitBlanks(ProcessName(dir));
    p.OpenFdCount = CountEntries(dir + "/fd");
    if (ReadSmall(dir + "/io", io, 1024)) {
      auto field = [&](std::string_view key) -> uint64_t {
        const size_t at = io.find(key);
        return at == std::string::npos ? 0 : Num<uint64_t>(std::string_view(io).substr(at + key.size()));
      };
      p.IOStat.ReadCount = field("syscr: ");
      p.IOStat.WriteCount = field("syscw: ");
      p.IOStat.ReadBytes = field("read_bytes: ");
      p.IOStat.WriteBytes = field("write_bytes: ");
    }
    auto [it, fresh] = users.try_emplace(st.st_uid);
    if (fresh) {
      passwd pw{};
      passwd* found = nullptr;
      char pwbuf[2048];
      if (::getpwuid_r(st.st_uid, &pw, pwbuf, sizeof pwbuf, &found) == 0 && found) {
        it->second = found->pw_name;
      } else {
        it->second = std::to_string(st.st_uid);
      }
    }
    p.Username = it->second;
    p.CpuTime.Timestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    out[pid] = std::move(p);
  }
  ::closedir(d);
  return out;
}

}  // namespace kelvane::sysinfo::process
