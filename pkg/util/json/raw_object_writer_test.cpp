#include "pkg/util/json/raw_object_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include "pkg/util/nlohmann/json.h"
#include <sstream>
#include <string>

namespace kelvane::json {
namespace {

class RawObjectWriterTest : public ::testing::Test {
 protected:
  std::string Out() { return std::string(stream_.Buffer()); }

  Stream stream_;
  RawObjectWriter w_ = NewRawObjectWriter(stream_);
};

TEST_F(RawObjectWriterTest, WritesFieldsAndArraysWithSeparatorsOnlyBetweenMembers) {
  ASSERT_FALSE(w_.StartObject());
  w_.AddStringField("a", "x", OmitEmptyString);
  ASSERT_FALSE(w_.StartArrayField("tags"));
  w_.AddStringValue("t1");
  w_.AddStringValue("t2");
  ASSERT_FALSE(w_.FinishArrayField());
  ASSERT_FALSE(w_.FinishObject());
  EXPECT_EQ(Out(), R"({"a":"x","tags":["t1","t2"]})");
  EXPECT_EQ(w_.scopeLevel(), -1);
}

TEST_F(RawObjectWriterTest, MemberAfterClosedNestedScopeGetsSeparator) {
  ASSERT_FALSE(w_.StartObject());
  ASSERT_FALSE(w_.StartArrayField("empty"));
  ASSERT_FALSE(w_.FinishArrayField());
  ASSERT_FALSE(w_.StartArrayField("objs"));
  ASSERT_FALSE(w_.StartObject());
  w_.AddInt64Field("n", 1);
  ASSERT_FALSE(w_.FinishObject());
  ASSERT_FALSE(w_.StartObject());
  ASSERT_FALSE(w_.FinishObject());
  ASSERT_FALSE(w_.FinishArrayField());
  w_.AddInt64Field("min", std::numeric_limits<int64_t>::min());
  w_.AddInt64Field("max", std::numeric_limits<int64_t>::max());
  ASSERT_FALSE(w_.FinishObject());
  const std::string want =
      R"({"empty":[],"objs":[{"n":1},{}],"min":-9223372036854775808,"max":9223372036854775807})";
  EXPECT_EQ(Out(), want);
  EXPECT_TRUE(nlohmann::json::accept(Out()));
}

TEST_F(RawObjectWriterTest, EmptyObject) {
  ASSERT_FALSE(w_.StartObject());
  ASSERT_FALSE(w_.FinishObject());
  EXPECT_EQ(Out(), "{}");
}

TEST_F(RawObjectWriterTest, EmptyStringPolicy) {
  ASSERT_FALSE(w_.StartObject());
  // Omitted entirely: the next member is still the first and gets no ",".
  w_.AddStringField("gone", "", OmitEmptyString);
  w_.AddStringField("kept", "", KeepEmptyString);
  w_.AddStringField("gone2", "", OmitEmptyString);
  w_.AddStringField("v", "x", KeepEmptyString);
  ASSERT_FALSE(w_.FinishObject());
  EXPECT_EQ(Out(), R"({"kept":"","v":"x"})");
}

TEST_F(RawObjectWriterTest, OmittedFirstFieldLeavesNoSeparator) {
  ASSERT_FALSE(w_.StartObject());
  w_.AddStringField("gone", "", OmitEmptyString);
  w_.AddStringField("v", "x", OmitEmptyString);
  ASSERT_FALSE(w_.FinishObject());
  EXPECT_EQ(Out(), R"({"v":"x"})");
}

TEST_F(RawObjectWriterTest, EightScopesAcceptedNinthFailsAfterBracket) {
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(w_.StartObject()) << "scope " << i;
  EXPECT_EQ(w_.scopeLevel(), 7);
  EXPECT_EQ(Out(), "{{{{{{{{");

  util::Error err = w_.StartArrayField("deep");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Too many scopes");
  EXPECT_EQ(err, kErrTooManyScopes);
  EXPECT_EQ(w_.scopeLevel(), 8);
  EXPECT_EQ(Out(), R"({{{{{{{{"deep":[)");

  // At level 8 and above no separator is ever written.
  w_.AddStringValue("a");
  w_.AddStringValue("b");
  EXPECT_EQ(w_.StartObject().message(), "Too many scopes");
  EXPECT_EQ(w_.scopeLevel(), 9);
  w_.AddInt64Field("n", 1);
  w_.AddInt64Field("m", 2);
  EXPECT_EQ(Out(), R"({{{{{{{{"deep":["a""b"{"n":1"m":2)");
}

TEST_F(RawObjectWriterTest, ScopeBackBelowLimitKeepsItsSeparatorFlag) {
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(w_.StartObject());
  w_.AddInt64Field("a", 1);  // level 7 now owes a separator
  EXPECT_TRUE(w_.StartObject());
  ASSERT_FALSE(w_.FinishObject());  // back to level 7
  w_.AddInt64Field("b", 2);
  EXPECT_EQ(Out(), R"({{{{{{{{"a":1,{},"b":2)");
}

TEST_F(RawObjectWriterTest, FinishWithoutOpenScopeWritesBracketThenFails) {
  ASSERT_FALSE(w_.StartObject());
  ASSERT_FALSE(w_.FinishObject());
  util::Error err = w_.FinishObject();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "No scope to remove");
  EXPECT_EQ(err, kErrNoScopeToRemove);
  EXPECT_EQ(w_.scopeLevel(), -1);
  EXPECT_EQ(w_.FinishArrayField().message(), "No scope to remove");
  EXPECT_EQ(Out(), "{}}]");
}

TEST_F(RawObjectWriterTest, ObjectsAtTopLevelGetNoSeparator) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(w_.StartObject());
    w_.AddInt64Field("i", i);
    ASSERT_FALSE(w_.FinishObject());
  }
  EXPECT_EQ(Out(), R"({"i":0}{"i":1})");
}

TEST_F(RawObjectWriterTest, NamesAndValuesAreEscapedByTheStream) {
  ASSERT_FALSE(w_.StartObject());
  w_.AddStringField("k\"<", "a\nb&", OmitEmptyString);
  ASSERT_FALSE(w_.StartArrayField("t"));
  w_.AddStringValue("\\");
  ASSERT_FALSE(w_.FinishArrayField());
  ASSERT_FALSE(w_.FinishObject());
  EXPECT_EQ(Out(), R"({"k\"\u003c":"a\nb\u0026","t":["\\"]})");
  auto parsed = nlohmann::json::parse(Out());
  EXPECT_EQ(parsed["k\"<"], "a\nb&");
}

TEST(RawObjectWriterIndent, LineBreaksFollowOpenersAndSeparatorsAndPrecedeClosers) {
  Stream stream(StreamConfig{.indentStep = 2});
  RawObjectWriter w = NewRawObjectWriter(stream);
  ASSERT_FALSE(w.StartObject());
  w.AddStringField("a", "x", OmitEmptyString);
  ASSERT_FALSE(w.StartArrayField("tags"));
  w.AddStringValue("t1");
  w.AddStringValue("t2");
  ASSERT_FALSE(w.FinishArrayField());
  ASSERT_FALSE(w.FinishObject());
  EXPECT_EQ(stream.Buffer(),
            "{\n"
            "  \"a\":\"x\",\n"
            "  \"tags\":[\n"
            "    \"t1\",\n"
            "    \"t2\"\n"
            "  ]\n"
            "}");
}

TEST(RawObjectWriterFlush, PassesOutputToDestinationAndReportsItsError) {
  std::ostringstream out;
  Stream stream(out, StreamConfig{.bufferSize = 1 << 20});
  RawObjectWriter w = NewRawObjectWriter(stream);
  ASSERT_FALSE(w.StartObject());
  w.AddInt64Field("n", 7);
  ASSERT_FALSE(w.FinishObject());
  EXPECT_EQ(out.str(), "");  // still buffered
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out.str(), R"({"n":7})");
  EXPECT_EQ(stream.Buffer(), "");

  int calls = 0;
  Stream failing(
      [&](std::string_view) {
        ++calls;
        return util::MakeError("disk full");
      },
      StreamConfig{});
  RawObjectWriter fw = NewRawObjectWriter(failing);
  ASSERT_FALSE(fw.StartObject());
  ASSERT_FALSE(fw.FinishObject());
  EXPECT_EQ(fw.Flush().message(), "disk full");
  ASSERT_FALSE(fw.StartObject());
  EXPECT_EQ(fw.Flush().message(), "disk full");  // sticky, not retried
  EXPECT_EQ(calls, 1);
}

TEST(RawObjectWriterFlush, LargeBodyReachesDestinationInChunks) {
  std::string received;
  int chunks = 0;
  Stream stream(
      [&](std::string_view c) {
        received.append(c);
        ++chunks;
        return util::Error{};
      },
      StreamConfig{.bufferSize = 64});
  RawObjectWriter w = NewRawObjectWriter(stream);
  ASSERT_FALSE(w.StartObject());
  ASSERT_FALSE(w.StartArrayField("v"));
  for (int i = 0; i < 100; ++i) w.AddStringValue("value-" + std::to_string(i));
  ASSERT_FALSE(w.FinishArrayField());
  ASSERT_FALSE(w.FinishObject());
  EXPECT_LT(stream.Buffer().size(), 64u);
  ASSERT_FALSE(w.Flush());
  EXPECT_GT(chunks, 10);
  auto parsed = nlohmann::json::parse(received);
  ASSERT_EQ(parsed["v"].size(), 100u);
  EXPECT_EQ(parsed["v"][99], "value-99");
}

}  // namespace
}  // namespace kelvane::json
