/*
 * Tests the trap server in layers: the credential check and the handler on ready-made datagrams,
 * the formatting of packets into records and tags, the reading of the settings, and a whole server
 * over loopback UDP. The handler tests use a queue and a log recorder of their own, without socket
 * or thread. The server tests go through the process-wide start and stop functions, so their
 * fixture stops the server after each one. The counters are process-wide too and are not reset, so
 * tests compare values from before and after.
 */
#include "pkg/snmp/traps/traps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include "pkg/util/nlohmann/json.h"

#include "pkg/config/keys.h"
#include "pkg/snmp/traps/ber.h"
#include "pkg/snmp/traps/server_impl.h"
#include "pkg/snmp/traps/traps_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::snmp::traps {
namespace {

using testutil::Message;
using testutil::TrapOIDVar;
using testutil::Unhex;
using testutil::UptimeVar;
using testutil::Var;

// The family must be set, because SenderIP() chooses by it and gives an empty address for one it
// does not know.
Sender From(const char* ip, uint16_t port) {
  Sender s;
  auto* a = reinterpret_cast<sockaddr_in*>(&s.Addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a->sin_addr);
  s.Len = sizeof(sockaddr_in);
  return s;
}

int64_t Packets() { return TrapsExpvars().Packets->Value(); }
int64_t AuthErrors() { return TrapsExpvars().PacketsAuthErrors->Value(); }

TEST(Traps, CredentialsAreCheckedVersionFirst) {
  // The second community holds a byte that is not valid UTF-8 by itself, so it passes only if
  // communities are compared as raw bytes.
  const std::vector<std::string> communities = {"public", "s3cr\xe9t"};
  struct Case {
    int64_t version;
    std::string community;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ber::kVersion2c, "public", ""},
      {ber::kVersion2c, "s3cr\xe9t", ""},
      {ber::kVersion2c, "Public", "Unknown community string"},
      {ber::kVersion2c, "public ", "Unknown community string"},
      {ber::kVersion2c, "", "Unknown community string"},
      {ber::kVersion1, "public", "Unsupported version: 1"},
      {ber::kVersion3, "public", "Unsupported version: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.community);
    // An accepted pair gives an error without a message, hence the empty `want`. The version 1 and
    // 3 cases carry a known community, so only the version can refuse them.
    EXPECT_EQ(validateCredentials(c.version, c.community, communities).message(), c.want);
  }
}

// Level debug records the lines about undecodable packets too. `queue` must stand before
// `handler`, since members are initialised in order.
struct HandlerFixture : ::testing::Test {
  void SetUp() override {
    log::logtest::ResetForTest();
    log::SetupLogger(rec, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  std::shared_ptr<log::logtest::Recorder> rec = std::make_shared<log::logtest::Recorder>();
  std::shared_ptr<PacketChan> queue = std::make_shared<PacketChan>(100);
  Handler handler{{"public"}, "localhost:9162", queue};
};

TEST_F(HandlerFixture, RejectedTrapsAreCountedAndNeverQueued) {
  const int64_t packets = Packets(), auth = AuthErrors();
  const Sender from = From("192.0.2.10", 50000);
  for (std::string_view hex : {testutil::kNetSnmpTrapV1, testutil::kNetSnmpTrapV3}) {
    EXPECT_EQ(handler.Handle(Unhex(hex), from), "");
  }
  EXPECT_EQ(handler.Handle(Message(1, "Public", ber::kTrapV2, {UptimeVar(1), TrapOIDVar(".1.3.6.1.4.1.1")}), from), "");
  // An inform with a wrong community gets no answer.
  EXPECT_EQ(handler.Handle(Message(1, "private", ber::kInformRequest, {UptimeVar(1)}), from), "");
  // Undecodable ones are neither.
  EXPECT_EQ(handler.Handle("\x30\x03\x02\x01", from), "");
  // Version number 2 on the wire is none of SNMP's three (0 for version 1, 1 for 2c, 3 for 3), so
  // this is undecodable, not refused.
  EXPECT_EQ(handler.Handle(Message(2, "public", ber::kTrapV2, {}), from), "");
  // The community is right here, so the message gets past the credentials and falls at the PDU
  // type; with a wrong one it would be counted.
  EXPECT_EQ(handler.Handle(Message(1, "public", 0xa0, {UptimeVar(1)}), from), "");  // a GetRequest
  // The four are the version 1 and version 3 traps, "Public" and "private"; the three undecodable
  // messages add nothing.
  EXPECT_EQ(AuthErrors() - auth, 4);
  EXPECT_EQ(Packets() - packets, 0);
  EXPECT_EQ(queue->Len(), 0u);
  int warnings = 0;
  for (const auto& r : rec->Records()) {
    EXPECT_EQ(r.message.find("Public"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("private"), std::string::npos) << r.message;
    if (r.level == log::LogLevel::Warn) {
      ++warnings;
      EXPECT_EQ(r.message, "Invalid credentials from 192.0.2.10:50000 on listener localhost:9162, dropping packet");
    }
  }
  EXPECT_EQ(warnings, 4);
}

TEST_F(HandlerFixture, AcceptedTrapsAreQueuedAndInformsAnswered) {
  const int64_t packets = Packets(), auth = AuthErrors();
  EXPECT_EQ(handler.Handle(Unhex(testutil::kNetSnmpTrapV2c), From("192.0.2.10", 50000)), "");
  const std::string inform = Unhex(testutil::kNetSnmpInform);
  std::string want = inform;
  // The expected answer is the inform with one byte changed: the PDU tag 0xa6 becomes that of a
  // response. The search relies on no earlier byte being 0xa6.
  want[want.find('\xa6')] = static_cast<char>(ber::kGetResponse);
  EXPECT_EQ(handler.Handle(inform, From("127.0.0.1", 40000)), want);
  EXPECT_EQ(Packets() - packets, 2);
  EXPECT_EQ(AuthErrors() - auth, 0);
  auto trap = queue->TryRecv();
  ASSERT_TRUE(trap);
  EXPECT_EQ(trap->Version, SnmpVersion::V2c);
  EXPECT_EQ(trap->Addr, "192.0.2.10");
  EXPECT_EQ(trap->Port, 50000);
  // Checked, passed on as they came, decoded by the reader.
  EXPECT_TRUE(trap->Variables.empty());
  auto vars = PacketVariables(*trap);
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->size(), 11u);
  // The length is given because the value starts with a zero byte, at which a plain literal would
  // end. Comparing as Value also checks the kind: Bytes and not std::string.
  EXPECT_EQ((*vars)[10].Val, Value(Bytes{std::string("\x00\xff\x80", 3)}));
  auto informed = queue->TryRecv();
  ASSERT_TRUE(informed);
  EXPECT_EQ(PacketVariables(*informed)->size(), 2u);
  for (const auto& m : rec->Messages()) EXPECT_EQ(m.find("public"), std::string::npos) << m;
}

TEST_F(HandlerFixture, ATrapThatFindsTheQueueClosedIsDropped) {
  const int64_t packets = Packets();
  queue->Close();
  const std::string inform = Unhex(testutil::kNetSnmpInform);
  // Queue() returns 0 here, so Handle() drops the answer it had prepared: the sender must not
  // think the inform was taken.
  EXPECT_EQ(handler.Handle(inform, From("127.0.0.1", 40000)), "");
  EXPECT_EQ(Packets(), packets);
}

// A valid trap with uptime 1000 and a trap OID, then `extra`. `Variables` is filled and `VarBinds`
// left empty, so no BER decoding takes part. One name has a leading dot and the other has none, as
// both forms must be understood.
SnmpPacket Trap(std::vector<Variable> extra) {
  SnmpPacket p;
  p.Addr = "127.0.0.1";
  p.Variables = {{".1.3.6.1.2.1.1.3.0", kAsnTimeTicks, uint32_t{1000}},
                 {"1.3.6.1.6.3.1.1.4.1.0", kAsnObjectIdentifier, std::string(".1.3.6.1.4.1.8072.2.3.0.1")}};
  for (auto& v : extra) p.Variables.push_back(v);
  return p;
}

// Folds the two steps into one text, so a table row can expect either the JSON or an error, with
// the prefix telling which step failed.
std::string Format(const SnmpPacket& p) {
  auto record = FormatPacketToJSON(p);
  if (!record) return "error: " + record.error().message();
  auto json = EncodeJSON(*record);
  return json ? *json : "json error: " + json.error().message();
}

TEST(Traps, TrapRecords) {
  SnmpPacket one;
  one.Variables = {{"1.3.6.1.2.1.1.3.0", kAsnTimeTicks, uint32_t{1}}};
  SnmpPacket badUptime = Trap({});
  // The number 5 would fit, but an uptime must be held as uint32_t, so the signed kind alone is
  // refused.
  badUptime.Variables[0].Val = int64_t{5};
  SnmpPacket notUptime = Trap({});
  notUptime.Variables[0].Name = ".1.3.6.1.2.1.1.5.0";
  SnmpPacket badOID = Trap({});
  badOID.Variables[1].Name = "1.2.3";
  SnmpPacket badTrapOID = Trap({});
  badTrapOID.Variables[1].Val = uint64_t{7};
  SnmpPacket bytesTrapOID = Trap({});
  // A trap OID may also come as bytes, and both leading dots go: the record says 1.3.6.1.4.1.9.
  bytesTrapOID.Variables[1].Val = Bytes{"..1.3.6.1.4.1.9"};
  struct Case {
    std::string name;
    SnmpPacket packet;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two variables", Trap({}), R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":null})"},
      {"all kinds",
       Trap({{".1.3.6.1.4.1.8072.2.3.2.1", kAsnInteger, int64_t{-3}},
             {"1.3.6.1.4.1.1", kAsnOctetString, Bytes{"a<b>&c\xff"}},
             {"1.3.6.1.4.1.2", kAsnCounter64, uint64_t{1} << 40},
             {"1.3.6.1.4.1.3", kAsnNull, std::monostate{}},
             {"1.3.6.1.4.1.4", kAsnIPAddress, std::string("10.0.0.1")},
             {"1.3.6.1.4.1.5", kAsnTimeTicks, uint32_t{77}},
             {"1.3.6.1.4.1.6", kAsnUinteger32, uint32_t{8}},
             {"1.3.6.1.4.1.7", kAsnObjectIdentifier, std::string(".1.3.6.1.2.1.2")},
             {"1.3.6.1.4.1.8", kAsnOpaque, 1.5f},
             {"1.3.6.1.4.1.9", kAsnGauge32, uint32_t{9}},
             {"1.3.6.1.4.1.10", kAsnCounter32, uint32_t{10}}}),
       R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":[)"
       R"({"oid":"1.3.6.1.4.1.8072.2.3.2.1","type":"integer","value":-3},)"
       R"({"oid":"1.3.6.1.4.1.1","type":"string","value":"a\u003cb\u003e\u0026c\ufffd"},)"
       R"({"oid":"1.3.6.1.4.1.2","type":"counter64","value":1099511627776},)"
       R"({"oid":"1.3.6.1.4.1.3","type":"other","value":null},)"
       R"({"oid":"1.3.6.1.4.1.4","type":"other","value":"10.0.0.1"},)"
       R"({"oid":"1.3.6.1.4.1.5","type":"other","value":77},)"
       R"({"oid":"1.3.6.1.4.1.6","type":"integer","value":8},)"
       R"({"oid":"1.3.6.1.4.1.7","type":"oid","value":".1.3.6.1.2.1.2"},)"
       R"({"oid":"1.3.6.1.4.1.8","type":"other","value":1.5},)"
       R"({"oid":"1.3.6.1.4.1.9","type":"gauge32","value":9},)"
       R"({"oid":"1.3.6.1.4.1.10","type":"counter32","value":10}]})"},
      {"trap oid as bytes", bytesTrapOID, R"({"oid":"1.3.6.1.4.1.9","uptime":1000,"variables":null})"},
      {"too few", one, "error: expected at least 2 variables, got 1"},
      {"uptime type", badUptime, "error: expected uptime to be uint32 (got 5 of type int)"},
      {"not uptime", notUptime, "error: expected OID 1.3.6.1.2.1.1.3.0, got 1.3.6.1.2.1.1.5.0"},
      {"trap oid name", badOID, "error: expected OID 1.3.6.1.6.3.1.1.4.1.0, got 1.2.3"},
      {"trap oid type", badTrapOID, "error: expected snmpTrapOID to be a string (got 7 of type uint64)"},
      {"nan", Trap({{"1.3.6.1.4.1.8", kAsnOpaque, std::numeric_limits<double>::quiet_NaN()}}),
       "json error: json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.packet), c.want);
  }
}

TEST(Traps, Tags) {
  SnmpPacket p = Trap({});
  p.Addr = "192.0.2.10";
  p.Port = 50000;
  EXPECT_EQ(GetTags(p), (std::vector<std::string>{"snmp_version:2", "snmp_device:192.0.2.10"}));
  p.Version = SnmpVersion::V1;
  EXPECT_EQ(GetTags(p), (std::vector<std::string>{"snmp_version:unknown", "snmp_device:192.0.2.10"}));
}

std::shared_ptr<::kelvane::config::Config> NewConfig() {
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL_TEST_SNMP_TRAPS", cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*cfg);
  cfg->Set("cloud_provider_metadata", cascara::List{});
  return cfg;
}

TEST(Traps, ReadConfig) {
  auto cfg = NewConfig();
  auto empty = ReadConfig(*cfg);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "`community_strings` is required and must be non-empty");

  cfg->Set("snmp_traps_config.community_strings", cascara::List{std::string("public"), std::string("x")});
  auto c = ReadConfig(*cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Port, 162);
  EXPECT_EQ(c->BindHost, "localhost");
  EXPECT_EQ(c->StopTimeout, 5);
  EXPECT_EQ(c->CommunityStrings, (std::vector<std::string>{"public", "x"}));
  EXPECT_EQ(c->Addr(), "localhost:162");
  EXPECT_EQ(c->ToString().find("public"), std::string::npos) << c->ToString();

  // A zero port, a zero timeout and an empty host count as not set: the port goes back to 162, the
  // timeout to 5 and the host to the general `bind_host`.
  cfg->Set("snmp_traps_config.port", int64_t{0});
  cfg->Set("snmp_traps_config.bind_host", std::string());
  cfg->Set("snmp_traps_config.stop_timeout", int64_t{0});
  cfg->Set("bind_host", std::string("127.0.0.9"));
  c = ReadConfig(*cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Addr(), "127.0.0.9:162");
  EXPECT_EQ(c->StopTimeout, 5);

  cfg->Set("snmp_traps_config.port", std::string("not a port"));
  EXPECT_FALSE(ReadConfig(*cfg));
}

// The listening settings: a port outside 16 bits and a negative stop
// timeout are refused, after the community check.
TEST(Traps, ReadConfigRefusesOutOfRangeSettings) {
  // The rows sit on the edges: 65535 is the last port that fits 16 bits and 65536 the first that
  // does not. In the last row both the timeout and the communities are wrong, and the error names
  // the communities, which shows the order of the checks. Rows with an error leave the two `want`
  // numbers unused.
  struct Case {
    cascara::Value port, stopTimeout;
    bool communities;
    std::string error;
    uint16_t wantPort;
    int64_t wantStopTimeout;
  } cases[] = {
      {cascara::Value(int64_t{65535}), cascara::Value(int64_t{1}), true, "", 65535, 1},
      {cascara::Value(int64_t{0}), cascara::Value(int64_t{0}), true, "", 162, 5},
      {cascara::Value(int64_t{65536}), cascara::Value(int64_t{1}), true, "'port' overflows: 65536", 0, 0},
      {cascara::Value(std::string("70000")), cascara::Value(int64_t{1}), true, "'port' overflows: 70000", 0, 0},
      {cascara::Value(int64_t{-1}), cascara::Value(int64_t{1}), true, "cannot parse 'port', -1 overflows uint", 0, 0},
      {cascara::Value(int64_t{162}), cascara::Value(int64_t{-1}), true,
       "`stop_timeout` must not be negative, but got: -1", 0, 0},
      {cascara::Value(int64_t{162}), cascara::Value(int64_t{-1}), false,
       "`community_strings` is required and must be non-empty", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.String() + " " + c.stopTimeout.String());
    auto cfg = NewConfig();
    if (c.communities) cfg->Set("snmp_traps_config.community_strings", cascara::List{std::string("public")});
    cfg->Set("snmp_traps_config.port", c.port);
    cfg->Set("snmp_traps_config.stop_timeout", c.stopTimeout);
    auto got = ReadConfig(*cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Port, c.wantPort);
    EXPECT_EQ(got->StopTimeout, c.wantStopTimeout);
  }
}

// Binds to port 0, so the kernel picks a free port, reads it back and closes the socket, which
// frees the port for the server to bind.
uint16_t FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A client socket on loopback.
struct Client {
  Client() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // After 5 seconds recv() fails instead of blocking, so a missing answer fails the test and
    // does not hang it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd); }
  // The first send gives the socket its own port, to which the server answers, so the answer must
  // be read from the same client.
  void Send(std::string_view d, uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::string Recv() const {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int fd;
};

struct ServerFixture : ::testing::Test {
  void SetUp() override {
    cfg = NewConfig();
    port = FreeUDPPort();
    cfg->Set("snmp_traps_config.community_strings", cascara::List{std::string("public")});
    cfg->Set("snmp_traps_config.bind_host", std::string("127.0.0.1"));
    cfg->Set("snmp_traps_config.port", int64_t{port});
  }
  void TearDown() override { StopServer(); }
  std::shared_ptr<::kelvane::config::Config> cfg;
  uint16_t port = 0;
};

TEST_F(ServerFixture, TrapsAndInformsOverUDP) {
  ASSERT_FALSE(StartServer(*cfg));
  ASSERT_TRUE(IsRunning());
  // Taken while the server runs: afterwards GetPacketsChannel() gives null, but this pointer keeps
  // the closed queue readable.
  auto packets = GetPacketsChannel();
  ASSERT_TRUE(packets);
  Client client;
  client.Send(Unhex(testutil::kNetSnmpTrapV2c), port);
  auto trap = packets->RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(trap);
  EXPECT_EQ(trap->Addr, "127.0.0.1");
  EXPECT_EQ(Format(*trap).substr(0, 49), R"({"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,")");

  const std::string inform = Unhex(testutil::kNetSnmpInform);
  client.Send(inform, port);
  const std::string resp = client.Recv();
  auto msg = ber::DecodeV2(ber::DecodeVersion(resp)->Rest);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->PduType, ber::kGetResponse);
  // The answer follows the handler: the inform is queued by then.
  EXPECT_TRUE(packets->TryRecv());

  // Too long for a message.
  client.Send(std::string(5000, '\x30'), port);
  // The long datagram is dropped whether or not the thread reads it before the stop, so the queue
  // must turn out empty below.
  StopServer();
  EXPECT_FALSE(IsRunning());
  EXPECT_FALSE(GetPacketsChannel());
  EXPECT_FALSE(packets->Recv());  // closed and drained
  auto status = nlohmann::json::parse(GetStatus());
  EXPECT_FALSE(status.contains("error"));
  EXPECT_TRUE(status["metrics"]["Packets"].is_number());
  EXPECT_TRUE(status["metrics"]["PacketsAuthErrors"].is_number());
}

TEST_F(ServerFixture, AFailedStartIsShownByTheStatus) {
  cfg->Set("snmp_traps_config.community_strings", cascara::List{});
  util::Error err = StartServer(*cfg);
  EXPECT_EQ(err.message(), "`community_strings` is required and must be non-empty");
  EXPECT_FALSE(IsRunning());
  auto status = nlohmann::json::parse(GetStatus());
  EXPECT_EQ(status["error"], "`community_strings` is required and must be non-empty");
  EXPECT_EQ(status["metrics"].size(), 2u);
  StopServer();  // changes nothing
  // StopServer() returns before it clears anything when no server runs, so the error of the failed
  // start stays visible.
  EXPECT_TRUE(nlohmann::json::parse(GetStatus()).contains("error"));

  // A port in use.
  cfg->Set("snmp_traps_config.community_strings", cascara::List{std::string("public")});
  ASSERT_FALSE(StartServer(*cfg));
  // The second server is made directly with New(), since StartServer() would replace the state
  // that the last line checks.
  auto second = ReadConfig(*cfg);
  auto srv = TrapServer::New(*second);
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().message(), util::Sprintf("listen udp 127.0.0.1:%d: bind: address already in use", port));
  EXPECT_FALSE(nlohmann::json::parse(GetStatus()).contains("error"));
}

TEST_F(ServerFixture, StopGivesUpOnAFullQueueAfterItsTimeout) {
  cfg->Set("snmp_traps_config.stop_timeout", int64_t{1});
  ASSERT_FALSE(StartServer(*cfg));
  auto packets = GetPacketsChannel();
  const int64_t before = Packets();
  Client client;
  const std::string trap = testutil::SixVariableTrap();
  // Nobody reads: 100 fill the queue, the next one waits in the handler.
  for (size_t i = 0; i < TrapServer::kQueueSize + 1; ++i) client.Send(trap, port);
  // Only with a sender waiting is it certain that the stop meets a blocked thread; earlier, the
  // thread could still be reading.
  ASSERT_TRUE(util::Eventually([&] { return packets->WaitingSenders() == 1; }));
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "info");
  const auto start = std::chrono::steady_clock::now();
  StopServer();
  const auto took = std::chrono::steady_clock::now() - start;
  log::logtest::ResetForTest();
  // The blocked thread cannot see the wake-up, so Stop() waits out the whole second, with 100 ms
  // allowed for slack. Staying under 5 seconds shows that closing the queue released the thread
  // for the join.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  auto msgs = rec->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Stopping server. Timeout after 1 seconds"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), util::Sprintf("Stop listening on 127.0.0.1:%d", port)), msgs.end());
  // The waiting trap was dropped, the queued ones are left for the reader.
  size_t drained = 0;
  while (packets->Recv()) ++drained;
  // Closing keeps what was queued: Recv() hands out the 100 traps before it reports the end.
  EXPECT_EQ(drained, TrapServer::kQueueSize);
  // Handler::Queue() counts a batch only when it returns, and the stop has joined the thread by
  // then, so the total is final: 101 sent, 100 counted.
  EXPECT_EQ(Packets() - before, static_cast<int64_t>(TrapServer::kQueueSize));
}

}  // namespace
}  // namespace kelvane::snmp::traps
