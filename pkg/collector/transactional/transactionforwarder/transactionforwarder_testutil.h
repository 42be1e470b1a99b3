// Test helper: a transactional forwarder that keeps what it is handed.
//
//   auto fwd = std::make_shared<RecordingForwarder>();
//   fwd->SetOnSubmit([&](const TransactionalPayload& p) { ... });   // runs in the submitter's task
//   ... hand `fwd` to the batcher under test ...
//   util::Eventually([&] { return fwd->Payloads().size() == 1; });
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"

namespace kelvane::collector::transactional::transactionforwarder {

class RecordingForwarder final : public TransactionalForwarder {
 public:
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  void SubmitTransactionalIntake(TransactionalPayload payload) override {
    std::function<void(const TransactionalPayload&)> onSubmit;
    {
      std::lock_guard lock(mu_);
      onSubmit = onSubmit_;
    }
    if (onSubmit) onSubmit(payload);
    std::lock_guard lock(mu_);
    payloads_.push_back(std::move(payload));
  }

  void SetOnSubmit(std::function<void(const TransactionalPayload&)> fn) {
    std::lock_guard lock(mu_);
    onSubmit_ = std::move(fn);
  }
  std::vector<TransactionalPayload> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TransactionalPayload> payloads_;
  std::function<void(const TransactionalPayload&)> onSubmit_;
  bool stopped_ = false;
};

}  // namespace kelvane::collector::transactional::transactionforwarder
