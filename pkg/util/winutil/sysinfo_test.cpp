/*
 * Checks the memory figures, the list splitting and the build text against fixed inputs. The
 * memory tests share a fixture that points roots_.proc at a temporary folder, and they steer the
 * readers by rewriting meminfo there between calls. The other two tests go through tables of
 * literals. Only the end of the build text test reads the running host, so it needs a real /proc.
 */
#include "pkg/util/winutil/sysinfo.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvane::winutil {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no meminfo is left over from another
// one.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, as mkdtemp puts the final name over the X's in place.
    char tmpl[] = "/tmp/kelvane-winmem-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    roots_.proc = base_;
    Write("sys/fs/file-nr", "100 0 1000\n");
    Write("loadavg", "0.00 0.00 0.00 1/50 7\n");
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(base_) / rel;
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the next read. Earlier content is replaced, not appended to.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string base_;
  platform::sysinfo::Roots roots_;
};

TEST_F(FakeProc, MemoryRecords) {
  Write("meminfo",
        "MemTotal: 3000 kB\nMemAvailable: 1000 kB\nSwapTotal: 1000 kB\nSwapFree: 250 kB\n"
        "CommitLimit: 4000 kB\nCommitted_AS: 1000 kB\n");
  auto v = VirtualMemory(roots_);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->Total, 3000u * 1024);
  EXPECT_EQ(v->Available, 1000u * 1024);
  // Total less available: 3000 - 1000 = 2000 kB, given in bytes.
  EXPECT_EQ(v->Used, 2000u * 1024);
  EXPECT_EQ(v->UsedPercent, 66.0);  // the whole-number load, not 66.67

  // The page file's figures are the commit charge against its limit.
  auto p = PagefileMemory(roots_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Total, 4000u * 1024);
  EXPECT_EQ(p->Available, 3000u * 1024);
  EXPECT_EQ(p->Used, 1000u * 1024);
  EXPECT_DOUBLE_EQ(p->UsedPercent, 25.0);

  // The swap figures are the swap space's.
  auto s = SwapMemory(roots_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Total, 1000u * 1024);
  EXPECT_EQ(s->Used, 750u * 1024);
  EXPECT_EQ(s->Free, 250u * 1024);
  EXPECT_DOUBLE_EQ(s->UsedPercent, 75.0);
}

TEST_F(FakeProc, OvercommitAndEmptyTotals) {
  // Commit past the limit: nothing available, not a wrapped-around figure.
  Write("meminfo",
        "MemTotal: 1000 kB\nMemAvailable: 1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"
        "CommitLimit: 1000 kB\nCommitted_AS: 3000 kB\n");
  auto p = PagefileMemory(roots_);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Available, 0u);
  // 3000 of 1000 kB is 300 %: the percentage is not capped, while the available figure stops at 0.
  EXPECT_GT(p->UsedPercent, 100.0);
  // No swap: nothing in use, nothing free, whatever the commit charge.
  auto s = SwapMemory(roots_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Total, 0u);
  EXPECT_EQ(s->Used, 0u);
  EXPECT_EQ(s->Free, 0u);
  EXPECT_EQ(s->UsedPercent, 0.0);

  // A free figure over the total is held to it.
  Write("meminfo", "MemTotal: 0 kB\nSwapTotal: 10 kB\nSwapFree: 20 kB\nCommitLimit: 0 kB\nCommitted_AS: 0 kB\n");
  s = SwapMemory(roots_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Free, 10u * 1024);
  // Follows from the held free figure: 10 - 10 = 0, where 10 - 20 would wrap around in uint64_t.
  EXPECT_EQ(s->Used, 0u);
  // No commit limit at all: 0 % rather than not-a-number.
  p = PagefileMemory(roots_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->UsedPercent, 0.0);
  // MemTotal is 0 and MemAvailable is absent, yet a record comes back.
  auto v = VirtualMemory(roots_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->UsedPercent, 0.0);
}

TEST_F(FakeProc, ErrorsGiveNoRecord) {
  EXPECT_FALSE(VirtualMemory(roots_).has_value());  // no meminfo
  EXPECT_FALSE(PagefileMemory(roots_).has_value());
  EXPECT_FALSE(SwapMemory(roots_).has_value());
  // The file exists now, so the next two failures come from its missing lines.
  Write("meminfo", "MemTotal: 1000 kB\n");
  EXPECT_FALSE(PagefileMemory(roots_).has_value());  // no commit figures
  EXPECT_FALSE(SwapMemory(roots_).has_value());      // no swap figures
}

TEST_F(FakeProc, AllMemoryFromOneReading) {
  Write("meminfo",
        "MemTotal: 3000 kB\nMemAvailable: 1000 kB\nSwapTotal: 1000 kB\nSwapFree: 0 kB\n"
        "CommitLimit: 4000 kB\nCommitted_AS: 1000 kB\n");
  auto all = AllMemory(roots_);
  // Ends the test on failure, as the lines below dereference all three.
  ASSERT_TRUE(all.Virtual && all.Swap && all.Pagefile);
  EXPECT_EQ(all.Virtual->Used, VirtualMemory(roots_)->Used);
  EXPECT_EQ(all.Virtual->UsedPercent, VirtualMemory(roots_)->UsedPercent);
  EXPECT_EQ(all.Pagefile->Available, PagefileMemory(roots_)->Available);
  EXPECT_EQ(all.Swap->Free, SwapMemory(roots_)->Free);
  EXPECT_EQ(all.Swap->Total, 1000u * 1024);
  EXPECT_EQ(all.Pagefile->Total, 4000u * 1024);

  // Swap lines that say 0 kB are valid figures, while absent commit lines are an error, and that
  // error stays with its own record.
  Write("meminfo", "MemTotal: 3000 kB\nMemAvailable: 1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  all = AllMemory(roots_);  // no commit figures
  EXPECT_TRUE(all.Virtual && all.Swap);
  EXPECT_FALSE(all.Pagefile);

  fs::remove(fs::path(base_) / "meminfo");
  all = AllMemory(roots_);
  // The condition is false only if all three hold an error.
  EXPECT_FALSE(all.Virtual || all.Swap || all.Pagefile);
}

TEST(StringListTest, Table) {
  using L = std::u16string;
  // Inputs with NULs inside give their length, as a plain literal would be cut at the first NUL. A
  // leading empty string is kept ("\0\0" gives one empty text), a later one ends the list, and a
  // tail without its NUL is dropped ("a\0b" gives only "a"). The emoji takes two UTF-16 units,
  // which makes that input 8 long, and a lone surrogate becomes U+FFFD.
  struct Case {
    L in;
    std::vector<std::string> want;
  } cases[] = {
      {L(u"a\0bc\0\0", 6), {"a", "bc"}},
      {L(u"\0\0", 2), {""}},
      {L(u"a"), {}},
      {L(), {}},
      {L(u"a\0b", 3), {"a"}},
      {L(u"a\0\0b\0\0", 6), {"a"}},
      {L(u"\u00e9t\u00e9\0\U0001F600\0\0", 8), {"\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}},
      {L(u"\xd800x\0\0", 4), {"\xef\xbf\xbdx"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertWindowsStringList(c.in), c.want) << c.in.size();
  }
}

TEST(BuildStringTest, Table) {
  EXPECT_EQ(FormatBuildString((10u << 16) | 0, 17763u << 16), "10.0 Build 17763");
  EXPECT_EQ(FormatBuildString((6u << 16) | 3, 0), "6.3 Build 0");
  // 0x103 & 0xFF is 3, and the 5 in the low word of the second argument does not show.
  EXPECT_EQ(FormatBuildString((6u << 16) | 0x103, 9600u << 16 | 5), "6.3 Build 9600");  // low 8 bits of the minor

  // With an empty version_id the kernel's third number takes the build's place, and a suffix such
  // as "-18-amd64" is dropped.
  struct Case {
    const char* version_id;
    const char* release;
    const char* want;
  } cases[] = {
      {"12", "6.1.0-18-amd64", "12 Build 6.1.0-18-amd64"},
      {"22.04", "5.15.133.1-microsoft-standard-WSL2", "22.04 Build 5.15.133.1-microsoft-standard-WSL2"},
      // No VERSION_ID (a rolling release): the kernel's numbers.
      {"", "6.1.0-18-amd64", "6.1 Build 0"},
      {"", "4.19.300", "4.19 Build 300"},
  };
  for (const auto& c : cases) {
    auto s = GetWindowsBuildString(c.version_id, c.release);
    ASSERT_TRUE(s.has_value()) << c.release;
    EXPECT_EQ(*s, c.want);
  }
  // The release must parse even when a version_id is there and the text would not need its
  // numbers.
  EXPECT_FALSE(GetWindowsBuildString("12", "bogus").has_value());
  const auto roots = platform::sysinfo::RootsFor("/proc");
  auto host = GetWindowsBuildString(roots);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  auto kernel = platform::sysinfo::GetKernelVersion();
  ASSERT_TRUE(kernel.has_value());
  EXPECT_NE(host->find(" Build "), std::string::npos);
  auto rel = platform::sysinfo::ReadOsRelease(roots);
  // A host without os-release or without a VERSION_ID gets only the " Build " check above.
  if (rel && rel->contains("VERSION_ID")) {
    EXPECT_EQ(*host, rel->at("VERSION_ID") + " Build " + kernel->Release);
  }
}

}  // namespace
}  // namespace kelvane::winutil
