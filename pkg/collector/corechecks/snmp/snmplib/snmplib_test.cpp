#include "pkg/collector/corechecks/snmp/snmplib/snmplib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelvane::collector::corechecks::snmp::snmplib {
namespace {

Variable Var(std::string name, uint8_t type, Variable::Repr repr, std::string bytes = "", int64_t i = 0) {
  Variable v;
  v.Name = std::move(name);
  v.Type = type;
  v.repr = repr;
  v.Bytes = std::move(bytes);
  v.Int = i;
  return v;
}

TEST(Protocols, Names) {
  EXPECT_EQ(GetAuthProtocol("SHA256").value(), AuthProtocol::SHA256);
  EXPECT_EQ(GetAuthProtocol("sha256").value(), AuthProtocol::SHA256);
  EXPECT_EQ(GetAuthProtocol("").value(), AuthProtocol::None);
  EXPECT_EQ(GetAuthProtocol("sha-256").error().message(), "unsupported authentication protocol: sha-256");
  EXPECT_EQ(GetPrivProtocol("AES256C").value(), PrivProtocol::AES256C);
  EXPECT_EQ(GetPrivProtocol("aes192").value(), PrivProtocol::AES192);
  EXPECT_EQ(GetPrivProtocol("3des").error().message(), "unsupported privacy protocol: 3des");
}

TEST(GetValueFromPDU, Kinds) {
  struct Case {
    Variable v;
    std::string oid, subType, text, error;
  } cases[] = {
      {Var(".1.3.6.1.2.1.1.5.0", kOctetString, Variable::Repr::Bytes, "up\r\n"), "1.3.6.1.2.1.1.5.0", "", "up\r\n", ""},
      {Var("1.2", kOctetString, Variable::Repr::Bytes, std::string("\x00\x1a\xff", 3)), "1.2", "", "0x001aff", ""},
      {Var("1.2", kOctetString, Variable::Repr::Bytes, ""), "1.2", "", "", ""},
      {Var("1.2", kCounter32, Variable::Repr::Int, "", 7), "1.2", "counter", "7", ""},
      {Var("1.2", kCounter64, Variable::Repr::Int, "", -1), "1.2", "counter", "-1", ""},
      {Var("1.2", kGauge32, Variable::Repr::Int, "", 9), "1.2", "", "9", ""},
      {Var("1.2", kTimeTicks, Variable::Repr::Int, "", 12345), "1.2", "", "12345", ""},
      {Var("1.2", kObjectIdentifier, Variable::Repr::Text, "..1.3.6.1.4.1.9"), "1.2", "", "1.3.6.1.4.1.9", ""},
      {Var("1.2", kIPAddress, Variable::Repr::Text, "10.0.0.1"), "1.2", "", "10.0.0.1", ""},
      {Var(".1.2", kNoSuchObject, Variable::Repr::None), "1.2", "", "", "oid .1.2: invalid type: NoSuchObject"},
      {Var("1.2", kNull, Variable::Repr::None), "1.2", "", "", "oid 1.2: invalid type: Null"},
      {Var("1.2", kOctetString, Variable::Repr::Int, "", 1), "1.2", "", "",
       "oid 1.2: OctetString should be []byte, but got int64: 1"},
  };
  for (const auto& c : cases) {
    auto got = GetValueFromPDU(c.v);
    EXPECT_EQ(got.oid, c.oid);
    EXPECT_EQ(got.error.message(), c.error) << c.v.Name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.value.SubmissionType, c.subType);
    EXPECT_EQ(got.value.ToString().value_or("?"), c.text);
  }
}

TEST(PacketAsString, Forms) {
  EXPECT_EQ(PacketAsString(nullptr), "");
  Packet empty;
  EXPECT_EQ(PacketAsString(&empty), "error=NoError(code:0, idx:0), values=null");
  Packet p;
  p.ErrorStatus = 2;
  p.ErrorIndex = 1;
  p.Variables = {Var("1.2", kInteger, Variable::Repr::Int, "", 5), Var("1.3", kNull, Variable::Repr::None)};
  EXPECT_EQ(PacketAsString(&p),
            "error=NoSuchName(code:2, idx:1), values=[{\"oid\":\"1.2\",\"type\":\"Integer\",\"value\":\"5\"},"
            "{\"oid\":\"1.3\",\"type\":\"Null\",\"value\":\"\\u003cnil\\u003e\",\"parse_err\":\"`oid 1.3: invalid "
            "type: Null`\"}]");
}

TEST(TraceLevelLogWriter, Scrubs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Community:public MsgFlags:0", "Community:******** MsgFlags:0"},
      {"  SECURITY PARAMETERS: user=u key=abc", "  SECURITY PARAMETERS: ********"},
      {"AuthenticationPassphrase: secret1", "AuthenticationPassphrase: ********"},
      {"Parsed contextEngineID 0x8000", "Parsed contextEngineID ********"},
      {"snmp_api: community string: public", "snmp_api: community string: ********"},
      {"usm: passphrase = hunter22", "usm: passphrase = ********"},
      {"no secret here %d", "no secret here %d"},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceLevelLogWriter::Scrub(c.in), c.out) << c.in;
  TraceLevelLogWriter w;
  EXPECT_EQ(w.Write("a %d b"), 6u);
}

TEST(ResultToColumnValues, PairsByPositionAndStopsOutside) {
  Packet p;
  for (int row = 1; row <= 4; ++row) {
    p.Variables.push_back(Var("1.3.1." + std::to_string(row), kInteger, Variable::Repr::Int, "", row));
    p.Variables.push_back(
        Var(row <= 2 ? "1.3.2." + std::to_string(row) : "1.4.1", kInteger, Variable::Repr::Int, "", 10 + row));
  }
  auto r = ResultToColumnValues({"1.3.1", "1.3.2"}, p);
  EXPECT_EQ(r.values.at("1.3.1").size(), 4u);
  EXPECT_EQ(r.values.at("1.3.2").size(), 2u);
  ASSERT_EQ(r.next.size(), 1u);
  EXPECT_EQ(r.next[0], (std::pair<std::string, std::string>{"1.3.1", "1.3.1.4"}));
  Packet end;
  end.Variables = {Var("1.3.1", kEndOfMibView, Variable::Repr::None)};
  EXPECT_TRUE(ResultToColumnValues({"1.3.1"}, end).next.empty());
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp::snmplib

namespace kelvane::collector::corechecks::snmp::snmplib {
namespace {

// A device that never answers: a bound UDP port nobody reads.
TEST(Client, AStopEndsARequestInFlight) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  ClientParams p;
  p.target = "127.0.0.1";
  p.port = ntohs(a.sin_port);
  p.community = "public";
  p.timeoutSeconds = 30;  // alone, the request would wait 30 s x 4
  p.retries = 3;
  Client c(p);
  ASSERT_FALSE(c.Connect());
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto stopper = std::thread([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  {
    const ScopedRequestContext scope(ctx);
    auto got = c.Get({"1.3.6.1.2.1.1.2.0"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "request cancelled");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  stopper.join();
  (void)c.Close();
  ::close(fd);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::snmp::snmplib
