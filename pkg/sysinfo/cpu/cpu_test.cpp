/*
 * Runs the cpu, mem and host readers over small made-up proc and etc files and checks the figures
 * they derive. Tree gives each test a folder under the temporary directory, filled through Write
 * and removed with the object; a Proc or the host's roots then point the reader at it. The
 * folder's name varies only with the process ID, so the tests of one process use the same path one
 * after the other.
 */
#include "pkg/sysinfo/cpu/cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/sysinfo/host/host.h"
#include "pkg/sysinfo/mem/mem.h"

namespace kelvane::sysinfo {
namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() : root_(fs::temp_directory_path() / ("sysinfo-test-" + std::to_string(::getpid()))) {
    // Clears what an earlier run with the same process ID may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "etc");
  }
  ~Tree() { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  fs::path root_;
};

std::string Processor(int n, int package) {
  return "processor\t: " + std::to_string(n) + "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
         "model name\t: Xeon\nstepping\t: 7\ncpu MHz\t\t: 2500.123\ncache size\t: 36608 KB\nphysical id\t: " +
         std::to_string(package) + "\ncore id\t\t: " + std::to_string(n) + "\n\n";
}

TEST(Cpu, TimesAndPackages) {
  Tree t;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  t.Write("proc/stat", "cpu  100 10 50 1000 20 5 5 0 0 0\ncpu0 1 1 1 1 1 1 1 0 0 0\nbtime 1\n");
  t.Write("proc/cpuinfo", Processor(0, 0) + Processor(1, 1) + Processor(2, 0) + Processor(3, 1));
  const platform::procfs::Proc proc(t.Path("proc"));
  auto times = cpu::Times(true, proc);
  ASSERT_TRUE(times);
  ASSERT_EQ(times->size(), 1u);  // one aggregate record whatever the switch says
  // User takes in nice (100 + 10), System takes in irq and softirq (50 + 5 + 5) and Idle takes in
  // iowait (1000 + 20), each divided by the clock ticks per second.
  EXPECT_DOUBLE_EQ((*times)[0].User, 110 / tick);
  EXPECT_DOUBLE_EQ((*times)[0].System, 60 / tick);
  EXPECT_DOUBLE_EQ((*times)[0].Idle, 1020 / tick);
  EXPECT_EQ((*times)[0].CPU, "");
  auto info = cpu::Info(proc);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 2u);  // one per physical package
  // Processors 0 and 2 sit in package 0 with core ids 0 and 2, which makes two cores.
  EXPECT_EQ((*info)[0].Cores, 2);
  EXPECT_EQ((*info)[1].PhysicalID, "1");
  EXPECT_EQ((*info)[0].Mhz, 2500.123);
  EXPECT_EQ((*info)[0].CacheSize, 36608);
  EXPECT_EQ((*info)[0].VendorID, "GenuineIntel");
  cpu::TimesStat s;
  s.User = 12.34;
  EXPECT_EQ(s.String().substr(0, 25), "{\"cpu\":\"\",\"user\":12.3,\"sy");
  EXPECT_FALSE(cpu::Times(false, platform::procfs::Proc(t.Path("none"))));
}

TEST(Mem, VirtualMemory) {
  Tree t;
  t.Write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n");
  auto vm = mem::VirtualMemory(platform::procfs::Proc(t.Path("proc")));
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Total, 16000000ull * 1024);
  // Used is total less available, 16000000 - 4000000 kB, or 75 percent; MemFree does not enter
  // into it.
  EXPECT_EQ(vm->Used, 12000000ull * 1024);
  EXPECT_DOUBLE_EQ(vm->UsedPercent, 75);
}

TEST(Host, InfoFromOsReleaseAndStat) {
  Tree t;
  t.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
  t.Write("proc/stat", "cpu 1 1 1 1\nbtime 1700000000\n");
  // The host code keeps its results by path for the life of the process, so the store is emptied
  // before the read and again at the end.
  host::ResetForTest();
  const host::InfoStat info = host::Info({.proc = t.Path("proc"), .tree = t.Path("")});
  ASSERT_TRUE(info.HasPlatform);
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.PlatformFamily, "debian");
  EXPECT_EQ(info.PlatformVersion, "12");
  EXPECT_EQ(info.BootTime, 1700000000u);
  EXPECT_EQ(host::Arch("x86_64"), "amd64");
  EXPECT_EQ(host::Arch("aarch64"), "arm64");
  host::ResetForTest();
}

}  // namespace
}  // namespace kelvane::sysinfo
