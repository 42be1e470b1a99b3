/*
 * Checks the retry storage clean-up against a real temporary folder tree. The tests create a
 * policy over a root of their own, plant files with chosen modification times through touch, and
 * compare both the returned paths and what is left on disk. Domains whose files must survive are
 * registered before RemoveUnknownDomains runs, since that call empties every folder nobody
 * registered.
 */
#include "pkg/forwarder/internal/retry/file_removal_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/forwarder/internal/retry/retry_testutil.h"

namespace kelvane::forwarder::retry {
namespace {

namespace fs = std::filesystem;

// The time is set last, because writing the content would move it to the present. A failed
// ASSERT_EQ leaves only this helper; the calling test goes on.
void touch(const std::string& path, int64_t mtime_s) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
  struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileRemovalPolicy, DomainFolderIsTheDigestOfTheNameWithoutTheAgentVersion) {
  testutil::TempDir dir;
  auto p = FileRemovalPolicy::NewFileRemovalPolicy(dir.sub("core"), 10);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(dir.sub("core").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  struct Case {
    std::string domain, want;
  };
  // The version goes only from an intake host: 1-2-3.example.com keeps its digits. A port such as
  // :443 stays in the name.
  const std::vector<Case> cases = {
      {"https://2-19-1-viz.agent.kelvane.com", "https://viz.agent.kelvane.com"},
      {"https://7-50-0-viz.agent.kelvane.eu:443", "https://viz.agent.kelvane.eu:443"},
      {"https://app.kelvane.com", "https://app.kelvane.com"},
      {"https://1-2-3.example.com", "https://1-2-3.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(domainWithoutAgentVersion(c.domain), c.want) << c.domain;

  // An upgrade (another version in the host) keeps the folder.
  auto before = (*p)->RegisterDomain("https://2-19-1-viz.agent.kelvane.com");
  auto after = (*p)->RegisterDomain("https://2-20-0-viz.agent.kelvane.com");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(*before, dir.sub("core") + "/" + md5Hex("https://viz.agent.kelvane.com"));
  EXPECT_FALSE(fs::exists(*before));  // registering creates nothing
}

TEST(FileRemovalPolicy, UpgradeKeepsTheRetryFilesOfThePreviousVersion) {
  testutil::TempDir dir;
  std::string oldFile;
  {
    auto p = FileRemovalPolicy::NewFileRemovalPolicy(dir.sub("core"), 10);
    auto folder = (*p)->RegisterDomain("https://2-19-1-viz.agent.kelvane.com");
    oldFile = *folder + "/2026_01_01__00_00_00_1.retry";
    touch(oldFile, util::Now().time_since_epoch().count() / 1'000'000'000);
  }
  // A second policy over the same root plays the upgraded process; it knows no domain until one is
  // registered. If the version still counted in the digest, the old folder would be unknown and
  // its file deleted below.
  auto p = FileRemovalPolicy::NewFileRemovalPolicy(dir.sub("core"), 10);
  (void)(*p)->RegisterDomain("https://2-20-0-viz.agent.kelvane.com");
  auto gone = (*p)->RemoveUnknownDomains();
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
  EXPECT_TRUE(fs::exists(oldFile));
}

TEST(FileRemovalPolicy, OutdatedRetryFilesGoInEveryDomainFolder) {
  testutil::TempDir dir;
  const std::string root = dir.sub("core");
  util::FakeClock clock(util::Time(std::chrono::seconds(1'000'000)));
  // Zero days: everything modified before the policy was created.
  touch(root + "/aaa/old.retry", 999'999);
  touch(root + "/aaa/now.retry", 1'000'000);
  touch(root + "/bbb/old2.retry", 10);
  touch(root + "/bbb/old.other", 10);
  // Zero days put the limit at exactly 1,000,000 s: 999,999 is before it and goes, 1,000,000 is
  // equal and stays. old.other is older still but lacks the .retry ending.
  auto p = FileRemovalPolicy::NewFileRemovalPolicy(root, 0, clock);
  ASSERT_TRUE(p.has_value());
  auto gone = (*p)->RemoveOutdatedFiles();
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(*gone, (std::vector<std::string>{root + "/aaa/old.retry", root + "/bbb/old2.retry"}));
  EXPECT_TRUE(fs::exists(root + "/aaa/now.retry"));
  EXPECT_TRUE(fs::exists(root + "/bbb/old.other"));

  // One day: only files older than a day.
  touch(root + "/aaa/day.retry", 1'000'000 - 86'401);
  touch(root + "/aaa/hour.retry", 1'000'000 - 3'600);
  // The limit is now 1,000,000 - 86,400 = 913,600 s. day.retry, at 913,599, is one second too old;
  // hour.retry, at 996,400, stays.
  auto oneDay = FileRemovalPolicy::NewFileRemovalPolicy(root, 1, clock);
  auto gone2 = (*oneDay)->RemoveOutdatedFiles();
  ASSERT_TRUE(gone2.has_value());
  EXPECT_EQ(*gone2, std::vector<std::string>{root + "/aaa/day.retry"});
}

TEST(FileRemovalPolicy, UnknownDomainFoldersLoseTheirRetryFiles) {
  testutil::TempDir dir;
  const std::string root = dir.sub("core");
  auto p = FileRemovalPolicy::NewFileRemovalPolicy(root, 10);
  auto known = (*p)->RegisterDomain("https://intake.example");
  const int64_t now = util::Now().time_since_epoch().count() / 1'000'000'000;
  // All files are fresh, so a removal here comes from the unknown folder and not from age.
  touch(*known + "/k.retry", now);
  touch(root + "/only-retry/a.retry", now);
  touch(root + "/mixed/b.retry", now);
  touch(root + "/mixed/notes.txt", now);
  auto gone = (*p)->RemoveUnknownDomains();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, (std::vector<std::string>{root + "/mixed/b.retry", root + "/only-retry/a.retry"}));
  EXPECT_TRUE(fs::exists(*known + "/k.retry"));
  // only-retry is empty once a.retry is gone and goes too; mixed stays because notes.txt is not a
  // retry file.
  EXPECT_FALSE(fs::exists(root + "/only-retry"));
  EXPECT_TRUE(fs::exists(root + "/mixed/notes.txt"));
}

}  // namespace
}  // namespace kelvane::forwarder::retry
