/*
 * Checks the process reader in two ways: against a made-up proc tree, where each figure can be
 * computed by hand, and against the running test process, where only bounds can be checked. The
 * fixture tests write files first and then hand the folder to AllProcesses, which reads them at
 * that call. The remaining tests pin the JSON text of the record types and the error for a pid
 * that does not exist.
 */
#include "pkg/sysinfo/process/process.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>

#include <filesystem>
#include <fstream>

namespace kelvane::sysinfo::process {
namespace {

namespace fs = std::filesystem;

// The pid in the folder name keeps test binaries running side by side apart. Within one process
// the name is the same for each Fixture, so two must not be alive together: the second constructor
// would wipe the first one's files.
class Fixture {
 public:
  Fixture() : root_(fs::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    Write("stat", "cpu  1 2 3\nbtime 1000\nprocesses 5\n");
  }
  ~Fixture() { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // reader opens the file. Binary mode keeps NUL bytes and newlines as given.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

// Builds one stat line with fixed CPU figures: utime 250 and stime 50, both in clock ticks. `rss`
// counts pages, `vsize` bytes, and `start` ticks since boot.
std::string Stat(int pid, const std::string& comm, int ppid, int threads, uint64_t start, uint64_t vsize,
                 uint64_t rss) {
  // Fields 3 on: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime vsize rss
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 0 0 0 0 0 250 50 0 0 20 0 " +
         std::to_string(threads) + " 0 " + std::to_string(start) + " " + std::to_string(vsize) + " " +
         std::to_string(rss) + " 0\n";
}

TEST(AllProcesses, FromAFixtureTree) {
  Fixture fx;
  // The name holds spaces and parentheses, so splitting the line at blanks or at the first ")"
  // would shift the later fields.
  fx.Write("42/stat", Stat(42, "my tool (x)", 1, 3, 500, 1 << 20, 10));
  // The explicit length 20 keeps both NUL separators; without it the string would end at the first
  // one.
  fx.Write("42/cmdline", std::string("/opt/my tool\0--flag\0", 20));
  fx.Write("42/io", "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n");
  fx.Write("42/fd/0", "");
  fx.Write("42/fd/1", "");
  fx.Write("43/stat", Stat(43, "kworker", 2, 1, 0, 0, 0));
  fx.Write("43/comm", "kworker/0:1\n");
  // 44 has no stat file and "self" is not a number, so neither may appear among the two results.
  fx.Write("44/cmdline", "gone before its stat is read");
  fx.Write("self/stat", "not a process folder");

  auto procs = AllProcesses(fx.Root());
  ASSERT_TRUE(procs) << procs.error().message();
  ASSERT_EQ(procs->size(), 2u);
  const FilledProcess& p = procs->at(42);
  EXPECT_EQ(p.Pid, 42);
  EXPECT_EQ(p.Ppid, 1);
  EXPECT_EQ(p.Cmdline, (std::vector<std::string>{"my", "tool"}));
  EXPECT_EQ(p.NumThreads, 3);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Boot time in milliseconds plus start ticks. At 100 ticks a second: 1,000,000 + 500 * 1000 /
  // 100 = 1,005,000.
  EXPECT_EQ(p.CreateTime, 1000 * 1000 + 500 * 1000 / ticks);
  // CPU time is in units of 100 ns: at 100 ticks a second, 250 ticks are 2.5 s, or 25,000,000
  // units.
  EXPECT_DOUBLE_EQ(p.CpuTime.User, 250.0 * 1e7 / static_cast<double>(ticks));
  EXPECT_DOUBLE_EQ(p.CpuTime.System, 50.0 * 1e7 / static_cast<double>(ticks));
  EXPECT_EQ(p.MemInfo.VMS, 1u << 20);
  EXPECT_EQ(p.MemInfo.RSS, 10u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(p.IOStat.ReadCount, 3u);
  EXPECT_EQ(p.IOStat.WriteBytes, 6u);
  EXPECT_EQ(p.OpenFdCount, 2);
  EXPECT_FALSE(p.Username.empty());
  // Unreadable parts stay 0; the kernel's short name is the last resort.
  const FilledProcess& k = procs->at(43);
  EXPECT_EQ(k.Cmdline, (std::vector<std::string>{"kworker/0:1"}));
  EXPECT_EQ(k.OpenFdCount, 0);
  EXPECT_EQ(k.IOStat.ReadBytes, 0u);
  EXPECT_EQ(k.CreateTime, 1000 * 1000);

  // A missing root is an error, not an empty map.
  EXPECT_FALSE(AllProcesses(fx.Root() + "/nonexistent"));
}

TEST(AllProcesses, BootTimeBeyondTheFirst64KiBOfStat) {
  // Large hosts have long per-processor and interrupt lines before btime.
  Fixture fx;
  std::string stat = "cpu  1 2 3\n";
  while (stat.size() < 100 * 1024) stat += "intr 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n";
  stat += "btime 1700000000\n";
  fx.Write("stat", stat);
  fx.Write("42/stat", Stat(42, "x", 1, 1, 0, 0, 0));
  // The second Uid number is the effective one. This one exceeds the signed 32-bit range, so a
  // signed parse would not give the expected text.
  fx.Write("42/status", "Name:\tx\nUid:\t1000\t4294967290\t0\t0\n");
  auto procs = AllProcesses(fx.Root());
  ASSERT_TRUE(procs);
  EXPECT_EQ(procs->at(42).CreateTime, int64_t{1700000000} * 1000);
  // The effective uid; without an account, the uid in decimal.
  EXPECT_EQ(procs->at(42).Username, "4294967290");
}

TEST(AllProcesses, ThisHostListsThisProcess) {
  auto procs = AllProcesses();
  ASSERT_TRUE(procs);
  auto it = procs->find(static_cast<int32_t>(::getpid()));
  ASSERT_NE(it, procs->end());
  EXPECT_EQ(it->second.Ppid, static_cast<int32_t>(::getppid()));
  EXPECT_GT(it->second.MemInfo.RSS, 0u);
  EXPECT_GE(it->second.NumThreads, 1);
  // Ties the test to the name of its executable: renaming the binary means changing this text.
  EXPECT_EQ(it->second.Cmdline.back(), "kelvane_sysinfo_process_test");
}

TEST(RecordsTest, JSONTexts) {
  // Different values in each position make two swapped members show up in the text.
  EXPECT_EQ((MemoryInfoStat{1, 2, 3}).String(), R"({"rss":1,"vms":2,"swap":3})");
  EXPECT_EQ((MemoryInfoExStat{1, 2, 3, 4, 5, 6, 7}).String(),
            R"({"rss":1,"vms":2,"shared":3,"text":4,"lib":5,"data":6,"dirty":7})");
  EXPECT_EQ((IOCountersStat{1, 2, 3, 4}).String(), R"({"readCount":1,"writeCount":2,"readBytes":3,"writeBytes":4})");
  EXPECT_EQ((NumCtxSwitchesStat{5, -1}).String(), R"({"voluntary":5,"involuntary":-1})");
}

// This process: its creation time and its statm figures; an ended one:
// the error naming what could not be read.
TEST(ReaderTest, CreateTimeAndMemoryEx) {
  Reader r;
  auto own = r.CreateTime(::getpid());
  ASSERT_TRUE(own) << own.error().message();
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(*own, nowMs);
  // The lower bound catches a result in seconds or one lacking the boot time.
  EXPECT_GT(*own, nowMs - 24LL * 3600 * 1000);
  // 2147483632 lies above the highest pid Linux hands out, so no process can have it.
  auto gone = r.CreateTime(0x7ffffff0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("could not get CreationDate: ")) << gone.error().message();
  auto p = r.Read(::getpid());
  ASSERT_TRUE(p);
  EXPECT_GT(p->MemInfoEx.RSS, 0u);
  EXPECT_GE(p->MemInfoEx.VMS, p->MemInfoEx.RSS);
  EXPECT_GT(p->MemInfoEx.Text, 0u);
}

}  // namespace
}  // namespace kelvane::sysinfo::process
