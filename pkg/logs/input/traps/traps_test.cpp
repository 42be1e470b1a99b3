#include "pkg/logs/input/traps/traps.h"

#include <gtest/gtest.h>

#include "pkg/logs/message/message.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::input::traps {
namespace {

class FakePipelines final : public pipeline::Provider {
 public:
  message::MessageChan chan{1000};
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

SnmpPacket Trap(std::vector<Variable> extra) {
  SnmpPacket p;
  p.Addr = "127.0.0.1";
  p.Variables = {{".1.3.6.1.2.1.1.3.0", 67, uint32_t{1000}},
                 {"1.3.6.1.6.3.1.1.4.1.0", 6, std::string(".1.3.6.1.4.1.8072.2.3.0.1")}};
  for (auto& v : extra) p.Variables.push_back(v);
  return p;
}

TEST(Traps, FormatTable) {
  struct Case {
    std::string name;
    SnmpPacket packet;
    std::string want;  // JSON, or the error text
    bool ok;
  };
  SnmpPacket one;
  one.Variables = {{"1.3.6.1.2.1.1.3.0", 67, uint32_t{1}}};
  SnmpPacket badUptime = Trap({});
  badUptime.Variables[0].Val = int64_t{5};
  SnmpPacket badOID = Trap({});
  badOID.Variables[1].Name = "1.2.3";
  SnmpPacket badTrapOID = Trap({});
  badTrapOID.Variables[1].Val = int64_t{7};
  std::vector<Case> cases = {
      {"all kinds",
       Trap({{".1.3.6.1.4.1.8072.2.3.2.1", kAsnInteger, int64_t{-3}},
             {"1.3.6.1.4.1.1", kAsnOctetString, Bytes{"a<b>&c"}},
             {"1.3.6.1.4.1.2", kAsnCounter64, uint64_t{1} << 40},
             {"1.3.6.1.4.1.3", kAsnNull, std::monostate{}},
             {"1.3.6.1.4.1.4", kAsnIPAddress, std::string("10.0.0.1")}}),
       R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":[)"
       R"({"oid":"1.3.6.1.4.1.8072.2.3.2.1","type":"integer","value":-3},)"
       R"({"oid":"1.3.6.1.4.1.1","type":"string","value":"a\u003cb\u003e\u0026c"},)"
       R"({"oid":"1.3.6.1.4.1.2","type":"counter64","value":1099511627776},)"
       R"({"oid":"1.3.6.1.4.1.3","type":"other","value":null},)"
       R"({"oid":"1.3.6.1.4.1.4","type":"other","value":"10.0.0.1"}]})",
       true},
      {"too few", one, "expected at least 2 variables, got 1", false},
      {"uptime type", badUptime, "expected uptime to be uint32 (got 5 of type int)", false},
      {"trap oid name", badOID, "expected OID 1.3.6.1.6.3.1.1.4.1.0, got 1.2.3", false},
      {"trap oid type", badTrapOID, "expected snmpTrapOID to be a string (got 7 of type int)", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FormatTrapJSON(c.packet);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  SnmpPacket v1 = Trap({});
  v1.Version = SnmpVersion::V1;
  EXPECT_EQ(GetTags(v1), (std::vector<std::string>{"snmp_version:unknown", "snmp_device:127.0.0.1"}));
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
  PacketChan packets(100);
  Launcher launcher(sources, pipes, [&] { return &packets; });
  launcher.Start();
  auto first = TrapsSource(), second = TrapsSource();
  sources.AddSource(first);
  sources.AddSource(second);
  EXPECT_TRUE(util::Eventually([&] { return first->Status.IsSuccess(); }));
  EXPECT_TRUE(second->Status.IsPending());
  SnmpPacket bad;
  (void)packets.Send(bad);
  (void)packets.Send(Trap({}));
  packets.Close();  // the trap server stops first
  launcher.Stop();
  auto m = pipes.chan.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Content, R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":[]})");
  EXPECT_EQ((*m)->Origin->InputTags(), (std::vector<std::string>{"snmp_version:2", "snmp_device:127.0.0.1"}));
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
  launcher.Stop();
}

}  // namespace
}  // namespace kelvane::logs::input::traps
