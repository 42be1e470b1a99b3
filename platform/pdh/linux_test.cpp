/*
 * Runs the Linux counter source against a temporary folder that stands for /proc and a clock the
 * fixture owns, and checks the path helpers on their own. A test writes kernel-style text, opens a
 * query, adds counters by path, collects, and then reads statuses and values. Rates and
 * percentages need a second collection after the text is rewritten. The source keeps state between
 * collections, so the order of writes, clock moves and collections inside a test decides what it
 * reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/pdh/pdh.h"

namespace kelvane::platform::pdh {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Building drops an empty machine or instance together with its punctuation, and parsing gives
// them back as empty texts, so the two functions are checked as inverses.
TEST(CounterPath, MakeAndParse) {
  EXPECT_EQ(MakePath({"", "Memory", "", "Cache Bytes"}), "\\Memory\\Cache Bytes");
  EXPECT_EQ(MakePath({"host", "LogicalDisk", "C:", "Disk Reads/sec"}), "\\\\host\\LogicalDisk(C:)\\Disk Reads/sec");
  struct Case {
    std::string path;
    bool ok;
    CounterPathElements want;
  };
  // The instance "svc (x86)" has parentheses of its own, so only the outer pair may delimit it.
  // The text with a NUL is built with its length, 19, because a plain literal would end at the NUL
  // and leave "\Memory\Cache", which is a valid path.
  const std::vector<Case> cases = {
      {"\\Memory\\Cache Bytes", true, {"", "Memory", "", "Cache Bytes"}},
      {"\\\\h\\LogicalDisk(C:)\\Disk Reads/sec", true, {"h", "LogicalDisk", "C:", "Disk Reads/sec"}},
      {"\\Process(svc (x86))\\Handle Count", true, {"", "Process", "svc (x86)", "Handle Count"}},
      {"Memory\\Cache Bytes", false, {}},
      {"\\Memory\\", false, {}},
      {"\\Memory", false, {}},
      {"\\LogicalDisk()\\Disk Reads/sec", false, {}},
      {"\\\\\\Memory\\Cache Bytes", false, {}},
      {std::string("\\Memory\\Cache\0Bytes", 19), false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    CounterPathElements e;
    ASSERT_EQ(ParsePath(c.path, &e), c.ok) << c.path;
    // A refused path has no elements to compare; its result is the whole check.
    if (!c.ok) continue;
    EXPECT_EQ(e.machine, c.want.machine);
    EXPECT_EQ(e.object, c.want.object);
    EXPECT_EQ(e.instance, c.want.instance);
    EXPECT_EQ(e.counter, c.want.counter);
  }
}

// A /proc in a temporary folder, rewritten between collections, and a
// clock the test moves.
class LinuxPdhTest : public ::testing::Test {
 protected:
  // The "sys/fs" folder must exist before any test writes file-nr, since an ofstream creates files
  // but no folders. The clock lambda captures the fixture and reads now_ at each call, so a test
  // moves time just by changing that member.
  void SetUp() override {
    // A folder of its own: another run on the same machine uses another.
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "pdh-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so root_ can take its value only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "sys/fs");
    pdh_ = NewLinuxPdh(LinuxOptions{root_.string(), [this] { return now_; }});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The stream is a temporary: it truncates the old file, and is flushed and closed at the end of
  // the statement, so the next collection sees the whole new text.
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }

  // A failed add is reported without stopping the test, and the path in the message tells which of
  // several counters it was.
  PDH_HCOUNTER Add(PDH_HQUERY q, const std::string& path) {
    PDH_HCOUNTER c = 0;
    EXPECT_EQ(pdh_->AddCounter(q, path, &c), ERROR_SUCCESS) << path;
    return c;
  }
  // The value, or the statuses as a negative marker for failures.
  std::pair<uint32_t, double> Read(PDH_HCOUNTER c) {
    PDH_FMT_COUNTERVALUE_DOUBLE v;
    const uint32_t st = pdh_->GetFormattedCounterValue(c, PDH_FMT_DOUBLE, &v);
    // On success the first member is 0 whatever CStatus holds, so PDH_CSTATUS_NEW_DATA would not
    // show. On failure it is the counter's own CStatus, not the status the call returned.
    return {st == ERROR_SUCCESS ? 0 : v.CStatus, v.DoubleValue};
  }

  std::filesystem::path root_;
  util::Time now_{std::chrono::seconds(1000)};
  // Declared after now_, so it is destroyed first and its clock never outlives the member it
  // reads.
  std::unique_ptr<Pdh> pdh_;
};

// Enumeration needs no query or collection. Instances are compared with their order, "_Total"
// last, and objects with a single instance give an empty list but still have counters.
TEST_F(LinuxPdhTest, EnumeratesObjectsFromProc) {
  Write("stat", "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\ncpu1 0 1 2 3 4 5 6 7 0 0\nprocs_running 3\n");
  Write("diskstats",
        "   8       0 sda 10 0 20 0 30 0 40 0 0 0 0 0 0 0 0 0 0\n"
        "   8       1 sda1 5 0 10 0 15 0 20 0 0 0 0 0 0 0 0 0 0\n");
  Write("meminfo", "MemTotal: 100 kB\n");
  struct Case {
    std::string object;
    std::vector<std::string> instances;
  };
  const std::vector<Case> cases = {
      {"Processor", {"0", "1", "_Total"}},
      {"Processor Information", {"0,0", "0,1", "0,_Total", "_Total"}},
      {"LogicalDisk", {"sda", "sda1", "_Total"}},
      {"Memory", {}},
      {"System", {}},
  };
  for (const auto& c : cases) {
    // Fresh vectors for each object, so names left from the previous one cannot satisfy the
    // checks.
    std::vector<std::string> counters, instances;
    ASSERT_EQ(pdh_->EnumObjectItems(c.object, &counters, &instances), ERROR_SUCCESS) << c.object;
    EXPECT_EQ(instances, c.instances) << c.object;
    EXPECT_FALSE(counters.empty());
  }
  std::vector<std::string> counters, instances;
  EXPECT_EQ(pdh_->EnumObjectItems("Nothing", &counters, &instances), PDH_CSTATUS_NO_OBJECT);
  // Without a file-nr the process object is not there.
  EXPECT_EQ(pdh_->EnumObjectItems("Process", &counters, &instances), PDH_CSTATUS_NO_OBJECT);
}

// Walks the table in pairs of index and name and looks each index up again. The even size is
// asserted first because the loop reads texts[i + 1].
TEST_F(LinuxPdhTest, NameTableMatchesLookups) {
  std::vector<std::string> texts;
  ASSERT_EQ(pdh_->ReadEnglishNames(&texts), ERROR_SUCCESS);
  ASSERT_EQ(texts.size() % 2, 0u);
  for (size_t i = 0; i < texts.size(); i += 2) {
    std::string name;
    ASSERT_EQ(pdh_->LookupPerfNameByIndex(static_cast<uint32_t>(std::stoul(texts[i])), &name), ERROR_SUCCESS);
    EXPECT_EQ(name, texts[i + 1]);
  }
  std::string name;
  // Indices that are not in the table must give an error instead of some name.
  EXPECT_NE(pdh_->LookupPerfNameByIndex(0, &name), ERROR_SUCCESS);
  EXPECT_NE(pdh_->LookupPerfNameByIndex(3, &name), ERROR_SUCCESS);
  EXPECT_NE(pdh_->LookupPerfNameByIndex(1u << 30, &name), ERROR_SUCCESS);
}

// Percentages are shares of the ticks that passed between two samples, so this test never moves
// the clock.
TEST_F(LinuxPdhTest, ProcessorPercentagesBetweenTwoSamples) {
  Write("stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\n");
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  auto user = Add(q, "\\Processor(_Total)\\% User Time");
  auto idle = Add(q, "\\Processor Information(0,0)\\% Idle Time");
  auto busy = Add(q, "\\Processor(0)\\% Processor Time");
  auto intr = Add(q, "\\Processor(0)\\% Interrupt Time");
  auto priv = Add(q, "\\Processor Information(_Total)\\% Privileged Time");
  auto iowait = Add(q, "\\Processor(_Total)\\% I/O Wait Time");
  auto steal = Add(q, "\\Processor(_Total)\\% Steal Time");
  auto guest = Add(q, "\\Processor(_Total)\\% Guest Time");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  EXPECT_EQ(Read(user).first, PDH_CSTATUS_INVALID_DATA) << "a rate needs two samples";
  // +400 ticks: user +100 (guest +20 of it), system +40, idle +200,
  // iowait +20, irq +10, softirq +10, steal +20.
  Write("stat", "cpu  200 0 90 1000 70 10 10 20 20 0\ncpu0 200 0 90 1000 70 10 10 20 20 0\n");
  // The clock stands still, yet the file is read anew, because these counters have already used
  // the previous reading.
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  // 100 of 400 ticks. The 20 guest ticks are already inside the user ticks and must not be added
  // to the total again, or the divisor would be 420.
  EXPECT_DOUBLE_EQ(Read(user).second, 25);
  EXPECT_DOUBLE_EQ(Read(idle).second, 50);
  // Everything but idle and iowait: 400 - 200 - 20 = 180 of 400 ticks, which is 45. Steal and
  // interrupt ticks count as busy.
  EXPECT_DOUBLE_EQ(Read(busy).second, 45);
  // irq and softirq together: 10 + 10 of 400. Privileged time below leaves them out and is 40 of
  // 400.
  EXPECT_DOUBLE_EQ(Read(intr).second, 5);
  EXPECT_DOUBLE_EQ(Read(priv).second, 10);
  EXPECT_DOUBLE_EQ(Read(iowait).second, 5);
  EXPECT_DOUBLE_EQ(Read(steal).second, 5);
  EXPECT_DOUBLE_EQ(Read(guest).second, 5);
  // A CPU that goes offline reads as a vanished instance.
  Write("stat", "cpu  200 0 90 1000 70 10 10 20 20 0\n");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  EXPECT_EQ(Read(busy).first, PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(pdh_->CloseQuery(q), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE_DOUBLE v;
  // Closing the query ends its counters too, so their handles are refused afterwards.
  EXPECT_EQ(pdh_->GetFormattedCounterValue(user, PDH_FMT_DOUBLE, &v), PDH_INVALID_HANDLE);
}

// meminfo gives kB and the counters give bytes, hence the factors of 1024. A line without a colon
// or without a unit must not disturb the others.
TEST_F(LinuxPdhTest, MemoryAndSystemValues) {
  Write("meminfo",
        "MemAvailable:    2048 kB\nCached:  1024 kB\nCommitted_AS: 3 kB\nSReclaimable: 4 kB\nSUnreclaim: 5 kB\n"
        "garbage line\nHugePages_Total: 7\n");
  Write("stat", "cpu 1 1 1 1 1 1 1 1\nprocs_running 4\n");
  // Only folders with numeric names are processes: "1" and "42" count, "self" and the "sys" folder
  // of the fixture do not, which gives 2 below.
  for (auto* pid : {"1", "42", "self"}) std::filesystem::create_directories(root_ / pid);
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  auto cache = Add(q, "\\Memory\\Cache Bytes");
  auto avail = Add(q, "\\Memory\\Available Bytes");
  auto nonpaged = Add(q, "\\Memory\\Pool Nonpaged Bytes");
  auto procs = Add(q, "\\System\\Processes");
  auto queue = Add(q, "\\System\\Processor Queue Length");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  // Cached alone, 1024 kB; the 4 kB of SReclaimable are not part of it.
  EXPECT_EQ(Read(cache), (std::pair<uint32_t, double>{0, 1024.0 * 1024}));
  EXPECT_EQ(Read(avail).second, 2048.0 * 1024);
  EXPECT_EQ(Read(nonpaged).second, 5.0 * 1024);
  EXPECT_EQ(Read(procs).second, 2);
  EXPECT_EQ(Read(queue).second, 4);
  std::filesystem::remove(root_ / "meminfo");
  // A source file that is gone does not fail the collection; the error shows in the status of the
  // counters that need it.
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  EXPECT_EQ(Read(cache).first, PDH_CSTATUS_NO_OBJECT);
}

TEST_F(LinuxPdhTest, DiskRatesTotalsAndChurn) {
  // reads, sectors read, writes, sectors written, in flight
  Write("diskstats",
        "8 0 sda 100 0 1000 0 50 0 400 0 2 0 0 0 0\n"
        "8 1 sda1 100 0 1000 0 50 0 400 0 2 0 0 0 0\n"
        "259 0 nvme0n1 10 0 100 0 10 0 100 0 1 0 0 0 0\n"
        "259 1 nvme0n1p1 10 0 100 0 10 0 100 0 1 0 0 0 0\n"
        "bad line\n8 16 sdb x 0 0 0 0 0 0 0 0 0 0\n");
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  auto reads = Add(q, "\\LogicalDisk(sda)\\Disk Reads/sec");
  auto rbytes = Add(q, "\\LogicalDisk(sda)\\Disk Read Bytes/sec");
  auto total = Add(q, "\\LogicalDisk(_Total)\\Disk Writes/sec");
  auto queue = Add(q, "\\LogicalDisk(_Total)\\Current Disk Queue Length");
  auto nvme = Add(q, "\\LogicalDisk(nvme0n1)\\Disk Write Bytes/sec");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  // sda has 2 in flight and nvme0n1 has 1. Adding their partitions as well would give 6.
  EXPECT_EQ(Read(queue).second, 3) << "partitions are not counted twice";
  // The divisor of every rate below: sda goes from 100 to 120 reads, and 20 over 2 seconds is 10.
  now_ += std::chrono::seconds(2);
  Write("diskstats",
        "8 0 sda 120 0 1100 0 90 0 400 0 0 0 0 0 0\n"
        "8 1 sda1 120 0 1100 0 90 0 400 0 0 0 0 0 0\n"
        "259 0 nvme0n1 10 0 100 0 30 0 500 0 0 0 0 0 0\n");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  EXPECT_DOUBLE_EQ(Read(reads).second, 10);
  // Sectors count as 512 bytes: 1000 to 1100 is 100 sectors, so 51200 bytes over 2 seconds.
  EXPECT_DOUBLE_EQ(Read(rbytes).second, 100.0 * 512 / 2);
  // Whole disks only, as with the queue: sda completed 40 writes and nvme0n1 20.
  EXPECT_DOUBLE_EQ(Read(total).second, (40.0 + 20) / 2);
  EXPECT_DOUBLE_EQ(Read(nvme).second, 400.0 * 512 / 2);
  // sda disappears; a counter that went backwards (device reset) is no rate.
  now_ += std::chrono::seconds(1);
  Write("diskstats", "259 0 nvme0n1 1 0 1 0 1 0 1 0 0 0 0 0 0\n");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  EXPECT_EQ(Read(reads).first, PDH_CSTATUS_NO_INSTANCE);
  // The device is still listed, so this is bad data and not a missing instance: its sectors
  // written fell from 500 to 1.
  EXPECT_EQ(Read(nvme).first, PDH_CSTATUS_INVALID_DATA);
  std::vector<std::string> counters, instances;
  ASSERT_EQ(pdh_->EnumObjectItems("LogicalDisk", &counters, &instances), ERROR_SUCCESS);
  EXPECT_THAT(instances, ElementsAre("nvme0n1", "_Total"));
}

// The time spent is divided by the operations completed in the interval, and milliseconds become
// seconds.
TEST_F(LinuxPdhTest, DiskTimePerCompletedIO) {
  // reads, merged, sectors, ms reading, writes, merged, sectors, ms writing
  Write("diskstats", "8 0 sda 100 0 0 500 40 0 0 900 0 0 0 0 0\n");
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  auto r = Add(q, "\\LogicalDisk(sda)\\Avg. Disk sec/Read");
  auto w = Add(q, "\\LogicalDisk(sda)\\Avg. Disk sec/Write");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  EXPECT_EQ(Read(r).first, PDH_CSTATUS_INVALID_DATA) << "one sample gives no interval";
  // Each step is measured against the one before it, not against the first line, so their order
  // matters.
  struct Step {
    const char* line;
    uint32_t rStatus;
    double rWant, wWant;
  } steps[] = {
      // 10 reads took 40 ms: 4 ms each; no write completed: 0
      {"8 0 sda 110 0 0 540 40 0 0 900 0 0 0 0 0\n", 0, 0.004, 0},
      // 4 writes in 10 ms; no read
      {"8 0 sda 110 0 0 540 44 0 0 910 0 0 0 0 0\n", 0, 0, 0.0025},
      // a reset device: the times went backwards
      {"8 0 sda 1 0 0 1 44 0 0 920 0 0 0 0 0\n", PDH_CSTATUS_INVALID_DATA, 0, 0.0},
  };
  for (const auto& st : steps) {
    now_ += std::chrono::seconds(1);
    Write("diskstats", st.line);
    ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
    // In the last step the reads fall from 110 to 1 and are invalid, while the writes stay at 44
    // and remain valid: 10 ms more but nothing completed gives 0. Read and write are judged apart.
    EXPECT_EQ(Read(r).first, st.rStatus) << st.line;
    if (st.rStatus == 0) {
      EXPECT_NEAR(Read(r).second, st.rWant, 1e-12) << st.line;
    }
    EXPECT_NEAR(Read(w).second, st.wWant, 1e-12) << st.line;
  }
}

TEST_F(LinuxPdhTest, QueriesOfOneRoundShareAReading) {
  // A check holds a query per counter: collected within moments of each
  // other they read the file once, and a counter never reads a reading twice.
  Write("meminfo", "Cached: 1 kB\nCommitted_AS: 1 kB\n");
  PDH_HQUERY a, b;
  ASSERT_EQ(pdh_->OpenQuery(&a), ERROR_SUCCESS);
  ASSERT_EQ(pdh_->OpenQuery(&b), ERROR_SUCCESS);
  auto cache = Add(a, "\\Memory\\Cache Bytes");
  auto committed = Add(b, "\\Memory\\Committed Bytes");
  ASSERT_EQ(pdh_->CollectQueryData(a), ERROR_SUCCESS);
  Write("meminfo", "Cached: 2 kB\nCommitted_AS: 2 kB\n");
  // Close enough to the first collection for its reading to be shared, so the 2 kB now in the file
  // must not show up in the second query.
  now_ += std::chrono::milliseconds(1);
  ASSERT_EQ(pdh_->CollectQueryData(b), ERROR_SUCCESS);
  EXPECT_EQ(Read(committed).second, 1024) << "the reading of a moment ago";
  // Still the same moment, but this query has used the shared reading already, so it must cause a
  // new one.
  ASSERT_EQ(pdh_->CollectQueryData(a), ERROR_SUCCESS);
  EXPECT_EQ(Read(cache).second, 2048) << "a new reading for a counter that had the last one";
  now_ += std::chrono::seconds(1);
  Write("meminfo", "Cached: 3 kB\nCommitted_AS: 3 kB\n");
  // The latest reading, 2 kB, is one this query never used; only its age of a second rules it out.
  // A result of 2048 here would mean that age is ignored.
  ASSERT_EQ(pdh_->CollectQueryData(b), ERROR_SUCCESS);
  EXPECT_EQ(Read(committed).second, 3072) << "an old reading is not shared";
}

// Each refusal has its own status. An instance on an object that has none, and a missing instance
// on one that needs it, both count as a bad name.
TEST_F(LinuxPdhTest, AddCounterRefusesWhatItDoesNotServe) {
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"\\\\remote\\Memory\\Cache Bytes", PDH_CSTATUS_NO_MACHINE},
      {"\\Nothing\\Cache Bytes", PDH_CSTATUS_NO_OBJECT},
      {"\\Memory\\Nothing", PDH_CSTATUS_NO_COUNTER},
      {"\\Memory(x)\\Cache Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\LogicalDisk\\Disk Reads/sec", PDH_CSTATUS_BAD_COUNTERNAME},
      {"", PDH_CSTATUS_BAD_COUNTERNAME},
  };
  for (const auto& [path, want] : cases) {
    PDH_HCOUNTER c = 0;
    EXPECT_EQ(pdh_->AddCounter(q, path, &c), want) << path;
  }
  PDH_HCOUNTER c = 0;
  // A handle that OpenQuery did not give out is refused even with a valid path.
  EXPECT_EQ(pdh_->AddCounter(q + 100, "\\Memory\\Cache Bytes", &c), PDH_INVALID_HANDLE);
  // None of the adds above succeeded, so the query is empty and has nothing to sample.
  EXPECT_EQ(pdh_->CollectQueryData(q), PDH_NO_DATA);
}

TEST_F(LinuxPdhTest, OpenFilesUnderProcessTotal) {
  Write("sys/fs/file-nr", "1632\t0\t9223372036854775807\n");
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  auto handles = Add(q, "\\Process(_Total)\\Handle Count");
  ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
  // The first field of file-nr is the count; the other two are not used for the value.
  EXPECT_EQ(Read(handles).second, 1632);
  std::vector<std::string> counters, instances;
  ASSERT_EQ(pdh_->EnumObjectItems("Process", &counters, &instances), ERROR_SUCCESS);
  EXPECT_THAT(instances, ElementsAre("_Total"));
}

// A file-nr that is missing or does not hold a count is an error of the
// counter's read (no value, no stale one, no crash) and no process object;
// a good file afterwards reads again.
TEST_F(LinuxPdhTest, AnUnreadableFileNrIsAnError) {
  // The texts aim at lenient number parsing: "12x" must not pass as 12, "-5" must not wrap to a
  // huge count, and the 23 digits do not fit in 64 bits.
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"blank", " \n"},
      {"not a number", "many\t0\t9223372036854775807\n"},
      {"negative", "-5\t0\t9223372036854775807\n"},
      {"too large", "99999999999999999999999\t0\t1\n"},
      {"a number and more", "12x\t0\t1\n"},
  };
  PDH_HQUERY q;
  ASSERT_EQ(pdh_->OpenQuery(&q), ERROR_SUCCESS);
  auto handles = Add(q, "\\Process(_Total)\\Handle Count");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good reading comes before every bad one. It leaves 1632 as a value that could wrongly
    // persist, and from the second case on it shows recovery from the previous failure.
    Write("sys/fs/file-nr", "1632\t0\t9223372036854775807\n");
    now_ += std::chrono::seconds(1);
    ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
    ASSERT_EQ(Read(handles), std::make_pair(uint32_t{0}, 1632.0));
    // Removed first in every case, so the one without a text really has no file.
    std::filesystem::remove(root_ / "sys/fs/file-nr");
    if (c.text) Write("sys/fs/file-nr", *c.text);
    now_ += std::chrono::seconds(1);
    ASSERT_EQ(pdh_->CollectQueryData(q), ERROR_SUCCESS);
    PDH_FMT_COUNTERVALUE_DOUBLE v;
    // Called directly because Read drops the returned status on failure. The call answers
    // PDH_INVALID_DATA, while CStatus carries the cause.
    EXPECT_EQ(pdh_->GetFormattedCounterValue(handles, PDH_FMT_DOUBLE, &v), PDH_INVALID_DATA);
    EXPECT_EQ(v.CStatus, PDH_CSTATUS_NO_OBJECT);
    EXPECT_EQ(v.DoubleValue, 0);
    std::vector<std::string> counters, instances;
    EXPECT_EQ(pdh_->EnumObjectItems("Process", &counters, &instances), PDH_CSTATUS_NO_OBJECT);
  }
}

}  // namespace
}  // namespace kelvane::platform::pdh
