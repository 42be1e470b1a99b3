/*
 * Checks decoding from YAML text down to typed records, through a Cascara object. Each test that
 * needs input loads a small document, unmarshals it or one section of it into a record, and
 * compares the fields. Errors convert to true, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/cascara/cascara.h"

namespace kelvane::cascara {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string name;
  int port = 0;
  template <class F>
  void DecodeFields(F& f) {
    f("name", name);
    f("port", port);
  }
};

// Has one field for each decoding path under test: duration, list, scalar, optional, nested
// records and map.
struct Settings {
  util::Duration timeout{};
  std::vector<std::string> tags;
  bool enabled = false;
  double ratio = 0;
  std::optional<int> limit;
  std::vector<Inner> endpoints;
  std::map<std::string, std::string> labels;
  // Narrow on purpose, so that a modest number such as 300 is out of range.
  int8_t small = 0;
  template <class F>
  void DecodeFields(F& f) {
    f("timeout", timeout);
    f("tags", tags);
    f("enabled", enabled);
    f("ratio", ratio);
    f("limit", limit);
    f("endpoints", endpoints);
    f("labels", labels);
    f("small", small);
  }
};

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { v_.SetConfigType("yaml"); }
  Cascara v_;
};

// Quoted scalars reach the decoder as texts and rely on weak typing: "1" becomes true and "8080" a
// port. The timeout and the tags go through the two default hooks instead, and the label 1 turns
// into text.
TEST_F(DecodeTest, WeakTypingAndDefaultHooks) {
  ASSERT_FALSE(v_.ReadConfig(R"(
section:
  Timeout: 10s
  tags: a,b,c
  enabled: "1"
  ratio: "0.5"
  limit: 3
  endpoints:
    - name: x
      port: "8080"
    - {name: web, port: 9090}
  labels: {k: 1}
)"));
  Settings s;
  ASSERT_FALSE(v_.UnmarshalKey("section", s));
  EXPECT_EQ(s.timeout, 10s);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.limit, 3);
  ASSERT_EQ(s.endpoints.size(), 2u);
  EXPECT_EQ(s.endpoints[0].port, 8080);
  EXPECT_EQ(s.endpoints[1].name, "web");
  EXPECT_EQ(s.labels.at("k"), "1");
}

// The number 5 is wrapped as a one-element list, and that element is then converted to text.
TEST_F(DecodeTest, SingleValueWhereAListIsExpected) {
  ASSERT_FALSE(v_.ReadConfig("section:\n  tags: 5\n"));
  Settings s;
  ASSERT_FALSE(v_.UnmarshalKey("section", s));
  EXPECT_EQ(s.tags, std::vector<std::string>{"5"});
}

TEST_F(DecodeTest, CallerHookReplacesTheDefaults) {
  ASSERT_FALSE(v_.ReadConfig("section:\n  timeout: 10s\n  tags: a,b,c\n"));
  Settings s;
  // Passes values through, leaving the decoder without any text conversion by hooks.
  auto identity = [](const Value& from, TargetKind) -> std::expected<Value, util::Error> { return from; };
  util::Error err = v_.UnmarshalKey("section", s, {DecodeHook(identity)});
  EXPECT_TRUE(err);  // "10s" is no number of nanoseconds
  EXPECT_NE(err.message().find("timeout"), std::string::npos) << err.message();
  // Without the splitting hook the text stays whole as one element. It is still decoded although
  // the timeout failed, because fields are handled independently.
  EXPECT_EQ(s.tags, std::vector<std::string>{"a,b,c"});
}

TEST_F(DecodeTest, AbsentValueLeavesTheTarget) {
  Settings s;
  // Differs from the field's default of 0, so a reset would be noticed.
  s.ratio = 7;
  ASSERT_FALSE(v_.UnmarshalKey("missing", s));
  EXPECT_EQ(s.ratio, 7);
}

// Both bad fields must appear in one message: 300 exceeds the int8_t limit of 127, and "maybe" is
// no boolean.
TEST_F(DecodeTest, ErrorsNameTheField) {
  ASSERT_FALSE(v_.ReadConfig("section:\n  small: 300\n  enabled: maybe\n"));
  Settings s;
  util::Error err = v_.UnmarshalKey("section", s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("small"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("enabled"), std::string::npos) << err.message();
}

struct Top {
  std::string name;
  template <class F>
  void DecodeFields(F& f) {
    f("name", name);
  }
};

TEST_F(DecodeTest, ExactRefusesUnknownKeys) {
  ASSERT_FALSE(v_.ReadConfig("name: a\nextra: 1\n"));
  Top t;
  // The plain call ignores `extra`; only the exact one reports it.
  ASSERT_FALSE(v_.Unmarshal(t));
  EXPECT_EQ(t.name, "a");
  util::Error err = v_.UnmarshalExact(t);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("extra"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace kelvane::cascara
