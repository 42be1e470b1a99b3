// Helpers for tests that look at what was logged.
//
//   log::logtest::ResetForTest();               // back to "before set-up"
//   auto rec = std::make_shared<log::logtest::Recorder>();
//   log::SetupLogger(rec, "debug");
//   ...
//   EXPECT_EQ(rec->Messages(), std::vector<std::string>{"hello"});
#pragma once

#include <mutex>
#include <string>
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

}  // namespace kelvane::log::logtest
