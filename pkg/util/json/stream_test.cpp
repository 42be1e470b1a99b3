#include "pkg/util/json/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/util/json_writer.h"

namespace kelvane::json {
namespace {

TEST(Stream, EscapesHtmlUnlessTurnedOff) {
  Stream escaped;
  escaped.WriteObjectField("<k>");
  escaped.WriteString("a&b\xe2\x80\xa8\xff");
  EXPECT_EQ(escaped.Buffer(), R"("\u003ck\u003e":"a\u0026b\u2028\ufffd")");

  Stream raw(StreamConfig{.escapeHTML = false});
  raw.WriteObjectField("<k>");
  raw.WriteString("a&b\xe2\x80\xa8\xff");
  EXPECT_EQ(raw.Buffer(), R"("<k>":"a&b\u2028\ufffd")");
}

TEST(Stream, WritesToAJsonSink) {
  struct Sink : util::JsonSink {
    std::string got;
    util::Error Write(std::string_view data) override {
      got.append(data);
      return {};
    }
  } sink;
  Stream s(sink);
  s.WriteArrayStart();
  s.WriteInt64(-5);
  s.WriteMore();
  s.WriteRaw("true");
  s.WriteArrayEnd();
  EXPECT_EQ(sink.got, "");
  ASSERT_FALSE(s.Flush());
  EXPECT_EQ(sink.got, "[-5,true]");
}

TEST(Stream, UnbalancedClosersNeverUnderflowIndentation) {
  Stream s(StreamConfig{.indentStep = 2});
  s.WriteObjectEnd();
  s.WriteArrayEnd();
  s.WriteObjectStart();
  s.WriteObjectEnd();
  EXPECT_EQ(s.Buffer(), "\n}\n]{\n  \n}");
}

}  // namespace
}  // namespace kelvane::json
