// Test helpers of the container checks: a tagger with fixed tags per
// entity, and a fixture with the process-wide aggregator, a recording
// sender per check ID, the fake tagger and a log recorder.
//
//   class DockerCheckTest : public topology::testutil::ContainerCheckTest {};
//   TEST_F(DockerCheckTest, X) {
//     tags().Set("container_id://abc", {"image_name:web"}, {"container_id:abc"});
//     auto sender = SenderFor("docker");
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::corechecks::containers::topology::testutil {

// Only Tag serves what Set stored; the other lookups are stubs that ignore it. Code that reads
// tags through AccumulateTagsFor or Standard therefore sees none, even for an entity that was set.
class FakeTagger final : public tagger::Tagger {
 public:
  // Tags at low cardinality, and the extra ones of high cardinality.
  void Set(const std::string& entity, std::vector<std::string> low, std::vector<std::string> high = {}) {
    std::lock_guard lk(mu_);
    // Replaces both lists of an entity set earlier; nothing is merged.
    tags_[entity] = {std::move(low), std::move(high)};
  }
  util::Error AccumulateTagsFor(std::string_view, tagger::collectors::TagCardinality,
                                tagset::TagAccumulator&) override {
    return {};
  }
  // Fails for every entity, including those given to Set.
  std::expected<tagger::types::Entity, util::Error> GetEntity(std::string_view) override {
    return std::unexpected(util::Error("not found"));
  }
  util::Error Init() override { return {}; }
  tagger::TaggerListResponse List(tagger::collectors::TagCardinality) override { return {}; }
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view) override { return {}; }
  util::Error Stop() override { return {}; }
  tagger::subscriber::Queue Subscribe(tagger::collectors::TagCardinality) override { return nullptr; }
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity,
                                                           tagger::collectors::TagCardinality c) override {
    std::lock_guard lk(mu_);
    auto it = tags_.find(std::string(entity));
    // An unknown entity is a success with no tags, so a forgotten Set shows up as missing tags and
    // not as an error.
    if (it == tags_.end()) return std::vector<std::string>{};
    std::vector<std::string> out = it->second.first;
    if (c == tagger::collectors::HighCardinality)
      out.insert(out.end(), it->second.second.begin(), it->second.second.end());
    return out;
  }
  void Unsubscribe(const tagger::subscriber::Queue&) override {}

 private:
  // Guards tags_, so a test may call Set while a check on another thread asks for tags.
  std::mutex mu_;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> tags_;
};

class ContainerCheckTest : public aggregator::testutil::AggregatorFixture {
 protected:
  // The base fixture comes up first. The global tagger and logger are then reset before the test's
  // own are installed, so nothing set by an earlier test carries over.
  void SetUp() override {
    AggregatorFixture::SetUp();
    Init();
    tagger::ResetForTest();
    tagger_ = std::make_shared<FakeTagger>();
    tagger::SetDefaultTagger(tagger_);
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "trace");
  }
  // Takes things down in the reverse order of SetUp, with the base fixture last.
  void TearDown() override {
    log::logtest::ResetForTest();
    tagger::ResetForTest();
    AggregatorFixture::TearDown();
  }

  // Valid only after SetUp has created the tagger.
  FakeTagger& tags() { return *tagger_; }
  // A refused registration marks the test as failed but still returns the sender, which would then
  // record nothing for that ID. Call it before the check under test runs.
  std::shared_ptr<check::FakeSender> SenderFor(const std::string& id) {
    auto s = std::make_shared<check::FakeSender>();
    EXPECT_FALSE(aggregator::SetSender(s, id));
    return s;
  }
  // "LEVEL message" lines logged since set-up.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) out.push_back(std::string(log::LevelName(r.level)) + " " + r.message);
    return out;
  }
  // Matches a case-sensitive substring of the whole line, so the part may include the level name.
  bool LoggedContains(const std::string& part) const {
    for (const auto& l : Logged()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The submissions of one metric: value per first distinguishing tag list.
  static std::vector<check::FakeSender::MetricCall> Named(const check::FakeSender& s, const std::string& name) {
    // Copies exact name matches in submission order. The result may be empty, so check its size
    // before indexing.
    std::vector<check::FakeSender::MetricCall> out;
    for (const auto& m : s.Metrics()) {
      if (m.name == name) out.push_back(m);
    }
    return out;
  }

 private:
  std::shared_ptr<FakeTagger> tagger_;
  std::shared_ptr<log::logtest::Recorder> logs_;
};

}  // namespace kelvane::collector::corechecks::containers::topology::testutil
