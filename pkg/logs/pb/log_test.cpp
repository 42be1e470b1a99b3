/*
 * Tests the generated Log record: exact bytes, round trips, error texts for malformed input, and
 * exchange with other protobuf implementations. The plain tests work in memory. The peer tests run
 * protoc and Python through the shell, pass data in files of a temporary directory, and are
 * skipped where the tools are not installed. Full supplies the sample record that both groups
 * share.
 */
#include "pkg/logs/pb/log.h"
#include "pkg/util/source_dir_testutil.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace kelvane::logs::pb {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  // Room for two digits, the space and the terminating zero. The loop variable is unsigned so that
  // bytes from 0x80 up do not print as negative ints with more digits.
  char buf[4];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Every field is set, with values that are easy to get wrong: quotes and a newline to escape, and
// an empty tag between two others.
Log Full() {
  Log l;
  l.Message = "hello \"world\"\n";
  l.Status = "error";
  l.Timestamp = 1700000000123456789;
  l.Hostname = "h1";
  l.Service = "web";
  l.Source = "nginx";
  l.Tags = {"env:prod", "", "team:a"};
  return l;
}

TEST(LogTest, Encodings) {
  struct Case {
    Log log;
    std::string want;
  };
  Log hi;
  hi.Message = "hi";
  Log neg;
  neg.Timestamp = -1;
  Log emptyTag;
  emptyTag.Tags = {"a", ""};
  // A key byte is the field number times 8 plus the wire type: 0A is field 1 with type 2, 18 is
  // field 3 with type 0, 3A is field 7 with type 2. Unset fields take no bytes, -1 takes a
  // ten-byte varint, and an empty tag is kept as 3A 00.
  const Case cases[] = {
      {Log{}, ""},
      {hi, "0A 02 68 69"},
      {neg, "18 FF FF FF FF FF FF FF FF FF 01"},
      {emptyTag, "3A 01 61 3A 00"},
  };
  for (const auto& c : cases) {
    const std::string b = c.log.Marshal();
    EXPECT_EQ(Hex(b), c.want);
    EXPECT_EQ(b.size(), c.log.Size());
  }
  Log big;
  big.Message.assign(300, 'x');  // two-byte length
  // One key byte, two length bytes because 300 does not fit in the 7 bits of a single varint byte,
  // then the text: 303 in all.
  EXPECT_EQ(big.Size(), 1u + 2u + 300u);
  std::vector<uint8_t> buf(big.Size());
  auto n = big.MarshalTo(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.Size());
  // Three bytes cannot hold the 303, so MarshalTo must report an error.
  std::vector<uint8_t> small(3);
  EXPECT_FALSE(big.MarshalTo(small));
}

TEST(LogTest, RoundTripAndUnknownFields) {
  Log l = Full();
  const std::string b = l.Marshal();
  // Unknown fields of every wire type, a group with a nested group among
  // them, and a repeated string field: the last one wins.
  std::string extra = b;
  extra += std::string("\x48\x05", 2);                       // 9: varint
  extra += std::string("\x51", 1) + std::string(8, '\x01');  // 10: fixed64
  extra += std::string("\x5A\x02zz", 4);                     // 11: bytes
  // 63 and 64 open and close group 12; 6B and 6C do the same for group 13 inside it. A skip that
  // stopped at the first end mark would then trip over 64.
  extra += std::string("\x63\x08\x01\x6B\x6C\x64", 6);       // 12: group{1:1, 13: group{}}
  extra += std::string("\x75", 1) + std::string(4, '\x02');  // 14: fixed32
  extra += std::string("\x12\x04warn", 6);                   // status again
  Log back;
  // Unmarshal returns an error object, so false means success.
  ASSERT_FALSE(back.Unmarshal(extra));
  EXPECT_EQ(back.Message, l.Message);
  EXPECT_EQ(back.Status, "warn");
  EXPECT_EQ(back.Timestamp, l.Timestamp);
  EXPECT_EQ(back.Hostname, "h1");
  EXPECT_EQ(back.Service, "web");
  EXPECT_EQ(back.Source, "nginx");
  EXPECT_EQ(back.Tags, l.Tags);
  EXPECT_EQ(back.String(),
            "message:\"hello \\\"world\\\"\\n\" status:\"warn\" timestamp:1700000000123456789 hostname:\"h1\" "
            "service:\"web\" source:\"nginx\" tags:\"env:prod\" tags:\"\" tags:\"team:a\"");
}

TEST(LogTest, DecodeErrors) {
  struct Case {
    std::string in, want;
  };
  // The first bytes are keys that clash with the schema or the wire format: 10 is field 2 with
  // type 0, where Status needs type 2, and 02 is field number 0. A length of ten varint bytes that
  // decodes to -1 is reported as negative, while 0xFFFFFFFF is a positive length with no data
  // behind it.
  const Case cases[] = {
      {std::string("\x10\x01", 2), "proto: wrong wireType = 0 for field Status"},
      {std::string("\x0D", 1), "proto: wrong wireType = 5 for field Message"},
      {std::string("\x1A\x00", 2), "proto: wrong wireType = 2 for field Timestamp"},
      {std::string("\x38\x00", 2), "proto: wrong wireType = 0 for field Tags"},
      {std::string("\x02\x00", 2), "proto: Log: illegal tag 0 (wire type 2)"},
      {std::string("\x0C", 1), "proto: Log: wiretype end group for non-group"},
      {std::string("\x18") + std::string(10, '\xFF') + "\x01", "proto: integer overflow"},
      {std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11),
       "proto: negative length found during unmarshaling"},
      {std::string("\x0A\xFF\xFF\xFF\xFF\x0F", 6), "unexpected EOF"},  // 4 GB claimed, nothing there
      {std::string("\x0A\x05hi", 4), "unexpected EOF"},
      {std::string("\x18", 1), "unexpected EOF"},
      {std::string("\x4E", 1), "proto: illegal wireType 6"},
      {std::string("\x4F", 1), "proto: illegal wireType 7"},
      {std::string("\x4B\x08\x01", 3), "unexpected EOF"},  // group without its end
  };
  for (const auto& c : cases) {
    Log l;
    EXPECT_EQ(l.Unmarshal(c.in).message(), c.want) << Hex(c.in);
  }
}

// The input nests 200000 groups, deep enough that a decoder using one call per level would risk
// running out of stack. The message after them shows that decoding resumes at the right byte.
TEST(LogTest, DeepGroupsDoNotRecurse) {
  std::string in;
  for (int i = 0; i < 200000; i++) in += "\x4B";  // 9: start group
  for (int i = 0; i < 200000; i++) in += "\x4C";  // 9: end group
  in += "\x0A\x02ok";
  Log l;
  ASSERT_FALSE(l.Unmarshal(in));
  EXPECT_EQ(l.Message, "ok");
}

// Real peers: protoc and Debian's python3-protobuf read what we write and
// write what we read.
class LogPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, then with an
    // empty dir_.
    if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("logs_pb_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing, so cleanup does
    // not fail a test.
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns what the command writes to standard output. Standard error is included only if the
  // command itself redirects it with 2>&1.
  static std::string Run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command and gives a wait status, not an exit code. It is unpacked next,
    // with -1 for a command that did not exit normally.
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  }
  std::string Write(const std::string& name, const std::string& data) {
    auto path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path goes to a command.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(LogPeerTest, ProtocEncodesHi) {
  auto txt = Write("hi.txt", "message: \"hi\"\n");
  int status = 0;
  auto out = Run(
      "protoc --encode=pb.Log -I " + ::kelvane::testutil::SourceDir() + "/proto" + " agent_logs_payload.proto < " + txt,
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(Hex(out), "0A 02 68 69");
  Log l;
  ASSERT_FALSE(l.Unmarshal(out));
  EXPECT_EQ(l.Message, "hi");
}

TEST_F(LogPeerTest, ProtocDecodesFullRecord) {
  auto bin = Write("full.bin", Full().Marshal());
  int status = 0;
  auto out = Run(
      "protoc --decode=pb.Log -I " + ::kelvane::testutil::SourceDir() + "/proto" + " agent_logs_payload.proto < " + bin,
      &status);
  ASSERT_EQ(status, 0) << out;
  // protoc leaves out unset fields and prints repeated ones in order, so the empty tag must show
  // up as its own line.
  EXPECT_EQ(out,
            "message: \"hello \\\"world\\\"\\n\"\n"
            "status: \"error\"\n"
            "timestamp: 1700000000123456789\n"
            "hostname: \"h1\"\n"
            "service: \"web\"\n"
            "source: \"nginx\"\n"
            "tags: \"env:prod\"\n"
            "tags: \"\"\n"
            "tags: \"team:a\"\n");
}

TEST_F(LogPeerTest, PythonProtobufBothWays) {
  // Uses the same interpreter path as the run below, so that the check holds for the Python that
  // is really used.
  if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-protobuf not installed";
  }
  int status = 0;
  // Generates the Python module into dir_, which the script puts on its import path through its
  // first argument.
  auto gen = Run("protoc --python_out=" + dir_.string() + " -I " + ::kelvane::testutil::SourceDir() + "/proto" +
                     " agent_logs_payload.proto 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << gen;
  auto ours = Write("ours.bin", Full().Marshal());
  // The script covers both directions: it asserts on our bytes, then writes a record of its own. A
  // failed assert ends Python with a nonzero status, and its traceback lands in res.
  Write("check.py",
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import agent_logs_payload_pb2 as m\n"
        "l = m.Log()\n"
        "l.ParseFromString(open(sys.argv[2], 'rb').read())\n"
        "assert l.message == 'hello \"world\"\\n', l.message\n"
        "assert l.timestamp == 1700000000123456789\n"
        "assert list(l.tags) == ['env:prod', '', 'team:a'], l.tags\n"
        "out = m.Log(message='from python', status='warn', timestamp=-5, hostname='py', tags=['x:1'])\n"
        "data = out.SerializeToString() + bytes([0x4a, 0x03]) + b'abc'\n"  // unknown field 9
        "open(sys.argv[3], 'wb').write(data)\n");
  auto theirs = (dir_ / "theirs.bin").string();
  auto res = Run(
      "/usr/bin/python3 " + (dir_ / "check.py").string() + " " + dir_.string() + " " + ours + " " + theirs + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << res;
  std::ifstream in(theirs, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Log l;
  // The record ends with a field the schema lacks, so this also shows that unknown data from a
  // peer is skipped.
  ASSERT_FALSE(l.Unmarshal(data));
  EXPECT_EQ(l.Message, "from python");
  EXPECT_EQ(l.Status, "warn");
  EXPECT_EQ(l.Timestamp, -5);
  EXPECT_EQ(l.Hostname, "py");
  EXPECT_EQ(l.Tags, std::vector<std::string>{"x:1"});
}

}  // namespace
}  // namespace kelvane::logs::pb
