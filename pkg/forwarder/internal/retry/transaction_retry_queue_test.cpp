/*
 * Exercises what callers see of the retry queue: which transactions an overflowing Add gives up,
 * which go to disk, and what ExtractTransactions hands back. The overflow tests fill a small
 * queue, make an addition that does not fit, and check the counts and payloads left. memoryQueue
 * builds queues without disk; diskQueue builds them over FakeStorage, whose public fields let a
 * test inspect the written groups and switch on failures. The last test uses real files, refused
 * connections and a local receiver to follow payloads through a stop and a restart.
 */
#include "pkg/forwarder/internal/retry/transaction_retry_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <random>

#include "pkg/forwarder/internal/retry/file_removal_policy.h"
#include "pkg/forwarder/internal/retry/retry_testutil.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/context.h"
#include "pkg/util/http/http.h"

namespace kelvane::forwarder::retry {
namespace {

namespace fs = std::filesystem;
using testutil::Payloads;
using testutil::Resolver;
using testutil::Tx;
using transaction::kTransactionPriorityHigh;
using transaction::kTransactionPriorityNormal;

// False reverses the retry order: normal priority comes before high and, within a priority, the
// oldest comes first, so the front of the sorted queue is what leaves memory first.
std::shared_ptr<const transaction::TransactionPrioritySorter> dropOrder() {
  return std::make_shared<transaction::SortByCreatedTimeAndPriority>(false);
}

std::shared_ptr<TransactionRetryQueue> memoryQueue(int64_t max) {
  return std::make_shared<TransactionRetryQueue>(max, 0.5, nullptr, dropOrder(),
                                                 TransactionRetryQueueTelemetry("intake.example"));
}

// A disk part that records the groups it is given, and can fail.
class FakeStorage final : public TransactionSerializer {
 public:
  // Takes from the back, so the group written last is read first. With no files left it returns an
  // empty vector, not an error, and a failed read leaves the files in place.
  std::expected<std::vector<transaction::TransactionPtr>, util::Error> Deserialize() override {
    if (failRead) return std::unexpected(util::MakeError("read failed"));
    if (files.empty()) return std::vector<transaction::TransactionPtr>{};
    auto last = files.back();
    files.pop_back();
    return last;
  }
  util::Error Serialize(const std::vector<transaction::TransactionPtr>& ts) override {
    if (failWrite) return util::MakeError("no room");
    files.push_back(ts);
    return {};
  }
  std::vector<std::vector<transaction::TransactionPtr>> files;
  bool failWrite = false;
  bool failRead = false;
};

// The queue owns the storage, so the raw pointer is valid only while the returned queue lives. It
// is taken before the move because storage is null afterwards.
std::pair<std::shared_ptr<TransactionRetryQueue>, FakeStorage*> diskQueue(int64_t max, double ratio) {
  auto storage = std::make_unique<FakeStorage>();
  auto* raw = storage.get();
  return {std::make_shared<TransactionRetryQueue>(max, ratio, std::move(storage), dropOrder(),
                                                  TransactionRetryQueueTelemetry("intake.example")),
          raw};
}

TEST(TransactionRetryQueue, OverflowDropsNormalOldestFirstThenHigh) {
  auto q = memoryQueue(40);
  // 10 bytes each; the age is in seconds.
  ASSERT_EQ(q->Add(Tx("high-old--", 40, kTransactionPriorityHigh)).dropped, 0);
  ASSERT_EQ(q->Add(Tx("norm-new--", 10)).dropped, 0);
  ASSERT_EQ(q->Add(Tx("high-new--", 5, kTransactionPriorityHigh)).dropped, 0);
  ASSERT_EQ(q->Add(Tx("norm-old--", 30)).dropped, 0);
  // Each further addition gives up one: norm-old, norm-new, then high-old.
  auto [d1, e1] = q->Add(Tx("norm-add1-", 0));
  EXPECT_EQ(d1, 1);
  EXPECT_FALSE(e1);
  auto [d2, e2] = q->Add(Tx("high-add2-", 0, kTransactionPriorityHigh));
  // norm-new-- goes although high-old-- is 30 seconds older, since priority is compared before
  // age.
  EXPECT_EQ(d2, 1);
  // Dropping norm-new and norm-add1 leaves high ones alone.
  auto [d3, e3] = q->Add(Tx(std::string(20, 'x'), 0, kTransactionPriorityHigh));
  // 20 bytes are needed: norm-add1- gives the first 10 as the last normal one, then high-old--,
  // the oldest high one, gives the rest. 10 + 10 + 20 bytes remain, exactly the bound.
  EXPECT_EQ(d3, 2);
  auto got = q->ExtractTransactions();
  ASSERT_TRUE(got.has_value());
  auto left = Payloads(*got);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"high-add2-", "high-new--", std::string(20, 'x')}));
  EXPECT_EQ(q->GetTransactionCount(), 0);
  EXPECT_EQ(q->GetCurrentMemSizeInBytes(), 0);
}

// Many overflowing additions in random order give up exactly what a full
// sort in drop order would give up.
TEST(TransactionRetryQueue, DropsMatchAFullSortOverManyAdditions) {
  std::mt19937 rng(7);
  auto q = memoryQueue(200);
  std::vector<std::shared_ptr<transaction::HTTPTransaction>> model;
  int64_t modelSize = 0;
  // Each age from 0 to 399 is used once, so the expected drops do not hinge on how ties are
  // ordered.
  std::vector<int> ages(400);
  std::iota(ages.begin(), ages.end(), 0);
  std::shuffle(ages.begin(), ages.end(), rng);
  for (int i = 0; i < 400; i++) {
    // Sizes run from 6 to 27 bytes: 5 to 24 filler characters and then the index, which makes each
    // payload distinct for the final comparison.
    auto t = Tx(std::string(5 + rng() % 20, 'x') + std::to_string(i), ages[i],
                rng() % 3 == 0 ? kTransactionPriorityHigh : kTransactionPriorityNormal);
    const int64_t size = t->GetPayloadSize();
    int wantDropped = 0;
    if (size + modelSize > 200) {
      std::sort(model.begin(), model.end(), [](const auto& a, const auto& b) {
        return a->Priority != b->Priority ? a->Priority < b->Priority : a->CreatedAt < b->CreatedAt;
      });
      int64_t taken = 0;
      // Takes whole transactions until enough bytes are freed or the model is empty. With 195
      // bytes held and 20 arriving, 15 are needed; dropping 9 and then 12 frees 21 and leaves 174
      // before the addition.
      while (wantDropped < static_cast<int>(model.size()) && taken < size + modelSize - 200) {
        taken += model[wantDropped]->GetPayloadSize();
        wantDropped++;
      }
      model.erase(model.begin(), model.begin() + wantDropped);
      modelSize -= taken;
    }
    model.push_back(t);
    modelSize += size;
    ASSERT_EQ(q->Add(t).dropped, wantDropped) << "addition " << i;
    ASSERT_EQ(q->GetCurrentMemSizeInBytes(), modelSize);
  }
  std::vector<std::string> want;
  for (const auto& t : model) want.push_back(*t->Payload);
  auto got = Payloads(*q->ExtractTransactions());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(TransactionRetryQueue, BoundEdges) {
  // A bound of 0 without disk keeps only the newest.
  auto zero = memoryQueue(0);
  EXPECT_EQ(zero->Add(Tx("a")).dropped, 0);
  EXPECT_EQ(zero->Add(Tx("b")).dropped, 1);
  EXPECT_EQ(zero->Add(Tx("c")).dropped, 1);
  EXPECT_EQ(Payloads(*zero->ExtractTransactions()), std::vector<std::string>{"c"});

  // A payload alone above the bound still enters; memory stays above it.
  auto q = memoryQueue(10);
  ASSERT_EQ(q->Add(Tx("12345")).dropped, 0);
  ASSERT_EQ(q->Add(Tx("678")).dropped, 0);
  // 50 + 8 - 10 asks for 48 bytes, but only 8 are held, so both are dropped and the bound is still
  // exceeded.
  auto [dropped, err] = q->Add(Tx(std::string(50, 'x')));
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(q->GetTransactionCount(), 1);
  EXPECT_EQ(q->GetCurrentMemSizeInBytes(), 50);
  EXPECT_EQ(q->GetMaxMemSizeInBytes(), 10);
}

TEST(TransactionRetryQueue, OverflowMovesGroupsToDiskBeforeDropping) {
  {
    SCOPED_TRACE("ratio 0.5: groups of half the bound");
    auto [q, disk] = diskQueue(40, 0.5);
    for (int i = 0; i < 4; i++) (void)q->Add(Tx("tx" + std::to_string(i) + "-------", 40 - i));  // filling
    auto [dropped, err] = q->Add(Tx("tx4-------", 0));
    EXPECT_EQ(dropped, 0);
    EXPECT_FALSE(err);
    ASSERT_EQ(disk->files.size(), 1u);
    // A group is 0.5 x 40 = 20 bytes, here the two oldest. That is more than the 10 bytes needed,
    // so nothing has to be dropped and tx2, tx3 and tx4 stay in memory.
    EXPECT_EQ(Payloads(disk->files[0]), (std::vector<std::string>{"tx0-------", "tx1-------"}));
    EXPECT_EQ(q->GetTransactionCount(), 3);
  }
  {
    SCOPED_TRACE("ratio 0: nothing is written, overflow drops");
    auto [q, disk] = diskQueue(20, 0);
    (void)q->Add(Tx("a---------"));  // filling: the last addition is the one checked
    (void)q->Add(Tx("b---------"));
    // Groups of 0 bytes free no room, so the 10 bytes needed come from dropping one transaction.
    EXPECT_EQ(q->Add(Tx("c---------")).dropped, 1);
    EXPECT_TRUE(disk->files.empty());
  }
  {
    SCOPED_TRACE("ratio 1: one file takes all of memory");
    auto [q, disk] = diskQueue(20, 1);
    (void)q->Add(Tx("a---------", 2));  // filling: the last addition is the one checked
    (void)q->Add(Tx("b---------", 1));
    EXPECT_EQ(q->Add(Tx("c---------")).dropped, 0);
    ASSERT_EQ(disk->files.size(), 1u);
    EXPECT_EQ(disk->files[0].size(), 2u);
  }
}

// A group that cannot be written goes back to memory: what fits stays,
// what does not is dropped and counted, nothing vanishes unreported.
TEST(TransactionRetryQueue, FailedGroupIsPutBackNotLost) {
  auto [q, disk] = diskQueue(30, 0.5);
  disk->failWrite = true;
  (void)q->Add(Tx("old-------", 3));  // filling: the last addition is the one checked
  (void)q->Add(Tx("mid-------", 2));
  (void)q->Add(Tx("new-------", 1));
  auto [dropped, err] = q->Add(Tx("add-------", 0));
  EXPECT_EQ(err.message(), "Cannot store transactions on disk: no room");
  // Putting the group back restores 30 bytes, so 10 must still be freed, which costs only the
  // oldest, old-------. The write error is reported along with the drop.
  EXPECT_EQ(dropped, 1);
  auto left = Payloads(*q->ExtractTransactions());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"add-------", "mid-------", "new-------"}));
}

TEST(TransactionRetryQueue, ExtractGivesMemoryFirstThenFilesNewestFirst) {
  auto [q, disk] = diskQueue(100, 0.5);
  disk->files = {{Tx("file1")}, {Tx("file2")}};
  ASSERT_EQ(q->Add(Tx("mem")).dropped, 0);
  EXPECT_EQ(Payloads(*q->ExtractTransactions()), std::vector<std::string>{"mem"});
  EXPECT_EQ(Payloads(*q->ExtractTransactions()), std::vector<std::string>{"file2"});
  EXPECT_EQ(Payloads(*q->ExtractTransactions()), std::vector<std::string>{"file1"});
  EXPECT_TRUE(q->ExtractTransactions()->empty());
  disk->failRead = true;
  auto failed = q->ExtractTransactions();
  ASSERT_FALSE(failed.has_value());
  // A read failure comes through as it is, without the prefix that write failures get.
  EXPECT_EQ(failed.error().message(), "read failed");
  // Memory-only queues have nothing more to give and no error.
  EXPECT_TRUE(memoryQueue(10)->ExtractTransactions()->empty());
}

TEST(TransactionRetryQueue, BuildWithoutStorageOrWithABadFolderWorksInMemory) {
  testutil::TempDir dir;
  auto none = BuildTransactionRetryQueue(100, 0.5, "", 1 << 20, dropOrder(), Resolver());
  EXPECT_FALSE(none->HasDiskStorage());
  // A storage maximum of 0 turns the disk part off even with a folder given, and the folder is not
  // created.
  auto zero = BuildTransactionRetryQueue(100, 0.5, dir.sub("d"), 0, dropOrder(), Resolver());
  EXPECT_FALSE(zero->HasDiskStorage());
  EXPECT_FALSE(fs::exists(dir.sub("d")));
  // A folder below a regular file cannot be created.
  std::ofstream(dir.sub("file")) << "x";
  auto bad = BuildTransactionRetryQueue(100, 0.5, dir.sub("file") + "/d", 1 << 20, dropOrder(), Resolver());
  EXPECT_FALSE(bad->HasDiskStorage());
  ASSERT_FALSE(bad->Add(Tx("a")).diskErr) << "memory only: nothing goes to disk";
  EXPECT_EQ(bad->GetTransactionCount(), 1);
}

// With storage on disk and the receiver down, what failed is written to
// retry files (overflow while running, the rest at stop); a restart sends
// all of it to the receiver, newest first.
TEST(TransactionRetryQueue, RestartSendsWhatWasStoredNewestFirst) {
  testutil::TempDir dir;
  // The host starts with a version, and the second run registers one with another version. The
  // test depends on both getting the same folder, or the stored files would not be found.
  const std::string domainName = "https://2-19-1-viz.agent.kelvane.com";
  const auto keys = std::vector<std::string>{"0123456789abcdef0123456789abcdef"};
  auto client = http::Client(std::make_shared<http::Transport>(http::TransportSettings{}, nullptr),
                             std::chrono::seconds(10));
  std::vector<std::string> retryFiles;
  {
    auto policy = FileRemovalPolicy::NewFileRemovalPolicy(dir.sub("core"), 10);
    ASSERT_TRUE(policy.has_value());
    auto folder = (*policy)->RegisterDomain(domainName);
    const std::string down = "http://127.0.0.1:" + std::to_string(kelvane::testutil::Receiver::FreePort());
    auto resolver = Resolver(keys, down);
    auto q = BuildTransactionRetryQueueWithDisk(30, 0.5, *folder, 1 << 20, dropOrder(), resolver,
                                                std::make_shared<testutil::FakeDisk>(uint64_t{1} << 40, uint64_t{1} << 39),
                                                0.95);
    ASSERT_TRUE(q->HasDiskStorage());
    // Each payload is 9 bytes: three make 27, and the fourth would make 36 against a bound of 30,
    // so memory overflows from there. payload-9 is the newest.
    for (int i = 0; i < 10; i++) {
      auto t = Tx("payload-" + std::to_string(i), 100 - i, kTransactionPriorityNormal, keys[0], down);
      ASSERT_TRUE(t->Process(util::Background(), client));  // refused: nothing listens
      auto [dropped, err] = q->Add(t);
      EXPECT_EQ(dropped, 0);
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_LT(q->GetTransactionCount(), 10);
    ASSERT_FALSE(q->FlushToDisk());
    EXPECT_EQ(q->GetTransactionCount(), 0);
    for (const auto& e : fs::directory_iterator(*folder)) {
      retryFiles.push_back(e.path().string());
      // The API key must not appear in the stored text; the second run gets it from its own
      // resolver.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(e.path()).rdbuf()), {}).find(keys[0]),
                std::string::npos);
    }
    EXPECT_GE(retryFiles.size(), 2u);
  }

  kelvane::testutil::Receiver rx;
  {
    // The next run: a newer agent version, the same folder.
    auto policy = FileRemovalPolicy::NewFileRemovalPolicy(dir.sub("core"), 10);
    auto folder = (*policy)->RegisterDomain("https://2-20-0-viz.agent.kelvane.com");
    // Called after RegisterDomain, so that the folder in use counts as known and its files
    // survive.
    ASSERT_TRUE((*policy)->RemoveUnknownDomains().has_value());
    // The stored transactions were created for the refused address, so they must take their
    // destination from this resolver to arrive.
    auto q = BuildTransactionRetryQueue(30, 0.5, *folder, 1 << 20, dropOrder(), Resolver(keys, rx.URL()));
    transaction::SortByCreatedTimeAndPriority retryOrder(true);
    // A pass that is not empty returns at least one of the ten transactions, so 20 passes are
    // enough, and the limit keeps the loop finite.
    for (int pass = 0; pass < 20; pass++) {
      auto got = q->ExtractTransactions();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      if (got->empty()) break;
      retryOrder.Sort(*got);
      for (auto& t : *got) EXPECT_FALSE(t->Process(util::Background(), client));
    }
  }
  auto reqs = rx.WaitForRequests(10, "/api/v2/series");
  ASSERT_EQ(reqs.size(), 10u);
  for (size_t i = 0; i < reqs.size(); i++) {
    // Exact reverse order of creation needs two rules together: the newest file is read first, and
    // retryOrder puts the newest first within a file.
    EXPECT_EQ(kelvane::testutil::Receiver::Body(reqs[i]), "payload-" + std::to_string(9 - i));
    EXPECT_EQ(kelvane::testutil::Receiver::HeaderValues(reqs[i], "kel-api-key"), keys);
  }
  // Reading a file back must also remove it, or a later start would send its payloads again.
  for (const auto& f : retryFiles) EXPECT_FALSE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace kelvane::forwarder::retry
