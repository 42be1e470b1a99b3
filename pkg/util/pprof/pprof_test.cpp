#include "pkg/util/pprof/pprof.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/stackdump/stackdump.h"
#include "pkg/util/stackdump/stackdump_testutil.h"

namespace kelvane::pprof {
namespace {
namespace fs = std::filesystem;

using stackdump::testutil::ParkedThreads;

// debug=2: each thread's own block, the parked ones in the function they
// wait in; debug=1: the three parked threads share one stack, shown once
// with their count and names; no debug: the table of threads, no stacks.
TEST(PprofTest, StackPageHoldsEachThreadWhereItWaits) {
  ParkedThreads parked("page-parked", 3);
  const Page full = Goroutine("debug=2");
  EXPECT_EQ(full.status, 200);
  EXPECT_LE(full.body.size(), size_t{1} << 20);
  int blocks = 0;
  for (size_t at = full.body.find("\"page-parked\":\n"); at != std::string::npos;
       at = full.body.find("\"page-parked\":\n", at + 1)) {
    blocks++;
    const std::string block = full.body.substr(at, full.body.find("\n\n", at) - at);
    EXPECT_NE(block.find("ParkedForStackTest"), std::string::npos) << block;
  }
  EXPECT_EQ(blocks, 3) << full.body;

  const Page grouped = Goroutine("seconds=1&debug=1");
  EXPECT_TRUE(grouped.body.starts_with("# ")) << grouped.body;
  const size_t at = grouped.body.find("3 threads: ");
  ASSERT_NE(at, std::string::npos) << grouped.body;
  const std::string group = grouped.body.substr(at, grouped.body.find("\n\n", at) - at);
  EXPECT_NE(group.find("ParkedForStackTest"), std::string::npos) << group;
  size_t names = 0;
  for (size_t n = group.find("\"page-parked\""); n != std::string::npos; n = group.find("\"page-parked\"", n + 1))
    names++;
  EXPECT_EQ(names, 3u) << group;

  for (const char* query : {"", "debug=0", "debug=x"}) {
    const Page table = Goroutine(query);
    EXPECT_TRUE(table.body.starts_with("# threads of the process\ntid\tname\tstate\twchan\tsyscall\n")) << query;
    EXPECT_NE(table.body.find("\tpage-parked\t"), std::string::npos) << query;
    EXPECT_EQ(table.body.find("ParkedForStackTest"), std::string::npos) << query;
  }
}

TEST(PprofTest, GroupedStacksBounded) {
  stackdump::Dump dump;
  for (int i = 0; i < 100; i++) {
    dump.threads.push_back(
        {.tid = 1000 + i, .name = "w" + std::to_string(i % 10), .stack = std::string(80, 'a' + i % 10) + "\n"});
  }
  dump.notAsked = 7;
  const std::string all = GroupedStacks(dump, 1 << 20);
  EXPECT_TRUE(all.starts_with("# 100 threads, 10 different stacks\n\n")) << all;
  EXPECT_NE(all.find("10 threads: 1000 \"w0\" 1010 \"w0\""), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("... 7 more threads not asked\n")) << all;
  const std::string cut = GroupedStacks(dump, 600);
  EXPECT_LE(cut.size(), 600u + 64) << cut;
  EXPECT_NE(cut.find("... cut at 600 bytes: "), std::string::npos) << cut;
}

TEST(PprofTest, Seconds) {
  struct Case {
    std::string query;
    int want;  // 0: refused
  } cases[] = {{"", 30},          {"seconds=45", 45}, {"debug=1&seconds=2", 2}, {"seconds=0", 0},
               {"seconds=-3", 0}, {"seconds=x", 0},   {"seconds=601", 0},       {"seconds=5x", 0}};
  for (const Case& c : cases) {
    auto got = ParseSeconds(c.query);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.query;
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
  EXPECT_EQ(CPUProfile("seconds=0").status, 400);
}

TEST(PprofTest, ThreadTableOfATaskFolder) {
  char tmpl[] = "/tmp/pprof-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto task = [&](const std::string& tid, const std::string& name, int vol, int nonvol) {
    fs::create_directories(dir + "/" + tid);
    std::ofstream(dir + "/" + tid + "/status")
        << "Name:\t" << name << "\nState:\tS (sleeping)\nvoluntary_ctxt_switches:\t" << vol
        << "\nnonvoluntary_ctxt_switches:\t" << nonvol << "\n";
    std::ofstream(dir + "/" + tid + "/schedstat") << "1000 200 7\n";
    std::ofstream(dir + "/" + tid + "/wchan") << "futex_wait_queue";
  };
  task("100", "agent", 5, 1);
  task("99", "zepstatsd", 7, 2);
  fs::create_directories(dir + "/101");  // ended while the folder was read
  EXPECT_EQ(ThreadTable(dir, "mutex"),
            "tid\tname\tnonvoluntary_ctxt_switches\trun_ns\trunqueue_wait_ns\n99\tzepstatsd\t2\t1000\t200\n"
            "100\tagent\t1\t1000\t200\n");
  EXPECT_EQ(ThreadTable(dir, "block"),
            "tid\tname\tstate\tvoluntary_ctxt_switches\twchan\n99\tzepstatsd\tS (sleeping)\t7\tfutex_wait_queue\n"
            "100\tagent\tS (sleeping)\t5\tfutex_wait_queue\n");
  fs::remove_all(dir);
}

TEST(PprofTest, PagesOfThisProcess) {
  const Page heap = Heap();
  EXPECT_NE(heap.body.find("<malloc version="), std::string::npos) << heap.body.substr(0, 200);
  EXPECT_NE(heap.body.find("Rss:"), std::string::npos);
  // The reading thread itself is running.
  EXPECT_NE(Threads().body.find("\tR (running)\t"), std::string::npos) << Threads().body;
}

// A one-second profile has the sampling profiler's binary header: the
// words 0, 3 (header words), 0 (version), the period, 0.
TEST(PprofTest, CPUProfileHeader) {
  const Page p = CPUProfile("seconds=1");
  ASSERT_EQ(p.status, 200) << p.body;
  ASSERT_GE(p.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, p.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

}  // namespace
}  // namespace kelvane::pprof
