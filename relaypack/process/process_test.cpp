#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pkg/schema/registry.h"
#include "proto/process/agent.kv.h"
#include "relaypack/process/dns.h"
#include "relaypack/process/envelope.h"
#include "relaypack/process/tags.h"

namespace kelvane::relaypack::process {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

template <class T>
void ExpectBytes(const T& m, std::string_view hex) {
  const std::string want = Hex(hex);
  EXPECT_EQ(m.Size(), want.size());
  EXPECT_EQ(m.Marshal(), want);
  T back;
  ASSERT_FALSE(back.Unmarshal(want)) << hex;
  EXPECT_TRUE(back == m) << hex;
}

TEST(Schema, EncodingGoldens) {
  Host h;
  h.OrgId = -1;
  ExpectBytes(h, "10 ff ff ff ff ff ff ff ff ff 01");
  ResCollector r;
  r.Header.emplace().Type = -1;
  EXPECT_EQ(r.Marshal().substr(0, 3), Hex("0a 0b 20"));
  ResCollector s;
  s.Status.emplace();
  ExpectBytes(s, "1a 00");
  DNSDatabaseEntry d;
  d.NameOffsets = {1, 2};
  ExpectBytes(d, "08 01 08 02");
  DNSDatabaseEntry packed;
  ASSERT_FALSE(packed.Unmarshal(Hex("0a 02 01 02")));
  EXPECT_EQ(packed.NameOffsets, d.NameOffsets);
  CollectorConnections c;
  c.ContainerForPid[0] = "";
  ExpectBytes(c, "52 04 08 00 12 00");
  CollectorConnections hosts;
  hosts.ResolvedHosts[3] = nullptr;  // a message value written only when present
  ExpectBytes(hosts, "3a 02 08 03");
  CPUInfo cpu;
  cpu.Mhz = int64_t{1} << 33;
  ExpectBytes(cpu, "40 80 80 80 80 20");
}

TEST(Schema, DecodingRules) {
  // Skipped unknown fields of every wire type and a group up to its end key.
  Host h;
  ASSERT_FALSE(h.Unmarshal(Hex("20 01 29 00 00 00 00 00 00 00 00 22 01 61 2b 08 01 2c 2d 00 00 00 00 1a 01 61")));
  EXPECT_EQ(h.Name, "a");
  // Inside a map entry a lone end-group key is skipped as a field of its own.
  CollectorConnections lone;
  ASSERT_FALSE(lone.Unmarshal(Hex("52 05 08 01 1c 12 00")));
  EXPECT_EQ(lone.ContainerForPid.count(1), 1u);
  EXPECT_EQ(Host().Unmarshal(Hex("26")).message(), "proto: illegal wireType 6");
  EXPECT_EQ(Command().Unmarshal(Hex("00")).message(), "proto: Command: illegal tag 0 (wire type 0)");
  EXPECT_EQ(Command().Unmarshal(Hex("0c")).message(), "proto: Command: wiretype end group for non-group");
  EXPECT_EQ(Command().Unmarshal(Hex("08 01")).message(), "proto: wrong wireType = 0 for field Args");
  EXPECT_EQ(Host().Unmarshal(Hex("ff ff ff ff ff ff ff ff ff ff")).message(), "proto: integer overflow");
  EXPECT_EQ(HTTPStats_Data().Unmarshal(Hex("04")).message(), "proto: Data: wiretype end group for non-group");

  // A length is compared with what is left, without overflow.
  EXPECT_EQ(CollectorProc().Unmarshal(Hex("12 ff ff ff ff ff ff ff ff 7f")).message(), "unexpected EOF");
  // A varint cut short leaves the groups read in its field.
  Process cut;
  cut.Pid = 9;
  EXPECT_EQ(cut.Unmarshal(Hex("10 87")).message(), "unexpected EOF");
  EXPECT_EQ(cut.Pid, 7);

  // A map entry: value before key, a third field skipped, key only.
  CollectorConnections c;
  ASSERT_FALSE(c.Unmarshal(Hex("52 07 12 01 78 18 05 08 02 3a 02 08 09")));
  EXPECT_EQ(c.ContainerForPid.at(2), "x");
  ASSERT_EQ(c.ResolvedHosts.count(9), 1u);
  EXPECT_FALSE(c.ResolvedHosts.at(9));
  // Every read of an entry stays inside it.
  EXPECT_EQ(CollectorConnections().Unmarshal(Hex("52 03 12 05 61 62 63 64 65")).message(), "unexpected EOF");
  // Bytes keep presence: a present empty value is there.
  CollectorConnections e;
  ASSERT_FALSE(e.Unmarshal(Hex("72 00")));
  ASSERT_TRUE(e.EncodedDNS.has_value());
  EXPECT_TRUE(e.EncodedDNS->empty());

  // Two singular message occurrences merge; lists append.
  SystemInfo s;
  ASSERT_FALSE(s.Unmarshal(Hex("12 03 0a 01 61 12 03 12 01 62 1a 00 1a 00")));
  ASSERT_TRUE(s.Os);
  EXPECT_EQ(s.Os->Name, "a");
  EXPECT_EQ(s.Os->Platform, "b");
  EXPECT_EQ(s.Cpus.size(), 2u);
}

TEST(Schema, TextAndEnums) {
  Connection c;
  c.Type = ConnectionType_udp;
  EXPECT_EQ(c.String(), "type:udp");
  // The forms follow the record's members; the encoding the field numbers.
  c.IsLocalPortEphemeral = EphemeralPortState_ephemeralTrue;
  c.LastPacketsSent = 2;
  c.Direction = ConnectionDirection_outgoing;
  c.RemoteNetworkId = "n";
  c.NetNS = 3;
  EXPECT_EQ(c.String(), "type:udp isLocalPortEphemeral:ephemeralTrue direction:outgoing lastPacketsSent:2 netNS:3 "
                        "remoteNetworkId:\"n\"");
  EXPECT_EQ(c.Marshal(), Hex("58 01 98 01 02 a0 01 03 82 02 01 6e b0 02 02 c8 02 01"));
  HTTPStats h;
  h.StatsByResponseStatus.emplace_back().Count = 1;
  h.Path = "/p";
  h.Method = HTTPMethod_Get;
  EXPECT_EQ(h.String(), "path:\"/p\" method:Get statsByResponseStatus:<count:1 >");
  EXPECT_EQ(h.Json().substr(0, 31), R"({"path":"/p","method":"Get","st)");
  EXPECT_EQ(h.Marshal(), Hex("0a 02 08 01 22 02 2f 70 28 01"));
  EXPECT_EQ(ConnectionType_String(7), "7");
  EXPECT_EQ(ConnectionType_String(-1), "-1");
  EXPECT_EQ(Host::Descriptor().second, std::vector<int>{52});
  EXPECT_EQ(ResCollector_Header::Descriptor().second, (std::vector<int>{0, 0}));
  EXPECT_EQ(HTTPStats_Data::Descriptor().second, (std::vector<int>{108, 0}));
  EXPECT_EQ(HTTPMethod_EnumDescriptor().second, std::vector<int>{10});
}

TEST(Envelope, Header) {
  CollectorPod pod;
  auto env = EncodeMessage({.Version = 3, .Encoding = 0, .Type = 41}, pod);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, Hex("03 00 29 00") + std::string(12, '\0'));
  auto h = EncodeHeader({.Version = 3, .OrgID = -1, .Timestamp = 258});
  EXPECT_EQ(h->substr(4), Hex("ff ff ff ff 02 01 00 00 00 00 00 00"));
  EXPECT_EQ(EncodeHeader({.Version = 3, .OrgID = 1})->substr(4, 4), Hex("01 00 00 00"));
  for (int v : {0, 2, 4}) {
    EXPECT_EQ(EncodeMessage({.Version = static_cast<uint8_t>(v), .Encoding = 3}, pod).error().message(),
              "could not encode header: invalid message version: " + std::to_string(v));
  }
  EXPECT_EQ(EncodeMessage({.Version = 3, .Encoding = 3}, pod).error().message(), "unknown message encoding: 3");
  auto z2 = EncodeMessage({.Version = 3, .Encoding = 2, .Type = 12}, pod);
  auto z4 = EncodeMessage({.Version = 3, .Encoding = 4, .Type = 12}, pod);
  EXPECT_EQ(z2->substr(16), Hex("25 b5 2f fd 06 c0 00 00"));
  EXPECT_EQ(z4->substr(16, 4), Hex("28 b5 2f fd"));
  auto js = EncodeMessage({.Version = 3, .Encoding = 1}, Host());
  EXPECT_EQ(js->substr(16),
            "{\"id\":\"0\",\"orgId\":0,\"name\":\"\",\"allTags\":[],\"numCpus\":0,\"totalMemory\":\"0\",\"tagIndex\":0,"
            "\"tagsModified\":\"0\"}");
}

TEST(Envelope, Types) {
  EXPECT_EQ(*DetectMessageType(CollectorProc()), 12);
  EXPECT_EQ(*DetectMessageType(CollectorManifest()), 80);
  EXPECT_EQ(*DetectMessageType(CollectorProcDiscovery()), 53);
  EXPECT_EQ(*DetectMessageType(ResCollector()), 23);
  for (auto err : {DetectMessageType(CollectorStatus()).error(), DetectMessageType(Connections()).error(),
                   DetectMessageType(Host()).error()}) {
    EXPECT_TRUE(err.message().starts_with("unknown message body type: zephrel.taskwatch.")) << err.message();
  }
  EXPECT_EQ(MessageTypeString(23), "23");
  EXPECT_EQ(MessageTypeString(53), "process-discovery");
  EXPECT_EQ(MessageTypeString(0), "0");
  EXPECT_EQ(MessageTypeString(255), "255");
  EXPECT_EQ(MessageTypeString(80), "manifest");
}

TEST(Tags, Versions) {
  const std::string v1 = Hex("01 02 00 03 00 61 62 63 01 00 78");
  EXPECT_EQ(GetTagsAt(v1, 1), (std::vector<std::string>{"abc", "x"}));
  const std::string v2 = Hex("02 0d 00 00 00 03 00 61 62 63 01 00 78 02 00 0a 00 00 00 05 00 00 00");
  EXPECT_EQ(GetTagsAt(v2, 0), (std::vector<std::string>{"x", "abc"}));
  EXPECT_TRUE(GetTagsAt(v1, -1).empty());
  EXPECT_TRUE(GetTagsAt("", 0).empty());
  EXPECT_TRUE(GetTagsAt(Hex("03 00 00"), 1).empty());
  EXPECT_TRUE(GetTagsAt(Hex("01 00 00"), 1).empty());
  EXPECT_EQ(GetTagsAt(Hex("01 01 00 00 00"), 1), std::vector<std::string>{""});
  int calls = 0;
  IterateTagsAt(v1, 1, [&](int, int, std::string) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  // Malformed: counts, lengths and offsets past the end cut the set.
  EXPECT_EQ(GetTagsAt(Hex("01 05 00 03 00 61 62 63 09 00 78"), 1), std::vector<std::string>{"abc"});
  EXPECT_TRUE(GetTagsAt(Hex("01 02"), 1).empty());
  EXPECT_TRUE(GetTagsAt(Hex("02 ff ff ff ff"), 0).empty());
  EXPECT_TRUE(GetTagsAt(Hex("02 00"), 0).empty());
  EXPECT_TRUE(GetTagsAt(Hex("02 05 00 00 00 01 00 ff ff ff 7f"), 0).empty());
  EXPECT_TRUE(GetTagsAt(v1, int64_t{1} << 62).empty());
  CollectorConnections c;
  c.EncodedTags = v1;
  Host h;
  h.TagIndex = 1;
  EXPECT_EQ(GetHostTags(c, h).size(), 2u);
}

TEST(DNS, Version1) {
  const std::string b =
      Hex("01 01 00 01 0b 00 00 01 08 31 30 2e 30 2e 30 2e 31 02 00 06 05 61 6c 70 68 61 04 62 65 74 61");
  std::vector<std::string> seen;
  ASSERT_FALSE(IterateDNS(b, "10.0.0.1", [&](int k, int c, std::string n) {
    seen.push_back(std::to_string(k) + "/" + std::to_string(c) + "/" + n);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0/2/alpha", "1/2/beta"}));
  auto r = GetDNS(b, "10.0.0.1");
  EXPECT_EQ(r->first, "alpha");
  EXPECT_EQ(r->rest, std::vector<std::string>{"beta"});
  auto none = GetDNS(b, "10.0.0.2");
  EXPECT_EQ(none->first, "");
  EXPECT_TRUE(none->rest.empty());
  EXPECT_EQ(*GetDNSNamesV1(b), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(IterateDNS(Hex("01"), "a", nullptr).message(), "dns buffer is too short");
  EXPECT_EQ(IterateDNS(Hex("01 00"), "a", nullptr).message(), "dns buffer is too short, invalid preamble");
  EXPECT_TRUE(GetDNS(Hex("01"), "a").has_value());
  EXPECT_EQ(GetDNS(Hex("02 01 00"), "a").error().message(), "Unexpected version 2");
  EXPECT_TRUE(GetDNS(b, "")->first.empty());
}

TEST(DNS, Version2AndAccessors) {
  const std::string lookups = Hex("02 01 00 01 00 00 01 08 31 30 2e 30 2e 30 2e 31 02 02 08");
  const std::string db = Hex("02 00 05 61 6c 70 68 61 04 62 65 74 61");
  auto refs = GetDNSV2(lookups, "10.0.0.1");
  EXPECT_EQ(refs->first, 2);
  EXPECT_EQ(refs->rest, std::vector<int32_t>{8});
  EXPECT_EQ(GetDNSV2(lookups, "10.0.0.9")->first, -1);
  CollectorConnections c;
  c.EncodedDnsLookups = lookups;
  c.EncodedDomainDatabase = db;
  Addr a;
  a.Ip = "10.0.0.1";
  auto names = GetDNS(c, a);
  EXPECT_EQ(names->first, "alpha");
  EXPECT_EQ(names->rest, std::vector<std::string>{"beta"});
  EXPECT_EQ(*GetDNSNames(c), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(*GetDNSNameByOffset(c, 8), "beta");
  EXPECT_EQ(GetDNSNameByOffset(c, 13).error().message(), "offset out of range 13 >= 13");
  EXPECT_EQ(GetDNSNameByOffset(c, 12).error().message(), "offset out of range [13:110] > 13");
  EXPECT_FALSE(GetDNSNameByOffset(c, -1).has_value());

  CollectorConnections only_lookups;
  only_lookups.EncodedDnsLookups = lookups;
  EXPECT_EQ(GetDNS(only_lookups, a).error().message(), "No DNS encoded information");
  EXPECT_FALSE(IterateDNS(only_lookups, a, [](int, int, std::string) {
    ADD_FAILURE();
    return true;
  }));
  EXPECT_EQ(GetDNSNames(only_lookups).error().message(), "unknown dns names database");
  EXPECT_EQ(GetDNSNameByOffset(only_lookups, 0).error().message(), "no domain database");
}

TEST(DNS, MalformedBuffersStayInside) {
  // A bucket count of 0: no names, no division.
  EXPECT_FALSE(IterateDNS(Hex("01 00 00 01 00 00 00"), "a", [](int, int, std::string) {
    ADD_FAILURE();
    return true;
  }));
  // An entry count far past the data ends the walk.
  EXPECT_FALSE(IterateDNSV2(Hex("02 01 00 01 00 00 ff ff ff ff ff ff ff ff 7f"), "x", nullptr));
  // A name buffer longer than the buffer.
  EXPECT_TRUE(IterateDNS(Hex("01 01 00 01 7f 00 00 00"), "a", nullptr));
  // A reference past the name buffer, then a name running past its end.
  const std::string bad_ref =
      Hex("01 01 00 01 03 00 00 01 08 31 30 2e 30 2e 30 2e 31 01 09 02 61 62");
  EXPECT_EQ(IterateDNS(bad_ref, "10.0.0.1", [](int, int, std::string) { return true; }).message(),
            "name buffer is too short, invalid name position`");
  const std::string bad_name =
      Hex("01 01 00 01 03 00 00 01 08 31 30 2e 30 2e 30 2e 31 01 00 09 61 62");
  EXPECT_EQ(IterateDNS(bad_name, "10.0.0.1", [](int, int, std::string) { return true; }).message(),
            "name buffer is too short, invalid name`");
  EXPECT_TRUE(GetDNSNameListV2(Hex("ff ff ff ff 0f 00 05 61")).empty());
  EXPECT_TRUE(GetDNSNamesV1(Hex("01 01 00 01 7f")).value().empty());
}

}  // namespace
}  // namespace kelvane::relaypack::process
