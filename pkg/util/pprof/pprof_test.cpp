#include "pkg/util/pprof/pprof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/mutex.h"
#include "pkg/util/pprof/pprof_impl.h"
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
  SetStackPageEveryForTest(std::chrono::seconds(1));  // a new dump, which has them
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

// A dump serves both levels' pages asked within its interval (a thread
// started after it shows in neither); the first page asked after the
// interval takes a new one.
TEST(PprofTest, OneDumpServesThePagesAskedWithinItsInterval) {
  SetStackPageEveryForTest(std::chrono::hours(1));
  const std::string full = Goroutine("debug=2").body;
  {
    ParkedThreads later("page-later", 1);
    EXPECT_EQ(Goroutine("debug=2").body, full);
    const std::string grouped = Goroutine("debug=1").body;
    EXPECT_TRUE(grouped.starts_with("# ")) << grouped;
    EXPECT_EQ(grouped.find("\"page-later\""), std::string::npos) << grouped;
    SetStackPageEveryForTest(std::chrono::milliseconds(0));
    EXPECT_NE(Goroutine("debug=2").body.find("\"page-later\":\n"), std::string::npos);
  }
  SetStackPageEveryForTest(std::chrono::seconds(1));
}

// The answer to a GET of `path` from the server on `port`, "" when none
// came within 10 seconds.
std::string Get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A dump whose frame naming blocks until released, as on an object's file
// on a hung mount.
struct HungDump {
  util::Mutex mu;
  util::CondVar cv;
  bool released GUARDED_BY(mu) = false;
  int calls GUARDED_BY(mu) = 0;

  stackdump::Dump operator()() {
    util::MutexLock lock(mu);
    calls++;
    cv.Wait(lock, [&]() REQUIRES(mu) { return released; });
    stackdump::Dump d;
    d.threads.push_back({.tid = 7, .name = "after-the-hang", .stack = "frame\n"});
    return d;
  }
  void Hold() {
    util::MutexLock lock(mu);
    released = false;
    calls = 0;
  }
  void Release() {
    {
      util::MutexLock lock(mu);
      released = true;
    }
    cv.NotifyAll();
  }
  int Calls() {
    util::MutexLock lock(mu);
    return calls;
  }
};

// A dump that never ends answers each stack page at the page's bound and
// starts no second dump; the server's other pages answer meanwhile; once
// it ends, the pages show it.
TEST(PprofTest, AHungDumpHoldsNeitherThePagesNorTheServer) {
  static HungDump hung;  // outlives a dump thread left hung by a failure
  struct Restore {
    ~Restore() {
      hung.Release();
      SetStackDumpForTest(nullptr);
      SetStackPageWaitForTest(kStackPageWait);
      SetStackPageEveryForTest(std::chrono::seconds(1));
    }
  } restore;
  hung.Hold();
  SetStackDumpForTest([] { return hung(); });
  SetStackPageEveryForTest(std::chrono::milliseconds(0));
  SetStackPageWaitForTest(std::chrono::milliseconds(200));
  httpserver::Handlers pages;
  auto of = [](Page p) { return httpserver::Response{p.status, p.contentType, p.body}; };
  pages.Handle("/debug/pprof/goroutine", [&](const httpserver::Request& r) { return of(Goroutine(r.query)); });
  pages.Handle("/debug/pprof/heap", [&](const httpserver::Request&) { return of(Heap()); });
  auto srv = httpserver::Start({.name = "debug server", .threadName = "pprof-test-http"}, pages);
  ASSERT_TRUE(srv) << srv.error().message();
  const int port = (*srv)->Port();

  for (const char* query : {"debug=2", "debug=1", "debug=2"}) {
    const std::string answer = Get(port, std::string("/debug/pprof/goroutine?") + query);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << query << ": " << answer;
    EXPECT_NE(answer.find("the stack dump did not end within 200ms"), std::string::npos) << answer;
    EXPECT_TRUE(Get(port, "/debug/pprof/heap").starts_with("HTTP/1.1 200")) << query;
  }
  EXPECT_EQ(hung.Calls(), 1);

  hung.Release();
  EXPECT_TRUE(util::Eventually([&] {
    return Get(port, "/debug/pprof/goroutine?debug=2").find("thread 7 \"after-the-hang\":\nframe\n") !=
           std::string::npos;
  }));
  (*srv)->Stop();
}

// Cut or not, the grouped page stays within its bound, says where it was
// cut and keeps the notes of the threads not asked and of those that ended.
TEST(PprofTest, GroupedStacksWithinTheirBound) {
  stackdump::Dump dump;
  for (int i = 0; i < 100; i++) {
    dump.threads.push_back(
        {.tid = 1000 + i, .name = "w" + std::to_string(i % 10), .stack = std::string(80, 'a' + i % 10) + "\n"});
  }
  dump.notAsked = 7;
  dump.ended = 3;
  const std::string notes = "... 7 more threads not asked\n... 3 threads ended during the dump\n";
  const std::string whole = GroupedStacks(dump, 1 << 20);
  EXPECT_TRUE(whole.starts_with("# 100 threads, 10 different stacks\n\n")) << whole;
  EXPECT_NE(whole.find("10 threads: 1000 \"w0\" 1010 \"w0\""), std::string::npos) << whole;
  EXPECT_TRUE(whole.ends_with("\n\n" + notes)) << whole;
  for (const size_t bound : {whole.size(), whole.size() - 1, whole.size() / 2, size_t{600}, size_t{200}}) {
    const std::string page = GroupedStacks(dump, bound);
    EXPECT_LE(page.size(), bound) << page;
    EXPECT_TRUE(page.ends_with(notes)) << page;
    if (bound >= whole.size()) {
      EXPECT_EQ(page, whole);
    } else {
      EXPECT_NE(page.find("... cut at " + std::to_string(bound) + " bytes: "), std::string::npos) << page;
    }
  }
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
