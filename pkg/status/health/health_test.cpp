#include "pkg/status/health/health.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kelvane::health {
namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Advances the fake clock by one ping period once the catalog's ticker is
// waiting, then waits until the pass has been made.
void Ping(util::FakeClock& clock, const Catalog& cat, const std::string& name, bool want_healthy) {
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Add(kPingFrequency);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = cat.GetStatus();
    if (Has(want_healthy ? s.Healthy : s.Unhealthy, name)) return;
    std::this_thread::yield();
  }
  FAIL() << name << " never became " << (want_healthy ? "healthy" : "unhealthy");
}

TEST(HealthCatalog, ComponentHealthFollowsItsReads) {
  util::FakeClock clock;
  Catalog cat(clock);
  EXPECT_TRUE(cat.GetStatus().Healthy.empty());  // no component: not even "healthcheck"

  Handle h = cat.Register("queue");
  auto s = cat.GetStatus();
  EXPECT_TRUE(Has(s.Unhealthy, "queue"));
  EXPECT_TRUE(Has(s.Healthy, "healthcheck"));

  ASSERT_TRUE(h.C()->TryRecv().has_value());
  Ping(clock, cat, "queue", true);
  // It stops reading: the pre-filled value and the new one fill the queue.
  Ping(clock, cat, "queue", false);

  EXPECT_FALSE(cat.Deregister(h));
  EXPECT_TRUE(h.C()->Closed());
  EXPECT_EQ(cat.Deregister(h).message(), "component not registered");
  EXPECT_TRUE(cat.GetStatus().Unhealthy.empty());
}

TEST(HealthCatalog, ProcessCatalogs) {
  Handle h = RegisterLiveness("collector-queue-test");
  EXPECT_TRUE(Has(GetLive().Unhealthy, "collector-queue-test"));
  auto ready = GetReadyNonBlocking();
  ASSERT_TRUE(ready.has_value()) << ready.error().message();
  EXPECT_TRUE(Has(ready->Unhealthy, "collector-queue-test"));
  EXPECT_FALSE(Deregister(h));
  EXPECT_EQ(Deregister(h).message(), "component not registered");
}


// A process that registers with the process-wide catalog and exits at once
// exits cleanly: the catalog's task, perhaps still starting, never meets a
// torn-down catalog or clock. The child is this test binary started with
// KELVANE_HEALTH_EXIT_CHILD set: it registers and exits before any test runs.
const bool kExitChild = [] {
  if (std::getenv("KELVANE_HEALTH_EXIT_CHILD") == nullptr) return false;
  (void)RegisterLiveness("short-lived");
  // Exit at a different point of the catalog task's start in each run.
  if (const char* wait = std::getenv("KELVANE_HEALTH_EXIT_WAIT_US")) ::usleep(std::atoi(wait));
  (void)RegisterReadiness("short-lived");
  std::exit(0);
}();

TEST(HealthExitTest, ExitRightAfterRegistering) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char* argv[] = {self, nullptr};
  std::string flag = "KELVANE_HEALTH_EXIT_CHILD=1";
  for (int i = 0; i < 40; ++i) {
    std::string wait = "KELVANE_HEALTH_EXIT_WAIT_US=" + std::to_string(i * 25);
    char* envp[] = {flag.data(), wait.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << i << ": ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << i;
  }
}

}  // namespace
}  // namespace kelvane::health
