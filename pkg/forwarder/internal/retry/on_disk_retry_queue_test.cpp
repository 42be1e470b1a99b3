/*
 * Runs the on-disk queue against a real temporary folder and a fake disk whose free space the
 * tests set. The fixture's make opens a queue on the same folder at each call, so a second call
 * within a test stands for a restart. Most checks compare three views of the same state: the
 * transactions read back, the queue's own list and byte count, and the files found in the folder.
 * The last test checks the space calculation alone, without a queue.
 */
#include "pkg/forwarder/internal/retry/on_disk_retry_queue.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <re2/re2.h>

#include "pkg/forwarder/internal/retry/retry_files.h"
#include "pkg/forwarder/internal/retry/retry_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::forwarder::retry {
namespace {

namespace fs = std::filesystem;
using testutil::Payloads;
using testutil::Resolver;
using testutil::Tx;

class OnDiskRetryQueueTest : public ::testing::Test {
 protected:
  // Tells two failures apart. If the queue cannot open, the result is null and firstErr gets the
  // reason; if only the first disk query fails, a queue comes back and firstErr holds the query's
  // error.
  std::unique_ptr<onDiskRetryQueue> make(int64_t maxSize, std::shared_ptr<testutil::FakeDisk> d = nullptr,
                                         util::Error* firstErr = nullptr) {
    if (!d) d = disk_;
    auto opened = onDiskRetryQueue::newOnDiskRetryQueue(std::make_unique<HTTPTransactionsSerializer>(Resolver()),
                                                        folder(), diskUsageLimit{folder(), maxSize, d, 0.8},
                                                        onDiskRetryQueueTelemetry("intake.example"));
    if (!opened) {
      if (firstErr) *firstErr = opened.error();
      return nullptr;
    }
    if (firstErr) *firstErr = opened->diskQueryErr;
    return std::move(opened->queue);
  }
  std::string folder() const { return dir_.sub("domain"); }
  // The size of the retry file that one transaction of `payload` makes.
  int64_t fileSizeFor(const std::string& payload) {
    HTTPTransactionsSerializer s(Resolver());
    EXPECT_FALSE(Tx(payload)->SerializeTo(s));
    return static_cast<int64_t>(s.GetBytesAndReset()->size());
  }
  // Directory iteration has no defined order, so the names are sorted to let two snapshots be
  // compared directly.
  std::vector<std::string> filesOnDisk() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t bytesOnDisk() const {
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(folder())) n += static_cast<int64_t>(e.file_size());
    return n;
  }

  testutil::TempDir dir_;
  // 1 GB volume, plenty free: only the storage maximum limits.
  std::shared_ptr<testutil::FakeDisk> disk_ = std::make_shared<testutil::FakeDisk>(1'000'000'000, 900'000'000);
};

// The third read takes the last file, so the fourth finds an empty list. That is a success with no
// transactions, not an error, and the byte count must be back at zero.
TEST_F(OnDiskRetryQueueTest, FilesComeBackNewestFirstThenNothing) {
  auto q = make(1 << 20);
  ASSERT_TRUE(q);
  for (const char* p : {"a", "b", "c"}) ASSERT_FALSE(q->Serialize({Tx(p)}));
  for (const char* want : {"c", "b", "a"}) {
    auto got = q->Deserialize();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Payloads(*got), std::vector<std::string>{want});
  }
  auto none = q->Deserialize();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(filesOnDisk().empty());
  EXPECT_EQ(q->getCurrentSizeInBytes(), 0);
}

TEST_F(OnDiskRetryQueueTest, OwnerOnlyFolderAndFilesNamedByUTCTime) {
  auto q = make(1 << 20);
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Serialize({Tx("x")}));
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto files = filesOnDisk();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(re2::RE2::FullMatch(files[0], R"(\d{4}_\d\d_\d\d__\d\d_\d\d_\d\d_\d+\.retry)")) << files[0];
  ASSERT_EQ(::stat((folder() + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 1,700,000,007 seconds after the epoch is 22:13:27 UTC on 14 November 2023, and 42 is padded to
  // nine digits.
  EXPECT_EQ(retryFileName(util::Time(std::chrono::seconds(1'700'000'007)), 42), "2023_11_14__22_13_27_000000042.retry");
}

TEST_F(OnDiskRetryQueueTest, StorageMaximumIsInclusive) {
  const int64_t size = fileSizeFor("payload");
  auto exact = make(size);
  ASSERT_FALSE(exact->Serialize({Tx("payload")}));
  // This queue opens on the folder that already holds the first file. That does not affect the
  // result, because makeRoomFor compares the new file with the maximum before it looks at stored
  // bytes.
  auto tooSmall = make(size - 1);
  EXPECT_EQ(tooSmall->Serialize({Tx("payload")}).message(),
            util::Sprintf("The payload is too big. Current:%d Maximum:%d", size, size - 1));
}

TEST_F(OnDiskRetryQueueTest, MakingRoomDeletesOldestFirstWithALogLine) {
  // Every payload here has ten characters; the test relies on their files having the same size.
  const int64_t one = fileSizeFor("0123456789");
  // Exactly three such files fit. The later file with two transactions is larger than one of them
  // but no larger than two, so it does not fit beside three or two stored files, only beside one.
  auto q = make(3 * one);
  ASSERT_FALSE(q->Serialize({Tx("0123456789")}));  // A
  ASSERT_FALSE(q->Serialize({Tx("1123456789")}));  // B
  ASSERT_FALSE(q->Serialize({Tx("2123456789")}));  // C
  // This must be a copy: getFilenames returns a reference to the live list, and the next Serialize
  // removes entries from it.
  auto names = q->getFilenames();
  ASSERT_EQ(names.size(), 3u);

  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "debug");
  // Needs two files' room: A and B go, C stays.
  ASSERT_FALSE(q->Serialize({Tx("3123456789"), Tx("4123456789")}));
  log::logtest::ResetForTest();
  EXPECT_EQ(rec->Messages(), (std::vector<std::string>{
                                 "Maximum disk space for retry transactions is reached. Removing " + names[0],
                                 "Maximum disk space for retry transactions is reached. Removing " + names[1]}));
  EXPECT_FALSE(fs::exists(names[0]));
  EXPECT_FALSE(fs::exists(names[1]));
  EXPECT_TRUE(fs::exists(names[2]));
  EXPECT_LE(bytesOnDisk(), 3 * one);
  // The running count is checked against the real file sizes, which catches a removal or a write
  // that was not booked.
  EXPECT_EQ(q->getCurrentSizeInBytes(), bytesOnDisk());
}

// The volume is nearly full: the new file cannot fit even with every stored
// file gone. Nothing stored is deleted and nothing is written.
TEST_F(OnDiskRetryQueueTest, DiskLimitHoldsWhenTheVolumeIsFull) {
  const int64_t one = fileSizeFor("0123456789");
  // Total 1000: 200 bytes must stay free.
  auto small = std::make_shared<testutil::FakeDisk>(1000, 800);
  // With 800 bytes available and 200 reserved, an empty queue has room for 600, enough for the
  // first small file.
  auto q = make(1 << 20, small);
  ASSERT_FALSE(q->Serialize({Tx("0123456789")}));
  // The free space is lowered by hand to account for the file just stored.
  small->SetAvailable(800 - one);
  auto before = filesOnDisk();
  // room = one (stored) + 800 - one - 200 = 600; a file above 600 bytes never fits.
  std::string big(700, 'x');
  auto err = q->Serialize({Tx(big)});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Not enough disk space"), std::string::npos) << err.message();
  EXPECT_EQ(filesOnDisk(), before);

  // Fuller than the ratio allows: nothing at all may be written.
  small->SetAvailable(100);
  // The room is now one + 100 - 200, which is 100 bytes less than the new file needs even with the
  // stored one gone, so the refusal comes before any deletion.
  EXPECT_TRUE(q->Serialize({Tx("0123456789")}));
  EXPECT_EQ(filesOnDisk(), before);

  // The payload is below the maximum, so Serialize gets as far as the disk query and hands its
  // error back unchanged.
  small->fail = true;
  EXPECT_EQ(q->Serialize({Tx("0123456789")}).message(), "disk query failed");
}

// A file that does not decode stays on disk: it is set aside for the rest
// of the run, older files still come back, and it is the first to go when
// room is needed.
TEST_F(OnDiskRetryQueueTest, UndecodableFileIsKeptAndSetAside) {
  auto q = make(1 << 20);
  ASSERT_FALSE(q->Serialize({Tx("old")}));
  ASSERT_FALSE(q->Serialize({Tx("new")}));
  const std::string corrupt = q->getFilenames().back();
  // In the retry file format these two bytes announce field 2 with a length of 127, but nothing
  // follows, so the content is truncated.
  std::ofstream(corrupt, std::ios::binary | std::ios::trunc) << std::string("\x12\x7f", 2);

  auto first = q->Deserialize();
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message().find(corrupt), std::string::npos);
  EXPECT_TRUE(fs::exists(corrupt));

  auto second = q->Deserialize();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Payloads(*second), std::vector<std::string>{"old"});
  // The list still holds the corrupt file, but it is set aside: one entry and a count of one mean
  // there is nothing left to read.
  auto third = q->Deserialize();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->empty());
  EXPECT_TRUE(fs::exists(corrupt));
  EXPECT_EQ(q->getFilenames(), std::vector<std::string>{corrupt});

  // A restart lists it again (it may have been a passing fault).
  auto again = make(1 << 20);
  EXPECT_EQ(again->getFilenames(), std::vector<std::string>{corrupt});
}

TEST_F(OnDiskRetryQueueTest, RestartListsRetryFilesOldestFirstAndNothingElse) {
  // This queue exists only to create the folder. It is gone before the files are written by hand,
  // so the queue opened later has to find them by listing.
  ASSERT_TRUE(make(1 << 20));
  auto write = [&](const std::string& name, const std::string& payload, int64_t mtime) {
    HTTPTransactionsSerializer s(Resolver());
    EXPECT_FALSE(Tx(payload)->SerializeTo(s));
    std::string path = folder() + "/" + name;
    std::ofstream(path, std::ios::binary) << *s.GetBytesAndReset();
    // The first entry is the access time, the second the modification time that decides the order.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // Name order and time order differ: time decides.
  write("2020_01_01__00_00_00_3.retry", "oldest", 1000);
  write("2020_01_01__00_00_00_1.retry", "middle", 2000);
  write("2020_01_01__00_00_00_2.retry", "newest", 3000);
  // These two files and the directory below must be ignored: the suffix match is case-sensitive,
  // has to be at the end of the name, and counts for regular files only. Their time of 4000 would
  // make the two files come back first if they were listed.
  write("other.RETRY", "case", 4000);
  write("other.retry.bak", "bak", 4000);
  fs::create_directory(folder() + "/dir.retry");

  auto q = make(1 << 20);
  ASSERT_EQ(q->getFilenames().size(), 3u);
  for (const char* want : {"newest", "middle", "oldest"}) {
    auto got = q->Deserialize();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Payloads(*got), std::vector<std::string>{want});
  }
  // Reading deleted the three retry files and left the other entries alone.
  EXPECT_EQ(filesOnDisk(), (std::vector<std::string>{"dir.retry", "other.RETRY", "other.retry.bak"}));
}

TEST_F(OnDiskRetryQueueTest, FirstDiskQueryFailureStillGivesAQueue) {
  auto broken = std::make_shared<testutil::FakeDisk>(0, 0);
  broken->fail = true;
  util::Error err;
  auto q = make(1 << 20, broken, &err);
  EXPECT_TRUE(q);
  EXPECT_EQ(err.message(), "disk query failed");
}

TEST_F(OnDiskRetryQueueTest, RefusedTransactionWritesNoFile) {
  auto q = make(1 << 20);
  auto stranger = Tx("x", 0, 0, "key-one", "https://elsewhere.example");
  // The first transaction is acceptable by itself, but the refusal of the second drops the whole
  // group.
  EXPECT_TRUE(q->Serialize({Tx("ok"), stranger}));
  EXPECT_TRUE(filesOnDisk().empty());
  // A transaction that may not be stored is skipped; the file holds the rest.
  auto hostMeta = Tx("meta");
  hostMeta->StorableOnDisk = false;
  ASSERT_FALSE(q->Serialize({Tx("ok"), hostMeta}));
  auto got = q->Deserialize();
  ASSERT_TRUE(got.has_value());
  // A single "ok" also shows that nothing from the refused group above leaked into this file
  // through the shared serializer.
  EXPECT_EQ(Payloads(*got), std::vector<std::string>{"ok"});
}

TEST(DiskUsageLimit, ComputeAvailableSpace) {
  struct Case {
    const char* name;
    uint64_t total, available;
    int64_t used, max;
    int64_t want;
  };
  // In the first case the volume would allow 0 + 900 - 200 = 700, so the maximum of 100 decides.
  // The last gives 0 + 100 - 200 = -100: a negative result is passed on, not raised to zero, and
  // callers must cope with it.
  const std::vector<Case> cases = {
      {"maximum binds", 1000, 900, 0, 100, 100},
      // reserved = ceil(1000 * 0.2) = 200: room = 50 + 300 - 200.
      {"volume binds", 1000, 300, 50, 10000, 150},
      {"fuller than the ratio", 1000, 100, 0, 10000, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diskUsageLimit l{"/x", c.max, std::make_shared<testutil::FakeDisk>(c.total, c.available), 0.8};
    auto got = l.computeAvailableSpace(c.used);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace kelvane::forwarder::retry
