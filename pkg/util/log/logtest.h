// Helpers for tests that look at what was logged.
//
//   log::logtest::ResetForTest();               // back to "before set-up"
//   auto rec = std::make_shared<log::logtest::Recorder>();
//   log::SetupLogger(rec, "debug");
//   ...
//   EXPECT_EQ(rec->Messages(), std::vector<std::string>{"hello"});
//
//   log::logtest::Capture logs;                 // the same, for the scope
//   EXPECT_EQ(logs.Count("accepting again"), 1) << logs.All();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/log/log.h"

namespace kelvane::log::logtest {

// Forgets the main and the Java fetcher's logger and turns the early-call
// buffer back on, as at process start. Not for use while other tasks log.
void ResetForTest();

// A back-end that keeps copies of the lines it is given.
class Recorder : public Backend {
 public:
  struct Record {
    LogLevel level;
    std::string message;
    std::vector<ContextPair> context;
    std::string file;
    uint32_t line;
    std::string function;
  };

  void Write(const Line& line) override {
    std::lock_guard lock(mu_);
    records_.push_back(Record{line.level,
                              std::string(line.message),
                              {line.context.begin(), line.context.end()},
                              std::string(line.caller.file),
                              line.caller.line,
                              std::string(line.caller.function)});
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    flushes_++;
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  int flushes_ = 0;
};

// Records what is logged while it lives (at `level` and up), then turns
// the logger back to "before set-up".
class Capture {
 public:
  explicit Capture(std::string_view level = "debug") : rec_(std::make_shared<Recorder>()) {
    ResetForTest();
    SetupLogger(rec_, level);
  }
  ~Capture() { ResetForTest(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Messages() const { return rec_->Messages(); }
  // The lines logged that hold `part`.
  int Count(std::string_view part) const {
    int n = 0;
    for (const std::string& m : rec_->Messages()) n += m.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Every line, each ended by a line feed (for a failure's message).
  std::string All() const {
    std::string out;
    for (const std::string& m : rec_->Messages()) out += m + "\n";
    return out;
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

}  // namespace kelvane::log::logtest
