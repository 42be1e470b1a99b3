/*
 * Runs CheckBase through two small checks and GoCheckLoader, against an aggregator that the
 * fixture sets up before each test. A FakeSender is stored under an ID first; a check with that
 * same ID then reaches it through Configure or GetSenderStats, and the test reads back what
 * arrived. This works by name alone because TestCheck never builds an ID, so its ID is its check
 * name. The loader test goes from a registered factory to a configured check and covers both kinds
 * of load failure.
 */
#include "pkg/collector/corechecks/checkbase.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/loaders/loaders.h"

namespace kelvane::collector::corechecks {
namespace {

using namespace std::chrono_literals;

// Keeps CheckBase's own Configure, so the tests see the common options with nothing added. The
// interval parameter stands for a check that starts from another value than the default.
class TestCheck : public CheckBase {
 public:
  explicit TestCheck(std::string name = "testcheck", util::Duration interval = kDefaultCheckInterval)
      : CheckBase(std::move(name), interval) {}
  util::Error Run() override { return {}; }
};

// A check that supports several instances: it builds its ID first.
class MultiCheck : public CheckBase {
 public:
  MultiCheck() : CheckBase("multi") {}
  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override {
    BuildID(instance, initConfig);
    return CommonConfigure(instance, source);
  }
  util::Error Run() override { return {}; }
};

class CheckBaseTest : public aggregator::testutil::AggregatorFixture {
 protected:
  void SetUp() override {
    AggregatorFixture::SetUp();
    Init();
  }
  // Call it before the check is configured: the options are applied to the sender found under the
  // check's ID at that time. The returned pointer is the same object the aggregator was given, so
  // the test can read its state.
  std::shared_ptr<check::FakeSender> SenderFor(const std::string& id) {
    auto s = std::make_shared<check::FakeSender>();
    EXPECT_FALSE(aggregator::SetSender(s, id));
    return s;
  }
};

// Each case gives the starting interval and the one expected after Configure. A zero
// collection_interval gives way to min_collection_interval (20s), but a negative one does not:
// with -5 and 20 the check stays at its starting 40s.
TEST_F(CheckBaseTest, Interval) {
  struct Case {
    const char* instance;
    util::Duration start, want;
  } cases[] = {
      {"collection_interval: 30\n", 40s, 30s},
      {"collection_interval: 0\nmin_collection_interval: 20\n", 40s, 20s},
      {"collection_interval: -5\nmin_collection_interval: 20\n", 40s, 40s},
      {"url: x\n", 40s, 40s},
      {"url: x\n", 900s, 900s},  // the ntp check's starting interval
  };
  for (const auto& c : cases) {
    TestCheck chk("testcheck", c.start);
    ASSERT_FALSE(chk.Configure(c.instance, "", "file:test.yaml")) << c.instance;
    EXPECT_EQ(chk.Interval(), c.want) << c.instance;
    EXPECT_EQ(chk.ConfigSource(), "file:test.yaml");
  }
}

TEST_F(CheckBaseTest, SenderOptions) {
  auto s = SenderFor("testcheck");
  TestCheck chk;
  ASSERT_FALSE(chk.Configure("service: web\nempty_default_hostname: true\ntags: [a, b]\n", "service: db\n", "src"));
  EXPECT_EQ(s->Service(), "web");  // the instance's service replaces init_config's
  EXPECT_TRUE(s->DefaultHostnameDisabled());
  // The service arrives as one more custom tag, after the instance's own tags and in this order.
  EXPECT_EQ(s->CustomTags(), (std::vector<std::string>{"a", "b", "service:web"}));

  auto quiet = SenderFor("quiet");
  TestCheck q("quiet");
  ASSERT_FALSE(q.Configure("tags: []\n", "", "src"));
  EXPECT_EQ(quiet->CustomTagCalls(), 0);  // an empty list makes no call
  EXPECT_FALSE(quiet->DefaultHostnameDisabled());
}

TEST_F(CheckBaseTest, InvalidSections) {
  TestCheck chk;
  // The text "soon" is no number, so the instance is refused; the interval read below must still
  // be the starting one.
  auto err = chk.Configure("min_collection_interval: soon\n", "", "src");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("invalid instance section for check testcheck: ")) << err.message();
  EXPECT_EQ(chk.Interval(), kDefaultCheckInterval);
  // The list is never closed, which makes this a YAML syntax error rather than a value of the
  // wrong kind.
  err = chk.Configure("", "service: [a\n", "src");
  EXPECT_TRUE(err.message().starts_with("invalid init_config section for check testcheck: ")) << err.message();
}

TEST_F(CheckBaseTest, IDs) {
  TestCheck a, b;
  ASSERT_FALSE(a.Configure("name: x\n", "", ""));
  ASSERT_FALSE(b.Configure("name: y\n", "", ""));
  EXPECT_EQ(a.ID(), "testcheck");  // never calls BuildID: one instance at most
  EXPECT_EQ(b.ID(), a.ID());

  MultiCheck m;
  ASSERT_FALSE(m.Configure("name: foo\n", "", ""));
  // Pins the whole ID: check name, instance name and a final part. A change in how BuildID derives
  // it fails here.
  EXPECT_EQ(m.ID(), "multi:foo:781c6e9e1f57d56c");
}

TEST_F(CheckBaseTest, WarningsAndCancel) {
  TestCheck chk;
  auto w = chk.Warnf("disk %s is full", "sda");
  EXPECT_EQ(w.message(), "disk sda is full");
  chk.Warn("second");
  auto got = chk.GetWarnings();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message(), "second");
  // GetWarnings hands over what was kept and empties the list, so a second call finds nothing.
  EXPECT_TRUE(chk.GetWarnings().empty());

  auto s = SenderFor("testcheck");
  check::SenderStats stats;
  stats.MetricSamples = 9;
  s->SetStats(stats);
  EXPECT_EQ(chk.GetSenderStats()->MetricSamples, 9);
  chk.Cancel();  // the sender leaves the pool: a fresh one has zero counts
  EXPECT_EQ(chk.GetSenderStats()->MetricSamples, 0);
}

TEST_F(CheckBaseTest, CoreLoader) {
  RegisterCheck("testcheck", [] { return std::make_shared<TestCheck>(); });
  auto keys = GetRegisteredFactoryKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "testcheck"), keys.end());

  GoCheckLoader loader;
  integration::Config cfg;
  cfg.Name = "nosuch";
  cfg.Instances = {"a: 1\n"};
  auto r = loader.Load(cfg, cfg.Instances[0]);
  EXPECT_EQ(r.err.message(), "Check nosuch not found in Catalog");
  EXPECT_EQ(r.check, nullptr);

  cfg.Name = "testcheck";
  cfg.Source = "file:/etc/testcheck.yaml";
  r = loader.Load(cfg, cfg.Instances[0]);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.check->ConfigSource(), "file:/etc/testcheck.yaml");

  // A plain word where a list of tags is expected makes Configure fail after the factory has
  // already made the check.
  r = loader.Load(cfg, integration::Data("tags: nope\n"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("Could not configure check testcheck: invalid instance section"));
  EXPECT_NE(r.check, nullptr);  // returned with the error; the check scheduler drops it

  const auto& catalog = loaders::LoaderCatalog();
  bool found = false;
  // Looks for the core loader anywhere in the catalog, so other registered loaders and their order
  // don't matter.
  for (const auto& l : catalog) found |= l->Name() == "core" && l->String() == "Core Check Loader";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kelvane::collector::corechecks
