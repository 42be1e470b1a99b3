#include "runbridge/runbridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "runbridge/runbridge_impl.h"

namespace kelvane::runbridge {
namespace {

// Each test runs in a process of its own (ctest), so every test may start
// and finalise an interpreter.
class RunbridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLibraryFolderForTest(KELVANE_RUNTIME_LIBRARY_DIR); }
  void TearDown() override {
    SetLibraryFolderForTest("");
    set_memory_tracker_cb(nullptr);
  }

  static std::string TakeError(char* err) {
    std::string s = err ? err : "";
    _free(err);
    return s;
  }

  runbridge_s* MakeInitialized() {
    char* err = nullptr;
    runbridge_s* rb = make3("/usr", "/usr/bin/python3", &err);
    EXPECT_NE(rb, nullptr) << TakeError(err);
    EXPECT_EQ(init(rb), 1) << get_error(rb);
    return rb;
  }
};

TEST_F(RunbridgeTest, DestroyBeforeMakeDoesNothing) { destroy(nullptr); }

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
  runbridge_s* rb = MakeInitialized();
  runbridge_gilstate_t st = ensure_gil(rb);
  runbridge_pyobject_s *mod = nullptr, *cls = nullptr;
  EXPECT_EQ(get_class(rb, "os.path", &mod, &cls), 0);
  release_gil(rb, st);
  EXPECT_EQ(has_error(rb), 1);
  EXPECT_NE(std::string(get_error(rb)).find("invalid check module name 'os.path'"), std::string::npos);
  EXPECT_EQ(has_error(rb), 0);
  EXPECT_EQ(std::string(get_error(rb)), "");
  destroy(rb);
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
  setenv("PYTHONHOME", "/nonexistent-python-home", 1);
  runbridge_s* rb = MakeInitialized();
  runbridge_gilstate_t st = ensure_gil(rb);
  EXPECT_EQ(run_simple_string(rb, "import ssl, sqlite3, sys\n"
                                  "assert sys.prefix == '/usr', sys.prefix\n"
                                  "assert ssl.OPENSSL_VERSION\n"),
            1);
  py_info_t* info = get_py_info(rb);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(std::string(info->version).starts_with("3.11")) << info->version;
  EXPECT_NE(std::string(info->path).find("/usr/lib/python3.11"), std::string::npos) << info->path;
  free_py_info(rb, info);
  release_gil(rb, st);
  destroy(rb);
  unsetenv("PYTHONHOME");
}

TEST_F(RunbridgeTest, GilIsTakenFromAnyThread) {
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
  EXPECT_EQ(answer, 1);
  destroy(rb);
}

}  // namespace
}  // namespace kelvane::runbridge
