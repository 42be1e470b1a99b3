// Control-group trees laid out as a host's, under a temporary root, for the
// readers' tests and benchmarks: the v1 controllers, or only the unified
// (v2) hierarchy, with the paths Docker and containerd give a container
// under the systemd and the cgroupfs drivers.
//
//   cgroups::FixtureTree tree("v2-docker-systemd");
//   auto where = tree.AddUnified(cgroups::Layout::DockerSystemd, id, 42, cgroups::SampleUnifiedFiles());
//   auto stats = cgroups::ReadCgroupStats(tree.roots(), cgroups::ParseProcCgroup(where.procCgroup));
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/util/containers/providers/cgroups/cgroups.h"

namespace kelvane::containers::cgroups {

enum class Layout { DockerSystemd, DockerCgroupfs, ContainerdSystemd, ContainerdCgroupfs };

inline const char* LayoutName(Layout l) {
  switch (l) {
    case Layout::DockerSystemd:
      return "docker-systemd";
    case Layout::DockerCgroupfs:
      return "docker-cgroupfs";
    case Layout::ContainerdSystemd:
      return "containerd-systemd";
    case Layout::ContainerdCgroupfs:
      return "containerd-cgroupfs";
  }
  return "";
}

// The container's cgroup path under each driver.
inline std::string ContainerCgroupPath(Layout l, const std::string& id) {
  switch (l) {
    case Layout::DockerSystemd:
      return "/system.slice/docker-" + id + ".scope";
    case Layout::DockerCgroupfs:
      return "/docker/" + id;
    case Layout::ContainerdSystemd:
      return "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod0a1b.slice/cri-containerd-" + id +
             ".scope";
    case Layout::ContainerdCgroupfs:
      return "/k8s.io/" + id;
  }
  return "";
}

// File name -> content of one container's cgroup directory.
using CgroupFiles = std::map<std::string, std::string>;

// What a running container's v2 directory holds.
inline CgroupFiles SampleUnifiedFiles() {
  return {
      {"cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n"},
      {"cgroup.procs", "42\n43\n"},
      {"cpu.stat",
       "usage_usec 3123456\nuser_usec 2500000\nsystem_usec 300000\nnr_periods 10\nnr_throttled 2\n"
       "throttled_usec 5\n"},
      {"cpu.max", "150000 100000\n"},
      {"memory.current", "12288\n"},
      {"memory.max", "67108864\n"},
      {"memory.stat",
       "anon 8192\nfile 4096\nkernel_stack 16384\nanon_thp 0\nfile_mapped 1024\npgfault 77\npgmajfault 1\n"
       "inactive_anon 100\nactive_anon 200\ninactive_file 300\nactive_file 400\nunevictable 0\n"},
      {"memory.events", "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n"},
      {"io.stat", "8:0 rbytes=100 wbytes=50 rios=4 wios=2 dbytes=0 dios=0\n8:16 rbytes=1 wbytes=0 rios=1 wios=0\n"},
      {"pids.current", "2\n"},
      {"pids.max", "max\n"},
  };
}

class FixtureTree {
 public:
  explicit FixtureTree(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / ("cgfix-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    roots_.proc = (root_ / "proc").string();
    roots_.cgroup = (root_ / "cg").string();
    Write(root_ / "cg/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    Write(root_ / "proc/partitions", "major minor  #blocks  name\n\n   8        0  1000 sda\n");
    Write(root_ / "proc/meminfo", "MemTotal:       1000000 kB\n");
    // The reader's PID namespace is the proc root's.
    std::filesystem::create_symlink(std::to_string(::getpid()), root_ / "proc/self");
  }
  ~FixtureTree() { std::filesystem::remove_all(root_); }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  struct Placed {
    std::string dir;         // the container's cgroup directory
    std::string procCgroup;  // the text of /proc/<pid>/cgroup
  };

  // A container on a v2-only host: one "0::" line, its files in the one
  // hierarchy; `files` may leave some out.
  Placed AddUnified(Layout l, const std::string& id, int pid, const CgroupFiles& files) {
    const std::string path = ContainerCgroupPath(l, id);
    const std::filesystem::path dir = root_ / ("cg" + path);
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : files) Write(dir / name, text);
    Placed p{dir.string(), "0::" + path + "\n"};
    Write(root_ / ("proc/" + std::to_string(pid) + "/cgroup"), p.procCgroup);
    AddProcess(pid);
    return p;
  }

  // The same container on a v1 host: each controller its own hierarchy.
  Placed AddV1(Layout l, const std::string& id, int pid) {
    const std::string path = ContainerCgroupPath(l, id);
    const auto cpu = root_ / ("cg/cpu,cpuacct" + path);
    Write(cpu / "cpuacct.stat", "user 250\nsystem 30\n");
    Write(cpu / "cpuacct.usage", "3123456000\n");
    Write(cpu / "cpu.shares", "1024\n");
    Write(cpu / "cpu.stat", "nr_periods 10\nnr_throttled 2\nthrottled_time 5000\n");
    Write(cpu / "cpu.cfs_quota_us", "150000\n");
    Write(cpu / "cpu.cfs_period_us", "100000\n");
    const auto mem = root_ / ("cg/memory" + path);
    Write(mem / "memory.stat",
          "cache 4096\nrss 8192\nrss_huge 0\nmapped_file 1024\nswap 0\npgfault 77\npgmajfault 1\n"
          "total_rss 8192\ntotal_cache 4096\n");
    Write(mem / "memory.usage_in_bytes", "12288\n");
    Write(mem / "memory.limit_in_bytes", "67108864\n");
    Write(mem / "memory.soft_limit_in_bytes", "9223372036854771712\n");
    Write(mem / "memory.failcnt", "3\n");
    Write(root_ / ("cg/pids" + path + "/pids.current"), "2\n");
    Write(root_ / ("cg/pids" + path + "/pids.max"), "max\n");
    Write(root_ / ("cg/pids" + path + "/cgroup.procs"), "42\n43\n");
    Write(root_ / ("cg/blkio" + path + "/blkio.throttle.io_service_bytes"),
          "8:0 Read 100\n8:0 Write 50\n8:16 Read 1\nTotal 151\n");
    Write(root_ / ("cg/blkio" + path + "/blkio.throttle.io_serviced"), "8:0 Read 4\n8:0 Write 2\n8:16 Read 1\n");
    Placed p{cpu.string(), "12:pids:" + path + "\n4:memory:" + path + "\n3:cpu,cpuacct:" + path + "\n2:blkio:" + path +
                               "\n1:name=systemd:" + path + "\n0::/\n"};
    Write(root_ / ("proc/" + std::to_string(pid) + "/cgroup"), p.procCgroup);
    AddProcess(pid);
    return p;
  }

  // The proc root of another PID namespace than the reader's.
  void ForeignPIDNamespace() { std::filesystem::remove(root_ / "proc/self"); }

  // Another process, with `procCgroup` its /proc/<pid>/cgroup (a placed
  // container's, or one below it) and two open files.
  void AddMember(int pid, const std::string& procCgroup) {
    Write(root_ / ("proc/" + std::to_string(pid) + "/cgroup"), procCgroup);
    AddProcess(pid);
  }

  // A hostile process table: `mainPid`'s children file names `n` PIDs
  // from 100000 on, each a link to one folder whose children file names
  // the same `n` again, whose cgroup is `procCgroup` and which holds two
  // open files.
  void AddAmplified(int mainPid, const std::string& procCgroup, int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += std::to_string(100000 + i) + " ";
    const auto shared = root_ / "proc/shared";
    Write(shared / "cgroup", procCgroup);
    Write(shared / "task/1/children", list);
    Write(shared / "fd/0", "");
    Write(shared / "fd/1", "");
    Write(root_ / ("proc/" + std::to_string(mainPid) + "/task/" + std::to_string(mainPid) + "/children"), list);
    for (int i = 0; i < n; ++i) {
      std::filesystem::create_directory_symlink(shared, root_ / ("proc/" + std::to_string(100000 + i)));
    }
  }

  // A wide hierarchy: `width` folders under its root, each with `width`
  // folders of its own. Returns the number of folders made.
  int AddWideTree(int width) {
    for (int i = 0; i < width; ++i) {
      for (int j = 0; j < width; ++j) {
        std::filesystem::create_directories(root_ / ("cg/wide" + std::to_string(i) + "/leaf" + std::to_string(j)));
      }
    }
    return width * (width + 1);
  }

  const Roots& roots() const { return roots_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  void AddProcess(int pid) {
    const auto proc = root_ / ("proc/" + std::to_string(pid));
    std::filesystem::create_directories(proc / "fd");
    Write(proc / "fd/0", "");
    Write(proc / "fd/1", "");
    Write(proc / "net/dev",
          "Inter-|   Receive\n face |bytes packets ...\n    lo: 9 9 0 0 0 0 0 0 9 9 0 0 0 0 0 0\n"
          "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n");
  }

  std::filesystem::path root_;
  Roots roots_;
};

// The bytes the calling thread has read (rchar of /proc/thread-self/io).
inline uint64_t ThreadBytesRead() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  uint64_t v = 0;
  while (in >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

// Counts the openings of the folders of a tree (inotify, from its creation
// on). Opens() is -1 once more than the kernel's queue has happened.
class FolderOpens {
 public:
  explicit FolderOpens(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    (void)::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_directory() && !e.is_symlink()) (void)::inotify_add_watch(fd_, e.path().c_str(), IN_OPEN);
    }
    (void)Opens();  // the walk above
  }
  ~FolderOpens() { ::close(fd_); }
  FolderOpens(const FolderOpens&) = delete;
  FolderOpens& operator=(const FolderOpens&) = delete;

  // The folders opened since the last call (each opening seen once: the
  // watch of the folder itself, not its parent's).
  long Opens() {
    long n = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t len; (len = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->mask & IN_Q_OVERFLOW) return -1;
        if (ev->len == 0 && (ev->mask & IN_ISDIR)) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

}  // namespace kelvane::containers::cgroups
