/*
 * Checks the logs scheduler against real registries, from scheduled file configurations to the
 * resulting sources, and calls the conversion helpers directly for container entities. The first
 * test also sets and clears the process-wide current scheduler, so it ends with `Stop` to leave
 * none behind.
 */
#include "pkg/logs/scheduler/scheduler.h"

#include <gtest/gtest.h>

namespace kelvane::logs::scheduler {
namespace {

// Sets no entity, so `toSources` leaves the parsed types alone and the sources take the name
// "nginx".
integration::Config FileConfig(std::string logs) {
  integration::Config c;
  c.Name = "nginx";
  c.Provider = "file";
  c.LogsConfig = integration::Data(std::move(logs));
  return c;
}

TEST(LogsSchedulerTest, FileSectionsBecomeSources) {
  auto sources = std::make_shared<config::LogSources>();
  auto s = CreateScheduler(sources, std::make_shared<service::Services>());
  EXPECT_EQ(GetScheduler(), s);
  integration::Config noLogs;
  noLogs.Provider = "file";
  // Three cases in one call: a valid file entry, one without a path, and a configuration without a
  // logs section, which adds no source. Hence two sources below.
  s->Schedule({FileConfig("logs:\n  - type: file\n    path: /var/log/a.log\n    source: web\n"),
               FileConfig("logs:\n  - type: file\n    service: x\n"), noLogs});
  auto all = sources->GetSources();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Name, "nginx");
  EXPECT_FALSE(all[0]->Status.IsError());
  EXPECT_TRUE(all[1]->Status.IsError());  // kept, shown, given to no input
  EXPECT_EQ(all[1]->Status.GetError(), "Error: file source must have a path");
  EXPECT_EQ(s->GetSourceFromName("web"), all[0]);
  EXPECT_EQ(s->GetSourceFromName("nothing"), nullptr);
  s->Stop();
  EXPECT_EQ(GetScheduler(), nullptr);
}

TEST(LogsSchedulerTest, Conversions) {
  integration::Config docker;
  docker.Provider = "container";
  docker.Entity = "docker://abc";
  // The first entry has no type and takes "docker" from the entity; the second asks for a file and
  // keeps that type.
  docker.LogsConfig = integration::Data(R"([{"source":"s"},{"type":"file","path":"/x"}])");
  auto srcs = toSources(docker);
  ASSERT_TRUE(srcs) << srcs.error().message();
  ASSERT_EQ(srcs->size(), 2u);
  EXPECT_EQ((*srcs)[0]->Name, "docker");
  EXPECT_EQ((*srcs)[0]->Config->Type, "docker");
  EXPECT_EQ((*srcs)[0]->Config->Identifier, "abc");
  EXPECT_EQ((*srcs)[1]->Config->Type, "file");  // a label may ask for a file
  EXPECT_EQ((*srcs)[1]->Config->Identifier, "abc");
  EXPECT_FALSE((*srcs)[0]->Config->Untrusted);
  EXPECT_TRUE((*srcs)[1]->Config->Untrusted);  // not any file of the host

  integration::Config cluster = docker;
  // The logs section is still the valid one, so the provider alone causes the refusal.
  cluster.Provider = "cluster-checks";
  EXPECT_EQ(toSources(cluster).error().message(), "parsing logs config from cluster-checks is not supported yet");
  EXPECT_EQ(parseEntity("abc").error().message(), "entity is malformed : abc");
  // Three parts are as malformed as one.
  EXPECT_FALSE(parseEntity("a://b://c"));
  integration::Config later;
  later.Entity = "containerd://x";
  // Any creation time other than 1 comes out as 0.
  later.CreationTime = 7;
  EXPECT_EQ((*toService(later))->CreationTime, 0);
}

}  // namespace
}  // namespace kelvane::logs::scheduler
