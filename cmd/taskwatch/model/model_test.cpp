/*
 * Pins the wire bytes, decoding errors, text, JSON and merge results of the taskwatch protobuf
 * messages, together with the envelope that frames them and the schema registry that finds them by
 * name. Expected encodings are written as hex and turned into bytes by FromHex, so a changed field
 * number, wire type or default rule shows up as a byte difference. Messages are built by setting
 * members directly and then go through Marshal, Unmarshal or XXX_Merge. The tests share no message
 * objects, but the registry is process-wide, and the test that installs a duplicate sink takes it
 * out at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent.kv.h"
#include "cmd/taskwatch/model/envelope.h"
#include "pkg/schema/registry.h"
#include "pkg/util/wire_testutil.h"

namespace kelvane::taskwatch::model {
namespace {

using kelvane::util::wiretest::FromHex;

// Checks one message in both directions: Size must match the golden length, Marshal the golden
// bytes, and decoding those bytes must give an equal message. A failed ASSERT returns from this
// helper alone, so the calling test goes on to its next case.
template <class T>
void ExpectBytes(const T& m, std::string_view hex) {
  const std::string want = FromHex(hex);
  EXPECT_EQ(m.Size(), want.size());
  EXPECT_EQ(m.Marshal(), want);
  T back;
  ASSERT_FALSE(back.Unmarshal(want)) << hex;
  EXPECT_TRUE(back == m) << hex;
}

// A key is the field number shifted left by three and or-ed with the wire type, itself written as
// a varint. So 12 is field 2 with a length-delimited value, and 30 is field 6 with a varint.
TEST(Model, EncodingGoldens) {
  {
    CollectorProc p;
    p.HostName = "h";
    p.GroupId = 1;
    p.GroupSize = 2;
    ExpectBytes(p, "12 01 68 30 01 38 02");
  }
  {
    Process p;
    p.Pid = 7;
    p.State = ProcessState_Z;
    ExpectBytes(p, "10 07 60 07");
    // This state is the zero value of its enumeration, so setting it removes the field from the
    // output again.
    p.State = ProcessState_U;
    ExpectBytes(p, "10 07");
    p.Tags = {"a"};
    // Keys from field 16 on take two bytes: a2 01 is 34 + 128 = 162, which is field 20 with wire
    // type 2.
    ExpectBytes(p, "10 07 a2 01 01 61");
    p.Tags.clear();
    // An engaged but empty sub-message is written as key and length 0, which keeps "present" apart
    // from "absent".
    p.IoStat.emplace();
    ExpectBytes(p, "10 07 6a 00");
  }
  {
    ProcessUser u;
    // A negative int32 is sign-extended to 64 bits before it is written, hence ten varint bytes
    // for -1.
    u.Uid = -1;
    ExpectBytes(u, "10 ff ff ff ff ff ff ff ff ff 01");
  }
  {
    ProcessStat s;
    s.ContainerKey = 1;
    s.IoStat.emplace();
    ExpectBytes(s, "90 01 01 9a 01 00");
    ProcessStat z;
    // Negative zero compares equal to zero and is left out, while NaN compares unequal and is
    // written: a two-byte key plus four bytes of float make the 6 below.
    z.ContainerRbps = -0.0f;
    EXPECT_EQ(z.Size(), 0u);
    z.ContainerRbps = std::nanf("");
    EXPECT_EQ(z.Size(), 6u);
  }
  {
    ContainerStat c;
    c.State = ContainerState_running;
    c.Health = ContainerHealth_healthy;
    ExpectBytes(c, "78 03 80 01 02");
  }
  {
    ResCollector r;
    r.Header.emplace();
    ExpectBytes(r, "0a 00");
    // The outer length grows from 0 to 2, because the nested record now holds the key 20 (field 4)
    // and the value 5.
    r.Header->Type = 5;
    ExpectBytes(r, "0a 02 20 05");
  }
  {
    CollectorCommand c;
    ExpectBytes(c, "");
    CollectorCommands cs;
    cs.Commands.emplace_back();
    ExpectBytes(cs, "1a 00");
    c.Command = CollectorCommand_DeleteProcess{};
    EXPECT_EQ(c.Size(), 0u);  // an absent payload is not written
    // Same case as above, now with a payload: the payload pointer, not the chosen case, decides
    // whether key 1a is written.
    c.Command = CollectorCommand_DeleteProcess{.DeleteProcess = std::make_unique<Process>()};
    ExpectBytes(c, "1a 00");
    c.Command = CollectorCommand_UpdateContainer{.UpdateContainer = std::make_unique<Container>()};
    ExpectBytes(c, "52 00");
  }
  {
    SystemInfo s;
    s.Uuid = "abc";
    s.TotalMemory = 1;
    ExpectBytes(s, "0a 03 61 62 63 28 01");
    SystemInfo two;
    // List elements are written even when empty, since leaving them out would change the length of
    // the list after decoding.
    two.Cpus.resize(2);
    ExpectBytes(two, "1a 00 1a 00");
    CPUInfo c;
    c.Number = 1;
    // 2400 is 18 * 128 + 96, so the low group goes first as 96 + 80 hex = e0, followed by 12 hex.
    c.Mhz = 2400;
    ExpectBytes(c, "08 01 40 e0 12");
    Host h;
    h.AllTags = {"", "a"};
    ExpectBytes(h, "32 00 32 01 61");
    HostTags t;
    // An unsigned 32-bit maximum needs five bytes; there is no sign extension as for the int32
    // above.
    t.SourceType = 4294967295u;
    ExpectBytes(t, "08 ff ff ff ff 0f");
  }
  {
    Store s;
    // The doubles are packed into one run of 16 bytes (10 hex), little-endian. The offset after it
    // is zigzag-coded, so -3 becomes 5.
    s.ContiguousBinCounts = {1, 2};
    s.ContiguousBinIndexOffset = -3;
    ExpectBytes(s, "12 10 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40 18 05");
    Store m;
    // A map entry is a small message with the key as field 1 and the value as field 2. Here the
    // length is 11: two bytes for the zigzag key -1 (coded 1) and nine for the double.
    m.BinCounts[-1] = 1;
    ExpectBytes(m, "0a 0b 08 01 11 00 00 00 00 00 00 f0 3f");
    IndexMapping im;
    im.Gamma = 1.02;
    ExpectBytes(im, "09 52 b8 1e 85 eb 51 f0 3f");
    Store o;
    // The lowest int32 is the extreme of zigzag coding: it maps to 4294967295, which still fits
    // five bytes.
    o.ContiguousBinIndexOffset = INT32_MIN;
    ExpectBytes(o, "18 ff ff ff ff 0f");
  }
  {
    ConnectionMetric m;
    m.Tags["code"] = "2xx";
    ExpectBytes(m, "12 0b 0a 04 63 6f 64 65 12 03 32 78 78");
    ConnectionMetricValue v;
    v.Value = ConnectionMetricValue_Number{0};
    ExpectBytes(v, "11 00 00 00 00 00 00 00 00");  // a scalar case is written at 0
  }
}

// Pins the exact error texts. For the length limits, take 12 f5 ff ... 7f: the length is 2^63 - 11
// and reading starts at position 10, so the end is 2^63 - 1, which fits and merely lies past the
// input. With f6 the end is 2^63 and overflows, which gives the negative length error. The nested
// input has f5 too, and would overflow if its position counted from the outer message.
TEST(Model, DecodingErrors) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {FromHex("08"), "unexpected EOF"},
      {FromHex("0c"), "proto: CollectorProc: wiretype end group for non-group"},
      {FromHex("00"), "proto: CollectorProc: illegal tag 0 (wire type 0)"},
      {FromHex("ff ff ff ff ff ff ff ff ff ff ff"), "proto: integer overflow"},
      {FromHex("10 05"), "proto: wrong wireType = 0 for field HostName"},
      {FromHex("9e 06"), "proto: illegal wireType 6"},
      {FromHex("9b 06 9c 06 9c 06"), "proto: CollectorProc: wiretype end group for non-group"},
      {FromHex("9b 06"), "unexpected EOF"},
      {FromHex("12 ff ff ff ff ff ff ff ff ff 01"), "proto: negative length found during unmarshaling"},
      {FromHex("1a 02 00"), "unexpected EOF"},
      {FromHex("1a 02 0c 00"), "proto: Process: wiretype end group for non-group"},
      // Positions count from the message's start: an end past the input
      // is the end of input, an end position that overflows a negative length.
      {FromHex("12 f5 ff ff ff ff ff ff ff 7f"), "unexpected EOF"},
      {FromHex("12 f6 ff ff ff ff ff ff ff 7f"), "proto: negative length found during unmarshaling"},
      {FromHex("12 ff ff ff ff ff ff ff ff 7f"), "proto: negative length found during unmarshaling"},
      // A nested message counts from its own start.
      {FromHex("1a 0a 22 f5 ff ff ff ff ff ff ff 7f"), "unexpected EOF"},
      {FromHex("9a 06 ff ff ff ff ff ff ff ff 7f"), "proto: negative length found during unmarshaling"},
      {FromHex("9a 06 f3 ff ff ff ff ff ff ff 7f"), "unexpected EOF"},
  };
  // A fresh message for each input keeps fields set before one error from reaching the next case.
  for (const auto& c : cases) {
    CollectorProc p;
    EXPECT_EQ(p.Unmarshal(c.in).message(), c.err) << c.err;
  }
  // A map entry counts from its message's start too.
  EXPECT_EQ(ConnectionMetric().Unmarshal(FromHex("12 0a 12 ff ff ff ff ff ff ff ff 7f")).message(),
            "proto: negative length found during unmarshaling");
  ResCollector r;
  // The byte 04 has field number 0 and wire type 4, so this also fixes the order of checks: the
  // end-group test comes before the illegal tag 0 test. The error carries the nested type's short
  // name.
  EXPECT_EQ(r.Unmarshal(FromHex("0a 01 04")).message(), "proto: Header: wiretype end group for non-group");
  // Inside a map entry a lone end-group key reaches the skipper.
  ConnectionMetric lone;
  EXPECT_EQ(lone.Unmarshal(FromHex("12 01 1c")).message(), "proto: unexpected end of group");
  CollectorCommand cmd;
  // For a oneof the error names the case, not the member that holds the cases.
  EXPECT_EQ(cmd.Unmarshal(FromHex("08 00")).message(), "proto: wrong wireType = 0 for field UpdateProcess");
}

// A failed decode may leave a partly read number behind. Each member starts at a nonzero value
// here, so that the reset to 0 before the first group is visible.
TEST(Model, AVarintCutShortLeavesTheGroupsRead) {
  // The member is set to 0, then each group read is or-ed in.
  CollectorProc p;
  p.GroupId = 9;
  // 85 hex carries the group 5 and a continuation bit with nothing after it, so 5 stays in the
  // member.
  EXPECT_EQ(p.Unmarshal(FromHex("30 85")).message(), "unexpected EOF");
  EXPECT_EQ(p.GroupId, 5);
  p.GroupId = 9;
  EXPECT_EQ(p.Unmarshal(FromHex("30")).message(), "unexpected EOF");
  EXPECT_EQ(p.GroupId, 0);
  p.GroupSize = 9;
  // Ten groups of ones fill all 32 bits of the member before the overflow is noticed, which reads
  // as -1.
  EXPECT_EQ(p.Unmarshal(FromHex("38 ff ff ff ff ff ff ff ff ff ff")).message(), "proto: integer overflow");
  EXPECT_EQ(p.GroupSize, -1);
  Process q;
  q.CreateTime = 3;
  // The first group is 0 and the second is 1 shifted by seven, hence 128.
  EXPECT_EQ(q.Unmarshal(FromHex("48 80 81")).message(), "unexpected EOF");
  EXPECT_EQ(q.CreateTime, 128);
  q.State = ProcessState_Z;
  EXPECT_EQ(q.Unmarshal(FromHex("60 82")).message(), "unexpected EOF");
  EXPECT_EQ(q.State, ProcessState_R);
  // The older payload schema: a status keeps its low 32 bits.
  ServiceChecksPayload_ServiceCheck c;
  c.Status = 1;
  // The varint is 5 plus 16 shifted by 28, that is 2^32 + 5, and the cut to 32 bits leaves 5. A
  // successful decode has an empty message.
  EXPECT_EQ(c.Unmarshal(FromHex("20 85 80 80 80 10")).message(), "");
  EXPECT_EQ(c.Status, 5);
  EXPECT_EQ(c.Unmarshal(FromHex("20 86 80")).message(), "unexpected EOF");
  EXPECT_EQ(c.Status, 6);
}

TEST(Model, DecodingMerges) {
  CollectorProc p;
  // Field 99 (varint) is skipped; two "info" fields merge.
  ASSERT_FALSE(p.Unmarshal(FromHex("98 06 05 2a 05 0a 03 61 62 63 2a 02 28 07 12 01 68")));
  EXPECT_EQ(p.HostName, "h");
  ASSERT_TRUE(p.Info);
  EXPECT_EQ(p.Info->Uuid, "abc");
  EXPECT_EQ(p.Info->TotalMemory, 7);

  // The last oneof case wins; a repeated case keeps only the last payload.
  CollectorCommand c;
  ASSERT_FALSE(c.Unmarshal(FromHex("0a 02 10 01 62 00")));
  EXPECT_TRUE(std::holds_alternative<CollectorCommand_DeleteContainer>(c.Command));
  EXPECT_EQ(c.GetUpdateProcess(), nullptr);
  CollectorCommand twice;
  // Unlike "info" above, a oneof payload is replaced on decoding, so the Pid of the first payload
  // is gone and reads 0.
  ASSERT_FALSE(twice.Unmarshal(FromHex("0a 02 10 01 0a 02 58 01")));
  ASSERT_NE(twice.GetUpdateProcess(), nullptr);
  EXPECT_EQ(twice.GetUpdateProcess()->Pid, 0);
  EXPECT_EQ(twice.GetUpdateProcess()->OpenFdCount, 1);

  // Map entries: either order, missing value defaults, last key wins.
  ConnectionMetric m;
  // Three entries: value "b" before key "a", key "c" with no value, then "a" again with "d".
  ASSERT_FALSE(m.Unmarshal(FromHex("12 06 12 01 62 0a 01 61 12 03 0a 01 63 12 06 0a 01 61 12 01 64")));
  EXPECT_EQ(m.Tags.size(), 2u);
  EXPECT_EQ(m.Tags["a"], "d");
  EXPECT_EQ(m.Tags["c"], "");
  // Every read stays inside the entry.
  ConnectionMetric cut;
  // The entry is 3 bytes long but its key claims 5. The outer input does hold those five bytes, so
  // this fails only if the entry's own end is the limit.
  EXPECT_EQ(cut.Unmarshal(FromHex("12 03 0a 05 61 62 63 64 65")).message(), "unexpected EOF");

  // Packed and single doubles mix; an element past its run is cut.
  Store s;
  // 11 is a single double (1.0) and 12 08 a packed run of one (2.0); both append to the same list
  // in input order.
  ASSERT_FALSE(s.Unmarshal(FromHex("11 00 00 00 00 00 00 f0 3f 12 08 00 00 00 00 00 00 00 40")));
  EXPECT_EQ(s.ContiguousBinCounts, (std::vector<double>{1, 2}));
  Store bad;
  EXPECT_EQ(bad.Unmarshal(FromHex("12 04 00 00 00 00 00 00 00 40")).message(), "unexpected EOF");
}

TEST(Model, TextAndJson) {
  Process p;
  p.Pid = 7;
  EXPECT_EQ(p.String(), "pid:7");
  CollectorProc text;
  // The text form escapes the line feed and writes the non-text byte ff in octal, as \377.
  text.HostName = "h\n\xff";
  text.Processes.emplace_back().Command.emplace().Args = {"a", ""};
  text.Processes.emplace_back();
  text.Info.emplace().Os.emplace();
  EXPECT_EQ(text.String(), "hostName:\"h\\n\\377\" processes:<command:<args:\"a\" args:\"\" > > processes:<> "
                        "info:<os:<> >");
  // Json, unlike PlainJson below, writes unset fields with their defaults, gives 64-bit integers
  // as strings and enumerations by name.
  const std::string js = p.Json();
  EXPECT_NE(js.find("\"pid\":7"), std::string::npos);
  EXPECT_NE(js.find("\"createTime\":\"0\""), std::string::npos);
  EXPECT_NE(js.find("\"state\":\"U\""), std::string::npos);
  EXPECT_NE(js.find("\"command\":null"), std::string::npos);
  EXPECT_NE(js.find("\"tags\":[]"), std::string::npos);
  CollectorCommand c;
  c.Command = CollectorCommand_UpdateContainerMetrics{.UpdateContainerMetrics = std::make_unique<Container>()};
  // A reverse search limited to position 0 is a test for "starts with".
  EXPECT_EQ(c.Json().rfind("{\"updateContainerMetrics\":{", 0), 0u);
  EXPECT_EQ(CollectorCommand().Json(), "{}");
  EXPECT_EQ(ConnectionType_String(1), "udp");
  // A number without a name in the enumeration is printed as the number itself.
  EXPECT_EQ(ConnectionType_String(7), "7");
  ConnectionMetric m;
  // Inserted out of order on purpose: the output must be sorted by key, since the map has no order
  // of its own.
  m.Tags["b"] = "2";
  m.Tags["a"] = "1";
  EXPECT_NE(m.Json().find("\"tags\":{\"a\":\"1\",\"b\":\"2\"}"), std::string::npos);
  ContainerStat nan;
  // JSON has no literal for NaN, so it is written as a string.
  nan.Rbps = std::nanf("");
  EXPECT_NE(nan.Json().find("\"rbps\":\"NaN\""), std::string::npos);
}

TEST(Model, PlainJsonHasSchemaNamesAndLeavesOutEmptyFields) {
  CommonMetadata md;
  md.AgentVersion = "7.1";
  // Negative zero counts as empty in this form too.
  md.CurrentEpoch = -0.0;
  md.ApiKey = "";
  EXPECT_EQ(md.PlainJson(), R"({"agent_version":"7.1"})");
  MetricsPayload p;
  auto& sample = p.Samples.emplace_back();
  sample.Metric = "m";
  sample.SourceTypeName = "s";
  sample.Tags = {"", "a"};
  sample.Points.emplace_back().Ts = -2;
  sample.Points.back().Value = 0.5;
  p.Metadata.emplace();
  EXPECT_EQ(p.PlainJson(),
            R"({"samples":[{"metric":"m","points":[{"ts":-2,"value":0.5}],"tags":["","a"],)"
            R"("source_type_name":"s"}],"metadata":{}})");
  EXPECT_EQ(MetricsPayload().PlainJson(), "{}");
  // Records held by value are always there, empty or not.
  EXPECT_EQ(SketchPayload().PlainJson(), R"({"sketches":[],"metadata":{}})");
  KubeMetadataPayload_Pod pod;
  pod.Labels["b"] = "2";
  pod.Labels["a"] = "";
  EXPECT_EQ(pod.PlainJson(), R"({"labels":{"a":"","b":"2"}})");
  // The collector schema: enumerations and 64-bit integers as numbers.
  Process q;
  // The value 2 appears in place of a name, and createTime loses the quotes that Json puts around
  // it.
  q.State = ProcessState_R;
  q.CreateTime = 5;
  EXPECT_EQ(q.PlainJson(), R"({"createTime":5,"state":2})");
}

// Scalars set in the source replace, lists append, and sub-messages merge member by member.
// HostName is unset in the source, so "a" survives, while GroupId goes from 3 to 5.
TEST(Model, MergeOneRecordIntoAnother) {
  CollectorProc dst;
  dst.HostName = "a";
  dst.GroupId = 3;
  dst.Processes.emplace_back().Pid = 1;
  dst.Info.emplace().Uuid = "u";
  CollectorProc src;
  src.GroupId = 5;
  src.Processes.emplace_back().Pid = 2;
  src.Info.emplace().TotalMemory = 7;
  src.Host.emplace().Name = "h";
  dst.XXX_Merge(src);
  EXPECT_EQ(dst.HostName, "a");
  EXPECT_EQ(dst.GroupId, 5);
  ASSERT_EQ(dst.Processes.size(), 2u);
  EXPECT_EQ(dst.Processes[1].Pid, 2);
  EXPECT_EQ(dst.Info->Uuid, "u");
  EXPECT_EQ(dst.Info->TotalMemory, 7);
  ASSERT_TRUE(dst.Host);
  EXPECT_EQ(dst.Host->Name, "h");
  // A merge gives what decoding both encodings one after the other gives.
  CollectorProc decoded;
  // Both decodes go into the same object, as Unmarshal does not clear it first. That makes it the
  // reference for the merge below.
  ASSERT_FALSE(decoded.Unmarshal(dst.Marshal()));
  ASSERT_FALSE(decoded.Unmarshal(src.Marshal()));
  CollectorProc merged = dst;
  merged.XXX_Merge(src);
  EXPECT_TRUE(merged == decoded);
  // Into itself: the lists double.
  dst.XXX_Merge(dst);
  EXPECT_EQ(dst.Processes.size(), 4u);

  ConnectionMetric m;
  m.Tags = {{"a", "1"}, {"b", "2"}};
  ConnectionMetric n;
  n.Tags = {{"b", "3"}};
  m.XXX_Merge(n);
  EXPECT_EQ(m.Tags, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));

  // A oneof case merges into the same case and replaces another.
  CollectorCommand c;
  Process one;
  one.Pid = 1;
  c.Command = CollectorCommand_UpdateProcess{.UpdateProcess = one};
  Process two;
  two.OpenFdCount = 2;
  CollectorCommand d;
  d.Command = CollectorCommand_UpdateProcess{.UpdateProcess = two};
  // Merging keeps Pid from the old payload, whereas decoding the same case twice replaces the
  // payload.
  c.XXX_Merge(d);
  ASSERT_NE(c.GetUpdateProcess(), nullptr);
  EXPECT_EQ(c.GetUpdateProcess()->Pid, 1);
  EXPECT_EQ(c.GetUpdateProcess()->OpenFdCount, 2);
  CollectorCommand e;
  e.Command = CollectorCommand_DeleteContainer{.DeleteContainer = Container()};
  c.XXX_Merge(e);
  EXPECT_EQ(c.GetUpdateProcess(), nullptr);
  EXPECT_TRUE(std::holds_alternative<CollectorCommand_DeleteContainer>(c.Command));

  // The older payload schema: texts set in the source replace, lists append.
  ECSMetadataPayload_Task t;
  t.Arn = "a";
  t.Family = "f";
  t.Containers.emplace_back().Name = "c1";
  ECSMetadataPayload_Task u;
  u.Family = "g";
  u.Containers.emplace_back().Name = "c2";
  t.XXX_Merge(u);
  EXPECT_EQ(t.Arn, "a");
  EXPECT_EQ(t.Family, "g");
  ASSERT_EQ(t.Containers.size(), 2u);
  EXPECT_EQ(t.Containers[1].Name, "c2");
}

// XXX_Marshal appends to the string it is given, so "xy" stays in front. Either value of its flag
// yields the same bytes for this message.
TEST(Model, GenericEntryPoints) {
  ServiceChecksPayload_ServiceCheck c;
  c.Status = -1;
  const std::string enc = c.Marshal();
  EXPECT_EQ(c.XXX_Size(), enc.size());
  EXPECT_EQ(c.XXX_Marshal("xy", true), "xy" + enc);
  std::string sized;
  sized.reserve(enc.size());
  EXPECT_EQ(c.XXX_Marshal(std::move(sized), false), enc);
  ServiceChecksPayload_ServiceCheck back;
  ASSERT_FALSE(back.XXX_Unmarshal(enc));
  back.XXX_DiscardUnknown();
  EXPECT_TRUE(back == c);
}

TEST(Model, MarshalToAndAppendTo) {
  CollectorProc p;
  p.HostName = "host";
  std::string buf(10, 'x');
  // The return value is the number of bytes written, 6 of 10 here, and the tail of the buffer
  // keeps its content.
  auto n = p.MarshalTo(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(buf, FromHex("12 04 68 6f 73 74") + "xxxx");
  std::string small(5, 'x');
  // One byte too few fails before anything is written, which the unchanged buffer shows.
  EXPECT_FALSE(p.MarshalTo(std::span(reinterpret_cast<uint8_t*>(small.data()), small.size())).has_value());
  EXPECT_EQ(small, "xxxxx");
  std::string out = "ab";
  out.reserve(100);
  p.AppendTo(out);
  EXPECT_EQ(out, "ab" + FromHex("12 04 68 6f 73 74"));
}

TEST(Model, Envelope) {
  CollectorProc p;
  p.HostName = "h";
  // The header takes 16 bytes: version, encoding, type, one more byte, four bytes of organisation
  // and a big-endian 64-bit timestamp. The message body follows directly.
  auto env = EncodeMessage({.Version = 3, .Encoding = 0, .Type = 12, .Timestamp = 1700000000000}, p);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, FromHex("03 00 0c 00 00 00 00 00 00 00 01 8b cf e5 68 00 12 01 68"));
  auto org = EncodeHeader({.Version = 3, .OrgID = -1, .Timestamp = 1});
  EXPECT_EQ(*org, FromHex("03 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 01"));
  // Version and encoding are both unacceptable here, so the text also shows that the version is
  // checked first.
  EXPECT_EQ(EncodeMessage({.Version = 4, .Encoding = 9}, p).error().message(),
            "could not encode header: invalid message version: 4");
  EXPECT_EQ(EncodeMessage({.Version = 3, .Encoding = 3}, p).error().message(), "unknown message encoding: 3");
  EXPECT_EQ(EncodeMessage({.Version = 3, .Encoding = 2}, CollectorProc()).error().message(), "Bytes slice is empty");
  auto z = EncodeMessage({.Version = 3, .Encoding = 2}, p);
  // Offset 16 is the first byte after the header, so these four bytes open the encoded body.
  EXPECT_EQ(z->substr(16, 4), FromHex("25 b5 2f fd"));
  EXPECT_EQ(*DetectMessageType(CollectorContainerRealTime()), 40);
  EXPECT_EQ(DetectMessageType(CollectorReqStatus()).error().message(),
            "unknown message body type: zephrel.taskwatch.CollectorReqStatus");
  // A typed null pointer must give an error, not a dereference.
  EXPECT_EQ(DetectMessageType(static_cast<const Process*>(nullptr)).error().message(),
            "unknown message body type: <nil>");
}

TEST(Model, Registry) {
  std::vector<std::string> lines;
  // The sink writes to a local vector by reference, which is why it is unset at the end of the
  // test.
  schema::SetDuplicateSink([&](std::string_view l) { lines.emplace_back(l); });
  RegisterSchemaZrsketch();
  RegisterSchemaRelaypack();
  RegisterSchemaAgent();
  ASSERT_NE(schema::FindMessage("zephrel.taskwatch.ConnectionMetric.TagsEntry"), nullptr);
  ASSERT_NE(schema::FindMessage("Store.BinCountsEntry"), nullptr);
  ASSERT_NE(schema::FindEnum("IndexMapping.Interpolation"), nullptr);
  ASSERT_NE(schema::FindFile("agent.proto"), nullptr);
  auto* t = schema::FindMessage("zephrel.taskwatch.CollectorProc");
  ASSERT_NE(t, nullptr);
  auto m = t->make();
  ASSERT_FALSE(m->Unmarshal(FromHex("12 01 68")));
  EXPECT_EQ(m->String(), "hostName:\"h\"");
  // A second registration of a message name is logged and ignored.
  schema::RegisterMessage({"zephrel.taskwatch.CollectorProc", "other.proto", nullptr});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "proto: duplicate proto type registered: zephrel.taskwatch.CollectorProc");
  EXPECT_NE(schema::FindMessage("zephrel.taskwatch.CollectorProc")->make, nullptr);
  auto [gz, path] = ResCollector_Header::Descriptor();
  // The path leads to the first message of its schema and there to the first nested one. The byte
  // checked next is how a gzip stream begins.
  EXPECT_EQ(path, (std::vector<int>{0, 0}));
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(CPUInfo::Descriptor().second, std::vector<int>{26});
  schema::SetDuplicateSink(nullptr);
}

// Meant to run inside EXPECT_DEATH: with kStop the second registration of the enumeration ends the
// process.
void RegisterProcessStateTwice() {
  RegisterSchemaAgent();
  static const schema::EnumValue v[1] = {schema::EnumValue{0, "x"}};
  schema::RegisterEnum(schema::EnumType{"zephrel.taskwatch.ProcessState", v}, schema::DuplicateEnum::kStop);
}

// The statement runs in a child process, so the registry of the test process is not changed by it.
TEST(ModelDeathTest, DuplicateEnumStops) {
  EXPECT_DEATH(RegisterProcessStateTwice(), "proto: duplicate enum registered: zephrel.taskwatch.ProcessState");
}

}  // namespace
}  // namespace kelvane::taskwatch::model
