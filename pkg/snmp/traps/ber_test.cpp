/*
 * Tests the decoder and the inform response on net-snmp messages and on messages built or damaged
 * by hand. Most tests run the chain from DecodeVersion through DecodeV2 to the variables, while
 * the OID cases call DecodeOID directly. Since the decoded parts are views, the datagrams whose
 * parts are used later are held in named strings. Refusals are compared by their full error text,
 * so rewording a message in the decoder means changing the cases here.
 */
#include "pkg/snmp/traps/ber.h"

#include <gtest/gtest.h>

#include "pkg/snmp/traps/traps_testutil.h"

namespace kelvane::snmp::traps::ber {
namespace {

using testutil::Unhex;

// Expects a well-formed datagram: a failed EXPECT does not stop the function, which then goes on
// to use the result. The returned variables own their data, so the datagram may be a temporary.
std::vector<Variable> Vars(std::string_view datagram) {
  auto head = DecodeVersion(datagram);
  EXPECT_TRUE(head) << head.error().message();
  auto msg = DecodeV2(head->Rest);
  EXPECT_TRUE(msg) << msg.error().message();
  std::vector<Variable> out;
  util::Error err = DecodeVariables(msg->VarBinds, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(Ber, NetSnmpTrapDecodesEveryKind) {
  const std::string d = Unhex(testutil::kNetSnmpTrapV2c);
  auto head = DecodeVersion(d);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, kVersion2c);
  auto msg = DecodeV2(head->Rest);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Community, "public");
  EXPECT_EQ(msg->PduType, kTrapV2);
  std::vector<Variable> vars;
  // A util::Error tests true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(DecodeVariables(msg->VarBinds, vars));
  // Fatal, because the loop at the end indexes vars by the eleven entries of want.
  ASSERT_EQ(vars.size(), 11u);
  size_t count = 0;
  EXPECT_FALSE(CheckVariables(msg->VarBinds, &count));
  EXPECT_EQ(count, 11u);
  struct Want {
    std::string name;
    int type;
    Value val;
  };
  // In wire order, uptime and trap OID first. The exact C++ type of each value matters as well as
  // its number, because variants holding different alternatives compare unequal.
  const std::vector<Want> want = {
      {".1.3.6.1.2.1.1.3.0", kAsnTimeTicks, uint32_t{1000}},
      {".1.3.6.1.6.3.1.1.4.1.0", kAsnObjectIdentifier, std::string(".1.3.6.1.4.1.8072.2.3.0.1")},
      {".1.3.6.1.4.1.8072.2.3.2.1", kAsnInteger, int64_t{-3}},
      {".1.3.6.1.4.1.1.1", kAsnOctetString, Bytes{"a<b>&c"}},
      {".1.3.6.1.4.1.1.2", kAsnCounter32, uint32_t{4294967295u}},
      {".1.3.6.1.4.1.1.3", kAsnGauge32, uint32_t{7}},  // net-snmp sends Unsigned32 as Gauge32
      {".1.3.6.1.4.1.1.4", kAsnIPAddress, std::string("10.0.0.1")},
      {".1.3.6.1.4.1.1.5", kAsnObjectIdentifier, std::string(".1.3.6.1.2.1.2")},
      {".1.3.6.1.4.1.1.6", kAsnTimeTicks, uint32_t{12345}},
      {".1.3.6.1.4.1.1.7", kAsnCounter64, uint64_t{1099511627776}},
      {".1.3.6.1.4.1.1.8", kAsnOctetString, Bytes{std::string("\x00\xff\x80", 3)}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(vars[i].Name, want[i].name);
    EXPECT_EQ(vars[i].Type, want[i].type);
    EXPECT_EQ(vars[i].Val, want[i].val);
  }
}

TEST(Ber, VersionIsReadFirst) {
  struct Case {
    std::string_view hex;
    int64_t version;
  };
  for (const Case& c : {Case{testutil::kNetSnmpTrapV1, kVersion1}, Case{testutil::kNetSnmpTrapV3, kVersion3},
                        Case{testutil::kNetSnmpInform, kVersion2c}}) {
    // The datagram is a temporary that ends with this statement, so only Version, a plain number,
    // may be read from head afterwards.
    auto head = DecodeVersion(Unhex(c.hex));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Version, c.version);
  }
  // A version 1 trap PDU is not read as a version 2c one.
  const std::string v1 = Unhex(testutil::kNetSnmpTrapV1);
  // The version and community of a version 1 message read just like those of 2c, so the refusal
  // comes from the PDU tag.
  auto msg = DecodeV2(DecodeVersion(v1)->Rest);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "pdu type 0xa4");
}

TEST(Ber, InformResponseEchoesTheRequest) {
  const std::string d = Unhex(testutil::kNetSnmpInform);
  auto msg = DecodeV2(DecodeVersion(d)->Rest);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->PduType, kInformRequest);
  const std::string resp = EncodeResponse(*msg);
  // What net-snmp's agent answers: the request with the PDU tag changed.
  std::string want = d;
  // Takes the first a6 byte, which is the PDU tag as long as no header or community byte before it
  // has that value. The tag swap leaves all lengths as they were. The match is byte for byte, so
  // it also depends on the captured request using the shortest length forms and zero error fields,
  // which is what EncodeResponse writes.
  want[want.find('\xa6')] = static_cast<char>(kGetResponse);
  EXPECT_EQ(resp, want);
  // Long forms for long contents.
  const std::string big = testutil::Message(1, std::string(300, 'c'), kInformRequest,
                                            {testutil::UptimeVar(1), testutil::Var(".1.3.6.1.4.1.1", 0x04, std::string(200, 'x'))});
  auto bigMsg = DecodeV2(DecodeVersion(big)->Rest);
  ASSERT_TRUE(bigMsg);
  const std::string bigResp = EncodeResponse(*bigMsg);
  auto back = DecodeV2(DecodeVersion(bigResp)->Rest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PduType, kGetResponse);
  // Compared part by part after decoding again, which shows that the new outer lengths enclose the
  // echoed parts correctly.
  EXPECT_EQ(back->Community, bigMsg->Community);
  EXPECT_EQ(back->RequestID, bigMsg->RequestID);
  EXPECT_EQ(back->VarBinds, bigMsg->VarBinds);
}

TEST(Ber, OIDs) {
  struct Case {
    std::string content;
    std::string want;  // or the error
    bool ok;
  };
  // 2b is 43, so 1.3; bf 08 is 63 * 128 + 8 = 8072; 88 37 is 1079, so 2 and 1079 - 80 = 999. 90 80
  // 80 80 00 is 2^32, one past the largest arc, and the last case has 130 arcs against a limit of
  // 128.
  const std::vector<Case> cases = {
      {Unhex("2b06010401bf08"), ".1.3.6.1.4.1.8072", true},
      {Unhex("00"), ".0.0", true},
      {Unhex("8837"), ".2.999", true},
      {Unhex("2b8fffffff7f"), ".1.3.4294967295", true},
      {"", "empty object identifier", false},
      {Unhex("2b90808080"), "truncated object identifier", false},
      {Unhex("2b8080"), "object identifier with a padded arc", false},
      {Unhex("2b9080808000"), "object identifier arc too large", false},
      {Unhex("2b") + std::string(128, '\x01'), "object identifier too long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = DecodeOID(c.content);
    // Fatal, so that the next line reads the value or the error only when it is the one present.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

// Each case breaks one thing, ordered roughly from the outer header inwards to the variable
// values. The text before the colon in an expected message names the level that refused it.
TEST(Ber, MalformedMessagesAreRefused) {
  using testutil::Message;
  using testutil::UptimeVar;
  using testutil::Var;
  const std::string good = Message(1, "public", kTrapV2, {UptimeVar(1)});
  struct Case {
    std::string name;
    std::string datagram;
    std::string want;
  };
  std::string indefinite = good;
  // The base message is short enough for a one-byte length, so index 1 is the whole outer length
  // and the content starts at index 2. The next two variants count on that as well.
  indefinite[1] = '\x80';
  std::string beyond = good;
  // The full size includes the two header bytes, so the stated length is two more than what
  // follows.
  beyond[1] = static_cast<char>(good.size());
  // Five length bytes are refused for their number alone, although the value they spell is only
  // 16. The explicit 7 keeps the embedded zeros in the string.
  std::string longLength = std::string("\x30\x85\x00\x00\x00\x00\x10", 7) + good.substr(2);
  // As a C string this ends at the zero byte, leaving two bytes, just enough for the Reader to get
  // past its size check to the tag.
  std::string bigTag = "\x1f\x01\x00";
  // The version takes 3 bytes and the padding 4100, so the content is 4103 bytes; with a 4-byte
  // header that makes the 4107 in the expected message.
  std::string tooBig = testutil::TLV(0x30, testutil::TLV(0x02, "\x01") + std::string(4100, '\0'));
  const std::vector<Case> cases = {
      {"empty", "", "message: truncated value"},
      {"indefinite", indefinite, "message: indefinite length"},
      {"beyond", beyond, ""},
      {"long length", longLength, "message: length of 5 bytes"},
      {"multi-byte tag", bigTag, "message: unsupported multi-byte tag 0x1f"},
      {"not a sequence", "\x02\x01\x01", "message: tag 0x2, want 0x30"},
      {"too big", tooBig, "message of 4107 bytes, more than 4096"},
      {"9-byte version", testutil::TLV(0x30, testutil::TLV(0x02, std::string(9, '\1'))), "version: integer of 9 bytes"},
      {"not a pdu", testutil::TLV(0x30, testutil::TLV(0x02, "\x01") + testutil::TLV(0x04, "c") + testutil::TLV(0x30, "")),
       "pdu type 0x30"},
      {"ip address of 5 bytes", Message(1, "public", kTrapV2, {Var(".1.3.6.1", 0x40, "12345")}),
       "variable .1.3.6.1: IP address of 5 bytes"},
      {"counter32 beyond 32 bits", Message(1, "public", kTrapV2, {Var(".1.3.6.1", 0x41, Unhex("0100000000"))}),
       "variable .1.3.6.1: unsigned integer beyond 32 bits"},
      {"unknown type", Message(1, "public", kTrapV2, {Var(".1.3.6.1", 0x49, "x")}),
       "variable .1.3.6.1: unknown value type 0x49"},
      {"null with content", Message(1, "public", kTrapV2, {Var(".1.3.6.1", 0x05, "x")}),
       "variable .1.3.6.1: tag 0x5 with content"},
      {"empty integer", Message(1, "public", kTrapV2, {Var(".1.3.6.1", 0x02, "")}),
       "variable .1.3.6.1: integer of 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the message of the first stage that refuses the datagram, or stays empty if all accept
    // it.
    std::string got;
    auto head = DecodeVersion(c.datagram);
    if (!head) {
      got = head.error().message();
    } else if (auto msg = DecodeV2(head->Rest); !msg) {
      got = msg.error().message();
    } else {
      std::vector<Variable> vars;
      got = DecodeVariables(msg->VarBinds, vars).message();
      // Holds CheckVariables to the same verdict and the same words as DecodeVariables; a check
      // added to only one of them shows up here. It also covers a null count.
      EXPECT_EQ(CheckVariables(msg->VarBinds, nullptr).message(), got);
    }
    // An empty want stands for any error, used where the text contains sizes that depend on the
    // base message.
    if (c.want.empty()) {
      EXPECT_NE(got, "");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// 3fc00000 and 3ff8000000000000 are 1.5 as a float and as a double. The opaque "raw" has no float
// header and stays bytes, the empty 80 and 82 values become monostate, and the Counter32 has the
// leading zero byte that a set top bit calls for.
TEST(Ber, OpaqueFloatsAndExceptions) {
  using testutil::Var;
  auto vars = Vars(testutil::Message(
      1, "public", kTrapV2,
      {Var(".1.3.6.1.1", 0x44, Unhex("9f7804") + Unhex("3fc00000")),
       Var(".1.3.6.1.2", 0x44, Unhex("9f7908") + Unhex("3ff8000000000000")), Var(".1.3.6.1.3", 0x44, "raw"),
       Var(".1.3.6.1.4", 0x80, ""), Var(".1.3.6.1.5", 0x82, ""), Var(".1.3.6.1.6", 0x41, Unhex("00ffffffff"))}));
  ASSERT_EQ(vars.size(), 6u);
  EXPECT_EQ(vars[0].Val, Value(1.5f));
  EXPECT_EQ(vars[1].Val, Value(1.5));
  EXPECT_EQ(vars[2].Val, Value(Bytes{"raw"}));
  EXPECT_EQ(vars[3].Val, Value(std::monostate{}));
  EXPECT_EQ(vars[4].Val, Value(std::monostate{}));
  EXPECT_EQ(vars[5].Val, Value(uint32_t{0xffffffff}));
}

}  // namespace
}  // namespace kelvane::snmp::traps::ber
