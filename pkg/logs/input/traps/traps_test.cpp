/*
 * Drives a real Launcher with a fake pipeline provider and a packet queue filled by hand. One test
 * mixes good and unusable traps and reads the messages back; the other offers no queue and expects
 * an error status. Sources are handled on the launcher's thread, so their status is polled, while
 * messages are read after Stop has joined the tailer.
 */
#include "pkg/logs/input/traps/traps.h"

#include <gtest/gtest.h>

#include "pkg/logs/message/message.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::input::traps {
namespace {

class FakePipelines final : public pipeline::Provider {
 public:
  // Nothing reads until Stop has returned, so the channel needs room for what the tailer sends.
  message::MessageChan chan{1000};
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

using ::kelvane::snmp::traps::Bytes;
using ::kelvane::snmp::traps::Variable;

// The first two variables end up as "uptime" and "oid" in the JSON; those in `extra` make up its
// "variables" list.
SnmpPacket Trap(std::vector<Variable> extra) {
  SnmpPacket p;
  p.Addr = "127.0.0.1";
  p.Variables = {{".1.3.6.1.2.1.1.3.0", 67, uint32_t{1000}},
                 {"1.3.6.1.6.3.1.1.4.1.0", 6, std::string(".1.3.6.1.4.1.8072.2.3.0.1")}};
  for (auto& v : extra) p.Variables.push_back(v);
  return p;
}

std::shared_ptr<config::LogSource> TrapsSource() {
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "snmp_traps";
  cfg->Service = "snmp";
  cfg->Source = "snmp";
  return config::NewLogSource("snmp_traps", cfg);
}

TEST(Traps, LauncherForwardsTrapsOfOneSource) {
  config::LogSources sources;
  FakePipelines pipes;
  auto packets = std::make_shared<PacketChan>(100);
  Launcher launcher(sources, pipes, [&] { return packets; });
  launcher.Start();
  auto first = TrapsSource(), second = TrapsSource();
  sources.AddSource(first);
  sources.AddSource(second);
  EXPECT_TRUE(util::Eventually([&] { return first->Status.IsSuccess(); }));
  // Holds whether the launcher has not yet received the second source or has already dropped it
  // because a tailer runs.
  EXPECT_TRUE(second->Status.IsPending());
  SnmpPacket bad;
  (void)packets->Send(bad);  // fewer than two variables: not formatted
  (void)packets->Send(Trap({}));
  (void)packets->Send(Trap({{".1.3.6.1.4.1.1", 4, Bytes{"eth0"}}}));
  SnmpPacket nan = Trap({{".1.3.6.1.4.1.2", 68, std::numeric_limits<double>::quiet_NaN()}});
  (void)packets->Send(nan);  // not encodable
  // Without the close the tailer would go on waiting for packets and Stop would block in its join.
  packets->Close();          // the trap server stops first
  launcher.Stop();
  auto m = pipes.chan.TryRecv();
  ASSERT_TRUE(m);
  // Two variables only: "variables" is null, not an empty list.
  EXPECT_EQ((*m)->Content, R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":null})");
  EXPECT_EQ((*m)->Origin->InputTags(), (std::vector<std::string>{"snmp_version:2", "snmp_device:127.0.0.1"}));
  m = pipes.chan.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Content, R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":[)"
                           R"({"oid":"1.3.6.1.4.1.1","type":"string","value":"eth0"}]})");
  EXPECT_EQ((*m)->GetStatus(), "info");
  // Four packets went in and two messages came out: the unusable ones were dropped without ending
  // the tailer.
  EXPECT_FALSE(pipes.chan.TryRecv());
}

TEST(Traps, NoServerShowsError) {
  config::LogSources sources;
  FakePipelines pipes;
  Launcher launcher(sources, pipes, [] { return nullptr; });
  launcher.Start();
  auto src = TrapsSource();
  sources.AddSource(src);
  EXPECT_TRUE(util::Eventually([&] { return src->Status.IsError(); }));
  launcher.Stop();
  // The second call has to return at once, and the destructor adds a third.
  launcher.Stop();
}

}  // namespace
}  // namespace kelvane::logs::input::traps
