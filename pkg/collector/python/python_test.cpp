/*
 * Tests the Python package against a real interpreter that the tests of one process share. A
 * global environment fakes the surroundings, brings up the aggregator and the check manager and
 * then calls Initialize. Tests load checks from a test data folder through the loader and run
 * them, while the series meant for the aggregator land in a vector they can search. Whatever needs
 * a fresh, held or destroyed runtime runs in a child process that answers with its exit code, so
 * the parent keeps its interpreter. The lint tests come last and swap in a fake linter steered by
 * environment variables.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "pkg/util/nlohmann/json.h"

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/python/python.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/config.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/eventually.h"
#include "pkg/util/source_dir_testutil.h"
#include "pkg/util/thread.h"
#include "runbridge/runbridge_impl.h"

namespace kelvane::collector::python {
namespace {

// The one folder handed to Initialize, so a check loads by name only from here or from the
// packaged prefix. Tests also search EmbeddedPythonPath for this text.
const std::string kChecks = ::kelvane::testutil::SourceDir() + "/pkg/collector/python/testdata/checks";
const std::string kFakeBin = ::kelvane::testutil::SourceDir() + "/pkg/collector/python/testdata/fakebin";

struct Series {
  std::string name;
  double value;
  std::vector<std::string> tags;
};
// Guards seriesSeen, because lints publish their series from a task of their own while a test
// reads. The vector is not emptied between tests: one that counts entries needs a check name that
// no other test uses.
std::mutex seriesMu;
std::vector<Series> seriesSeen;

// Returns copies in the order of arrival, so the caller can walk the result without the lock while
// the sink goes on appending.
std::vector<Series> SeriesNamed(const std::string& name) {
  std::lock_guard lock(seriesMu);
  std::vector<Series> out;
  for (const auto& s : seriesSeen) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

bool HasTag(const Series& s, const std::string& tag) {
  return std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end();
}

// One runtime per test process, started the way the agent starts it: a
// fake python3 first on PATH and a PYTHONHOME that points nowhere must not
// change which interpreter and standard library are used.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  // The environment variables, the settings and the series sink must be in place before Initialize
  // runs. The version gauge is already published before the interpreter starts, so a sink
  // installed after Initialize could miss it.
  void SetUp() override {
    // getenv gives null for an unset variable, and appending null to a string is undefined; hence
    // the fallback to an empty text.
    const std::string path = kFakeBin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    setenv("PYTHONHOME", "/nonexistent-python-home", 1);
    setenv("PYTHONPATH", "/nonexistent-python-path", 1);
    config::Global().Set("python_version", std::string("3"));
    config::Global().Set("memtrack_enabled", true);
    runbridge::SetLibraryFolderForTest(::kelvane::testutil::BuildDir() + "/bin");
    SetRecurrentSeriesSinkForTest([](const std::string& name, double value, const std::vector<std::string>& tags) {
      std::lock_guard lock(seriesMu);
      seriesSeen.push_back({name, value, tags});
    });
    aggregator::AggregatorOptions o;
    // The aggregator gets a plain pointer. The serializer is a member of the environment, which
    // outlives the StopDefaultAggregator call in TearDown.
    o.serializer = &serializer_;
    o.hostname = "testhost";
    aggregator::InitAggregatorWithOptions(o);
    check::handler::InitCheckManager();
    // The error is kept rather than asserted here, so that the fixture's SetUp can fail each test
    // with its message.
    initErr_ = Initialize({kChecks});
  }
  // Takes things down in the reverse order of SetUp: the runtime goes while the check manager and
  // the aggregator still exist.
  void TearDown() override {
    Destroy();
    check::handler::GetCheckManager()->Stop();
    aggregator::StopDefaultAggregator();
  }

  static inline util::Error initErr_;

 private:
  aggregator::testutil::RecordingSerializer serializer_;
};

// The variable exists only so that the registration runs during static initialisation, before main
// starts the tests. GoogleTest owns the environment from then on and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class PythonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(RuntimeEnvironment::initErr_) << RuntimeEnvironment::initErr_.message(); }

  // Loads `name` through a new loader. The result holds either a check or an error. The Source
  // built here comes back from ConfigSource: "barok" gives "file:/etc/conf.d/barok.yaml".
  static check::LoadResult Load(const std::string& name, const std::string& instance,
                                const std::string& initConfig = "") {
    integration::Config c;
    c.Name = name;
    c.InitConfig = initConfig;
    c.Source = "file:/etc/conf.d/" + name + ".yaml";
    return NewPythonCheckLoader()->Load(c, instance);
  }
};

// Whether a file whose name contains `part` is mapped into this process.
bool Mapped(const std::string& part) {
  // Linux lists the mapped files of a process here, one mapping per line. If the list can't be
  // opened, the loop doesn't run and the answer is false.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(PythonTest, InitializeRecordsTheInterpreterFromItsHome) {
  // The home is that of the real interpreter, although PYTHONHOME names a missing folder and
  // another python3 comes first on PATH.
  EXPECT_EQ(EmbeddedPythonHome(), "/usr");
  EXPECT_TRUE(EmbeddedPythonVersion().starts_with("3.11")) << EmbeddedPythonVersion();
  // Python's own sys.version can hold a line break before the compiler's name; the text kept here
  // must be a single line.
  EXPECT_EQ(EmbeddedPythonVersion().find('\n'), std::string::npos);
  // The search path is known once the interpreter runs.
  ASSERT_TRUE(newStickyLock().has_value());
  // The lock taken above was a temporary and is already released. The interpreter stays started
  // without it.
  EXPECT_TRUE(InterpreterStarted());
  EXPECT_NE(EmbeddedPythonPath().find("/usr/lib/python3.11"), std::string::npos) << EmbeddedPythonPath();
  EXPECT_NE(EmbeddedPythonPath().find(kChecks), std::string::npos) << EmbeddedPythonPath();
  // PYTHONPATH was dropped before the interpreter started.
  EXPECT_EQ(EmbeddedPythonPath().find("nonexistent-python-path"), std::string::npos);
  EXPECT_EQ(std::getenv("PYTHONPATH"), nullptr);
  auto v = SeriesNamed("kelvane.agent.python.version");
  // Exactly one entry: the test that calls Initialize again does so in a child process, whose
  // series don't reach this vector.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, 1);
  EXPECT_TRUE(HasTag(v[0], "python_version:3"));
}

// The runtime is set up at start but its interpreter starts only with the
// first Python check: its version (and so the version gauge, the status and
// the host metadata) is known before; a psutil folder asked for meanwhile
// is kept for the start.
TEST_F(PythonTest, InterpreterStartsWithTheFirstPythonCheck) {
  // In this style the child is a new run of the test binary that repeats the environment's SetUp
  // and then only this test. It therefore begins with an interpreter that isn't started, whatever
  // tests the parent ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order of the steps is the test: nothing may be mapped before the load of "barok", and the
  // built-in names must be refused without changing that. Destroy then has to end within half of
  // kFinalizeTimeout, so 1 of 2 seconds, and leave no further thread let go. `ok` gathers the
  // outcome because only the exit code reaches the parent; _Exit skips the destructors and the
  // environment's TearDown.
  EXPECT_EXIT(
      {
        // Not even the runtime's library is loaded yet.
        bool ok = RuntimeInitialized() && RuntimeHandle() == nullptr && !InterpreterStarted() && StickyLocksHeld() == 0;
        ok = ok && !Mapped("libpython3") && !Mapped("libzephrel-agent-three");
        ok = ok && EmbeddedPythonVersion().starts_with("3.11") && EmbeddedPythonPath().empty();
        // A built-in check's name is answered without starting anything.
        for (const char* builtIn : {"cpu", "io", "memory"}) {
          auto r = Load(builtIn, "");
          ok = ok && r.err && r.err.message().find("no check module '" + std::string(builtIn) + "'") != std::string::npos;
        }
        ok = ok && RuntimeHandle() == nullptr && !Mapped("libpython3");
        ok = ok && !SeriesNamed("kelvane.agent.python.version").empty();
        ok = ok && !SetPythonPsutilProcPath("/host/proc") && !InterpreterStarted();
        // Loaded on a thread that then ends, as the loads of the agent run.
        std::thread loader([&] {
          auto r = Load("barok", "");
          ok = ok && !r.err && InterpreterStarted() && !r.check->Run();
        });
        loader.join();
        ok = ok && EmbeddedPythonPath().find(kChecks) != std::string::npos;
        // The interpreter is finalised on the thread that started it, in
        // full and well before the deadline.
        const size_t letGoBefore = util::LetGoThreads();
        const auto start = std::chrono::steady_clock::now();
        Destroy();
        ok = ok && std::chrono::steady_clock::now() - start < kFinalizeTimeout / 2;
        ok = ok && util::LetGoThreads() == letGoBefore;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PythonTest, PassingCheckRunsAndReportsItsWarningsOnce) {
  auto r = Load("barok", "warn: disk\n");
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_NE(r.check, nullptr);
  EXPECT_EQ(r.check->String(), "barok");
  EXPECT_EQ(r.check->Version(), "1.2.3");
  EXPECT_EQ(r.check->ConfigSource(), "file:/etc/conf.d/barok.yaml");
  // 40 seconds is the interval of a check whose instance names none, as in the first row of
  // IntervalComesFromTheInstance.
  EXPECT_EQ(r.check->Interval(), std::chrono::seconds(40));
  EXPECT_TRUE(r.check->ID().starts_with("barok:")) << r.check->ID();
  util::Error err = r.check->Run();
  EXPECT_FALSE(err) << err.message();
  auto warnings = r.check->GetWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message(), "look at disk");
  // Reading the warnings also clears them, so a second read without a run in between finds
  // nothing.
  EXPECT_TRUE(r.check->GetWarnings().empty());
  // The handler registered for the check holds the instance first.
  auto h = check::handler::GetCheckManager()->GetCheckHandler(r.check->ID());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetConfig().first.str(), "warn: disk\n");
  EXPECT_EQ(h->String(), "barok");
}

TEST_F(PythonTest, FailingCheckReturnsTheScriptsErrorWithTraceback) {
  auto r = Load("barfail", "{}");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.check->Version(), "unversioned");
  util::Error err = r.check->Run();
  ASSERT_TRUE(err);
  // The exception's text comes first and the traceback after it, so the start of the message is
  // readable by itself. The line with the exception's type is part of the traceback.
  EXPECT_TRUE(err.message().starts_with("bar failure 42\nTraceback")) << err.message();
  EXPECT_NE(err.message().find("ValueError: bar failure 42"), std::string::npos);
  // RunSimple fails the same way without a sender commit.
  auto* pc = dynamic_cast<PythonCheck*>(r.check.get());
  ASSERT_NE(pc, nullptr);
  // An Error converts to true when it holds a failure, so this expects the run to fail.
  EXPECT_TRUE(pc->RunSimple());
}

TEST_F(PythonTest, ChecksImportOnlyFromTheCheckFoldersOrThePackage) {
  // Two kinds of refusal. "this", "os", "antigravity" and "base" are plain identifiers and fail
  // only in the search of the folders. The names with a dot, slash, semicolon or space, and the
  // empty one, are rejected by their form before any search.
  struct Case {
    std::string name;
    std::string errPart;
  };
  const Case cases[] = {
      {"this", "no check module 'this' in the check folders"},
      {"os", "no check module 'os' in the check folders"},
      {"antigravity", "no check module 'antigravity'"},
      {"os.path", "invalid python check name 'os.path'"},
      {"../checks/barok", "invalid python check name"},
      {"barok; import os", "invalid python check name"},
      {"", "invalid python check name ''"},
      {"base", "no check module 'base' in the check folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto r = Load(c.name, "{}");
    {
      // Python may buffer what a script prints. Without this flush, the output of a wrongly
      // imported module could appear only after the capture has ended. The block releases the lock
      // before the output is examined.
      auto lock = newStickyLock();
      ASSERT_TRUE(lock);
      (void)run_simple_string(RuntimeHandle(), "import sys; sys.stdout.flush()\n");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.check, nullptr);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(c.errPart), std::string::npos) << r.err.message();
    // A line that Python prints when "this" is imported, which makes a forbidden import visible.
    EXPECT_EQ(out.find("Beautiful is better than ugly"), std::string::npos);
  }
  auto lock = newStickyLock();
  ASSERT_TRUE(lock);
  // run_simple_string gives 1 when the script ran without an exception, so a failed assert in the
  // script shows as another value. This also catches an import that printed nothing.
  EXPECT_EQ(run_simple_string(RuntimeHandle(), "import sys\nassert 'this' not in sys.modules\n"), 1);
}

TEST_F(PythonTest, CheckUsesTheStandardLibraryOfItsHome) {
  auto r = Load("barimports", "{}");
  ASSERT_FALSE(r.err) << r.err.message();
  util::Error err = r.check->Run();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(PythonTest, ConfigureErrorsArePublishedUnderNameAndVersion) {
  // Two failures under the same key must both be kept: the second is appended and doesn't replace
  // the first.
  for (int i = 0; i < 2; i++) {
    auto r = Load("barstrict", "port: 1\n");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.message().starts_with("could not configure check instance for python check barstrict: "))
        << r.err.message();
    EXPECT_NE(r.err.message().find("barstrict needs a host"), std::string::npos);
  }
  // A copy of the map, so the indexing below can't add an empty entry to what is published.
  auto errors = expvarConfigureErrors();
  ASSERT_EQ(errors["barstrict (0.9)"].size(), 2u);
  EXPECT_NE(errors["barstrict (0.9)"][0].find("barstrict needs a host"), std::string::npos);
  auto doc = nlohmann::json::parse(expvar::Get("pyLoader")->JSON());
  ASSERT_TRUE(doc["ConfigureErrors"].contains("barstrict (0.9)")) << doc.dump();
  EXPECT_EQ(doc["ConfigureErrors"]["barstrict (0.9)"].size(), 2u);
  // With a host it loads.
  auto ok = Load("barstrict", "host: db\n");
  EXPECT_FALSE(ok.err) << ok.err.message();
}

TEST_F(PythonTest, OlderConstructorIsTriedSecond) {
  auto r = Load("barold", "{}");
  ASSERT_FALSE(r.err) << r.err.message();
  util::Error err = r.check->Run();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(PythonTest, IntervalComesFromTheInstance) {
  struct Case {
    std::string instance;
    int64_t seconds;
  };
  // collection_interval wins over min_collection_interval: 5 and 30 give 5. A value of -1 doesn't
  // fall back to the 30 beside it but gives the default of 40.
  const Case cases[] = {
      {"{}", 40},
      {"min_collection_interval: 30\n", 30},
      {"collection_interval: 5\nmin_collection_interval: 30\n", 5},
      {"collection_interval: -1\nmin_collection_interval: 30\n", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    auto r = Load("barok", c.instance);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.check->Interval(), std::chrono::seconds(c.seconds));
    auto rewritten = setCollectionIntervalToInstanceData(c.instance, c.seconds);
    ASSERT_TRUE(rewritten);
    EXPECT_NE(rewritten->find("collection_interval: " + std::to_string(c.seconds)), std::string::npos) << *rewritten;
  }
  // A document that is a list has no key to set, so the call returns an error.
  EXPECT_FALSE(setCollectionIntervalToInstanceData("- a\n- b\n", 40));
}

TEST_F(PythonTest, BadInstanceDocumentFailsTheLoad) {
  // The document is valid YAML, but a list can't be an interval. The error must surface while the
  // instance is configured, and no check is returned.
  auto r = Load("barok", "collection_interval: [1, 2]\n");
  EXPECT_EQ(r.check, nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("could not configure check instance for python check barok"), std::string::npos);
}

TEST_F(PythonTest, CancelStopsASleepingRun) {
  auto r = Load("barsleep", "seconds: 60\n");
  ASSERT_FALSE(r.err) << r.err.message();
  util::Error runErr;
  std::atomic<bool> done{false};
  // Counted before the run starts, so that the wait below looks for one more lock and doesn't
  // depend on zero. A script that sleeps lets other threads use the interpreter, but its sticky
  // lock still counts as held.
  const int before = StickyLocksHeld();
  std::thread runner([&] {
    runErr = r.check->Run();
    done = true;
  });
  // Cancel must meet a run in progress; called earlier, it would test something else.
  ASSERT_TRUE(util::Eventually([&] { return StickyLocksHeld() > before; }));
  r.check->Cancel();
  EXPECT_TRUE(util::Eventually([&] { return done.load(); }));
  runner.join();
  // The runner writes runErr without a lock, so it is read only after the join.
  EXPECT_FALSE(runErr) << runErr.message();
}

TEST_F(PythonTest, ReleasedChecksDropTheirReferencesOnTheFinalizer) {
  {
    auto r = Load("barok", "{}");
    ASSERT_FALSE(r.err) << r.err.message();
    check::handler::GetCheckManager()->Stop();  // the handler holds the check as its identity
    // Later tests look up handlers, so a new manager has to replace the stopped one.
    check::handler::InitCheckManager();
  }
  // The wait comes before the lock is taken: releasing references needs the interpreter lock, and
  // holding it here would block the finaliser.
  WaitFinalizersForTest();
  auto lock = newStickyLock();
  ASSERT_TRUE(lock);
  // The module itself stays loaded; only instances count, since the type of the class object has
  // another name. The collection first clears objects kept alive by reference cycles. The scan
  // covers the whole interpreter, so the "barok" checks of earlier tests must be gone too.
  EXPECT_EQ(run_simple_string(RuntimeHandle(),
                              "import gc, sys\n"
                              "m = sys.modules.get('barok')\n"
                              "gc.collect()\n"
                              "assert not [o for o in gc.get_objects() if type(o).__name__ == 'BarOkCheck']\n"),
            1);
}

TEST_F(PythonTest, IntegrationListAndPsutilPath) {
  // The check folder holds the metadata of two installed distributions.
  auto list = GetPythonIntegrationList();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, std::vector<std::string>{"foo_bar"});
  util::Error err = SetPythonPsutilProcPath("/host/proc");
  // psutil may be absent: then the error names it.
  if (err) {
    EXPECT_NE(err.message().find("psutil"), std::string::npos) << err.message();
  }
}

TEST_F(PythonTest, AfterDestroyTheInterpreterLockIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first lock is moved into an optional so that it can outlive Destroy and be released at a
  // chosen point after it. emplace is used because a sticky lock can be move-constructed but not
  // assigned.
  EXPECT_EXIT(
      {
        std::optional<stickyLock> before;
        if (auto l = newStickyLock()) before.emplace(std::move(*l));
        Destroy();
        Destroy();  // "Python runtime already destroyed. Ignoring action."
        auto after = newStickyLock();
        before.reset();  // unlock skips release_gil now
        bool ok = !after && after.error().message() == "error acquiring the GIL: runbridge is not initialized";
        auto loaded = NewPythonCheckLoader()->Load(integration::Config{.Name = "barok"}, "{}");
        ok = ok && loaded.err && loaded.err.message() == "python is not initialized";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PythonTest, DestroyDoesNotWaitForACheckInsideTheInterpreter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the steps apart: 2 for a failed load, 3 for a run that didn't take the
  // lock, 4 for a runtime handle that is still set. The sleeping thread isn't joined; _Exit ends
  // the process before its std::thread would be destroyed.
  EXPECT_EXIT(
      {
        auto r = Load("barsleep", "seconds: 600\n");
        if (r.err) std::_Exit(2);
        std::thread sleeper([&] { (void)r.check->Run(); });
        if (!util::Eventually([] { return StickyLocksHeld() > 0; })) std::_Exit(3);
        Destroy();  // returns: finalisation is skipped
        std::_Exit(RuntimeHandle() == nullptr ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The agent stopping while the interpreter starts (a check's first load,
// on a task of the autodiscovery engine): the load waiting for the start
// fails at once, no other load waits, and Destroy then finalises the
// interpreter once its start has ended.
TEST_F(PythonTest, AStartHeldAtTheStopIsNoLongerWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `loaded` is 0 while the load waits, 1 if it got the lock and 2 if it was refused; 2 is
  // expected within 5 seconds of the abandon. The hook stays blocked in Recv all that time, and
  // closing `release` lets it return. That must come before Destroy, which finalises only after
  // the start has ended.
  EXPECT_EXIT(
      {
        util::Chan<util::Signal> entered(1);
        util::Chan<util::Signal> release;
        SetInterpreterStartHookForTest([&] {
          (void)entered.TrySend(util::Signal{});
          (void)release.Recv();
        });
        std::atomic<int> loaded{0};
        std::thread load([&] { loaded = newStickyLock() ? 1 : 2; });
        if (!entered.RecvFor(std::chrono::seconds(30))) std::_Exit(2);
        const auto start = std::chrono::steady_clock::now();
        AbandonInterpreterStart();
        if (!util::Eventually([&] { return loaded != 0; }, std::chrono::seconds(10))) std::_Exit(3);
        load.join();
        bool ok = loaded == 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
        ok = ok && !newStickyLock() && !InterpreterStarted();
        (void)release.Close();
        Destroy();
        std::_Exit(ok && RuntimeHandle() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A finalisation that never ends (it joins a thread a check started and
// never ends) holds Destroy for its deadline only: the rest goes on in the
// background.
TEST_F(PythonTest, DestroyGivesTheFinalizationADeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Python joins its non-daemon threads when it finalises, so the one sleeping for 3600 seconds
  // keeps that from ending. The inner block releases the lock first, because Destroy skips the
  // finalisation while a lock is held. Destroy must then take between 2 and 3 seconds and leave
  // one more thread let go.
  EXPECT_EXIT(
      {
        {
          auto lock = newStickyLock();
          if (!lock) std::_Exit(2);
          const char* code =
              "import threading, time\nthreading.Thread(target=time.sleep, args=(3600,), daemon=False).start()\n";
          if (run_simple_string(lock->runtime(), code) != 1) std::_Exit(3);
        }
        const size_t letGoBefore = util::LetGoThreads();
        const auto start = std::chrono::steady_clock::now();
        Destroy();
        const auto took = std::chrono::steady_clock::now() - start;
        bool ok = took >= kFinalizeTimeout && took < kFinalizeTimeout + std::chrono::seconds(1);
        ok = ok && util::LetGoThreads() == letGoBefore + 1 && RuntimeHandle() == nullptr && !newStickyLock();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The agent stopping while a check is inside the interpreter: Destroy
// skips the finalisation, and the run then ends normally (its warnings
// and its release of the lock use the runtime it was started in).
TEST_F(PythonTest, RunInProgressAtDestroyEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // runErr starts out as an error, so a run that never stored its result exits with 4 instead of
  // passing. The lock count is read after the join, when the run must have given its lock back.
  EXPECT_EXIT(
      {
        auto r = Load("barsleep", "seconds: 1\n");
        if (r.err) std::_Exit(2);
        util::Error runErr("not run");
        std::thread runner([&] { runErr = r.check->Run(); });
        if (!util::Eventually([] { return StickyLocksHeld() > 0; })) std::_Exit(3);
        Destroy();
        runner.join();
        if (runErr) std::_Exit(4);
        if (!r.check->GetWarnings().empty()) std::_Exit(5);
        std::_Exit(StickyLocksHeld() == 0 && !newStickyLock() ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PythonTest, InterpreterHomeAndPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An "embedded3" folder beside the program's folder is the home.
  EXPECT_EXIT(
      {
        const auto root = std::filesystem::path(::testing::TempDir()) / ("pyhome-" + std::to_string(getpid()));
        std::filesystem::create_directories(root / "bin");
        std::filesystem::create_directories(root / "embedded3");
        SetInstallFolderForTest((root / "bin").string());
        auto path = resolvePythonExecPath("3", false);
        bool ok = path && *path == (root / "embedded3" / "bin" / "python3").string() &&
                  EmbeddedPythonHome() == (root / "embedded3").string();
        std::filesystem::remove_all(root);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A version that is not exactly "2" or "3" leaves the home empty: the
  // interpreter is searched on PATH, and start-up then refuses the version.
  EXPECT_EXIT(
      {
        setenv("PATH", "/nonexistent-bin", 1);
        ResetPythonHomeForTest();
        auto fatal = resolvePythonExecPath(" 3", false);
        bool ok = !fatal && fatal.error().message().starts_with("Error trying to resolve interpreter path: '") &&
                  fatal.error().message().ends_with(
                      "You can set 'allow_python_path_heuristics_failure' to ignore this error.");
        auto allowed = resolvePythonExecPath(" 3", true);
        ok = ok && allowed && *allowed == "python3";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child below allows a failed interpreter search, so " 3" gets past it and is refused by the
  // version check in Initialize. The two spaces in the expected message are the one of the text
  // and the one of the version.
  const auto errorsBefore = expvarPythonInitErrors();
  EXPECT_EXIT(
      {
        Destroy();
        ResetPythonHomeForTest();
        config::Global().Set("python_version", std::string(" 3"));
        config::Global().Set("allow_python_path_heuristics_failure", true);
        util::Error err = Initialize({});
        auto errors = expvarPythonInitErrors();
        bool ok = err && err.message() == "unsuported version of python:  3" && !errors.empty() &&
                  errors.back() == err.message();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The error was recorded in the child's memory only; the parent's list must be as it was.
  EXPECT_EQ(expvarPythonInitErrors(), errorsBefore);
}

TEST_F(PythonTest, MemoryTrackerCountsBothWays) {
  // The totals cover the whole process and include the text copies made by other tests, so only
  // differences are compared.
  const MemoryTotals before = MemoryTotalsForTest();
  // Only the addresses matter here, as keys for the tracker. Static storage can't share an address
  // with a live heap block that is being tracked.
  static char block[100];
  MemoryTracker(block, 100, RUNBRIDGE_MEM_ALLOC);
  // The size passed with a free is 0: the 100 bytes come from what was recorded for the address at
  // its allocation. So FreedBytes grows by 100 and InuseBytes returns to its start.
  MemoryTracker(block, 0, RUNBRIDGE_MEM_FREE);
  static char never[1];
  // This address was not allocated before, so the free raises UntrackedFrees and leaves Frees at
  // one more than before.
  MemoryTracker(never, 0, RUNBRIDGE_MEM_FREE);
  const MemoryTotals after = MemoryTotalsForTest();
  EXPECT_EQ(after.Allocations - before.Allocations, 1);
  EXPECT_EQ(after.Frees - before.Frees, 1);
  EXPECT_EQ(after.AllocatedBytes - before.AllocatedBytes, 100);
  EXPECT_EQ(after.FreedBytes - before.FreedBytes, 100);
  EXPECT_EQ(after.InuseBytes - before.InuseBytes, 0);
  EXPECT_EQ(after.UntrackedFrees - before.UntrackedFrees, 1);
}

TEST_F(PythonTest, WorkerKeepsTheInterpreterLockBetweenPythonRunsOnly) {
  auto r = Load("barok", "warn: disk\n");
  ASSERT_FALSE(r.err) << r.err.message();
  const int before = StickyLocksHeld();
  // A thread of its own plays the worker, because a kept lock belongs to the thread that took it.
  // Starting from 0, the count is 1 after each of the first two runs, 0 once a core check is next,
  // and 0 again after the announcement of no next check.
  std::thread worker([&] {
    BetweenPythonRuns(r.check.get());
    EXPECT_FALSE(r.check->Run());
    EXPECT_EQ(StickyLocksHeld(), before + 1);  // kept for the next run
    BetweenPythonRuns(r.check.get());
    EXPECT_FALSE(r.check->Run());
    EXPECT_EQ(StickyLocksHeld(), before + 1);
    check::FakeCheck core("cpu");
    BetweenPythonRuns(&core);  // not a Python check: let go
    EXPECT_EQ(StickyLocksHeld(), before);
    BetweenPythonRuns(r.check.get());
    EXPECT_FALSE(r.check->Run());
    BetweenPythonRuns(nullptr);  // about to wait: let go
    EXPECT_EQ(StickyLocksHeld(), before);
  });
  worker.join();
  // Nothing is left held: another thread runs the check at once.
  EXPECT_FALSE(r.check->Run());
  EXPECT_EQ(StickyLocksHeld(), before);
  // Without the hook's word, a run keeps nothing.
  EXPECT_FALSE(r.check->Run());
  EXPECT_EQ(StickyLocksHeld(), before);
}

TEST_F(PythonTest, StickyLockNestsOnOneThread) {
  auto outer = newStickyLock();
  ASSERT_TRUE(outer);
  {
    auto inner = newStickyLock();
    ASSERT_TRUE(inner);
    EXPECT_EQ(run_simple_string(RuntimeHandle(), "y = 2\n"), 1);
  }
  // Runs after the inner lock is gone: its release must not have given up the outer one.
  EXPECT_EQ(run_simple_string(RuntimeHandle(), "y = 3\n"), 1);
}

// ---- The lint report -----------------------------------------------------------------

class LintTest : public PythonTest {
 protected:
  void SetUp() override {
    PythonTest::SetUp();
    // A check is linted once per process, and earlier tests may have used the same name; without
    // the reset its lint would be skipped.
    ResetLintedChecksForTest();
    SetLintPythonForTest(kFakeBin + "/fakelint");
    unsetenv("FAKELINT_MODE");
    unsetenv("FAKELINT_OUTPUT");
  }
  // python_version is a process-wide setting that the lint tests change to "2", so it goes back to
  // the value from the environment's SetUp. The empty path restores the interpreter resolved at
  // start-up.
  void TearDown() override {
    config::Global().Set("python_version", std::string("3"));
    SetLintPythonForTest("");
  }

  // Takes the newest entry, since older ones for the same check stay in the list. Without a match
  // the result has no tags, so a HasTag test on it fails.
  static Series LastReady(const std::string& check) {
    Series last;
    for (const auto& s : SeriesNamed("zephrel.agent.check_ready")) {
      if (HasTag(s, "check_name:" + check)) last = s;
    }
    return last;
  }
};

TEST_F(LintTest, PythonThreeRunsNoLinter) {
  // If the linter did run, it would fail and give "unknown" with 0, as the "lintfails" row of the
  // next test shows. The "python3" status with 1 therefore proves that it was not started.
  setenv("FAKELINT_MODE", "fail", 1);
  reportPy3Warnings("lintpy3", "/checks/lintpy3.py");
  reportPy3Warnings("lintpy3", "/checks/lintpy3.py");  // once per process
  int n = 0;
  for (const auto& s : SeriesNamed("zephrel.agent.check_ready")) n += HasTag(s, "check_name:lintpy3");
  EXPECT_EQ(n, 1);
  Series s = LastReady("lintpy3");
  EXPECT_TRUE(HasTag(s, "status:python3"));
  EXPECT_EQ(s.value, 1);
}

TEST_F(LintTest, StatusFollowsTheLinterOutput) {
  // Only the setting changes; the running interpreter stays Python 3. With "2" configured, the
  // lint is really carried out.
  config::Global().Set("python_version", std::string("2"));
  struct Case {
    std::string name;
    std::string mode;
    std::string output;
    std::string path;
    std::string status;
    double value;
  };
  // Empty output and an empty list both mean no findings. The value is 1 only for "ready";
  // "not_ready" and "unknown" share 0, so the status tag is what separates a finding from a lint
  // that gave no usable answer.
  const Case cases[] = {
      {"lintempty", "", "", "/c/lintempty.py", "ready", 1},
      {"lintlist", "", "[]", "/c/lintlist.py", "ready", 1},
      {"lintfound", "",
       R"([{"line": 3, "column": 4, "message": "print statement", "path": "/c/lintfound.py", "symbol": "print-statement", "message-id": "E1601"}])",
       "/c/lintfound.py", "not_ready", 0},
      {"lintbroken", "", "not json", "/c/lintbroken.py", "unknown", 0},
      {"lintfails", "fail", "", "/c/lintfails.py", "unknown", 0},
      {"lintnopath", "", "[]", "", "unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("FAKELINT_MODE", c.mode.c_str(), 1);
    setenv("FAKELINT_OUTPUT", c.output.c_str(), 1);
    reportPy3Warnings(c.name, c.path);
    Series s = LastReady(c.name);
    EXPECT_TRUE(HasTag(s, "status:" + c.status)) << ::testing::PrintToString(s.tags);
    EXPECT_EQ(s.value, c.value);
  }
  auto warnings = expvarPy3Warnings();
  ASSERT_EQ(warnings["lintfound"].size(), 1u);
  EXPECT_EQ(warnings["lintfound"][0], "lintfound.py:3:4 : print statement (print-statement, E1601)");
}

TEST_F(LintTest, CompiledPathIsLintedAsItsSource) {
  config::Global().Set("python_version", std::string("2"));
  const std::string argsFile = ::testing::TempDir() + "/fakelint-args";
  setenv("FAKELINT_MODE", "args", 1);
  setenv("FAKELINT_ARGS_FILE", argsFile.c_str(), 1);
  reportPy3Warnings("lintpyc", "/c/lintpyc.pyc");
  std::ifstream in(argsFile);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole command line is compared, so a changed or reordered option fails the test. The path
  // ends in .py although .pyc was passed.
  EXPECT_EQ(args, "-m pylint -f json --py3k -d W1618 --persistent no --exit-zero /c/lintpyc.py\n");
}

TEST_F(LintTest, LoaderLintsChecksFromTheFoldersOnly) {
  config::Global().Set("python_version", std::string("2"));
  setenv("FAKELINT_OUTPUT", "[]", 1);
  auto r = Load("barok", "{}");
  ASSERT_FALSE(r.err) << r.err.message();
  // The load only starts the lint on a task, so its series may not be there yet when Load returns.
  WaitLintsForTest();
  EXPECT_TRUE(HasTag(LastReady("barok"), "status:ready"));
}

}  // namespace
}  // namespace kelvane::collector::python
