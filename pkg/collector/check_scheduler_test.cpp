/*
 * Tests the scheduler against a collector made by NewCollector and three fake loaders whose
 * outcomes each test can switch. The fixture clears the process-wide errors, scheduler, log and
 * hostname hook around each test, as these would otherwise carry over. Most tests use the
 * fixture's own scheduler; the one for lookups by name goes through the process-wide one. Results
 * are checked through returned checks, recorded errors, call counts and the beginnings of log
 * messages.
 */
#include "pkg/collector/check_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/worker/worker.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector {
namespace {

using namespace std::chrono_literals;

// A loader whose outcome is chosen per test: success, failure, or a check
// returned together with an error.
class FakeLoader : public check::Loader {
 public:
  // Fail returns no check, and CheckAndError returns a configured check along with an error, the
  // case in which JMX instances are treated differently.
  enum class Mode { Ok, Fail, CheckAndError };
  FakeLoader(std::string name, std::string text, Mode mode) : name_(std::move(name)), text_(std::move(text)), mode_(mode) {}

  check::LoadResult Load(const integration::Config& config, const integration::Data& instance) override {
    // Counted before the mode is looked at, so failed loads count too and a zero proves that the
    // loader was skipped.
    calls++;
    if (mode_ == Mode::Fail) return {nullptr, util::Errorf("%s cannot load %s", name_, config.Name)};
    // The word "fast" anywhere in the instance text gives an interval of 100 ms, which the
    // collector refuses to schedule because it is under a second.
    auto interval = instance.str().find("fast") != std::string::npos ? 100ms : util::Duration(15s);
    auto c = std::make_shared<check::FakeCheck>(checkName.empty() ? config.Name : checkName, interval);
    // A configuration error wins over the mode: even with Ok the loader then returns no check.
    if (util::Error err = c->Configure(instance, config.InitConfig, config.Source)) return {nullptr, err};
    if (mode_ == Mode::CheckAndError) return {c, util::Error("bad common options")};
    return {c, {}};
  }
  std::string Name() const override { return name_; }
  std::string String() const override { return text_; }

  int calls = 0;
  std::string checkName;  // the String of the checks built; the config name when empty
  void SetMode(Mode m) { mode_ = m; }

 private:
  std::string name_, text_;
  Mode mode_;
};

integration::Config Config(const std::string& name, std::vector<integration::Data> instances,
                           integration::Data init = {}) {
  integration::Config c;
  c.Name = name;
  c.Instances = std::move(instances);
  c.InitConfig = std::move(init);
  return c;
}

class CheckSchedulerTest : public ::testing::Test {
 protected:
  // The scheduler is created directly and not through InitCheckScheduler, so GetCheckScheduler
  // returns null until a test sets one up.
  void SetUp() override {
    ResetErrorsForTest();
    ResetCheckSchedulerForTest();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    // Debug level is needed because some tests count messages that the scheduler logs with Debugf.
    log::SetupLogger(rec_, "debug");
    prevHostname_ = worker::SetHostnameFunc([] { return std::string("h"); });
    coll_ = NewCollector({}, clock_);
    cs_ = std::make_shared<CheckScheduler>(coll_);
    // The order matters: with jmx and python failing by default, core is reached last and its
    // success follows two failures.
    for (auto& l : {jmx_, python_, core_}) cs_->AddLoader(l);
  }
  // Both schedulers hold a pointer to the collector, so dropping coll_ alone would not release it.
  void TearDown() override {
    cs_.reset();
    coll_.reset();
    ResetCheckSchedulerForTest();
    worker::SetHostnameFunc(prevHostname_);
    log::logtest::ResetForTest();
  }
  // Counts over the whole test so far, since nothing empties the recorder in between. Expected
  // numbers later in a test include earlier matches.
  int Logged(const std::string& prefix) {
    int n = 0;
    for (const auto& m : rec_->Messages()) n += m.starts_with(prefix);
    return n;
  }

  using Mode = FakeLoader::Mode;
  std::shared_ptr<FakeLoader> jmx_ = std::make_shared<FakeLoader>("jmx", "JMX Check Loader", Mode::Fail);
  std::shared_ptr<FakeLoader> python_ = std::make_shared<FakeLoader>("python", "Python Check Loader", Mode::Fail);
  std::shared_ptr<FakeLoader> core_ = std::make_shared<FakeLoader>("core", "Core Check Loader", Mode::Ok);
  // Declared before coll_, which is built on it, so the clock is destroyed after the collector
  // pointer.
  util::FakeClock clock_;
  CollectorPtr coll_;
  CheckSchedulerPtr cs_;
  std::shared_ptr<log::logtest::Recorder> rec_;
  worker::HostnameFunc prevHostname_;
};

TEST_F(CheckSchedulerTest, DefaultLoadersInOrderRecordFailures) {
  auto checks = cs_->GetChecksFromConfigs({Config("cpu", {"a: 1\n"})}, false);
  ASSERT_EQ(checks.size(), 1u);
  // One call each: two failures and then the success that ends the search.
  EXPECT_EQ(jmx_->calls + python_->calls + core_->calls, 3);
  // The core loader succeeded: the errors of the other two are removed.
  EXPECT_TRUE(GetLoaderErrors().empty());

  core_->SetMode(Mode::Fail);
  EXPECT_TRUE(cs_->GetChecksFromConfigs({Config("cpu", {"a: 1\n"})}, false).empty());
  auto errs = GetLoaderErrors();
  // Now no loader succeeds, so nothing erases the entries and all three remain, keyed by the
  // loader's text and not by its short name.
  ASSERT_EQ(errs["cpu"].size(), 3u);
  EXPECT_EQ(errs["cpu"]["Core Check Loader"], "core cannot load cpu");
  EXPECT_EQ(Logged("Unable to load a check from instance of config 'cpu': JMX Check Loader: jmx cannot load cpu; "
                   "Python Check Loader: python cannot load cpu; Core Check Loader: core cannot load cpu"),
            1);
  EXPECT_EQ(Logged("Unable to load the check: unable to load any check from config 'cpu'"), 1);
}

TEST_F(CheckSchedulerTest, SelectedLoader) {
  // init_config selects core: the other loaders are skipped and record nothing.
  ASSERT_EQ(cs_->GetChecksFromConfigs({Config("cpu", {"a: 1\n"}, "loader: core\n")}, false).size(), 1u);
  EXPECT_EQ(jmx_->calls + python_->calls, 0);
  EXPECT_EQ(Logged("Loader name core does not match, skip loader jmx for check cpu"), 1);

  // The instance's loader wins over the init_config's; a failing selected
  // loader is the only failure, so the "all loaders failed" line is not logged.
  EXPECT_TRUE(cs_->GetChecksFromConfigs({Config("cpu", {"loader: python\n"}, "loader: core\n")}, false).empty());
  EXPECT_EQ(python_->calls, 1);
  // Only python was tried. Its single failure against three loaders is also why the next
  // expectation finds no summary line.
  EXPECT_EQ(GetLoaderErrors()["cpu"].size(), 1u);
  EXPECT_EQ(Logged("Unable to load a check from instance"), 0);

  // A loader that nobody registered: every loader is skipped, nothing recorded.
  ResetErrorsForTest();
  EXPECT_TRUE(cs_->GetChecksFromConfigs({Config("cpu", {"loader: nope\n"})}, false).empty());
  EXPECT_TRUE(GetLoaderErrors().empty());
  // Two, because the python case above already logged this line once; ResetErrorsForTest clears
  // the error maps but not the log.
  EXPECT_EQ(Logged("Unable to load the check: unable to load any check from config 'cpu'"), 2);
}

TEST_F(CheckSchedulerTest, InvalidInstanceSkippedAndOthersLoaded) {
  // The first instance has an unclosed bracket and is skipped with a warning; the second must
  // still load.
  auto checks = cs_->GetChecksFromConfigs({Config("cpu", {"loader: [oops\n", "name: good\n"})}, false);
  ASSERT_EQ(checks.size(), 1u);
  // Nine characters cover "cpu:good:", the config name and the instance name; the rest of the ID
  // is left open.
  EXPECT_EQ(checks[0]->ID().substr(0, 9), "cpu:good:");
  EXPECT_EQ(Logged("Unable to parse instance config for check `cpu`: loader: [oops"), 1);

  auto bad = Config("cpu", {"a: 1\n"}, "loader: [oops\n");  // init_config that does not parse
  // The scheduler gives up on this configuration before it asks any loader.
  EXPECT_TRUE(cs_->GetChecksFromConfigs({bad}, false).empty());
}

TEST_F(CheckSchedulerTest, JMXCheckWithErrorIsKept) {
  // jmx comes first in the order, so for the tomcat instance the search ends there and its
  // recorded error is not erased by a later success.
  jmx_->SetMode(Mode::CheckAndError);
  auto checks = cs_->GetChecksFromConfigs({Config("tomcat", {"host: a\n"})}, false);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(GetLoaderErrors()["tomcat"]["JMX Check Loader"], "bad common options");
  // Not a JMX instance: a check with an error is dropped and the next loader tried.
  auto other = cs_->GetChecksFromConfigs({Config("web", {"host: a\n"})}, false);
  ASSERT_EQ(other.size(), 1u);
  // The one call comes from web: jmx's check was dropped, python failed and core delivered. A
  // second call would mean that tomcat had gone past jmx.
  EXPECT_EQ(core_->calls, 1);
}

TEST_F(CheckSchedulerTest, NonCheckConfigsAreIgnored) {
  auto cluster = Config("cpu", {"a: 1\n"});
  cluster.ClusterCheck = true;
  auto excluded = Config("mem", {"a: 1\n"});
  excluded.MetricsExcluded = true;
  // Three reasons to be ignored: a cluster check, a config without instances, and one excluded
  // from metrics. Only the last is logged by name.
  cs_->Schedule({cluster, Config("disk", {}), excluded});
  EXPECT_EQ(core_->calls, 0);
  EXPECT_EQ(Logged("Config mem is filtered out for metrics collection, ignoring it"), 1);
  // Nothing was recorded for these two, so unscheduling them has nothing to stop.
  cs_->Unschedule({cluster, excluded});
}

TEST_F(CheckSchedulerTest, ScheduleAndUnschedule) {
  auto cfg = Config("redis", {"name: a\n", "name: b\nfast: true\n"});  // the second cannot be scheduled
  cs_->Schedule({cfg});
  const auto ids = cs_->IDsForDigest(cfg.Digest());
  // Both IDs are listed although only the first check runs, because IDs are stored before the
  // collector is asked.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(coll_->GetAllInstanceIDs("redis"), std::vector<check::ID>{ids[0]});
  auto runErrors = GetRunErrors();
  EXPECT_EQ(runErrors[ids[1]], "unable to schedule the check: Schedule interval must be greater than 1s or 0");
  EXPECT_EQ(Logged("Unable to run Check redis: unable to schedule the check"), 1);

  // The second ID was never running: its stop fails and it stays listed.
  cs_->Unschedule({cfg});
  EXPECT_TRUE(coll_->GetAllInstanceIDs("redis").empty());
  EXPECT_EQ(cs_->IDsForDigest(cfg.Digest()), std::vector<check::ID>{ids[1]});
  // The failed stop has replaced the scheduling error recorded for the same ID.
  EXPECT_EQ(GetRunErrors()[ids[1]], "cannot find a check with ID " + ids[1]);
}

TEST_F(CheckSchedulerTest, ChecksByNameForConfigs) {
  EXPECT_TRUE(GetChecksByNameForConfigs("ntp", {Config("ntp", {"a: 1\n"})}).empty());  // no process-wide scheduler
  auto s = InitCheckScheduler(coll_);
  // A second call must return the same object and not a new scheduler.
  EXPECT_EQ(InitCheckScheduler(coll_), s);
  s->AddLoader(core_);
  s->AddLoader(core_);
  // The second addition of core_ is ignored. A count of 1 also shows that the catalog supplied no
  // loader in this test.
  EXPECT_EQ(s->LoaderCount(), 1u);
  EXPECT_EQ(Logged("Loader Core Check Loader was already added, skipping..."), 1);

  // From here on the checks report this name instead of the config's, so the lookup has to match
  // on the check's own String.
  core_->checkName = "NtpCheck";
  auto alt = GetChecksByNameForConfigs("ntp", {Config("ntp", {"a: 1\n"})});
  EXPECT_EQ(alt.size(), 1u);
  // Neither "ntp" nor "NtpCheck", so the check is built and then filtered out.
  core_->checkName = "other";
  EXPECT_TRUE(GetChecksByNameForConfigs("ntp", {Config("ntp", {"a: 1\n"})}).empty());
  // The dot starts a new word, so both parts are capitalised; the underscore in the next case does
  // not.
  core_->checkName = "Ibm.MqCheck";
  EXPECT_EQ(GetChecksByNameForConfigs("ibm.mq", {Config("ibm.mq", {"a: 1\n"})}).size(), 1u);
  core_->checkName = "My_checkCheck";
  EXPECT_EQ(GetChecksByNameForConfigs("my_check", {Config("my_check", {"a: 1\n"})}).size(), 1u);
  EXPECT_TRUE(s->IDsForDigest(Config("ntp", {"a: 1\n"}).Digest()).empty());  // not recorded
}

}  // namespace
}  // namespace kelvane::collector
