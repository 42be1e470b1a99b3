// A check for tests: every behaviour is a settable function, every call is
// counted.
//
//   auto c = std::make_shared<check::FakeCheck>("cpu", std::chrono::seconds(15));
//   c->SetRun([] { return util::Error("boom"); });
//   c->AddWarnings({util::Error("w1"), util::Error("w2")});   // returned by the next GetWarnings
//   c->SetCancel([&] { block.Recv(); });                      // a Cancel that blocks
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/collector/check/check.h"

namespace kelvane::collector::check {

class FakeCheck : public Check {
 public:
  explicit FakeCheck(std::string name, util::Duration interval = std::chrono::seconds(15), std::string id = {})
      : name_(std::move(name)), id_(id.empty() ? name_ : std::move(id)), interval_(interval) {}

  void SetRun(std::function<util::Error()> f) {
    std::lock_guard lk(mu_);
    run_ = std::move(f);
  }
  void SetStop(std::function<void()> f) {
    std::lock_guard lk(mu_);
    stop_ = std::move(f);
  }
  void SetCancel(std::function<void()> f) {
    std::lock_guard lk(mu_);
    cancel_ = std::move(f);
  }
  void SetSenderStats(SenderStats s) {
    std::lock_guard lk(mu_);
    senderStats_ = std::move(s);
  }
  // Warnings handed out by every later GetWarnings (until changed).
  void SetWarnings(std::vector<util::Error> w) {
    std::lock_guard lk(mu_);
    warnings_ = std::move(w);
  }
  void SetTelemetry(bool on) { telemetry_ = on; }
  void SetConfigSource(std::string s) {
    std::lock_guard lk(mu_);
    source_ = std::move(s);
  }

  int Runs() const { return runs_.load(); }
  int Stops() const { return stops_.load(); }
  int Cancels() const { return cancels_.load(); }

  void Cancel() override {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = cancel_;
    }
    if (f) f();
    cancels_++;
  }
  std::string ConfigSource() const override {
    std::lock_guard lk(mu_);
    return source_;
  }
  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override {
    std::lock_guard lk(mu_);
    id_ = BuildID(name_, instance, initConfig);
    source_ = source;
    return {};
  }
  [[nodiscard]] std::expected<SenderStats, util::Error> GetSenderStats() override {
    std::lock_guard lk(mu_);
    return senderStats_;
  }
  std::vector<util::Error> GetWarnings() override {
    std::lock_guard lk(mu_);
    return warnings_;
  }
  ::kelvane::collector::check::ID ID() const override {
    std::lock_guard lk(mu_);
    return id_;
  }
  util::Duration Interval() const override { return interval_; }
  bool IsTelemetryEnabled() const override { return telemetry_; }
  util::Error Run() override {
    std::function<util::Error()> f;
    {
      std::lock_guard lk(mu_);
      f = run_;
    }
    util::Error err = f ? f() : util::Error();
    runs_++;
    return err;
  }
  void Stop() override {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = stop_;
    }
    if (f) f();
    stops_++;
  }
  std::string String() const override { return name_; }
  std::string Version() const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::string id_;
  util::Duration interval_;
  std::string source_;
  std::function<util::Error()> run_;
  std::function<void()> stop_;
  std::function<void()> cancel_;
  SenderStats senderStats_;
  std::vector<util::Error> warnings_;
  std::atomic<bool> telemetry_{false};
  std::atomic<int> runs_{0}, stops_{0}, cancels_{0};
};

}  // namespace kelvane::collector::check
