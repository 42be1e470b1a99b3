/*
 * Exercises Store against real files in a fresh temporary folder. The cases cover which versions
 * survive the bucket limit, how a store opens read-only or over a file that is no database, and
 * what an open that fails for another reason leaves on disk. Config builds the responses that are
 * stored and then read back by version.
 */
#include "pkg/config/remote/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::config::remote {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path p;
  Dir() {
    char t[] = "/tmp/rcstoreXXXXXX";
    p = ::mkdtemp(t);
  }
  ~Dir() {
    std::error_code ec;
    // Full owner rights come back first so the folder can be emptied; the error_code overloads
    // keep the destructor from throwing.
    fs::permissions(p, fs::perms::owner_all, ec);
    fs::remove_all(p, ec);
  }
};

pbgo::ConfigResponse Config(uint64_t v) {
  pbgo::ConfigResponse c;
  c.ConfigSnapshotVersion = v;
  c.DirectoryTargets = pbgo::TopMeta{v, "targets"};
  c.TargetFiles = {pbgo::File{"2/APM_SAMPLING/x/config", "v" + std::to_string(v)}};
  return c;
}

TEST(RemoteStore, KeepsTheHighestVersions) {
  Dir d;
  auto s = Store::Open({.path = d.p / "remote-config.db", .maxBucketSize = 10, .bucket = "dc1/2"});
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((d.p / "remote-config.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing stored anywhere: an empty list.
  auto none = (*s)->GetConfigs("APM_SAMPLING");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Twelve versions go into a bucket of ten, so 1 and 2 drop out and 3 to 12 stay. Storing 12
  // again must not push out 3.
  for (uint64_t v = 1; v <= 12; ++v) ASSERT_FALSE((*s)->StoreConfig("APM_SAMPLING", Config(v)));
  ASSERT_FALSE((*s)->StoreConfig("APM_SAMPLING", Config(12)));  // same version: replaced
  auto all = (*s)->GetConfigs("APM_SAMPLING");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 10u);
  EXPECT_EQ(all->front().ConfigSnapshotVersion, 3u);
  EXPECT_EQ(all->back().ConfigSnapshotVersion, 12u);
  auto last = (*s)->GetLastConfig("APM_SAMPLING");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ConfigSnapshotVersion, 3u);  // the lowest version still kept
  // With one product stored, asking for another is an error, whereas the empty store above
  // answered with an empty list.
  auto other = (*s)->GetConfigs("LIVE_DEBUGGING");
  ASSERT_FALSE(other);
  EXPECT_TRUE(util::Is(other.error(), ErrBucketNotFound())) << other.error().message();
  ASSERT_FALSE((*s)->SetMeta("director", "root.json", "{}"));
  auto products = (*s)->GetProducts();
  ASSERT_TRUE(products);
  EXPECT_EQ(*products, (std::vector<std::string>{"APM_SAMPLING", "director"}));
  // Keys are eight bytes, high byte first, so byte order equals numeric order: 256 is 0x0100, a 1
  // in the seventh byte. The length is explicit because the literal holds zero bytes.
  EXPECT_EQ(VersionKey(256), std::string("\0\0\0\0\0\0\1\0", 8));
}

TEST(RemoteStore, Opens) {
  Dir d;
  const fs::path db = d.p / "remote-config.db";
  // Read-only: a missing file is not created.
  EXPECT_FALSE(Store::Open({.path = db, .writable = false, .bucket = "dc1/2"}));
  EXPECT_FALSE(fs::exists(db));
  // A file that is no database: read-only fails, writable moves it aside.
  std::ofstream(db) << std::string(8192, 'x');
  EXPECT_FALSE(Store::Open({.path = db, .writable = false, .bucket = "dc1/2"}));
  auto s = Store::Open({.path = db, .bucket = "dc1/2"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::exists(d.p / "remote-config.db.corrupt"));
  ASSERT_FALSE((*s)->StoreConfig("APM_SAMPLING", Config(2)));
  s->reset();
  auto ro = Store::Open({.path = db, .writable = false, .bucket = "dc1/2"});
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ((*ro)->GetConfigs("APM_SAMPLING")->size(), 1u);
}

TEST(RemoteStore, AnOpenThatFailsOtherwiseDeletesNothing) {
  {
    // Not a file LMDB can open at all (a folder in its place): an error, nothing moved.
    Dir d;
    const fs::path db = d.p / "remote-config.db";
    fs::create_directory(db);
    std::ofstream(db / "keep") << "x";
    EXPECT_FALSE(Store::Open({.path = db, .bucket = "dc1/2"}));
    EXPECT_TRUE(fs::exists(db / "keep"));
    EXPECT_FALSE(fs::exists(d.p / "remote-config.db.corrupt"));
  }
  // Comes after the folder case so that case also runs as root, which could read the file in spite
  // of its mode.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Dir d;
  const fs::path db = d.p / "remote-config.db";
  {
    auto s = Store::Open({.path = db, .bucket = "dc1/2"});
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->StoreConfig("APM_SAMPLING", Config(4)));
  }
  // A file that cannot be read is not proof of damage: Open must fail without moving it, and the
  // stored config must be there once the mode is back.
  fs::permissions(db, fs::perms::none);
  EXPECT_FALSE(Store::Open({.path = db, .bucket = "dc1/2"}));
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(d.p / "remote-config.db.corrupt"));
  auto s = Store::Open({.path = db, .bucket = "dc1/2"});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->GetConfigs("APM_SAMPLING")->size(), 1u);
}

}  // namespace
}  // namespace kelvane::config::remote
