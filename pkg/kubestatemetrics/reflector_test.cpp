#include "pkg/kubestatemetrics/reflector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/kubernetes/apiserver/standin_testutil.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::kubestatemetrics {
namespace {

// Object names by phase, as the store's generator last saw them.
class PhaseStore final : public ReflectorStore {
 public:
  util::Error Add(const apiserver::Object& o) override {
    util::MutexLock l(mu_);
    phases_[o["metadata"]["name"].get<std::string>()] = o["status"].value("phase", "");
    return {};
  }
  util::Error Update(const apiserver::Object& o) override { return Add(o); }
  util::Error Delete(const apiserver::Object& o) override {
    util::MutexLock l(mu_);
    phases_.erase(o["metadata"]["name"].get<std::string>());
    return {};
  }
  util::Error Replace(const std::vector<apiserver::Object>& objs, const std::string&) override {
    {
      // Add takes the mutex itself, so the clear has a scope that gives it up first. A reader may
      // see a partly filled map in between, which the polling test tolerates.
      util::MutexLock l(mu_);
      phases_.clear();
    }
    for (const auto& o : objs) (void)Add(o);
    return {};
  }
  util::Error Resync() override { return {}; }
  std::map<std::string, std::string> Phases() {
    // Returns a copy made under the lock, since the reflector's thread may write while the test
    // compares.
    util::MutexLock l(mu_);
    return phases_;
  }

 private:
  util::Mutex mu_;
  std::map<std::string, std::string> phases_ GUARDED_BY(mu_);
};

std::string PodJSON(const std::string& name, const std::string& ns, const std::string& phase) {
  return apiserver::Object{{"metadata", {{"name", name}, {"namespace", ns}}}, {"status", {{"phase", phase}}}}.dump();
}

TEST(ReflectorTest, ListsWatchesAndListsAgainAfterExpiry) {
  const std::string dir = kelvane::testutil::MakeExecTempDir("ksm-refl");
  ASSERT_FALSE(dir.empty());
  {
    apiserver::testutil::Standin s(dir + "/api", "t0ken");
    ASSERT_TRUE(s.ok());
    s.Put("pods", PodJSON("a", "shop", "Pending"));
    s.Put("pods", PodJSON("other", "elsewhere", "Running"));
    auto client = apiserver::Client::New(s.Config());
    ASSERT_TRUE(client);
    PhaseStore store;
    // Declared after the store, so it is destroyed first and its thread is joined while the store
    // still exists. It is limited to "shop", so the pod in "elsewhere" must not appear.
    Reflector r(ListWatch{*client, FindKind("pods")->resource, "shop"}, &store, std::chrono::minutes(5));
    r.Start(util::Background());
    using Phases = std::map<std::string, std::string>;
    ASSERT_TRUE(util::Eventually([&] { return store.Phases() == Phases{{"a", "Pending"}}; }));
    s.Put("pods", PodJSON("a", "shop", "Running"));  // through the watch
    s.Put("pods", PodJSON("b", "shop", "Pending"));
    ASSERT_TRUE(util::Eventually([&] { return store.Phases() == Phases{{"a", "Running"}, {"b", "Pending"}}; }));
    // Still one list: the changes to a and b came through the watch.
    EXPECT_EQ(r.Lists(), 1u);
    s.Remove("pods", "shop", "b");
    ASSERT_TRUE(util::Eventually([&] { return store.Phases() == Phases{{"a", "Running"}}; }));
    // The server forgets: the watch gets 410 and the reflector lists again,
    // which also drops what it missed.
    s.Drop("pods", "shop", "a");
    s.Expire();
    s.Put("pods", PodJSON("c", "shop", "Running"));
    // a is gone because Replace clears the map before it adds what the new list holds.
    ASSERT_TRUE(util::Eventually([&] { return store.Phases() == Phases{{"c", "Running"}}; }));
    EXPECT_GE(r.Lists(), 2u);
    r.Stop();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::kubestatemetrics
