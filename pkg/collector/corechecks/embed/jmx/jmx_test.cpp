/*
 * Exercises the JMX loader end to end: which instances it claims, how checks are keyed, how a run
 * keeps its configuration scheduled until Stop, and what a failed fetcher start leaves behind. The
 * scheduled set, the runner switch and the startup error are process-wide, so tests set the state
 * they depend on and put the switch back. Runs expected to block get their own threads and are
 * released by Stop before the join.
 */
#include "pkg/collector/corechecks/embed/jmx/jmx.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/beanpoll/beanpoll.h"
#include "pkg/collector/loaders/loaders.h"
#include "pkg/config/keys.h"
#include "pkg/status/status.h"
#include "pkg/util/eventually.h"

namespace kelvane::collector::corechecks::embed::jmx {
namespace {

// Each string becomes one instance. Source is filled in so that tests can see where it is kept and
// where it is dropped.
integration::Config Tomcat(std::vector<std::string> instances, std::string init = "") {
  integration::Config c;
  c.Name = "tomcat";
  for (auto& i : instances) c.Instances.push_back(integration::Data(i));
  c.InitConfig = integration::Data(init);
  c.Source = "file:/etc/kelvane/conf.d/tomcat.d/conf.yaml";
  c.Provider = "file";
  return c;
}

TEST(JMXLoader, ClaimsJMXInstancesOnly) {
  auto loader = NewJMXCheckLoader();
  EXPECT_EQ(loader->Name(), "jmx");
  EXPECT_EQ(loader->String(), "JMX Check Loader");
  integration::Config cpu;
  cpu.Name = "cpu";
  cpu.Instances = {integration::Data("{}")};
  auto r = loader->Load(cpu, cpu.Instances[0]);
  EXPECT_EQ(r.check, nullptr);
  EXPECT_EQ(r.err.message(), "check is not a jmx check, or unable to determine if it's so");

  // A name outside the known list, claimed by its init_config's loader key.
  integration::Config custom;
  custom.Name = "myapp";
  custom.InitConfig = integration::Data("loader: jmx\n");
  custom.Instances = {integration::Data("host: h\nport: 1\n")};
  r = loader->Load(custom, custom.Instances[0]);
  ASSERT_NE(r.check, nullptr) << r.err.message();
  EXPECT_EQ(r.check->String(), "myapp");
  EXPECT_EQ(r.check->Interval(), util::Duration::zero());
}

TEST(JMXLoader, OneCheckPerInstanceWithTheSingleInstanceKey) {
  // With the runner off, Run schedules and waits without trying to start a fetcher.
  SetRunnerEnabled(false);
  auto loader = NewJMXCheckLoader();
  auto c = Tomcat({"host: a\nport: 1\n", "host: b\nport: 2\n"}, "is_jmx: true\n");
  auto a = loader->Load(c, c.Instances[0]);
  auto b = loader->Load(c, c.Instances[1]);
  ASSERT_NE(a.check, nullptr);
  ASSERT_NE(b.check, nullptr);
  EXPECT_FALSE(a.err);
  // Rebuilds by hand the reduced configuration that Load digests: one instance and no Source. It
  // has to follow Load field for field for the IDs to agree.
  integration::Config one;
  one.Name = "tomcat";
  one.Instances = {c.Instances[0]};
  one.InitConfig = c.InitConfig;
  one.Provider = "file";
  EXPECT_EQ(a.check->ID(), "tomcat_" + one.Digest());
  EXPECT_NE(a.check->ID(), b.check->ID());
  EXPECT_EQ(a.check->ConfigSource(), c.Source);

  const int64_t before = GetScheduledConfigsModificationTimestamp();
  std::thread ra([&] { EXPECT_FALSE(a.check->Run()); });
  std::thread rb([&] { EXPECT_FALSE(b.check->Run()); });
  // The runs are on other threads, so the set is polled until both entries arrive; a plain
  // assertion here could come too early.
  ASSERT_TRUE(util::Eventually([] { return GetScheduledConfigs().size() == 2; }));
  auto set = GetScheduledConfigs();
  ASSERT_EQ(set.count(a.check->ID()), 1u);
  const integration::Config& got = set.at(a.check->ID());
  EXPECT_EQ(got.Instances.size(), 1u);
  EXPECT_EQ(got.Source, "");  // only the fields the fetcher needs
  EXPECT_GE(GetScheduledConfigsModificationTimestamp(), before);
  EXPECT_GT(GetScheduledConfigsModificationTimestamp(), 0);

  // Stop removes the entry itself, and the join only waits for Run to return. The other check's
  // entry must survive, which shows that removal goes by ID.
  a.check->Stop();
  ra.join();
  set = GetScheduledConfigs();
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.count(b.check->ID()), 1u);
  b.check->Stop();
  rb.join();
  EXPECT_TRUE(GetScheduledConfigs().empty());

  // Stopped before it ran: nothing stays scheduled.
  auto again = loader->Load(c, c.Instances[0]);
  again.check->Stop();
  // Called on the test's own thread: the channel is already closed, so Run returns at once instead
  // of blocking.
  EXPECT_FALSE(again.check->Run());
  EXPECT_TRUE(GetScheduledConfigs().empty());
}

TEST(JMXLoader, BadInstanceOptionsStillGiveACheck) {
  auto loader = NewJMXCheckLoader();
  // The interval is a sequence, which the common options reject, so Load returns a check and an
  // error together.
  auto c = Tomcat({"host: a\nmin_collection_interval: [1]\n"});
  auto r = loader->Load(c, c.Instances[0]);
  EXPECT_NE(r.check, nullptr);
  EXPECT_TRUE(r.err);
  // The tools.jar rule fails the load.
  auto t = Tomcat({"process_name_regex: .*tomcat.*\n"});
  // A new loader brings a fresh fetcher record, so nothing configured by the load above can affect
  // this one.
  r = NewJMXCheckLoader()->Load(t, t.Instances[0]);
  EXPECT_EQ(r.check, nullptr);
  EXPECT_TRUE(r.err.message().starts_with("You must specify the path to tools.jar."));
}

TEST(JMXLoader, AFetcherThatCannotStartFailsTheRunAndIsTriedAgain) {
  SetRunnerEnabled(true);
  status::SetJMXStartupError({});
  auto loader = NewJMXCheckLoader();
  // The Java path does not exist, so the start fails and Run returns its error instead of blocking
  // this thread.
  auto c = Tomcat({"host: a\njava_bin_path: /nonexistent/java\n"});
  auto r = loader->Load(c, c.Instances[0]);
  ASSERT_NE(r.check, nullptr);
  util::Error err = r.check->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/nonexistent/java"), std::string::npos) << err.message();
  EXPECT_EQ(status::GetJMXStartupError().LastError, err.message());
  EXPECT_GT(status::GetJMXStartupError().Timestamp, 0);
  EXPECT_TRUE(GetScheduledConfigs().empty());
  // Cleared so that an error found after the second run must come from a new attempt.
  status::SetJMXStartupError({});
  EXPECT_TRUE(r.check->Run());  // tried again
  EXPECT_FALSE(status::GetJMXStartupError().LastError.empty());
  StopBeanpoll();  // never started: nothing to stop
  SetRunnerEnabled(false);
}

// Unlike Load, this path stores the whole configuration, Source included. No check owns the entry,
// so it stays in the set after the test.
TEST(JMXLoader, AddScheduledConfigKeepsTheConfigUnchanged) {
  auto c = Tomcat({"host: z\n"});
  AddScheduledConfig(c);
  auto set = GetScheduledConfigs();
  ASSERT_EQ(set.count(ConfigKey(c)), 1u);
  EXPECT_EQ(set.at(ConfigKey(c)).Source, c.Source);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::embed::jmx
