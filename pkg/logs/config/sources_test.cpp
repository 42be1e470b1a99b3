/*
 * Exercises the source registry and the live state of a source. The hand-over test runs AddSource
 * and RemoveSource on a second thread while the test body plays the launcher, since those calls
 * wait for a receiver. The other tests stay on one thread and rely on paths that send nothing.
 */
#include "pkg/logs/config/sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::config {
namespace {

std::shared_ptr<LogsConfig> Cfg(std::string type, std::string path = "", int64_t port = 0) {
  auto c = std::make_shared<LogsConfig>();
  c->Type = std::move(type);
  c->Path = std::move(path);
  c->Port = port;
  return c;
}

TEST(LogSourcesTest, InvalidSourceIsListedButNotSent) {
  LogSources sources;
  auto& added = sources.GetAddedForType("file");
  // A "file" source with no path fails validation. If it were sent all the same, AddSource would
  // block here, because nobody is receiving on `added`.
  auto bad = NewLogSource("bad", Cfg("file"));
  sources.AddSource(bad);  // returns at once: nothing is sent
  EXPECT_EQ(sources.GetSources().size(), 1u);
  EXPECT_FALSE(added.TryRecv());
  auto nocfg = NewLogSource("none", nullptr);
  sources.AddSource(nocfg);
  EXPECT_EQ(sources.GetSources().size(), 2u);
}

TEST(LogSourcesTest, ValidSourceWithoutLauncherIsOnlyListed) {
  LogSources sources;
  // No one asked for a "journald" queue, so the lookup finds none and the call returns instead of
  // waiting.
  sources.AddSource(NewLogSource("j", Cfg("journald")));
  EXPECT_EQ(sources.GetSources().size(), 1u);
}

TEST(LogSourcesTest, AddAndRemoveHandOverToLauncher) {
  LogSources sources;
  auto& added = sources.GetAddedForType("file");
  auto& removed = sources.GetRemovedForType("file");
  // Both calls must give the same object, or a launcher could wait on a queue that AddSource does
  // not use.
  EXPECT_EQ(&added, &sources.GetAddedForType("file"));
  EXPECT_EQ(&removed, &sources.GetRemovedForType("file"));
  auto a = NewLogSource("a", Cfg("file", "/a.log"));
  auto b = NewLogSource("b", Cfg("file", "/b.log"));
  // One adder thread sends a, then b, and cannot reach b before a is taken, so the order of the
  // two receives below is fixed.
  std::thread adder([&] {
    sources.AddSource(a);
    sources.AddSource(b);
  });
  auto got1 = added.Recv();
  auto got2 = added.Recv();
  adder.join();
  ASSERT_TRUE(got1 && got2);
  EXPECT_EQ(*got1, a);
  EXPECT_EQ(*got2, b);
  // Being handed over does not unlist a source: both are still there, in order of addition.
  EXPECT_EQ(sources.GetSources(), (std::vector<std::shared_ptr<LogSource>>{a, b}));

  std::thread remover([&] { sources.RemoveSource(a); });
  auto gone = removed.Recv();
  remover.join();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, a);
  EXPECT_EQ(sources.GetSources(), (std::vector<std::shared_ptr<LogSource>>{b}));

  // A source that was never added: nothing is sent, the call returns.
  sources.RemoveSource(NewLogSource("never", Cfg("file", "/c.log")));
  // The "never" source has a valid configuration and a listening type; only its absence from the
  // list stops the send.
  EXPECT_FALSE(removed.TryRecv());
}

TEST(LogSourcesTest, StatusMessagesAndInfo) {
  LogStatus st;
  EXPECT_TRUE(st.IsPending());
  st.Error(util::Error("cannot open"));
  EXPECT_TRUE(st.IsError());
  EXPECT_EQ(st.GetError(), "Error: cannot open");
  st.Success();
  EXPECT_TRUE(st.IsSuccess());
  EXPECT_EQ(st.GetError(), "");

  Messages m;
  EXPECT_TRUE(m.GetMessages().empty());
  m.AddMessage("k", "one");
  // Same key as the line above, so "two" replaces "one" rather than joining it.
  m.AddMessage("k", "two");
  m.AddMessage("j", "three");
  m.RemoveMessage("j");
  EXPECT_EQ(m.GetMessages(), std::vector<std::string>{"two"});

  auto count = std::make_shared<CountInfo>("MultiLine matches");
  count->Add(3);
  // Add takes negative amounts as well: 3 - 1 leaves "2".
  count->Add(-1);
  EXPECT_EQ(count->Info(), std::vector<std::string>{"2"});
  auto mapped = std::make_shared<MappedInfo>("Container Info");
  auto src = NewLogSource("s", Cfg("docker"));
  src->RegisterInfo(count);
  src->RegisterInfo(mapped);
  auto status = src->GetInfoStatus();
  EXPECT_EQ(status.size(), 1u);  // the empty mapped info is left out
  EXPECT_EQ(status["MultiLine matches"], std::vector<std::string>{"2"});
  // The source holds the provider itself, not a copy of its lines, so a message set after
  // registration shows in the next GetInfoStatus.
  mapped->SetMessage("c1", "container c1 found");
  EXPECT_EQ(src->GetInfoStatus().size(), 2u);
  EXPECT_EQ(src->GetInfo("Container Info"), mapped);
  EXPECT_EQ(src->GetInfo("nope"), nullptr);

  src->AddInput("/a");
  src->AddInput("/b");
  src->RemoveInput("/a");
  EXPECT_EQ(src->GetInputs(), std::vector<std::string>{"/b"});
  EXPECT_FALSE(src->IsHiddenFromStatus());
  src->HideFromStatus();
  EXPECT_TRUE(src->IsHiddenFromStatus());
}

TEST(LogSourcesTest, BuiltInSources) {
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", std::nullopt);
  cfg->SetDefault("logs_config.container_collect_all", false);
  cfg->SetDefault("snmp_traps_enabled", false);
  EXPECT_EQ(ContainerCollectAllSource(*cfg), nullptr);
  cfg->Set("logs_config.container_collect_all", true);
  auto all = ContainerCollectAllSource(*cfg);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Name, "container_collect_all");
  EXPECT_EQ(all->Config->Type, "docker");
  EXPECT_EQ(all->Config->Service, "docker");
  EXPECT_EQ(all->Config->Source, "docker");

  // A running traps server is not enough while the flag is false; the check after it covers the
  // flag without the server.
  EXPECT_EQ(SNMPTrapsSource(*cfg, true), nullptr);
  cfg->Set("snmp_traps_enabled", true);
  EXPECT_EQ(SNMPTrapsSource(*cfg, false), nullptr);
  auto traps = SNMPTrapsSource(*cfg, true);
  ASSERT_TRUE(traps);
  EXPECT_EQ(traps->Name, "snmp_traps");
  EXPECT_EQ(traps->Config->Type, "snmp_traps");
  EXPECT_EQ(traps->Config->Service, "snmp");
}

}  // namespace
}  // namespace kelvane::logs::config
