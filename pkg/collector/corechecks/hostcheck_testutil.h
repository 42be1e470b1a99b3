// A fixture for the tests of the built-in host checks: the process-wide
// aggregator, a fake performance-counter source (objects named in English,
// shown under the same names) and a recording sender per check ID. Tests
// only; they link kelvane::aggregator, kelvane::config and
// kelvane::platform_pdh_testutil.
//
//   class CpuTest : public corechecks::testutil::HostCheckTest {};
//   TEST_F(CpuTest, X) {
//     Declare("Processor", {"% Idle Time"}, {"_Total"});
//     pdh().SetValue("Processor", "_Total", "% Idle Time", 93);
//     auto sender = SenderFor("cpu");
//     ... Configure, Run ...
//     EXPECT_EQ(Gauges(*sender), ...);
//   }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"
#include "platform/pdh/pdh_testutil.h"

namespace kelvane::collector::corechecks::testutil {

class HostCheckTest : public aggregator::testutil::AggregatorFixture {
 protected:
  void SetUp() override {
    AggregatorFixture::SetUp();
    Init();
    fake_ = std::make_shared<platform::pdh::FakePdh>();
    previous_ = pdhutil::SetBackend(fake_);
    pdhutil::ResetEnglishNameIndexForTest();
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "debug");
  }
  void TearDown() override {
    log::logtest::ResetForTest();
    pdhutil::SetBackend(previous_);
    pdhutil::ResetEnglishNameIndexForTest();
    AggregatorFixture::TearDown();
  }

  platform::pdh::FakePdh& pdh() { return *fake_; }
  // What was logged since the fixture was set up, as "LEVEL message".
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) out.push_back(std::string(log::LevelName(r.level)) + " " + r.message);
    return out;
  }

  // A new, empty fake source, for the next case of a table.
  void Fresh() {
    fake_ = std::make_shared<platform::pdh::FakePdh>();
    (void)pdhutil::SetBackend(fake_);
    names_.clear();
    pdhutil::ResetEnglishNameIndexForTest();
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "debug");
  }

  // An object of the fake source; no instances for a single-instance one.
  void Declare(const std::string& object, const std::vector<std::string>& counters,
               const std::vector<std::string>& instances) {
    auto index = [&](const std::string& name) {
      for (size_t i = 1; i < names_.size(); i += 2) {
        if (names_[i] == name) return;
      }
      const uint32_t idx = static_cast<uint32_t>(2 * (names_.size() / 2 + 1));
      names_.push_back(std::to_string(idx));
      names_.push_back(name);
      fake_->SetLocalName(idx, name);
    };
    index(object);
    for (const auto& c : counters) index(c);
    fake_->SetEnglishNames(names_);
    fake_->SetObject(object, counters, instances);
    pdhutil::ResetEnglishNameIndexForTest();
  }

  std::shared_ptr<check::FakeSender> SenderFor(const std::string& id) {
    auto s = std::make_shared<check::FakeSender>();
    EXPECT_FALSE(aggregator::SetSender(s, id));
    return s;
  }

  // The gauges in submission order: "name=value" with the tags after a
  // "|" when there are any.
  static std::vector<std::string> Gauges(const check::FakeSender& s) {
    std::vector<std::string> out;
    for (const auto& m : s.Metrics()) {
      EXPECT_EQ(m.kind, "gauge") << m.name;
      EXPECT_EQ(m.hostname, "") << m.name;
      std::string line = m.name + "=" + Num(m.value);
      for (size_t i = 0; i < m.tags.size(); ++i) line += (i ? "," : "|") + m.tags[i];
      out.push_back(line);
    }
    return out;
  }
  // The last value of a metric by name (and first tag, when given).
  static std::map<std::string, double> Values(const check::FakeSender& s) {
    std::map<std::string, double> out;
    for (const auto& m : s.Metrics()) out[m.tags.empty() ? m.name : m.name + "|" + m.tags[0]] = m.value;
    return out;
  }
  // A value as "%g" would print it, enough for the test tables.
  static std::string Num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
  }

 private:
  std::shared_ptr<platform::pdh::FakePdh> fake_;
  std::shared_ptr<platform::pdh::Pdh> previous_;
  std::shared_ptr<log::logtest::Recorder> logs_;
  std::vector<std::string> names_;
};

}  // namespace kelvane::collector::corechecks::testutil
