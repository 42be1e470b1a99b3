// Test helpers: a check handler's notice queue, and a transaction manager
// that only records what it is told.
//
//   auto handler = std::make_shared<FakeNotifier>(1);   // room for one notice
//   tm.StartTransaction("check", "tx", handler);
//   auto notice = handler->Take();                      // waits for one
//
//   auto rec = std::make_shared<RecordingTransactionManager>();
//   ... hand `rec` to the component under test as its manager ...
//   util::Eventually([&] { return rec->Calls().size() == 2; });
//   EXPECT_EQ(rec->Calls(), (std::vector<std::string>{"ack tx1 a1", "complete tx1"}));
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/util/chan.h"

namespace kelvane::collector::transactional::transactionmanager {

// A handler's queue of notices with a fixed room; Close stands for a
// stopped handler.
class FakeNotifier final : public TransactionNotifier {
 public:
  explicit FakeNotifier(size_t capacity = 100) : ch_(capacity) {}

  Result TryNotify(const Notification& notice) override {
    if (ch_.Closed()) return Result::Closed;
    if (ch_.TrySend(notice)) return Result::Delivered;
    return ch_.Closed() ? Result::Closed : Result::Full;
  }

  // The next notice, waiting for it at most `timeout`.
  std::optional<Notification> Take(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ch_.RecvFor(timeout);
  }
  std::optional<Notification> TryTake() { return ch_.TryRecv(); }
  size_t Len() const { return ch_.Len(); }
  void Close() { ch_.Close(); }

 private:
  util::Chan<Notification> ch_;
};

// The transaction ID of any notice.
inline std::string NoticeTransactionID(const Notification& n) {
  return std::visit([](const auto& v) { return v.TransactionID; }, n);
}

// Records every call as one line: "start <check> <tx>", "commit <tx> <action>",
// "ack <tx> <action>", "reject <tx> <action>: <reason>", "state <tx> <key>=<state>",
// "complete <tx>", "discard <tx>: <reason>".
class RecordingTransactionManager final : public TransactionManager {
 public:
  void AcknowledgeAction(const std::string& tx, const std::string& action) override { Add("ack " + tx + " " + action); }
  void CommitAction(const std::string& tx, const std::string& action) override { Add("commit " + tx + " " + action); }
  void CompleteTransaction(const std::string& tx) override { Add("complete " + tx); }
  void DiscardTransaction(const std::string& tx, const std::string& reason) override {
    Add("discard " + tx + ": " + reason);
  }
  [[nodiscard]] std::expected<IntakeTransaction, util::Error> GetActiveTransaction(
      const std::string& tx) const override {
    return std::unexpected(util::Error::Make<TransactionNotFound>(tx));
  }
  void RejectAction(const std::string& tx, const std::string& action, const std::string& reason) override {
    Add("reject " + tx + " " + action + ": " + reason);
  }
  void SetState(const std::string& tx, const std::string& key, const std::string& state) override {
    Add("state " + tx + " " + key + "=" + state);
  }
  void StartTransaction(const check::ID& checkID, const std::string& tx,
                        std::shared_ptr<TransactionNotifier>) override {
    Add("start " + checkID + " " + tx);
  }
  void Stop() override {}
  int TransactionCount() const override { return 0; }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kelvane::collector::transactional::transactionmanager
