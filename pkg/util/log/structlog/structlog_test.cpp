/*
 * Most tests here drive a structured-logging core against the log facade and read back what a
 * Recorder received. An Entry and its fields pass through Check, then Write, then the facade's
 * level filter and formatting into the Recorder, whose records the assertions compare. The facade
 * is state shared by the whole process, so a test calls Setup before logging and the fixture
 * resets it around each case. The two tests at the end use no facade and check value text and the
 * encoders directly.
 */
#include "pkg/util/log/structlog/structlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/log/logtest.h"

namespace kelvane::structlog {
namespace {

using log::logtest::Recorder;

class StructlogTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a logger from leaking between tests; NothingIsEnabledBeforeSetup
  // fails if an earlier logger is still installed.
  void SetUp() override { log::logtest::ResetForTest(); }
  void TearDown() override { log::logtest::ResetForTest(); }
  std::shared_ptr<Recorder> Setup(std::string_view level) {
    auto rec = std::make_shared<Recorder>();
    log::SetupLogger(rec, level);
    return rec;
  }
  static Entry At(Level level, std::string message) {
    Entry e;
    e.level = level;
    e.message = std::move(message);
    return e;
  }
  // What the structured logger does with an entry.
  static void Log(const std::shared_ptr<const Core>& core, const Entry& e, std::vector<Field> fields = {}) {
    // Check yields null for a filtered entry, so Write, and with it the encoding of the fields, is
    // skipped.
    if (auto ce = core->Check(e, nullptr)) (void)ce->Write(fields);
  }
  // Returns a vector and not a map because order and repeated keys both matter: one test expects
  // grpc/server/port twice.
  static std::vector<std::pair<std::string, std::string>> Pairs(const Recorder::Record& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : r.context) out.emplace_back(p.key, p.value);
    return out;
  }
};

// Counts how often it is encoded, which shows whether a field was marshaled at all. The counter is
// mutable because marshaling is const.
class CountingObject : public ObjectMarshaler {
 public:
  util::Error MarshalLogObject(ObjectEncoder& enc) const override {
    calls++;
    enc.AddString("host", "web-01");
    enc.AddInt32("port", 8080);
    return {};
  }
  mutable int calls = 0;
};

// Mixes two integer widths with a nested object, so a single array covers scalar and map elements.
class Ints : public ArrayMarshaler {
 public:
  util::Error MarshalLogArray(ArrayEncoder& enc) const override {
    enc.AppendInt(1);
    enc.AppendUint8(2);
    return enc.AppendObject(CountingObject());
  }
};

TEST_F(StructlogTest, LevelsMapToTheFacade) {
  struct {
    Level in;
    log::LogLevel out;
  } cases[] = {
      {Level::Debug, log::LogLevel::Debug},     {Level::Info, log::LogLevel::Info},
      {Level::Warn, log::LogLevel::Warn},       {Level::Error, log::LogLevel::Error},
      {Level::DPanic, log::LogLevel::Critical}, {Level::Panic, log::LogLevel::Critical},
      {Level::Fatal, log::LogLevel::Critical},  {static_cast<Level>(42), log::LogLevel::Trace},
  };
  for (const auto& c : cases) EXPECT_EQ(FacadeLevel(c.in), c.out) << static_cast<int>(c.in);

  auto rec = Setup("trace");
  auto core = NewStructuredCore();
  Log(core, At(Level::Error, "e"));
  Log(core, At(Level::Fatal, "f"));
  // Level 42 is outside the enum and maps to Trace, yet the core drops it even with the logger at
  // "trace", hence two records and not three.
  Log(core, At(static_cast<Level>(42), "never"));
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::LogLevel::Error);
  EXPECT_EQ(records[1].level, log::LogLevel::Critical);
}

TEST_F(StructlogTest, NothingIsEnabledBeforeSetup) {
  auto core = NewStructuredCore();
  for (Level l : {Level::Debug, Level::Info, Level::Error, Level::Fatal}) EXPECT_FALSE(core->Enabled(l));
  Log(core, At(Level::Error, "early"));
  auto rec = Setup("info");
  EXPECT_TRUE(rec->Messages().empty());  // not buffered for the replay
}

TEST_F(StructlogTest, FilteredEntriesAreNeverEncoded) {
  auto rec = Setup("info");
  auto core = NewStructuredCore();
  auto obj = std::make_shared<CountingObject>();
  EXPECT_EQ(core->Check(At(Level::Debug, "debug"), nullptr), nullptr);
  Log(core, At(Level::Debug, "debug"), {Object("peer", obj)});
  // Object holds only the pointer until the entry is written, so the dropped debug entry leaves
  // the count at 0 and the info entry raises it to 1.
  EXPECT_EQ(obj->calls, 0);
  Log(core, At(Level::Info, "info"), {Object("peer", obj)});
  EXPECT_EQ(obj->calls, 1);
  EXPECT_THAT(rec->Messages(), ::testing::ElementsAre("info"));
}

TEST_F(StructlogTest, FieldsNamespacesAndObjects) {
  auto rec = Setup("info");
  // Order matters: "component" comes before the namespaces and keeps its bare key, while later
  // fields get the prefix "grpc/server/".
  auto core = NewStructuredCore()->With(std::vector<Field>{String("component", "receiver"), Namespace("grpc"),
                                                            Namespace("server")});
  // The object is flattened into the open namespace: its own key "peer" vanishes and its port
  // follows the plain port under the same key. The array becomes one string.
  Log(core, At(Level::Info, "first"),
      {Int64("port", 4317), Object("peer", std::make_shared<CountingObject>()),
       Array("list", std::make_shared<Ints>())});
  Log(core, At(Level::Warn, "second"), {Bool("ok", false)});
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(Pairs(records[0]), ::testing::ElementsAre(P{"component", "receiver"}, P{"grpc/server/port", "4317"},
                                                        P{"grpc/server/host", "web-01"}, P{"grpc/server/port", "8080"},
                                                        P{"grpc/server/list", "[1 2 map[host:web-01 port:8080]]"}));
  // The first entry's fields must not show up here; only the context given to With carries over.
  EXPECT_THAT(Pairs(records[1]), ::testing::ElementsAre(P{"component", "receiver"}, P{"grpc/server/ok", "false"}));
}

TEST_F(StructlogTest, WithLeavesTheParentAlone) {
  auto rec = Setup("info");
  auto parent = NewStructuredCore();
  auto child = parent->With(std::vector<Field>{String("a", "1")});
  Log(parent, At(Level::Info, "parent"));
  Log(child, At(Level::Info, "child"));
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].context.empty());
  EXPECT_EQ(records[1].context.size(), 1u);
}

TEST_F(StructlogTest, ContextIsScrubbedAndCallerKept) {
  auto rec = Setup("info");
  Entry e = At(Level::Info, "connected");
  e.caller = EntryCaller{true, "/src/otlp/receiver.cpp", 42, "Receiver::Start"};
  Log(NewStructuredCore(), e, {String("password", "hunter2")});
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  // The mask has eight characters for a seven-character value, so it does not mirror the length.
  EXPECT_EQ(records[0].context[0].value, "********");
  EXPECT_EQ(records[0].file, "/src/otlp/receiver.cpp");
  EXPECT_EQ(records[0].line, 42u);
}

TEST_F(StructlogTest, SyncFlushesTheFacade) {
  auto rec = Setup("info");
  // A util::Error tests true when it holds an error, so false means success.
  EXPECT_FALSE(NewStructuredCore()->Sync());
  EXPECT_EQ(rec->Flushes(), 1);
}

// The largest 64-bit value would print as -1 if it went through a signed type. 0.1f needs its
// width of 32, since widened to double its shortest text has many more digits. Map keys print
// sorted, whatever their order of insertion.
TEST(StructlogValue, DefaultTextForms) {
  using namespace std::chrono_literals;
  struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value::String("text"), "text"},
      {Value::Binary({1, 2, 255}), "[1 2 255]"},
      {Value::Bool(true), "true"},
      {Value::Int(-5, 8), "-5"},
      {Value::Uint(18446744073709551615u), "18446744073709551615"},
      {Value::Float(1e6), "1e+06"},
      {Value::Float(0.1f, 32), "0.1"},
      {Value::Complex({1, -2}), "(1-2i)"},
      {Value::Complex({0.5, 2}), "(0.5+2i)"},
      {Value::Duration(90s), "1m30s"},
      {Value::MakeList({Value::Int(1), Value::String("a")}), "[1 a]"},
      {Value::MakeMap({{"b", Value::Int(2)}, {"a", Value::Int(1)}}), "map[a:1 b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want);
}

TEST(StructlogEncoder, CloneAndNamespacesInMaps) {
  Encoder enc;
  enc.AddString("a", "1");
  Encoder copy = enc.Clone();
  copy.AddString("b", "2");
  // One string field fills two slots, key and value. The original stays at 2 after the copy grows
  // to 4, so they share no storage.
  EXPECT_EQ(enc.ctx().size(), 2u);
  EXPECT_EQ(copy.ctx().size(), 4u);

  MapObjectEncoder m;
  m.AddString("top", "x");
  // Here a namespace nests a new map and does not prefix keys, so "inner" lands inside "ns" and
  // "top" stays outside.
  m.OpenNamespace("ns");
  m.AddInt("inner", 1);
  EXPECT_EQ(Value::MakeMap(m.Fields()).String(), "map[ns:map[inner:1] top:x]");
}

}  // namespace
}  // namespace kelvane::structlog
