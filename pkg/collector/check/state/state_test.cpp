/*
 * Runs the real manager against a temporary folder, with a fake clock and a recorder in place of
 * the log output. Most tests go through SetState and GetState and then look at the files directly,
 * or change a file behind the manager's back so that the answer shows whether it came from the
 * cache or from disk. Clear() is the usual way to force a disk read. The last two tests need no
 * folder: they cover the settings and the process-wide manager.
 */
#include "pkg/collector/check/state/state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/collector/check/state/state_impl.h"
#include "pkg/collector/check/state/state_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::check::state {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// A file that cannot be opened reads as "" without a failure, which the concurrent test relies on
// before the first write lands.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Does not create folders, and a failed open goes unnoticed, so the parent folder must exist
// before the call.
void WriteAll(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Gives each test a root folder, clock and log recorder of its own. Managers keep a reference to
// clock_, so they must not outlive the fixture.
class StateTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name into this string, which is why root_ is assigned only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override {
    log::logtest::ResetForTest();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<CheckStateManager> Manager(util::Duration expiry = minutes(10), util::Duration purge = minutes(10)) {
    return std::make_unique<CheckStateManager>(
        Config{.StateRootPath = root_.string(), .CacheExpirationDuration = expiry, .CachePurgeDuration = purge},
        clock_);
  }

  std::vector<std::string> Logged(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : rec_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  fs::path root_;
  util::FakeClock clock_;
  std::shared_ptr<log::logtest::Recorder> rec_;
};

// Checks the mapping twice for each case: by the file that SetState really creates and by the id
// LocateState computes. The table covers an extra colon, an empty folder part and characters
// cleaned out of the check name.
TEST_F(StateTest, KeysMapToFilesInTheChecksFolder) {
  struct Case {
    std::string check;
    std::string key;
    std::string file;  // relative to the root
  };
  const Case cases[] = {
      {"mysql", "last", "mysql/last"},
      {"mysql", "my check:state/1", "mysql/mycheck/state1"},
      {"mysql", "a:b:c", "mysql/a/bc"},
      {"my.check", "k", "mycheck/k"},
      {"http:foo:781c6e9e1f57d56c", "x_y-z", "httpfoo781c6e9e1f57d56c/x_y-z"},
      {"mysql", ":name", "mysql/name"},  // an empty folder part is the check's folder
  };
  auto m = Manager();
  for (const auto& c : cases) {
    const std::string state = "state of " + c.check + " " + c.key;
    ASSERT_TRUE(m->SetState(c.check, c.key, state).ok()) << c.key;
    EXPECT_EQ(ReadAll(root_ / c.file), state) << c.key;
    // Holds for the final file because the rename keeps the mode that the temporary file was
    // created with.
    EXPECT_EQ(Mode(root_ / c.file), 0600u) << c.file;
    EXPECT_EQ(Mode((root_ / c.file).parent_path()), 0700u) << c.file;
    auto loc = LocateState(root_.string(), c.check, c.key);
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(loc->id, c.file);
  }
}

// Uses the same key for two checks. The first read is answered from the cache and those after
// Clear() from disk, so both the cache key and the path must contain the check name.
TEST_F(StateTest, ChecksNoLongerShareAFile) {
  auto m = Manager();
  ASSERT_TRUE(m->SetState("check_a", "state", "a").ok());
  ASSERT_TRUE(m->SetState("check_b", "state", "b").ok());
  EXPECT_EQ(m->GetState("check_a", "state").value(), "a");
  m->Clear();
  EXPECT_EQ(m->GetState("check_a", "state").value(), "a");
  EXPECT_EQ(m->GetState("check_b", "state").value(), "b");
  EXPECT_EQ(ReadAll(root_ / "check_a" / "state"), "a");
  EXPECT_EQ(ReadAll(root_ / "check_b" / "state"), "b");
}

TEST_F(StateTest, KeysWithoutAFileNameFail) {
  struct Case {
    std::string check;
    std::string key;
  };
  // The first four leave no file name after cleaning; "folder:/." does because both the slash and
  // the dot are dropped. The last two leave no check name.
  const Case cases[] = {{"c", "folder:"}, {"c", "!!!"}, {"c", ""}, {"c", "folder:/."}, {"...", "k"}, {"", "k"}};
  auto m = Manager();
  for (const auto& c : cases) {
    // A new recorder for each case, so that the two errors expected below, one from the write and
    // one from the read, belong to this case alone.
    rec_ = std::make_shared<log::logtest::Recorder>();
    ASSERT_TRUE(log::ChangeLogLevel(rec_, "debug").ok());
    util::Error setErr = m->SetState(c.check, c.key, "v");
    EXPECT_TRUE(setErr) << c.check << " " << c.key;
    auto got = m->GetState(c.check, c.key);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.value_or(std::string(kEmptyState)), "{}");
    const auto errors = Logged(log::LogLevel::Error);
    ASSERT_EQ(errors.size(), 2u) << c.key;
    EXPECT_EQ(errors[0], "Unable to set a new state to disk. Error: " + setErr.message());
    EXPECT_EQ(errors[1], "Error occurred loading state from disk. Error: " + got.error().message());
  }
}

TEST_F(StateTest, TrailingLineFeedIsDroppedOnlyWhenReadFromDisk) {
  struct Case {
    std::string written;
    std::string fromDisk;
  };
  // Only one line feed goes: "v\n\n" keeps its first, and "v\r\n" keeps the carriage return. An
  // empty file reads as "" and not as "{}", which stands for a missing file.
  const Case cases[] = {
      {"v\n", "v"}, {"v\r\n", "v\r"}, {"v\n\n", "v\n"}, {"\n", ""}, {"", ""}, {"v", "v"},
  };
  auto m = Manager();
  for (const auto& c : cases) {
    ASSERT_TRUE(m->SetState("c", "k", c.written).ok());
    EXPECT_EQ(m->GetState("c", "k").value(), c.written) << "from the cache";
    m->Clear();
    EXPECT_EQ(m->GetState("c", "k").value(), c.fromDisk) << "from disk";
  }
}

TEST_F(StateTest, MissingStateIsEmptyAndCached) {
  auto m = Manager();
  // This read also creates the folder "c", without which the direct write below would have nowhere
  // to go.
  EXPECT_EQ(m->GetState("c", "never").value(), "{}");
  EXPECT_TRUE(Logged(log::LogLevel::Error).empty());
  // Written behind the manager's back: the cached "{}" still answers.
  WriteAll(root_ / "c" / "never", "outside");
  EXPECT_EQ(m->GetState("c", "never").value(), "{}");
  ASSERT_TRUE(m->SetState("c", "never", "set").ok());
  EXPECT_EQ(m->GetState("c", "never").value(), "set");
  WriteAll(root_ / "c" / "never", "outside again");
  EXPECT_EQ(m->GetState("c", "never").value(), "set");
  m->Clear();
  EXPECT_EQ(m->GetState("c", "never").value(), "outside again");
}

TEST_F(StateTest, CachedStatesExpire) {
  struct Case {
    std::string name;
    util::Duration expiry;
    util::Duration advance;
    bool fromDisk;
  };
  // The limit itself still counts as fresh: at exactly 10 minutes the cached text answers, one
  // second later the file does. Zero and negative lifetimes never expire, even after a year or a
  // day.
  const Case cases[] = {
      {"default, at 10 minutes", minutes(10), minutes(10), false},
      {"default, past 10 minutes", minutes(10), minutes(10) + seconds(1), true},
      {"no expiry", util::Duration::zero(), std::chrono::hours(24 * 365), false},
      {"negative expiry", -seconds(1), std::chrono::hours(24), false},
  };
  for (const auto& c : cases) {
    // The purge is turned off, so only the check made at lookup decides whether an entry is too
    // old. A new manager starts each case with an empty cache, while the clock simply runs on.
    auto m = Manager(c.expiry, util::Duration::zero());
    // Fills the cache in both possible ways, by a write and by a read from disk, since each sets
    // the lifetime in its own place.
    for (bool viaWrite : {true, false}) {
      const std::string key = viaWrite ? "written" : "read";
      if (viaWrite) {
        ASSERT_TRUE(m->SetState("c", key, "cached").ok());
      } else {
        fs::create_directories(root_ / "c");
        WriteAll(root_ / "c" / key, "cached");
        EXPECT_EQ(m->GetState("c", key).value(), "cached");
      }
      // From here the file and the cache differ, so the text returned later tells which of them
      // answered.
      WriteAll(root_ / "c" / key, "on disk");
    }
    clock_.Add(c.advance);
    for (const std::string key : {"written", "read"}) {
      EXPECT_EQ(m->GetState("c", key).value(), c.fromDisk ? "on disk" : "cached") << c.name << " " << key;
    }
    fs::remove_all(root_ / "c");
  }
}

TEST_F(StateTest, FailedWriteLeavesFileAndCacheAsTheyWere) {
  auto m = Manager();
  ASSERT_TRUE(m->SetState("c", "f:k", "v1").ok());
  // The key's folder becomes a plain file: the next write cannot reach it.
  fs::rename(root_ / "c" / "f", root_ / "c" / "moved");
  WriteAll(root_ / "c" / "f", "not a folder");
  // Fails while preparing the folder, because "f" exists but is not one. No temporary file is
  // written, and neither the rename nor the cache update is reached.
  util::Error err = m->SetState("c", "f:k", "v2");
  ASSERT_TRUE(err);
  EXPECT_EQ(Logged(log::LogLevel::Error),
            std::vector<std::string>{"Unable to set a new state to disk. Error: " + err.message()});
  // Answered from the cache, so the blocked folder does not matter here.
  EXPECT_EQ(m->GetState("c", "f:k").value(), "v1");
  // The plain file has to go first, since a folder cannot be renamed onto it. The old state file
  // can then be checked where it was.
  fs::remove(root_ / "c" / "f");
  fs::rename(root_ / "c" / "moved", root_ / "c" / "f");
  EXPECT_EQ(ReadAll(root_ / "c" / "f" / "k"), "v1");
}

TEST_F(StateTest, ConcurrentWritesOfOneKeyNeverMix) {
  auto m = Manager();
  // Each text is one repeated letter and 256 KiB long, so a write made in place could be caught
  // half done and would show up as a mix or a shorter text.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  std::atomic<bool> mixed = false;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = ReadAll(root_ / "c" / "k");
      // An empty result is let through because the file does not exist until the first rename.
      if (!seen.empty() && seen != a && seen != b) mixed = true;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string* s : {&a, &b, &a, &b}) {
    writers.emplace_back([&, s] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(m->SetState("c", "k", *s).ok());
    });
  }
  for (auto& t : writers) t.join();
  // Set only after all 40 writes are finished, so the reader keeps watching during the whole run.
  done = true;
  reader.join();
  EXPECT_FALSE(mixed);
  // The cache agrees with the file, and no temporary file is left behind.
  const std::string cached = m->GetState("c", "k").value();
  // Forces the next read to disk, which compares the last cached state with the last renamed file.
  m->Clear();
  EXPECT_EQ(m->GetState("c", "k").value(), cached);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "c")) names.push_back(e.path().filename().string());
  // A single name in the folder means each temporary file was renamed into place.
  EXPECT_EQ(names, std::vector<std::string>{"k"});
}

TEST_F(StateTest, ReadErrorIsLoggedAndNotCached) {
  auto m = Manager();
  // The read fails for a reason other than a missing file, so the result must be an error and not
  // "{}".
  fs::create_directories(root_ / "c" / "k");  // a folder where the state file should be
  auto got = m->GetState("c", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Logged(log::LogLevel::Error),
            std::vector<std::string>{"Error occurred loading state from disk. Error: " + got.error().message()});
  fs::remove(root_ / "c" / "k");
  WriteAll(root_ / "c" / "k", "later");
  // Had the failure been cached, as "{}" for example, this would not return the new content.
  EXPECT_EQ(m->GetState("c", "k").value(), "later");
}

TEST(StateConfigTest, SettingsAndDefaults) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  Config got = GetStateConfig(*cfg);
  // Without a setting of its own the state root falls back to the run path. The other two defaults
  // are 10 minutes each.
  EXPECT_EQ(got.StateRootPath, config::Global().GetString("run_path"));
  EXPECT_EQ(got.CacheExpirationDuration, minutes(10));
  EXPECT_EQ(got.CachePurgeDuration, minutes(10));
  cfg->Set("check_state_root_path", "/somewhere");
  cfg->Set("check_state_expiration_duration", "90s");
  cfg->Set("check_state_purge_duration", "1m");
  got = GetStateConfig(*cfg);
  EXPECT_EQ(got.StateRootPath, "/somewhere");
  EXPECT_EQ(got.CacheExpirationDuration, seconds(90));
  EXPECT_EQ(got.CachePurgeDuration, minutes(1));
}

TEST(StateProcessWideTest, InitOnceAndReplaceForTest) {
  // The manager is shared by the whole process, so the test first forgets what an earlier one may
  // have left.
  SetCheckStateManagerForTest(nullptr);
  EXPECT_EQ(GetCheckStateManager(), nullptr);
  auto first = InitCheckStateManager();
  ASSERT_NE(first, nullptr);
  // A second call must return the same object; a new manager would have a separate cache and a
  // separate lock.
  EXPECT_EQ(InitCheckStateManager(), first);
  EXPECT_EQ(GetCheckStateManager(), first);
  auto fake = std::make_shared<FakeCheckStateAPI>();
  SetCheckStateManagerForTest(fake);
  EXPECT_EQ(GetCheckStateManager(), fake);
  // Drops the fake, so that later tests in this process do not get it.
  SetCheckStateManagerForTest(nullptr);
}

}  // namespace
}  // namespace kelvane::collector::check::state
