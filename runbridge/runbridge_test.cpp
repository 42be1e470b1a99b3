#include "runbridge/runbridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "pkg/util/source_dir_testutil.h"
#include "runbridge/runbridge_impl.h"

namespace kelvane::runbridge {
namespace {

// An interpreter starts once per process: tests that start one run their
// body in a child process (InChild), whichever way the binary is run.
class RunbridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetLibraryFolderForTest(::kelvane::testutil::BuildDir() + "/bin");
  }
  void TearDown() override {
    SetLibraryFolderForTest("");
    set_memory_tracker_cb(nullptr);
  }

  static std::string TakeError(char* err) {
    std::string s = err ? err : "";
    _free(err);
    return s;
  }

  static runbridge_s* MakeInitialized() {
    char* err = nullptr;
    runbridge_s* rb = make3("/usr", "/usr/bin/python3", &err);
    if (rb == nullptr) Fail("make3: " + TakeError(err));
    if (init(rb) != 1) Fail(std::string("init: ") + get_error(rb));
    return rb;
  }

  // Ends the child with the failure on its error stream.
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  }
  static void Expect(bool ok, const std::string& why) {
    if (!ok) Fail(why);
  }
};

// Runs `body` in a child process that must end with status 0.
void InChild(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With no library loaded, destroy writes nothing and leaves the loader as it
// was: a library can still be loaded and started afterwards.
TEST_F(RunbridgeTest, DestroyBeforeMakeDoesNothing) {
  InChild([] {
    ::testing::internal::CaptureStderr();
    destroy(nullptr);
    const std::string written = ::testing::internal::GetCapturedStderr();
    Expect(written.empty(), "destroy wrote: " + written);
    runbridge_s* rb = MakeInitialized();
    destroy(rb);
  });
}

TEST_F(RunbridgeTest, MissingLibraryGivesItsPathAndDlerror) {
  SetLibraryFolderForTest("/nonexistent-kelvane");
  char* err = nullptr;
  EXPECT_EQ(make3("/nonexistent-home", "/usr/bin/python3", &err), nullptr);
  std::string text = TakeError(err);
  EXPECT_TRUE(text.starts_with("Unable to open library /nonexistent-kelvane/libzephrel-agent-three.so, error code: "))
      << text;
  EXPECT_NE(text.find("No such file"), std::string::npos) << text;
}

TEST_F(RunbridgeTest, PythonTwoCannotBeLoaded) {
  char* err = nullptr;
  EXPECT_EQ(make2("/usr", "/usr/bin/python2", &err), nullptr);
  std::string text = TakeError(err);
  EXPECT_TRUE(text.starts_with("Unable to open library ")) << text;
  EXPECT_NE(text.find("libzephrel-agent-two.so"), std::string::npos) << text;
  // Nothing was loaded: Python 3 still can be.
  runbridge_s* rb = make3("/usr", "/usr/bin/python3", &err);
  ASSERT_NE(rb, nullptr) << TakeError(err);
  destroy(rb);
}

// Whether a file whose name contains `part` is mapped into this process.
bool Mapped(const std::string& part) {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::string(line).find(part) != std::string::npos;
  std::fclose(f);
  return found;
}

TEST_F(RunbridgeTest, VersionIsReadWithoutKeepingTheLibrary) {
  InChild([&] {
    Expect(!Mapped("libpython3"), "libpython mapped before the probe");
    char* err = nullptr;
    char* version = runtime_version3("/usr", &err);
    Expect(version != nullptr, "runtime_version3: " + TakeError(err));
    const std::string text = version;
    _free(version);
    Expect(text.starts_with("3.11"), "version: " + text);
    Expect(!Mapped("libpython3") && !Mapped("libzephrel-agent-three"), "the library stayed mapped");
    // The real load still works after the probe.
    runbridge_s* rb = MakeInitialized();
    runbridge_gilstate_t st = ensure_gil(rb);
    py_info_t* info = get_py_info(rb);
    Expect(info != nullptr && std::string(info->version) == text, "versions differ");
    free_py_info(rb, info);
    release_gil(rb, st);
    destroy(rb);
  });
}

TEST_F(RunbridgeTest, VersionOfAMissingLibraryIsAnError) {
  SetLibraryFolderForTest("/nonexistent-kelvane");
  char* err = nullptr;
  EXPECT_EQ(runtime_version3("/nonexistent-home", &err), nullptr);
  EXPECT_TRUE(TakeError(err).starts_with("Unable to open library /nonexistent-kelvane/libzephrel-agent-three.so"));
  err = nullptr;
  EXPECT_EQ(runtime_version2("/usr", &err), nullptr);
  EXPECT_NE(TakeError(err).find("libzephrel-agent-two.so"), std::string::npos);
}

TEST_F(RunbridgeTest, SecondMakeRefusesUntilDestroy) {
  char* err = nullptr;
  runbridge_s* first = make3("/usr", "/usr/bin/python3", &err);
  ASSERT_NE(first, nullptr) << TakeError(err);
  EXPECT_EQ(make3("/usr", "/usr/bin/python3", &err), nullptr);
  EXPECT_EQ(TakeError(err), "Runbridge already initialized!");
  err = nullptr;
  EXPECT_EQ(make2("/usr", "/usr/bin/python3", &err), nullptr);
  EXPECT_EQ(TakeError(err), "Runbridge already initialized!");
  // The first object is untouched.
  EXPECT_EQ(has_error(first), 0);
  destroy(first);
  err = nullptr;
  runbridge_s* second = make3("/usr", "/usr/bin/python3", &err);
  ASSERT_NE(second, nullptr) << TakeError(err);
  destroy(second);
}

TEST_F(RunbridgeTest, ErrorIsReadOnce) {
  InChild([&] {
    runbridge_s* rb = MakeInitialized();
    runbridge_gilstate_t st = ensure_gil(rb);
    runbridge_pyobject_s *mod = nullptr, *cls = nullptr;
    Expect(get_class(rb, "os.path", &mod, &cls) == 0, "get_class of os.path succeeded");
    release_gil(rb, st);
    Expect(has_error(rb) == 1, "no error pending");
    const std::string first = get_error(rb);
    Expect(first.find("invalid check module name 'os.path'") != std::string::npos, "first text: " + first);
    Expect(has_error(rb) == 0, "error still pending after get_error");
    Expect(std::string(get_error(rb)).empty(), "second text not empty");
    destroy(rb);
  });
}

TEST_F(RunbridgeTest, ClearErrorEmptiesTheState) {
  char* err = nullptr;
  runbridge_s* rb = make3("/usr", "/usr/bin/python3", &err);
  ASSERT_NE(rb, nullptr) << TakeError(err);
  EXPECT_EQ(get_integration_list(rb), nullptr);  // not initialised
  EXPECT_EQ(has_error(rb), 1);
  clear_error(rb);
  EXPECT_EQ(has_error(rb), 0);
  EXPECT_EQ(std::string(get_error(rb)), "");
  destroy(rb);
}

std::atomic<int> allocations{0};
std::atomic<int> frees{0};
void CountingTracker(void*, size_t, runbridge_mem_ops_t op) {
  (op == RUNBRIDGE_MEM_ALLOC ? allocations : frees).fetch_add(1);
}

TEST_F(RunbridgeTest, AllocatorReportsToTheTracker) {
  void* untracked = _malloc(8);  // no callback: nothing reported
  set_memory_tracker_cb(&CountingTracker);
  _free(untracked);
  EXPECT_EQ(frees.load(), 1);
  void* p = _malloc(16);
  EXPECT_EQ(allocations.load(), 1);
  runbridge_free(nullptr, p);
  EXPECT_EQ(frees.load(), 2);
  runbridge_free(nullptr, nullptr);
  _free(nullptr);
  EXPECT_EQ(frees.load(), 2);
  EXPECT_EQ(allocations.load(), 1);
}

TEST_F(RunbridgeTest, InterpreterRunsFromItsHomeWithSslAndSqlite) {
  InChild([&] {
    setenv("PYTHONHOME", "/nonexistent-python-home", 1);
    runbridge_s* rb = MakeInitialized();
    runbridge_gilstate_t st = ensure_gil(rb);
    Expect(run_simple_string(rb,
                             "import ssl, sqlite3, sys\n"
                             "assert sys.prefix == '/usr', sys.prefix\n"
                             "assert ssl.OPENSSL_VERSION\n") == 1,
           "ssl or sqlite3 or the prefix");
    py_info_t* info = get_py_info(rb);
    Expect(info != nullptr, "no py info");
    Expect(std::string(info->version).starts_with("3.11"), std::string("version ") + info->version);
    Expect(std::string(info->path).find("/usr/lib/python3.11") != std::string::npos, std::string("path ") + info->path);
    free_py_info(rb, info);
    release_gil(rb, st);
    destroy(rb);
  });
}

TEST_F(RunbridgeTest, GilIsTakenFromAnyThread) {
  InChild([&] {
    runbridge_s* rb = MakeInitialized();
    int answer = 0;
    std::thread t([&] {
      runbridge_gilstate_t outer = ensure_gil(rb);
      runbridge_gilstate_t inner = ensure_gil(rb);  // nested on the same thread
      answer = run_simple_string(rb, "x = 1\n");
      release_gil(rb, inner);
      release_gil(rb, outer);
    });
    t.join();
    Expect(answer == 1, "run_simple_string on another thread");
    destroy(rb);
  });
}

TEST_F(RunbridgeTest, InterpreterDoesNotStartTwice) {
  InChild([&] {
    runbridge_s* rb = MakeInitialized();
    destroy(rb);
    char* err = nullptr;
    rb = make3("/usr", "/usr/bin/python3", &err);
    Expect(rb != nullptr, "second make3");
    Expect(init(rb) == 0, "second init succeeded");
    Expect(std::string(get_error(rb)).find("cannot start again") != std::string::npos, "second init error");
    destroy(rb);
  });
}

}  // namespace
}  // namespace kelvane::runbridge
