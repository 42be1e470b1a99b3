/*
 * Runs the process, real-time and connection checks, and the helpers they build on, against a
 * small procfs tree written to the temp directory. The tree redirects the process table to itself,
 * while the container tests swap in fake collectors by name. Check tests follow one order: write
 * processes, Init a check, Run it once to fill its baselines, then Run it again and look into the
 * returned messages. The proc root and the container sources are process-wide state, so the helper
 * objects set them in their constructors and put them back in their destructors.
 */
#include "pkg/taskwatch/checks/process.h"
#include "pkg/taskwatch/checks/connections.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "agent.kv.h"
#include "pkg/process/util/containers.h"
#include "pkg/taskwatch/checks/message.h"
#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::taskwatch::checks {
namespace {

namespace fs = std::filesystem;
namespace ku = ::kelvane::util;
using Args = std::vector<std::string>;

// Owns one directory that stands in for /proc, and points the process table at it for as long as
// the object lives. Files can be added or rewritten between two runs of a check to play a process
// that works, ends or starts.
class ProcTree {
 public:
  // The pid in the name keeps test processes running side by side apart. Two trees within one
  // process would share the directory, so a test holds one at a time; remove_all clears what an
  // aborted run with the same pid left behind.
  ProcTree() : root_(fs::temp_directory_path() / ("tw-proc-test-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A large host: btime comes after 100 KiB of other lines.
    std::string stat = "cpu  1 2 3 4 5 6 7 8 9 10\n";
    while (stat.size() < 100 * 1024) stat += "cpu0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n";
    // Start times in the stat lines count from this boot time: a start of 0 ticks is 1700000000 s,
    // and one second's worth of ticks is 1700000001 s.
    Write("stat", stat + "btime 1700000000\n");
    // Setting the root also empties the table's cache and its call counter, so every test begins
    // at call 0, where the argument vectors are read.
    SetProcRootForTest(root_.string());
  }
  ~ProcTree() {
    // The table is pointed away before the directory goes, so that it doesn't keep reading from a
    // removed tree.
    SetProcRootForTest("/proc");
    fs::remove_all(root_);
  }
  // Creates the parent directories as needed and replaces the whole file if it exists. Calling
  // Process again for a pid therefore updates its counters in place.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of the statement, and a
    // check run right after sees the full text. Binary mode leaves the bytes as they are.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // A process: stat line, status with the effective uid, argv, io.
  void Process(int pid, const std::string& comm, char state, uint64_t start, const Args& argv, uint64_t utime = 0,
               uint64_t syscr = 0, uint64_t rssPages = 3) {
    // Positions matter here, as proc(5) numbers the fields: utime is field 14, the thread count
    // (2) field 20, the start time in clock ticks field 22, and the resident size in pages field
    // 24. The name stands in parentheses because it may hold blanks.
    Write(std::to_string(pid) + "/stat", std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1 0 0 0 0 0 " +
                                             std::to_string(utime) + " 0 0 0 20 0 2 0 " + std::to_string(start) +
                                             " 4096 " + std::to_string(rssPages) + " 0\n");
    Write(std::to_string(pid) + "/status", "Name:\t" + comm + "\nUid:\t0\t0\t0\t0\n");
    std::string raw;
    // Each argument ends in a NUL, as in the kernel's cmdline. An empty argv leaves an empty file,
    // which is what kernel threads and zombies show.
    for (const auto& a : argv) raw += a + '\0';
    Write(std::to_string(pid) + "/cmdline", raw);
    Write(std::to_string(pid) + "/io", "syscr: " + std::to_string(syscr) + "\nsyscw: 0\nread_bytes: 0\nwrite_bytes: 0\n");
  }
  void Kill(int pid) { fs::remove_all(root_ / std::to_string(pid)); }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

// The single pattern replaces the default blacklist, so that only a test process with the command
// line "never" is hidden. With the short-lived filter off, a process can be reported on the second
// run.
config::AgentConfig Config() {
  auto cfg = config::NewDefaultAgentConfig();
  cfg.HostName = "barhost";
  cfg.EnableShortLivedProcessFilter = false;
  cfg.Blacklist.Patterns = {"^never$"};
  return cfg;
}

// Gives the same answer for whatever feature is asked about, so one flag switches increments on or
// off in a test.
class Features final : public taskwatch::util::Features {
 public:
  explicit Features(bool on) : on_(on) {}
  bool FeatureEnabled(std::string_view) const override { return on_; }

 private:
  bool on_;
};

// A message of another type makes the reference cast throw std::bad_cast, and a bad index makes
// at() throw, so either fails the test. The result points into r, which has to outlive it.
template <class T>
const T& Message(const CheckResult& r, size_t i) {
  return dynamic_cast<const CollectorMessage<T>&>(*r.CollectorMessages.at(i)).message();
}

// Returns a pointer into the message's own vector, valid as long as the message is, or null for a
// pid that was not reported.
const model::Process* FindPid(const model::CollectorProc& m, int pid) {
  for (const auto& p : m.Processes) {
    if (p.Pid == pid) return &p;
  }
  return nullptr;
}

// The tests hold it through a shared pointer that the lambda given to the check copies, so moving
// t forward in the test moves the check's clock too.
struct FakeClock {
  Clock::time_point t = Clock::time_point(std::chrono::seconds(1800000000));
  Clock::time_point operator()() const { return t; }
};

TEST(ProcessCheck, SnapshotsIncrementsAndPidReuse) {
  ProcTree tree;
  // Start times are written in clock ticks, whose rate depends on the system. Passing exactly one
  // second's worth for pid 13 gives a creation time 1000 ms after boot on any host.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  tree.Process(10, "server", 'S', 0, {"python3", "srv.py", "--password=hunter2"}, 0, 5);
  tree.Process(11, "kworker/0:1", 'I', 0, {});  // a kernel thread: no argv
  tree.Process(12, "defunct", 'Z', 0, {});      // a zombie
  tree.Process(13, "sleeper", 'S', static_cast<uint64_t>(ticks), {"sleep", "100"});
  auto cfg = Config();
  ProcessCheck check;
  SystemInfo info;
  info.cpus.resize(1);
  info.totalMemory = 1 << 30;
  check.Init(cfg, info);
  auto clock = std::make_shared<FakeClock>();
  check.SetClockForTest([clock] { return (*clock)(); });
  Features on(true);

  auto [r1, e1] = check.Run(cfg, on, 1, clock->t);
  EXPECT_FALSE(e1);
  EXPECT_EQ(r1, nullptr);  // the first run only fills the cache

  clock->t += std::chrono::seconds(5);
  tree.Process(10, "server", 'S', 0, {"python3", "srv.py", "--password=hunter2"}, 0, 15);
  auto [r2, e2] = check.Run(cfg, on, 2, clock->t);
  ASSERT_FALSE(e2);
  ASSERT_NE(r2, nullptr);
  ASSERT_EQ(r2->CollectorMessages.size(), 1u);
  // Type 12 carries a full CollectorProc snapshot, type 13 a CollectorCommands increment; the
  // later runs tell the two apart by this number.
  EXPECT_EQ(r2->CollectorMessages[0]->MessageType(), 12);
  const auto& snap = Message<model::CollectorProc>(*r2, 0);
  EXPECT_EQ(snap.HostName, "barhost");
  EXPECT_EQ(snap.Processes.size(), 4u);
  const auto* srv = FindPid(snap, 10);
  ASSERT_NE(srv, nullptr);
  // The value after the equals sign is masked while the option's name stays. The mask is eight
  // characters for a value of seven, so it doesn't mirror the length.
  EXPECT_EQ(srv->Command->Args, (Args{"python3", "srv.py", "--password=********"}));
  EXPECT_EQ(srv->User->Name, "root");
  EXPECT_EQ(srv->CreateTime, int64_t{1700000000} * 1000);
  ASSERT_TRUE(srv->IoStat);
  EXPECT_FLOAT_EQ(srv->IoStat->ReadRate, 2);  // 10 reads over 5 s
  EXPECT_FLOAT_EQ(srv->IoStat->WriteRate, -1);  // a zero counter
  // With neither an exe link nor an argv, the table falls back to the kernel's name for the path,
  // and then to the path for the arguments.
  EXPECT_EQ(FindPid(snap, 11)->Command->Args, (Args{"kworker/0:1"}));
  EXPECT_EQ(FindPid(snap, 12)->State, model::ProcessState_Z);
  EXPECT_EQ(FindPid(snap, 13)->CreateTime, int64_t{1700000000} * 1000 + 1000);
  EXPECT_EQ(snap.Processes[0].Pid, 10);  // ascending pid

  // Within the refresh interval, with the feature: an increment. The pid
  // of the sleeper is reused by another program.
  clock->t += std::chrono::seconds(5);
  // The old directory goes first so that nothing of the old process stays. What marks the reuse is
  // the start time, 9 s after boot instead of 1 s: the table compares creation times and drops its
  // cached entry when they differ.
  tree.Kill(13);
  tree.Process(13, "other", 'S', static_cast<uint64_t>(ticks) * 9, {"other", "--x"});
  auto [r3, e3] = check.Run(cfg, on, 3, clock->t);
  ASSERT_FALSE(e3);
  ASSERT_NE(r3, nullptr);
  ASSERT_EQ(r3->CollectorMessages[0]->MessageType(), 13);
  const auto& inc = Message<model::CollectorCommands>(*r3, 0);
  int updates = 0, deletes = 0;
  for (const auto& c : inc.Commands) {
    if (c.GetUpdateProcessMetrics()) updates++;
    if (const auto* d = c.GetDeleteProcess()) {
      deletes++;
      EXPECT_EQ(d->Pid, 13);
      EXPECT_EQ(d->Command->Args, (Args{"sleep", "100"}));
    }
  }
  // The three updates are pids 10, 11 and 12, which live on. Pid 13 gives only the delete,
  // carrying the old program's arguments although the pid already belongs to another one.
  EXPECT_EQ(updates, 3);
  EXPECT_EQ(deletes, 1);

  // The new process is reported a run after its first sighting, with its
  // own arguments.
  clock->t += std::chrono::seconds(5);
  auto [r4, e4] = check.Run(cfg, on, 4, clock->t);
  ASSERT_NE(r4, nullptr);
  // The flag proves that the loop met an update at all; without it, a message with no such command
  // would pass unnoticed.
  bool updated = false;
  for (const auto& c : Message<model::CollectorCommands>(*r4, 0).Commands) {
    if (const auto* u = c.GetUpdateProcess()) {
      updated = true;
      EXPECT_EQ(u->Pid, 13);
      EXPECT_EQ(u->Command->Args, (Args{"other", "--x"}));
    }
  }
  EXPECT_TRUE(updated);
  // Pid 99 doesn't exist, so it is left out of the answer instead of coming back with a zero time.
  EXPECT_EQ(check.CreateTimesForPIDs({13, 99}).size(), 1u);

  // After the refresh interval a snapshot again; without the feature always.
  clock->t += std::chrono::seconds(61);
  auto [r5, e5] = check.Run(cfg, on, 5, clock->t);
  ASSERT_NE(r5, nullptr);
  EXPECT_EQ(r5->CollectorMessages[0]->MessageType(), 12);
  Features off(false);
  clock->t += std::chrono::seconds(5);
  auto [r6, e6] = check.Run(cfg, off, 6, clock->t);
  ASSERT_NE(r6, nullptr);
  EXPECT_EQ(r6->CollectorMessages[0]->MessageType(), 12);
}

TEST(ProcessCheck, RatesAfterARunWithNothingToReport) {
  ProcTree tree;
  tree.Process(10, "app", 'S', 0, {"app"}, 0, 100);
  auto cfg = Config();
  cfg.EnableShortLivedProcessFilter = true;
  // The process was created long before the fake clock's time, so its age counts from the first
  // sighting, not from its creation. Run 2 comes 10 s after that, under the 15 s limit, and run 3
  // comes 20 s after it, beyond the limit.
  cfg.ShortLivedProcessQualifierSecs = std::chrono::seconds(15);
  ProcessCheck check;
  check.Init(cfg, SystemInfo{});
  auto clock = std::make_shared<FakeClock>();
  check.SetClockForTest([clock] { return (*clock)(); });
  Features off(false);
  (void)check.Run(cfg, off, 1, clock->t);
  clock->t += std::chrono::seconds(10);
  tree.Process(10, "app", 'S', 0, {"app"}, 0, 200);
  auto [r2, e2] = check.Run(cfg, off, 2, clock->t);
  EXPECT_EQ(r2, nullptr);  // still short-lived: nothing to report, the baselines moved
  clock->t += std::chrono::seconds(10);
  tree.Process(10, "app", 'S', 0, {"app"}, 0, 300);
  auto [r3, e3] = check.Run(cfg, off, 3, clock->t);
  ASSERT_NE(r3, nullptr);
  const auto* p = FindPid(Message<model::CollectorProc>(*r3, 0), 10);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->IoStat);
  // The counter and the time of the baseline have to move together. Had only the counter moved in
  // run 2, the rate would be 100 reads over 20 s, or 5.
  EXPECT_FLOAT_EQ(p->IoStat->ReadRate, 10);  // 100 reads over the last 10 s, not over 20 s
}

TEST(ProcessCheck, ChunksOfMaxPerMessage) {
  ProcTree tree;
  // Pids 100 to 200 are 101 processes, one more than a message holds, so the last one needs a
  // second message.
  for (int pid = 100; pid < 201; pid++) tree.Process(pid, "p", 'S', 0, {"p"});
  for (int limit : {0, 100}) {  // below 1: 100
    auto cfg = Config();
    cfg.MaxPerMessage = limit;
    ProcessCheck check;
    check.Init(cfg, SystemInfo{});
    Features off(false);
    (void)check.Run(cfg, off, 1, Clock::now());
    auto [r, e] = check.Run(cfg, off, 7, Clock::now());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->CollectorMessages.size(), 2u);
    const auto& a = Message<model::CollectorProc>(*r, 0);
    const auto& b = Message<model::CollectorProc>(*r, 1);
    EXPECT_EQ(a.Processes.size(), 100u);
    EXPECT_EQ(b.Processes.size(), 1u);
    // Each chunk carries the number of messages in the group and the group number passed to Run,
    // here 7. They also share one timestamp, so that the chunks can be told to belong to the same
    // run.
    EXPECT_EQ(a.GroupSize, 2);
    EXPECT_EQ(b.GroupId, 7);
    EXPECT_EQ(r->CollectorMessages[0]->TimestampMs(), r->CollectorMessages[1]->TimestampMs());
  }
}

// The real-time check reports from its second run: a stat per process the
// filters keep, the blacklisted one left out, in chunks of MaxPerMessage
// numbered in the group and carrying the host's processors and memory.
TEST(RTProcessCheck, StatsOfTheKeptProcessesInChunks) {
  ProcTree tree;
  for (int pid = 100; pid < 103; pid++) tree.Process(pid, "p", 'S', 0, {"p"});
  // The name is "hidden" and the argument vector is "never", so the pattern can hide this process
  // only by matching its command line, not its kernel name.
  tree.Process(103, "hidden", 'S', 0, {"never"});
  auto cfg = Config();
  cfg.MaxPerMessage = 2;
  // Top users of processor, I/O and memory are reported even when blacklisted. Zero amounts switch
  // that off, or pid 103 could come back as one of them.
  cfg.Blacklist.AmountTopCPUPercentageUsage = cfg.Blacklist.AmountTopIOReadUsage = 0;
  cfg.Blacklist.AmountTopIOWriteUsage = cfg.Blacklist.AmountTopMemoryUsage = 0;
  SystemInfo info;
  info.cpus.resize(2);
  info.totalMemory = 1 << 30;
  RTProcessCheck check;
  check.Init(cfg, info);
  Features off(false);
  auto [first, e1] = check.Run(cfg, off, 1, Clock::now());
  EXPECT_EQ(first, nullptr);
  EXPECT_FALSE(e1);
  auto [r, e2] = check.Run(cfg, off, 7, Clock::now());
  EXPECT_FALSE(e2);
  ASSERT_NE(r, nullptr);
  // Counts the kept processes over all the messages: 3 of them at 2 per message make the two
  // messages checked next.
  EXPECT_EQ(r->processCount, 3);
  ASSERT_EQ(r->CollectorMessages.size(), 2u);
  std::vector<int32_t> pids;
  for (size_t i = 0; i < 2; i++) {
    const auto& m = Message<model::CollectorRealTime>(*r, i);
    EXPECT_EQ(m.HostName, "barhost");
    EXPECT_EQ(m.GroupId, 7);
    EXPECT_EQ(m.GroupSize, 2);
    EXPECT_EQ(m.NumCpus, 2);
    EXPECT_EQ(m.TotalMemory, 1 << 30);
    for (const auto& s : m.Stats) pids.push_back(s.Pid);
  }
  EXPECT_EQ(pids, (std::vector<int32_t>{100, 101, 102}));
}

// Thresholds are byte counts beyond 32 bits: the top memory user of a run
// with 3.5 GiB resident is reported over a blacklist hiding everything
// exactly when the threshold is at or below the total.
TEST(ProcessCheck, TopMemoryUsersAgainstAByteThreshold) {
  ProcTree tree;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  constexpr int64_t kGiB = int64_t{1} << 30;
  // The stat line counts pages, so bytes are divided by the page size: with pages of 4096 bytes, 3
  // GiB is 786432 pages. Both processes together hold 3.5 GiB, the total that the thresholds are
  // compared with.
  tree.Process(10, "big", 'S', 0, {"big"}, 0, 0, static_cast<uint64_t>(3 * kGiB) / page);
  tree.Process(11, "small", 'S', 0, {"small"}, 0, 0, static_cast<uint64_t>(kGiB / 2) / page);
  // 7 * kGiB / 2 is exactly the 3.5 GiB total, which shows that the limit itself is included. Cut
  // to 32 bits, 4 GiB would turn into 0 and 5 GiB into 1 GiB, and both cases would then report the
  // process.
  struct Case {
    int64_t threshold;
    bool bigReported;
  } cases[] = {{3 * kGiB, true},  {4 * kGiB, false}, {7 * kGiB / 2, true},
               {5 * kGiB, false}, {0, true},         {-1, false}};  // read unsigned: above any total
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.threshold);
    auto cfg = Config();
    // The pattern matches any command line with at least one character, so a process can only get
    // through as a top user. With an amount of 1, that is the biggest one alone.
    cfg.Blacklist.Patterns = {"."};
    cfg.Blacklist.AmountTopMemoryUsage = 1;
    cfg.Blacklist.MemoryUsageThreshold = tc.threshold;
    ProcessCheck check;
    check.Init(cfg, SystemInfo{});
    Features off(false);
    (void)check.Run(cfg, off, 1, Clock::now());
    auto [r, e] = check.Run(cfg, off, 2, Clock::now());
    EXPECT_FALSE(e);
    // When the blacklist leaves nothing, Run gives a null result without an error, so the result
    // must be tested before it is used.
    if (!tc.bigReported) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    const auto& snap = Message<model::CollectorProc>(*r, 0);
    ASSERT_EQ(snap.Processes.size(), 1u);
    EXPECT_EQ(snap.Processes[0].Pid, 10);
  }
}

// The memory of a reported process holds the extended figures of statm
// beside resident, virtual and swap.
TEST(ProcessCheck, ExtendedMemoryFigures) {
  ProcTree tree;
  tree.Process(10, "app", 'S', 0, {"app"});
  // The resident figure is 3 pages, the same as the default in the stat line, so the two files
  // agree. Shared, text and data differ from one another, so a mixed-up column shows in the checks
  // below.
  tree.Write("10/statm", "100 3 7 2 0 40 0\n");  // size resident shared text lib data dirty
  auto cfg = Config();
  ProcessCheck check;
  check.Init(cfg, SystemInfo{});
  Features off(false);
  (void)check.Run(cfg, off, 1, Clock::now());
  auto [r, e] = check.Run(cfg, off, 2, Clock::now());
  ASSERT_NE(r, nullptr);
  const auto* p = FindPid(Message<model::CollectorProc>(*r, 0), 10);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Memory);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The file counts pages and the message bytes, hence the factor on each figure.
  EXPECT_EQ(p->Memory->Rss, 3 * page);
  EXPECT_EQ(p->Memory->Shared, 7 * page);
  EXPECT_EQ(p->Memory->Text, 2 * page);
  EXPECT_EQ(p->Memory->Lib, 0u);
  EXPECT_EQ(p->Memory->Data, 40 * page);
  EXPECT_EQ(p->Memory->Dirty, 0u);
}

// A listing source of the test's: its detection, its containers, and
// what it was asked.
struct Listing {
  // An empty error means that the source was detected. Likewise an empty update error means that
  // the refresh worked.
  ku::Error detect;
  containers::collectors::ContainerList containers;
  ku::Error update;
  int lists = 0, updates = 0;
};

// Works on the test's Listing by reference, so a change made after registration takes effect on
// the next call, and the test can read the counts. The returned list is a copy, but its shared
// pointers lead to the same container objects.
class FakeCollector final : public containers::collectors::Collector {
 public:
  explicit FakeCollector(Listing& l) : l_(l) {}
  ku::Error Detect() override { return l_.detect; }
  std::expected<containers::collectors::ContainerList, ku::Error> List() override {
    l_.lists++;
    return l_.containers;
  }
  ku::Error UpdateMetrics(const containers::collectors::ContainerList&) override {
    l_.updates++;
    return l_.update;
  }

 private:
  Listing& l_;
};

// Registers each listing under its name as the container sources; takes
// them out again at the end.
class Sources {
 public:
  // Keeps bare pointers to the listings, so each Listing has to be declared before the Sources
  // object that uses it; it is then destroyed after it.
  explicit Sources(std::vector<std::pair<std::string, Listing*>> sources) : sources_(std::move(sources)) {
    std::vector<std::string> names;
    for (auto& [name, l] : sources_) {
      containers::collectors::RegisterCollector(
          name, [l = l] { return std::make_unique<FakeCollector>(*l); }, 0);
      names.push_back(name);
    }
    process::util::SetContainerSources(names);
  }
  ~Sources() {
    // The registered factories hold pointers to listings that die with the test. Left in the
    // catalog, they would build collectors on dead objects the next time the name is used.
    for (auto& [name, l] : sources_) {
      containers::collectors::Catalog().erase(name);
      containers::collectors::CollectorPriority().erase(name);
    }
    process::util::SetContainerSources({});
  }

 private:
  std::vector<std::pair<std::string, Listing*>> sources_;
};

std::shared_ptr<containers::Container> Ctr(std::string id, std::vector<int32_t> pids) {
  auto c = std::make_shared<containers::Container>();
  c->ID = std::move(id);
  c->Pids = std::move(pids);
  return c;
}

// A process that a listed container holds carries the container's ID
// (a later container wins an ID listed twice); the others none.
TEST(ProcessCheck, ContainerIDFromTheListing) {
  ProcTree tree;
  tree.Process(10, "web", 'S', 0, {"web"});
  tree.Process(11, "db", 'S', 0, {"db"});
  tree.Process(12, "host", 'S', 0, {"host"});
  Listing l;
  // Pid 11 is in both containers on purpose: c-db comes later in the list and takes it, while
  // c-web keeps pid 10.
  l.containers = {Ctr("c-web", {10, 11}), Ctr("c-db", {11})};
  Sources src({{"fake-listing", &l}});
  auto cfg = Config();
  ProcessCheck check;
  check.Init(cfg, SystemInfo{});
  Features off(false);
  (void)check.Run(cfg, off, 1, Clock::now());
  auto [r, e] = check.Run(cfg, off, 2, Clock::now());
  ASSERT_FALSE(e) << e.message();
  ASSERT_NE(r, nullptr);
  const auto& snap = Message<model::CollectorProc>(*r, 0);
  ASSERT_NE(FindPid(snap, 10), nullptr);
  EXPECT_EQ(FindPid(snap, 10)->ContainerId, "c-web");
  EXPECT_EQ(FindPid(snap, 11)->ContainerId, "c-db");
  EXPECT_EQ(FindPid(snap, 12)->ContainerId, "");
}

// No runtime on the host is no failure of a run; a runtime found but not
// answering yet is a partial failure: the messages go with the error.
TEST(ProcessCheck, ListingErrors) {
  ProcTree tree;
  tree.Process(10, "web", 'S', 0, {"web"});
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    bool failed;
  } cases[] = {{"no runtime", {"fake-absent"}, false}, {"runtime not answering", {"fake-waiting"}, true}};
  Listing waiting;
  // Detection fails with a status that says it will be tried again. That sets this case apart from
  // "fake-absent", a name that no collector is registered under.
  waiting.detect = ku::Error::Make<retry::Error>(ku::Error("not yet"), ku::Error(), "fake", retry::Status::WillRetry);
  Sources src({{"fake-waiting", &waiting}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the selection that Sources made, so each case asks only its own source. The catalog
    // still holds "fake-waiting" in both cases.
    process::util::SetContainerSources(c.sources);
    auto cfg = Config();
    ProcessCheck check;
    check.Init(cfg, SystemInfo{});
    Features off(false);
    (void)check.Run(cfg, off, 1, Clock::now());
    auto [r, e] = check.Run(cfg, off, 2, Clock::now());
    ASSERT_NE(r, nullptr);
    // Holds in both cases: even when the run returns an error, the process is in the messages, so
    // a caller must not drop the result on an error.
    EXPECT_NE(FindPid(Message<model::CollectorProc>(*r, 0), 10), nullptr);
    if (c.failed) {
      ASSERT_TRUE(e);
      EXPECT_TRUE(ku::Is(e, containers::collectors::ErrNothingYet())) << e.message();
    } else {
      EXPECT_FALSE(e) << e.message();
    }
  }
}

// The listing of a source is kept: a second call within its lifetime
// refreshes the metrics of the same containers instead of listing again,
// and a source whose refresh fails gives nothing to that call. With
// several sources a container both list is there once.
TEST(ContainerListing, CachedRefreshedAndDeduplicated) {
  Listing a, b;
  // The two containers named "x" are separate objects with the same ID, so it is the ID that makes
  // them one: three entries become two.
  a.containers = {Ctr("x", {1}), Ctr("y", {2})};
  b.containers = {Ctr("x", {1})};
  Sources src({{"fake-a", &a}, {"fake-b", &b}});
  auto first = process::util::GetContainers();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(a.lists, 1);
  EXPECT_EQ(b.lists, 1);
  EXPECT_EQ(a.updates + b.updates, 0);

  auto second = process::util::GetContainers();
  ASSERT_TRUE(second);
  EXPECT_EQ(a.lists, 1) << "within its lifetime the list is not asked again";
  EXPECT_EQ(a.updates, 1);
  EXPECT_EQ(b.updates, 1);
  std::set<containers::Container*> kept;
  for (const auto& c : *second) kept.insert(c.get());
  // "y" is listed by the first source alone, so its object can come from nowhere else. For "x"
  // either source's object could have been kept.
  EXPECT_TRUE(kept.contains(a.containers[1].get())) << "the same container objects";

  a.update = ku::Error("refresh failed");
  auto third = process::util::GetContainers();
  ASSERT_TRUE(third);
  // The failed refresh takes both containers of the first source out of this call, so "x" now
  // comes from the second source, as that source's own object.
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0], b.containers[0]);

  // One source: its order, its duplicates kept.
  Listing one;
  one.containers = {Ctr("z", {3}), Ctr("x", {1}), Ctr("z", {4})};
  // Takes over the selection while src is still alive. It is declared later, so it is destroyed
  // first, and each object erases only the names it registered.
  Sources single({{"fake-one", &one}});
  auto got = process::util::GetContainers();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0]->ID, "z");
  EXPECT_EQ((*got)[1]->ID, "x");
}

TEST(ProcessTable, ArgumentsRefreshAndNewProcesses) {
  ProcTree tree;
  tree.Process(10, "app", 'S', 0, {"app", "--one"});
  auto cfg = Config();
  // Counting from 0, calls 0 and 3 are refreshes, and calls 1 and 2 answer from the cache.
  cfg.Windows.ArgsRefreshInterval = 3;
  cfg.Windows.AddNewArgs = false;
  auto first = GetAllProcesses(cfg);  // call 0 reads every argument vector
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(10).Cmdline, (Args{"app", "--one"}));
  tree.Process(10, "app", 'S', 0, {"app", "--two"});         // rewritten: seen at the next refresh
  tree.Process(11, "new tool", 'S', 5, {"/bin/new", "--x"});  // new: its kernel name until then
  auto second = GetAllProcesses(cfg);
  // The start time is unchanged, so the entry counts as the same process and the cached vector
  // stays, though the file already says "--two".
  EXPECT_EQ(second->at(10).Cmdline, (Args{"app", "--one"}));
  // Without its argument vector, the kernel name is split at blanks to give the arguments, while
  // the path keeps the name whole.
  EXPECT_EQ(second->at(11).Cmdline, (Args{"new", "tool"}));
  EXPECT_EQ(second->at(11).Exe, "new tool");
  (void)GetAllProcesses(cfg);
  auto refreshed = GetAllProcesses(cfg);  // call 3: a refresh
  EXPECT_EQ(refreshed->at(10).Cmdline, (Args{"app", "--two"}));
  EXPECT_EQ(refreshed->at(11).Cmdline, (Args{"/bin/new", "--x"}));

  // Argument collection off: kernel names only.
  SetProcRootForTest(tree.Root());
  // An interval of 0 stops argument reading but doesn't clear the cache. That is why the root was
  // set again just before: otherwise the cached "--two" vector would still be returned.
  cfg.Windows.ArgsRefreshInterval = 0;
  EXPECT_EQ(GetAllProcesses(cfg)->at(10).Cmdline, (Args{"app"}));
}

TEST(Rates, CPUAndIO) {
  sysinfo::process::FilledProcess p;
  sysinfo::process::TimesStat before, now;
  before.Timestamp = 0;
  now.Timestamp = 1'000'000'000;   // 1 s
  now.User = 0.5e7;                // 0.5 s in 100-ns units
  now.System = 0.25e7;
  // The percentages are of one processor, not of the four passed in: 0.5 s of user time within 1 s
  // is 50. The count only sets the upper bound.
  auto c = FormatCPU(p, now, before, 4);
  EXPECT_FLOAT_EQ(c.UserPct, 50);
  EXPECT_FLOAT_EQ(c.SystemPct, 25);
  EXPECT_FLOAT_EQ(c.TotalPct, 75);
  now.Timestamp = 2'000'000'000;
  // 10 s of processor time within 2 s would be 500 percent; four processors allow at most 400.
  now.User = 10e7;
  now.System = 0;
  EXPECT_FLOAT_EQ(FormatCPU(p, now, before, 4).TotalPct, 400);  // the clamp
  // Both timestamps are now equal. The result is 0 instead of a division by zero.
  now.Timestamp = 0;
  EXPECT_FLOAT_EQ(FormatCPU(p, now, before, 4).TotalPct, 0);

  const auto t0 = Clock::time_point(std::chrono::milliseconds(1800000000'100));
  // Time is counted in whole seconds of the clock. From .100 to .500 no second passes, so there is
  // no rate at all; the next line shows the same for an empty earlier time, which means no
  // previous run.
  EXPECT_FALSE(FormatIO(p, {}, t0, t0 + std::chrono::milliseconds(400)));
  EXPECT_FALSE(FormatIO(p, {}, Clock::time_point{}, t0));
  p.IOStat = {30, 0, 0, 0};
  // The times are 0.9 s and 3.8 s past the same whole second. Cut to seconds they are 0 and 3, so
  // 30 reads over 3 s give 10, where the exact 2.9 s would give about 10.3.
  auto io = FormatIO(p, {0, 0, 0, 0}, t0 + std::chrono::milliseconds(800), t0 + std::chrono::milliseconds(3700));
  ASSERT_TRUE(io);
  EXPECT_FLOAT_EQ(io->ReadRate, 10);  // 2.9 s over three second boundaries
  EXPECT_FLOAT_EQ(io->WriteRate, -1);
}

TEST(Limits, DurationsAndPerMessage) {
  // Zero and negative durations both fall back to five minutes; a positive one is taken as it is.
  EXPECT_EQ(CacheDuration(std::chrono::seconds(0), "x"), std::chrono::minutes(5));
  EXPECT_EQ(CacheDuration(-std::chrono::seconds(1), "x"), std::chrono::minutes(5));
  EXPECT_EQ(CacheDuration(std::chrono::seconds(7), "x"), std::chrono::seconds(7));
  EXPECT_EQ(PerMessageLimit(0, "x"), 100);
  EXPECT_EQ(PerMessageLimit(250, "x"), 250);
}

TEST(Containers, Chunked) {
  auto sizes = [](size_t n, size_t k) {
    std::vector<size_t> out;
    for (const auto& c : ChunkedContainers(n, k)) out.push_back(c.size());
    return out;
  };
  // The results fit a chunk size of n / k + 1 in integer division: 10 / 3 + 1 is 4, and so is 9 /
  // 3 + 1, which gives 4, 4, 1 and not 3, 3, 3. There are k chunks even when some stay empty, so
  // callers must expect empty ones.
  EXPECT_EQ(sizes(10, 3), (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(sizes(9, 3), (std::vector<size_t>{4, 4, 1}));
  EXPECT_EQ(sizes(2, 3), (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(sizes(0, 2), (std::vector<size_t>{0, 0}));
}

TEST(PlainRecord, DefaultsLeftOutNumbersPlain) {
  model::CollectorProc m;
  m.HostName = "h";
  auto& p = m.Processes.emplace_back();
  p.Pid = 7;
  p.CreateTime = 1700000000000;
  // The state is written as its number, 7, and the 64-bit creation time without quotes. Fields
  // that were not set, such as the group number, don't appear.
  p.State = model::ProcessState_Z;
  auto msg = Envelope(std::move(m), 5);
  ASSERT_TRUE(msg);
  // The schema's field order.
  EXPECT_EQ((*msg)->PlainJSON(), "{\n  \"hostName\": \"h\",\n  \"processes\": [\n    {\n      \"pid\": 7,\n"
                                 "      \"createTime\": 1700000000000,\n      \"state\": 7\n    }\n  ]\n}");
  // The length is given because the expected bytes end in a NUL; built from the literal alone, the
  // string would stop at three bytes.
  EXPECT_EQ((*msg)->Body().substr(0, 4), std::string("\x03\x02\x0c\x00", 4));
  EXPECT_EQ((*msg)->TimestampMs(), 5);
}

TEST(Relations, NamespacesAndIdentifiers) {
  connprobe::common::ConnectionStats c;
  c.Local = "127.0.0.1";
  c.Remote = "127.0.0.1";
  c.LocalPort = 40000;
  c.RemotePort = 5000;
  c.Direction = connprobe::common::Direction::Outgoing;
  EXPECT_EQ(FormatNamespace("prod", "web-1", c), "prod:web-1");
  EXPECT_EQ(FormatNamespace("", "barhost", c), "barhost");
  // An outgoing relation keeps the remote port, 5000, and drops the local 40000, so repeated
  // connections to one service share an identifier.
  EXPECT_EQ(*CreateNetworkRelationIdentifier("barhost", c), "out:barhost:127.0.0.1:barhost:127.0.0.1:5000");
  c.Remote = "10.0.0.9";
  EXPECT_EQ(FormatNamespace("prod", "web-1", c), "prod");
  c.Direction = connprobe::common::Direction::Incoming;
  c.Local = "::ffff:10.0.0.5";
  // For an incoming relation it is the local port that stays. The IPv4-mapped address is written
  // in its plain IPv4 form, and the empty namespaces leave the doubled colons.
  EXPECT_EQ(*CreateNetworkRelationIdentifier("", c), "in::10.0.0.5:40000::10.0.0.9");
  c.Direction = connprobe::common::Direction::Unknown;
  c.Local = "::1";
  // With no known direction, neither port is kept, since it can't be told which end serves.
  EXPECT_EQ(*CreateNetworkRelationIdentifier("", c), "none::::1::10.0.0.9");
  c.Remote = "";
  EXPECT_EQ(CreateNetworkRelationIdentifier("", c).error().message(), "invalid endpoint address: ");
  EXPECT_TRUE(IsLoopback("::ffff:127.0.0.2"));
  EXPECT_FALSE(IsLoopback("nonsense"));
}

TEST(ConnectionsCheck, ReportedFromTheSecondRun) {
  ProcTree tree;
  tree.Process(40, "server", 'S', 0, {"srv"});
  tree.Process(41, "client", 'S', 0, {"cli"});
  const std::string head = "  sl  local_address rem_address   st\n";
  auto line = [](const std::string& l, const std::string& r, const std::string& st, int inode) {
    return "   0: " + l + " " + r + " " + st + " 00000000:00000000 00:00000000 00000000 0 0 " + std::to_string(inode) +
           " 1\n";
  };
  // 10.0.0.5:5000 listens (pid 40) and accepted 10.0.0.9:40000; pid 41 holds
  // a connection out to 10.0.0.7:443; pid 42 was never reported.
  tree.Write("net/tcp", head + line("0500000A:1388", "00000000:0000", "0A", 1) +
                            line("0500000A:1388", "0900000A:9C40", "01", 2) +
                            line("0500000A:9C41", "0700000A:01BB", "01", 3) +
                            line("0500000A:9C42", "0700000A:01BB", "01", 4));
  auto sock = [&](int pid, int fd, int inode) {
    fs::create_directories(fs::path(tree.Root()) / std::to_string(pid) / "fd");
    // The link's target doesn't exist and needn't: the inode is taken from the link's text, as
    // with the real fd directory.
    fs::create_directory_symlink("socket:[" + std::to_string(inode) + "]",
                                 fs::path(tree.Root()) / std::to_string(pid) / "fd" / std::to_string(fd));
  };
  sock(40, 3, 1);
  sock(40, 4, 2);
  sock(41, 3, 3);
  // Pid 42 gets its descriptor now but its stat file only after the first process run, so that run
  // can't list it as a process.
  sock(42, 3, 4);
  auto cfg = Config();
  cfg.EnableShortLivedNetworkRelationFilter = false;
  auto processes = std::make_shared<ProcessCheck>();
  processes->Init(cfg, SystemInfo{});
  Features off(false);
  (void)processes->Run(cfg, off, 1, Clock::now());
  tree.Write("42/stat", "42 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0 1 1 0\n");
  ConnectionsCheck conns(processes);
  conns.Init(cfg, SystemInfo{});
  // The connections check has a proc root of its own; the one set by ProcTree serves the process
  // table only.
  conns.SetProcRootForTest(tree.Root());
  const auto t0 = Clock::now();
  auto [r1, e1] = conns.Run(cfg, off, 1, t0);
  EXPECT_EQ(r1, nullptr);  // the first run records the relations
  // Pid 42 is enumerated only now, so the process check does not report it.
  (void)processes->Run(cfg, off, 2, Clock::now());
  // The 30.5 s between the two runs come back as the collection interval in milliseconds.
  auto [r2, e2] = conns.Run(cfg, off, 2, t0 + std::chrono::milliseconds(30500));
  ASSERT_FALSE(e2);
  ASSERT_NE(r2, nullptr);
  ASSERT_EQ(r2->CollectorMessages.size(), 1u);
  EXPECT_EQ(r2->CollectorMessages[0]->MessageType(), 22);
  const auto& m = Message<model::CollectorConnections>(*r2, 0);
  EXPECT_EQ(m.CollectionInterval, 30500);
  std::vector<std::string> ids;
  for (const auto& c : m.Connections) ids.push_back(c.ConnectionIdentifier);
  // The accepted connection is incoming because its local port is listened on, so the remote 40000
  // is left out. The socket with inode 4 is missing, as its pid 42 has not been reported.
  EXPECT_EQ(ids, (std::vector<std::string>{"in::10.0.0.5:5000::0.0.0.0", "in::10.0.0.5:5000::10.0.0.9",
                                           "out::10.0.0.5::10.0.0.7:443"}));
  EXPECT_EQ(m.Connections[1].PidCreateTime, int64_t{1700000000} * 1000);
  EXPECT_EQ(m.Connections[1].Direction, model::ConnectionDirection_incoming);
}

}  // namespace
}  // namespace kelvane::taskwatch::checks
