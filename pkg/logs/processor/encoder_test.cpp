/*
 * Pins the exact output of each encoder for messages whose host, source, tags and times are all
 * known. The helpers build a message over a source, and the fixture supplies a fixed hostname and
 * a fake clock that the encoders read through a reference. Tests pass the redacted text separately
 * from the message's content, mostly with different values, so the output shows which of the two
 * an encoder used. The batch test moves the clock between encodings, since a time read too often
 * or kept too long shows only then.
 */
#include "pkg/logs/processor/encoder.h"

#include <gtest/gtest.h>

#include "pkg/logs/pb/log.h"

namespace kelvane::logs::processor {
namespace {

using namespace std::chrono_literals;

// 2021-01-01T00:00:00.12345Z
util::Time Start() { return util::Time{} + 1609459200s + 123450000ns; }

// These tags belong to the source's configuration. Msg puts its own on the origin, and the
// encoders join the two lists in different orders, so tests give them distinct values.
std::shared_ptr<config::LogSource> Source(std::string service = "", std::string source = "", std::string category = "",
                                          std::vector<std::string> tags = {}) {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "file";
  c->Service = std::move(service);
  c->Source = std::move(source);
  c->SourceCategory = std::move(category);
  c->Tags = std::move(tags);
  return config::NewLogSource("src", std::move(c));
}

// Timestamp is left at zero, which the JSON encoders replace with the clock's time. An empty
// status stays empty until an encoder sets it to "info".
std::unique_ptr<message::Message> Msg(std::string content, std::shared_ptr<config::LogSource> src,
                                      std::vector<std::string> inputTags = {}, std::string status = "") {
  auto origin = std::make_shared<message::Origin>(std::move(src));
  origin->SetTags(std::move(inputTags));
  return message::NewMessage(std::move(content), std::move(origin), std::move(status), 0);
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { message::SetAgentHostnameForTest("h1"); }
  // Uses EXPECT rather than ASSERT because a gtest ASSERT can't be used in a function that returns
  // a value. After an error the caller still compares whatever is in `out`.
  std::string Encode(const Encoder& e, message::Message& m, std::string_view redacted) {
    std::string out;
    EXPECT_FALSE(e.Encode(m, redacted, out));
    return out;
  }
  // Stands still until a test calls Add. Encoders keep a reference to it, so they are locals of
  // the test body, which end before the fixture does.
  util::FakeClock clock_{Start()};
};

TEST_F(EncoderTest, JSON) {
  JsonEncoder enc(clock_);
  auto m = Msg("raw", Source("web", "nginx", "", {"b:2"}), {"a:1"});
  m->Timestamp = util::Time{} + 1500ms;
  // Valid UTF-8 such as C3 A9 passes through, while <, >, &, control characters and U+2028/U+2029
  // are escaped. The origin's tag a:1 comes before the configured b:2.
  EXPECT_EQ(Encode(enc, *m, "h\xC3\xA9llo \"q\" \\ <b>&\n\r\t\x01\x1f \xE2\x80\xA8\xE2\x80\xA9"),
            "{\"message\":\"h\xC3\xA9llo \\\"q\\\" \\\\ \\u003cb\\u003e\\u0026\\n\\r\\t\\u0001\\u001f "
            "\\u2028\\u2029\",\"status\":\"info\",\"timestamp\":1500,\"hostname\":\"h1\",\"service\":\"web\","
            "\"zrsource\":\"nginx\",\"zrtags\":\"a:1,b:2\"}");
  EXPECT_EQ(m->GetStatus(), "info");  // set by the encoder

  struct Case {
    util::Time ts;
    std::string redacted;
    std::string want;
  };
  // The clock's 1609459200.12345 s is 1609459200123.45 ms, cut to ...123. For -1500us, or -1.5 ms,
  // the result is -1, where rounding down would give -2. In the last case FF and the lone C3 are
  // each replaced, but the U+FFFD already in the input is kept as it is.
  const Case cases[] = {
      // The zero time stands for now (the clock's), in whole milliseconds.
      {util::Time{}, "x",
       "{\"message\":\"x\",\"status\":\"info\",\"timestamp\":1609459200123,\"hostname\":\"h1\",\"service\":\"\","
       "\"zrsource\":\"\",\"zrtags\":\"\"}"},
      // Truncated toward zero, before the epoch too.
      {util::Time{} - 1500us, "x",
       "{\"message\":\"x\",\"status\":\"info\",\"timestamp\":-1,\"hostname\":\"h1\",\"service\":\"\","
       "\"zrsource\":\"\",\"zrtags\":\"\"}"},
      // One U+FFFD per invalid byte; a valid character after it stays whole.
      {util::Time{} + 1ms, "\xFF\xC3\xA9 \xC3 \xEF\xBF\xBD",
       "{\"message\":\"\xEF\xBF\xBD\xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD\",\"status\":\"info\",\"timestamp\":1,"
       "\"hostname\":\"h1\",\"service\":\"\",\"zrsource\":\"\",\"zrtags\":\"\"}"},
  };
  for (const auto& c : cases) {
    auto plain = Msg("raw", Source());
    plain->Timestamp = c.ts;
    EXPECT_EQ(Encode(enc, *plain, c.redacted), c.want);
  }
}

// Within a batch each encoder reads its clock once: a clock that moves
// meanwhile changes nothing until the batch ends; outside one, every
// message gets the time of its own encoding.
TEST_F(EncoderTest, OneTimePerBatch) {
  RawEncoder raw(clock_);
  ProtoEncoder proto(clock_);
  JsonEncoder json(clock_);
  // Seven seconds ahead, so a time cached per thread without regard to the clock would give
  // otherRaw the wrong second.
  util::FakeClock other{Start() + 7s};
  RawEncoder otherRaw(other);
  auto m = Msg("x", Source());
  // The raw form always writes nine fraction digits, so .12345 s becomes .123450000.
  const std::string t0 = "<46>0 2021-01-01T00:00:00.123450000Z h1 - - - - x";
  const std::string t1 = "<46>0 2021-01-01T00:00:01.123450000Z h1 - - - - x";
  const std::string t2 = "<46>0 2021-01-01T00:00:02.123450000Z h1 - - - - x";
  {
    EncodeBatch batch;
    EXPECT_EQ(Encode(raw, *m, "x"), t0);
    clock_.Add(1s);
    EXPECT_EQ(Encode(raw, *m, "x"), t0);
    // A fresh clock read would give 1609459201123 here, because the clock has already moved by one
    // second.
    EXPECT_NE(Encode(json, *m, "x").find("\"timestamp\":1609459200123,"), std::string::npos);
    pb::Log l;
    ASSERT_FALSE(l.Unmarshal(Encode(proto, *m, "x")));
    EXPECT_EQ(l.Timestamp, Start().time_since_epoch().count());
    {
      EncodeBatch inner;  // nested: still the outer batch's time
      EXPECT_EQ(Encode(raw, *m, "x"), t0);
    }
    // The end of the inner batch must not clear the time the outer one still holds.
    EXPECT_EQ(Encode(raw, *m, "x"), t0);
    // Another clock: its own time.
    EXPECT_EQ(Encode(otherRaw, *m, "x"), "<46>0 2021-01-01T00:00:07.123450000Z h1 - - - - x");
  }
  // The second added inside the batch shows only now that the batch has ended.
  EXPECT_EQ(Encode(raw, *m, "x"), t1);
  clock_.Add(1s);
  EXPECT_EQ(Encode(raw, *m, "x"), t2);
  {
    EncodeBatch next;  // a new batch reads the clock again
    EXPECT_EQ(Encode(raw, *m, "x"), t2);
  }
}

// "message" is an object even without an invocation, but "lambda" is then absent. An empty service
// is left out here, where the plain JSON form writes it as an empty string.
TEST_F(EncoderTest, JSONServerless) {
  JsonServerlessEncoder enc(clock_);
  auto noLambda = Msg("raw", Source());
  EXPECT_EQ(Encode(enc, *noLambda, "x"),
            "{\"message\":{\"message\":\"x\"},\"status\":\"info\",\"timestamp\":1609459200123,\"hostname\":\"h1\","
            "\"zrsource\":\"\",\"zrtags\":\"\"}");
  // The ARN takes the place of the agent hostname, and the empty request ID leaves no "request_id"
  // key.
  auto arnOnly = message::NewMessageFromLambda("raw", std::make_shared<message::Origin>(Source()), "warn",
                                               util::Time{} + 2s, "arn:fn", "", 0);
  EXPECT_EQ(Encode(enc, *arnOnly, "x"),
            "{\"message\":{\"message\":\"x\",\"lambda\":{\"arn\":\"arn:fn\"}},\"status\":\"warn\",\"timestamp\":2000,"
            "\"hostname\":\"arn:fn\",\"zrsource\":\"\",\"zrtags\":\"\"}");
  auto full = message::NewMessageFromLambda("raw", std::make_shared<message::Origin>(Source("svc", "lambda")), "",
                                            util::Time{} + 2s, "arn:fn", "r1", 0);
  EXPECT_EQ(Encode(enc, *full, "x"),
            "{\"message\":{\"message\":\"x\",\"lambda\":{\"arn\":\"arn:fn\",\"request_id\":\"r1\"}},\"status\":"
            "\"info\",\"timestamp\":2000,\"hostname\":\"arn:fn\",\"service\":\"svc\",\"zrsource\":\"lambda\","
            "\"zrtags\":\"\"}");
}

// The number in angle brackets is facility times 8 plus severity, as in RFC 5424: with facility 5,
// error gives 5*8+3 = 43, warn 44 and info 46. Empty header fields are written as "-".
TEST_F(EncoderTest, Raw) {
  RawEncoder enc(clock_);
  const std::string t = "2021-01-01T00:00:00.123450000Z";
  struct Case {
    std::string content, redacted, status;
    std::shared_ptr<config::LogSource> src;
    std::vector<std::string> inputTags;
    std::string want;
  };
  // The content as read decides whether a header is added, and the redacted text is what gets
  // written. In "ab<13>1 xyz" the priority, version and space end exactly at byte 8, so it counts
  // as formatted; one more leading byte pushes the space out of that window. "<1000>1 " also fits
  // in 8 bytes but has a four-digit priority, so it gets a header. Configured tags come first here
  // (b:2,a:1), the reverse of the JSON order.
  const Case cases[] = {
      {"boom", "boom", "error", Source(), {}, "<43>0 " + t + " h1 - - - - boom"},
      {"hello",
       "hello",
       "",
       Source("web", "nginx", "", {"b:2"}),
       {"a:1"},
       "<46>0 " + t + " h1 web - - [zr zrsource=\"nginx\"][zr zrtags=\"b:2,a:1\"] hello"},
      {"hello",
       "hello",
       "warn",
       Source("", "", "cat"),
       {},
       "<44>0 " + t + " h1 - - - [zr zrsourcecategory=\"cat\"] hello"},
      // Already RFC 5424: the redacted content unchanged.
      {"<13>1 2021-01-01T00:00:00Z host app - - - hi", "<13>1 masked", "", Source(), {}, "<13>1 masked"},
      {" <13>1 xyz", "r", "", Source(), {}, "r"},
      {"ab<13>1 xyz", "r", "", Source(), {}, "r"},
      {"abc<13>1 xyz", "r", "", Source(), {}, "<46>0 " + t + " h1 - - - - r"},
      {"<1000>1 xyz", "r", "", Source(), {}, "<46>0 " + t + " h1 - - - - r"},
      // Shorter than 8 bytes: always a header.
      {"<13>1 ", "<13>1 ", "", Source(), {}, "<46>0 " + t + " h1 - - - - <13>1 "},
      // Empty content as read: the redacted content as it is.
      {"", "", "", Source(), {}, ""},
      // The raw form keeps bytes as they are.
      {"\xFF", "\xFF", "", Source(), {}, "<46>0 " + t + " h1 - - - - \xFF"},
  };
  for (const auto& c : cases) {
    auto m = Msg(c.content, c.src, c.inputTags, c.status);
    EXPECT_EQ(Encode(enc, *m, c.redacted), c.want) << c.content;
  }
}

// The record is decoded again and checked field by field, so the test doesn't depend on the order
// of fields in the bytes.
TEST_F(EncoderTest, Proto) {
  ProtoEncoder enc(clock_);
  auto m = Msg("raw", Source("web", "nginx", "cat", {"b:2"}), {"a:1"});
  m->Timestamp = util::Time{} + 5s;  // not used: the record carries the current time
  // The byte FF is not valid UTF-8, which a protobuf string must be, so it becomes U+FFFD; the raw
  // form would keep it.
  std::string out = Encode(enc, *m, "masked \xFF");
  pb::Log l;
  ASSERT_FALSE(l.Unmarshal(out));
  EXPECT_EQ(l.Message, "masked \xEF\xBF\xBD");
  EXPECT_EQ(l.Status, "info");
  EXPECT_EQ(l.Timestamp, Start().time_since_epoch().count());
  EXPECT_EQ(l.Hostname, "h1");
  EXPECT_EQ(l.Service, "web");
  EXPECT_EQ(l.Source, "nginx");
  // The category has no field of its own in the checked record: it travels as a tag between the
  // origin's tags and the configured ones.
  EXPECT_EQ(l.Tags, (std::vector<std::string>{"a:1", "sourcecategory:cat", "b:2"}));
  // An encoding longer or shorter than the decoded fields need would fail here.
  EXPECT_EQ(out.size(), l.Size());
}

}  // namespace
}  // namespace kelvane::logs::processor
