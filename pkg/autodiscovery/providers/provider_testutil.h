// A config provider whose answers the test sets, for the tests of the
// autodiscovery engine and its pollers.
//
//   auto p = std::make_shared<providers::FakeProvider>("fake");
//   p->SetConfigs({cfg});
//   p->SetCollectError(util::Error("outage"));
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::providers {

// Answers provider calls from values the test stores beforehand, and counts the calls to Collect
// and IsUpToDate. The configurations and the error share one mutex while the flag and counters are
// atomics, so a test may change the answers while a poller thread is calling. A stored error wins
// over the configurations until it is cleared with nullopt.
class FakeProvider : public ConfigProvider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}

  void SetConfigs(std::vector<integration::Config> configs) {
    util::MutexLock lock(mu_);
    configs_ = std::move(configs);
  }
  void SetCollectError(std::optional<util::Error> err) {
    util::MutexLock lock(mu_);
    err_ = std::move(err);
  }
  void SetUpToDate(bool v) { upToDate_ = v; }
  int Collects() const { return collects_.load(); }
  int UpToDateCalls() const { return upToDateCalls_.load(); }

  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context&) override {
    // Counted before the error is looked at, so failed calls count too.
    ++collects_;
    util::MutexLock lock(mu_);
    if (err_) return std::unexpected(*err_);
    return configs_;
  }
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override { return {}; }
  std::expected<bool, util::Error> IsUpToDate(const util::Context&) override {
    ++upToDateCalls_;
    return upToDate_.load();
  }
  std::string String() const override { return name_; }

 private:
  const std::string name_;
  util::Mutex mu_;
  std::vector<integration::Config> configs_ GUARDED_BY(mu_);
  std::optional<util::Error> err_ GUARDED_BY(mu_);
  // False at first, so a caller is told to collect again until the test says otherwise.
  std::atomic<bool> upToDate_{false};
  std::atomic<int> collects_{0};
  std::atomic<int> upToDateCalls_{0};
};

}  // namespace kelvane::providers
