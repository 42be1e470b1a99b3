#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "pkg/cascara/cascara.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/check/handler/handler_testutil.h"
#include "pkg/collector/check/handler/transactional_check_handler_impl.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::check::handler {
namespace check_manager_test {
namespace {

using transactional::transactionmanager::RecordingTransactionManager;

// An identity that differs in all three answers.
class NamedIdentifier final : public CheckIdentifier {
 public:
  std::string ConfigSource() const override { return "file:/etc/conf.d/mysql.yaml"; }
  check::ID ID() const override { return "mysql:1a2b"; }
  std::string String() const override { return "mysql"; }
};

class CheckManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "debug");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    saved_ = config::ReplaceGlobal(cfg_);
    SetCheckManagerForTest(nullptr);
  }
  void TearDown() override {
    SetCheckManagerForTest(nullptr);
    config::ReplaceGlobal(saved_);
    log::logtest::ResetForTest();
  }

  int Count(const std::string& line) const {
    auto all = logs_->Messages();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

  // A manager whose transactional handlers work with recording fakes.
  std::unique_ptr<CheckManagerImpl> Manager(bool transactional = true) {
    auto m = std::make_unique<CheckManagerImpl>(Config{.CheckTransactionalityEnabled = transactional});
    m->SetTransactionalFactoryForTest([this](std::shared_ptr<CheckIdentifier> id, integration::Data c,
                                             integration::Data i) -> std::shared_ptr<CheckHandler> {
      auto h = std::make_shared<TransactionalCheckHandler>(
          std::move(id), std::move(c), std::move(i),
          TransactionalOptions{.manager = tm_, .batcher = tb_, .cfg = cfg_.get()});
      made_.push_back(h);
      return h;
    });
    return m;
  }

  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<config::Config> saved_;
  std::shared_ptr<RecordingTransactionManager> tm_ = std::make_shared<RecordingTransactionManager>();
  std::shared_ptr<RecordingTransactionalBatcher> tb_ = std::make_shared<RecordingTransactionalBatcher>();
  std::vector<std::shared_ptr<TransactionalCheckHandler>> made_;
};

TEST_F(CheckManagerTest, LookupsOfAManagerThatIsNotInitialisedLogAndGiveNoHandler) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"before InitCheckManager", [] {}},
      {"after Stop",
       [] {
         InitCheckManager();
         ASSERT_NE(GetCheckManager()->GetCheckHandler("cpu"), nullptr);
         GetCheckManager()->Stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCheckManagerForTest(nullptr);
    c.prepare();
    const int before = Count(std::string(kNotInitialized));
    EXPECT_EQ(GetCheckManager()->GetCheckHandler("cpu"), nullptr);
    EXPECT_EQ(GetCheckManager()->RegisterCheckHandler(NewCheckIdentifier("cpu"), {}, {}), nullptr);
    EXPECT_EQ(Count(std::string(kNotInitialized)), before + 2);
  }
}

TEST_F(CheckManagerTest, AnUnregisteredCheckGetsOneNonTransactionalHandlerKnownByItsIDOnly) {
  auto m = Manager();
  auto first = m->GetCheckHandler("http:foo:1f2e");
  auto second = m->GetCheckHandler("http:foo:1f2e");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Count("No check handler found for http:foo:1f2e. Registering a non-transactional check handler."), 1);
  EXPECT_EQ(first->Name(), "NonTransactionalCheckHandler");
  EXPECT_EQ(first->ID(), "http:foo:1f2e");
  EXPECT_EQ(first->String(), "http:foo:1f2e");
  EXPECT_EQ(first->ConfigSource(), "");
  EXPECT_EQ(first->GetConfig(), HandlerConfig({}, {}));
  EXPECT_EQ(m->Size(), 1u);
}

TEST_F(CheckManagerTest, RegisterReplacesTheHandlerAndLogsIt) {
  auto m = Manager();
  auto old = m->GetCheckHandler("mysql:1a2b");
  auto h = m->RegisterCheckHandler(std::make_shared<NamedIdentifier>(), "host: a", "min_collection_interval: 30");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, old);
  EXPECT_EQ(m->GetCheckHandler("mysql:1a2b"), h);
  EXPECT_EQ(h->String(), "mysql");
  EXPECT_EQ(h->GetConfig(), HandlerConfig("host: a", "min_collection_interval: 30"));
  EXPECT_EQ(Count("Registering Check Handler for: mysql:1a2b"), 1);
}

TEST_F(CheckManagerTest, MakeTransactionalKeepsTheIdentityAndTheDocuments) {
  auto m = Manager();
  auto nt = m->RegisterCheckHandler(std::make_shared<NamedIdentifier>(), "host: a", "init: b");
  auto t = m->MakeCheckHandlerTransactional("mysql:1a2b");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), "TransactionalCheckHandler");
  EXPECT_EQ(m->GetCheckHandler("mysql:1a2b"), t);
  EXPECT_EQ(t->ID(), "mysql:1a2b");
  EXPECT_EQ(t->String(), "mysql");
  EXPECT_EQ(t->ConfigSource(), "file:/etc/conf.d/mysql.yaml");
  EXPECT_EQ(t->GetConfig(), HandlerConfig("host: a", "init: b"));
  EXPECT_EQ(m->Size(), 1u);
}

TEST_F(CheckManagerTest, MakeTransactionalRefusals) {
  struct Case {
    std::string name;
    bool enabled;
    bool registered;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"disabled", false, true, "Check transaction is disabled, defaulting cpu to non-transactional check"},
      {"disabled and unregistered", false, false,
       "Check transaction is disabled, defaulting cpu to non-transactional check"},
      {"unregistered", true, false, "No check handler found for cpu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manager(c.enabled);
    std::shared_ptr<CheckHandler> before = c.registered ? m->GetCheckHandler("cpu") : nullptr;
    const int logged = Count(c.logged);
    EXPECT_EQ(m->MakeCheckHandlerTransactional("cpu"), nullptr);
    EXPECT_EQ(Count(c.logged), logged + 1);
    EXPECT_EQ(m->Size(), c.registered ? 1u : 0u);
    if (c.registered) {
      EXPECT_EQ(m->GetCheckHandler("cpu"), before);
    }
    EXPECT_TRUE(made_.empty());
  }
}

TEST_F(CheckManagerTest, ReplacedAndForgottenHandlersAreStopped) {
  // Handlers that own no thread: the manager stops every handler it lets go.
  auto m = std::make_unique<CheckManagerImpl>(Config{});
  std::vector<std::shared_ptr<CountingCheckHandler>> made;
  m->SetTransactionalFactoryForTest([&](std::shared_ptr<CheckIdentifier> id, integration::Data c,
                                        integration::Data i) -> std::shared_ptr<CheckHandler> {
    made.push_back(std::make_shared<CountingCheckHandler>(std::move(id), std::move(c), std::move(i)));
    return made.back();
  });
  m->GetCheckHandler("a");
  m->GetCheckHandler("b");
  ASSERT_NE(m->MakeCheckHandlerTransactional("a"), nullptr);
  ASSERT_NE(m->MakeCheckHandlerTransactional("b"), nullptr);
  ASSERT_EQ(made.size(), 2u);

  m->RegisterCheckHandler(NewCheckIdentifier("a"), {}, {});  // replaces made[0]
  EXPECT_EQ(made[0]->Stops(), 1);
  EXPECT_EQ(made[1]->Stops(), 0);

  m->Stop();  // forgets made[1]
  EXPECT_EQ(made[1]->Stops(), 1);
  EXPECT_EQ(made[0]->Stops(), 1);
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_FALSE(m->Initialised());
  EXPECT_EQ(Count("Removing all Check Handlers"), 1);

  // A manager let go with handlers in its map stops them too.
  auto other = std::make_unique<CheckManagerImpl>(Config{});
  other->SetTransactionalFactoryForTest([&](std::shared_ptr<CheckIdentifier> id, integration::Data c,
                                            integration::Data i) -> std::shared_ptr<CheckHandler> {
    made.push_back(std::make_shared<CountingCheckHandler>(std::move(id), std::move(c), std::move(i)));
    return made.back();
  });
  other->GetCheckHandler("c");
  ASSERT_NE(other->MakeCheckHandlerTransactional("c"), nullptr);
  other.reset();
  EXPECT_EQ(made[2]->Stops(), 1);
}

TEST_F(CheckManagerTest, TransactionalHandlersLeaveNoTaskBehindAlsoMidTransaction) {
  auto m = Manager();
  m->GetCheckHandler("a");
  m->GetCheckHandler("b");
  auto a = m->MakeCheckHandlerTransactional("a");
  auto b = m->MakeCheckHandlerTransactional("b");
  ASSERT_EQ(made_.size(), 2u);
  const std::string txA = a->StartTransaction();
  ASSERT_TRUE(util::Eventually([&] { return made_[0]->GetCurrentTransaction() == txA; }));

  // Registering the check again lets its transactional handler go, in the
  // middle of its transaction.
  m->RegisterCheckHandler(NewCheckIdentifier("a"), {}, {});
  EXPECT_TRUE(made_[0]->TaskEndedForTest());
  EXPECT_EQ(made_[0]->GetCurrentTransaction(), "");
  auto calls = tm_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "discard " + txA + ": the check handler of a stopped"), calls.end());
  auto batched = tb_->Calls();
  EXPECT_NE(std::find(batched.begin(), batched.end(), "clear a"), batched.end());

  // The idle one ends with the manager's Stop.
  EXPECT_FALSE(made_[1]->TaskEndedForTest());
  m->Stop();
  EXPECT_TRUE(made_[1]->TaskEndedForTest());
  EXPECT_EQ(b->StartTransaction(), "");
}

TEST_F(CheckManagerTest, InitRunsOnceUntilStopAndThenReadsTheSettingAgain) {
  cfg_->Set("check_transactionality_enabled", false);
  InitCheckManager();
  auto first = GetCheckManager();
  first->GetCheckHandler("cpu");
  cfg_->Set("check_transactionality_enabled", true);
  InitCheckManager();  // does nothing
  EXPECT_EQ(GetCheckManager(), first);
  EXPECT_EQ(first->MakeCheckHandlerTransactional("cpu"), nullptr);

  first->Stop();
  InitCheckManager();
  auto second = GetCheckManager();
  EXPECT_NE(second, first);
  auto* impl = dynamic_cast<CheckManagerImpl*>(second.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->Size(), 0u);
  EXPECT_TRUE(impl->config().CheckTransactionalityEnabled);
  EXPECT_TRUE(impl->Initialised());
  // The stopped manager stays stopped: it does not come back with the new one.
  EXPECT_EQ(first->GetCheckHandler("cpu"), nullptr);
}

TEST_F(CheckManagerTest, TheMapTakesConcurrentCallers) {
  auto m = Manager();
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<CheckHandler>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        m->GetCheckHandler("shared");
        m->GetCheckHandler("own:" + std::to_string(t) + ":" + std::to_string(i % 10));
        if (i % 50 == 0) m->RegisterCheckHandler(NewCheckIdentifier("re:" + std::to_string(t)), {}, {});
      }
      got[t] = m->GetCheckHandler("shared");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
  EXPECT_EQ(Count("No check handler found for shared. Registering a non-transactional check handler."), 1);
  EXPECT_EQ(m->Size(), 1u + kThreads * 10 + kThreads);
}

}  // namespace
}  // namespace check_manager_test
}  // namespace kelvane::collector::check::handler
