/*
 * Checks the retry file format from three sides: a round trip through the serializer, hand-built
 * collections and raw bytes, and the protoc tool as an independent reader and writer. Most tests
 * build a serializer over a resolver with chosen keys, add transactions through SerializeTo, take
 * the bytes and hand them to Deserialize, sometimes on a second serializer with other keys. Two
 * kinds of failure are kept apart throughout: bytes that do not decode give an error for the whole
 * file, while a record that cannot be restored only raises failedRecords.
 */
#include "pkg/forwarder/internal/retry/http_transactions_serializer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "pkg/forwarder/internal/retry/retry_file_format.h"
#include "pkg/forwarder/internal/retry/retry_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::forwarder::retry {
namespace {

using testutil::Resolver;
using testutil::Tx;

// Deserialize returns base pointers; the cast gives access to the HTTP fields and yields null for
// another kind of transaction.
std::shared_ptr<transaction::HTTPTransaction> Http(const transaction::TransactionPtr& t) {
  return std::dynamic_pointer_cast<transaction::HTTPTransaction>(t);
}

// An error that converts to false means success, hence EXPECT_FALSE. Taking the bytes also empties
// the serializer, so the caller can use the same one again for reading or for another file.
std::string encodeOne(HTTPTransactionsSerializer& s, const std::shared_ptr<transaction::HTTPTransaction>& t) {
  EXPECT_FALSE(t->SerializeTo(s));
  auto bytes = s.GetBytesAndReset();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// The resolver lists the zz key first on purpose: its placeholder must be 1 all the same, which
// shows that the index follows the sorted order and not the resolver's.
TEST(HTTPTransactionsSerializer, RoundTripKeepsEveryFieldAndKeepsKeysOutOfTheFile) {
  auto r = Resolver({"zz-second-key-0001", "aa-first-key-0002"});
  HTTPTransactionsSerializer s(r);
  auto t = transaction::NewHTTPTransaction();
  t->Domain = testutil::kDomain;
  t->Endpoint = {"/api/v1/series?api_key=zz-second-key-0001", "series_v1"};
  // The explicit length of 10 keeps the zero byte and the text after it; without it the string
  // would end at that zero.
  t->Payload = std::make_shared<const std::string>(std::string("\x78\x9c\x00payload", 10));
  t->Priority = transaction::kTransactionPriorityHigh;
  t->ErrorCount = 3;
  t->Retryable = true;
  t->StorableOnDisk = true;
  t->CreatedAt = util::Time(std::chrono::seconds(1'700'000'123) + std::chrono::milliseconds(987));
  // The second value has the key in the middle of other text, so replacing must work on substrings
  // and not only on whole values.
  t->Headers["Kel-Api-Key"] = {"aa-first-key-0002", "prefix aa-first-key-0002 suffix"};
  t->Headers["Content-Type"] = {"application/json"};

  std::string file = encodeOne(s, t);
  EXPECT_EQ(file.find("zz-second-key-0001"), std::string::npos);
  EXPECT_EQ(file.find("aa-first-key-0002"), std::string::npos);
  // Sorted by bytes: "aa-..." is key 0, "zz-..." key 1.
  EXPECT_NE(file.find(APIKeyPlaceholder(0)), std::string::npos);
  EXPECT_NE(file.find("/api/v1/series?api_key=" + APIKeyPlaceholder(1)), std::string::npos);

  auto got = s.Deserialize(file);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->failedRecords, 0);
  ASSERT_EQ(got->transactions.size(), 1u);
  auto back = Http(got->transactions[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Domain, testutil::kDomain);
  EXPECT_EQ(back->Endpoint.Route, t->Endpoint.Route);
  EXPECT_EQ(back->Endpoint.Name, "series_v1");
  EXPECT_EQ(back->Headers, t->Headers);
  EXPECT_EQ(*back->Payload, *t->Payload);
  EXPECT_EQ(back->ErrorCount, 3);
  EXPECT_EQ(back->Priority, transaction::kTransactionPriorityHigh);
  EXPECT_TRUE(back->Retryable);
  // Not read from the file: Deserialize sets it on every transaction it restores.
  EXPECT_TRUE(back->StorableOnDisk);
  // The 987 milliseconds are gone, since a record holds whole seconds.
  EXPECT_EQ(back->CreatedAt, util::Time(std::chrono::seconds(1'700'000'123)));
  EXPECT_TRUE(back->AttemptHandler);
  EXPECT_TRUE(back->CompletionHandler);
}

TEST(HTTPTransactionsSerializer, PlaceholderBytes) {
  EXPECT_EQ(APIKeyPlaceholder(12), std::string("\xFE" "API_KEY" "\xFE" "12" "\xFE"));
}

TEST(HTTPTransactionsSerializer, OverlappingKeysFollowSortedOrderAndNeverOverlap) {
  HTTPTransactionsSerializer s(Resolver({"abcd", "abc"}));
  // Sorted, abc is key 0 and abcd is key 1. At position 1 both match and key 0 wins, which leaves
  // the d as plain text; the scan then goes on at d and finds abc once more.
  EXPECT_EQ(s.replaceAPIKeys("xabcdabc"), "x" + APIKeyPlaceholder(0) + "d" + APIKeyPlaceholder(0));
  HTTPTransactionsSerializer none(Resolver({}));
  EXPECT_EQ(none.replaceAPIKeys("abc"), "abc");
}

// A key set that changed between writing and reading must never send a
// record under another key.
TEST(HTTPTransactionsSerializer, ChangedKeySetRestoresOnlyTheSameKey) {
  // In this file key-b has index 0 and key-c has index 1, and the fingerprints are stored in that
  // order.
  HTTPTransactionsSerializer writer(Resolver({"key-b", "key-c"}));
  ASSERT_FALSE(Tx("p1", 0, 0, "key-b")->SerializeTo(writer));
  ASSERT_FALSE(Tx("p2", 0, 0, "key-c")->SerializeTo(writer));
  auto file = writer.GetBytesAndReset();
  ASSERT_TRUE(file.has_value());

  struct Case {
    const char* name;
    std::vector<std::string> readerKeys;
    std::vector<std::string> wantPayloads;
    std::vector<std::string> wantKeys;
    int wantFailed;
  };
  // Take "key removed": p1 carries index 0, whose fingerprint is that of key-b, and the reader has
  // no such key, so the record fails. p2 carries index 1, the fingerprint of key-c, and gets the
  // reader's key 0.
  const std::vector<Case> cases = {
      {"same keys", {"key-c", "key-b"}, {"p1", "p2"}, {"key-b", "key-c"}, 0},
      // "key-a" sorts first: index 0 now names another key.
      {"key added before", {"key-a", "key-b", "key-c"}, {"p1", "p2"}, {"key-b", "key-c"}, 0},
      {"key removed", {"key-c"}, {"p2"}, {"key-c"}, 1},
      {"key replaced", {"key-b", "key-z"}, {"p1"}, {"key-b"}, 1},
      {"no keys", {}, {}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<log::logtest::Recorder>();
    // Each case gets a fresh recorder, so the messages counted below come from this case alone.
    log::logtest::ResetForTest();
    log::SetupLogger(rec, "debug");
    HTTPTransactionsSerializer reader(Resolver(c.readerKeys));
    auto got = reader.Deserialize(*file);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->failedRecords, c.wantFailed);
    EXPECT_EQ(testutil::Payloads(got->transactions), c.wantPayloads);
    std::vector<std::string> keys;
    for (const auto& t : got->transactions) keys.push_back(transaction::GetHeader(Http(t)->Headers, "kel-api-key"));
    EXPECT_EQ(keys, c.wantKeys);
    // Every failed record must also leave its line in the log, so the number of messages has to
    // equal failedRecords.
    int missing = 0;
    for (const auto& m : rec->Messages()) {
      if (m == "Error when deserializing a transaction: cannot restore the transaction as an API Key is missing")
        missing++;
    }
    EXPECT_EQ(missing, c.wantFailed);
  }
  // Takes the last recorder out again, so that later tests do not log into it.
  log::logtest::ResetForTest();
}

// A file from a writer that stored no key fingerprints maps placeholders by
// index, and an index with no key fails that record.
TEST(HTTPTransactionsSerializer, FileWithoutFingerprintsMapsByIndex) {
  // api_key_ids is left empty, which is what makes the reader map by index. The reader has one
  // key: placeholder 0 becomes only-key, and placeholder 1 has no key to name.
  HttpTransactionProtoCollection c;
  for (int i : {0, 1}) {
    HttpTransactionProto rec;
    rec.Endpoint = {"/api/v2/series", "series_v2"};
    rec.Headers["Kel-Api-Key"].values = {APIKeyPlaceholder(i)};
    rec.Payload = "p" + std::to_string(i);
    c.values.push_back(rec);
  }
  HTTPTransactionsSerializer reader(Resolver({"only-key"}));
  auto got = reader.Deserialize(EncodeCollection(c));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->failedRecords, 1);
  ASSERT_EQ(got->transactions.size(), 1u);
  EXPECT_EQ(transaction::GetHeader(Http(got->transactions[0])->Headers, "kel-api-key"), "only-key");
}

TEST(HTTPTransactionsSerializer, RefusedTransactionsAndRecords) {
  HTTPTransactionsSerializer s(Resolver());
  auto other = Tx("p", 0, 0, "key-one", "https://elsewhere.example");
  // The domain is compared before the priority is looked at, so each of these two transactions
  // breaks just one rule.
  EXPECT_EQ(s.Add(*other).message(),
            "the domain of the transaction https://elsewhere.example does not match the domain "
            "https://intake.example");
  auto odd = Tx("p", 0, 7);
  EXPECT_EQ(s.Add(*odd).message(), "Unsupported priority 7");

  // Stored priorities other than NORMAL and HIGH fail their record only; the
  // Domain field of a file is ignored.
  HttpTransactionProtoCollection c;
  // The bad record comes first, so the test also shows that reading goes on behind a failure.
  HttpTransactionProto bad;
  bad.priority = 2;
  bad.Payload = "bad";
  HttpTransactionProto good;
  good.Domain = "https://ignored.example";
  good.Payload = "good";
  c.values = {bad, good};
  auto got = s.Deserialize(EncodeCollection(c));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->failedRecords, 1);
  ASSERT_EQ(got->transactions.size(), 1u);
  // The domain is the resolver's, even though the record names another one and has an empty route.
  EXPECT_EQ(Http(got->transactions[0])->Domain, testutil::kDomain);
  EXPECT_EQ(Http(got->transactions[0])->Endpoint.Route, "");
}

TEST(RetryFileFormat, MalformedBytesGiveAnErrorNeverACrash) {
  HTTPTransactionsSerializer s(Resolver());
  ASSERT_FALSE(Tx("payload")->SerializeTo(s));
  std::string good = *s.GetBytesAndReset();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The lengths are given explicitly because some of the inputs contain zero bytes, at which a
  // plain literal would end. Each input breaks the encoding itself, so the whole file is refused
  // and no transaction before the damage is handed out.
  const std::vector<Case> cases = {
      {"truncated record", good.substr(0, good.size() - 3)},
      {"truncated varint", std::string("\x08\x80", 2)},
      {"varint overflow", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11)},
      {"length past the end", std::string("\x12\x05\x0a", 3)},
      {"huge length", std::string("\x12\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10)},
      {"wrong wire type for values", std::string("\x10\x01", 2)},
      {"wrong wire type inside a record", std::string("\x12\x02\x28\x00", 2) + std::string("\x2a\x00", 2)},
      {"group wire type", std::string("\x0b", 1)},
      {"field number 0", std::string("\x00\x01", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s.Deserialize(c.bytes);
    EXPECT_FALSE(got.has_value());
  }
  // Unknown fields of every kind are skipped.
  std::string withUnknown = good + std::string("\x78\x05", 2) + std::string("\x81\x01", 2) + "12345678" +
                            std::string("\x8a\x01\x02hi", 5) + std::string("\x95\x01", 2) + "1234";
  // The appended fields take a varint, eight fixed bytes, a length with its text, and four fixed
  // bytes. A wrong step over one of them would make the next tag start in the wrong place. The
  // tags stand in literals of their own because a digit right behind a hexadecimal escape would be
  // read as part of it.
  auto got = s.Deserialize(withUnknown);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(testutil::Payloads(got->transactions), std::vector<std::string>{"payload"});
  // An empty collection is a valid empty file.
  auto empty = s.Deserialize("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->transactions.empty());
}

TEST(RetryFileFormat, EmptyRecordStillCarriesItsEndpoint) {
  HttpTransactionProtoCollection c;
  c.values.emplace_back();
  // version 1, then one record holding only an empty Endpoint.
  EXPECT_EQ(EncodeCollection(c), std::string("\x08\x01\x12\x02\x12\x00", 6));
  // Without records just the version is left, so even an empty collection does not encode to zero
  // bytes.
  HttpTransactionProtoCollection none;
  EXPECT_EQ(EncodeCollection(none), std::string("\x08\x01", 2));
}

// protoc, with the schema of the file, reads what we write and writes what
// we read.
class ProtocPeer : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a machine without protoc reports
  // these tests as skipped and not as failed.
  void SetUp() override {
    if (::access("/usr/bin/protoc", X_OK) != 0) GTEST_SKIP() << "protoc is not installed";
    std::ofstream(dir_.sub("HttpTransactionProto.proto")) << R"(syntax = "proto3";
package forwarder;
message EndpointProto { string route = 1; string name = 2; }
message HeaderValuesProto { repeated string values = 1; }
enum TransactionPriorityProto { NORMAL = 0; HIGH = 1; }
message HttpTransactionProto {
  string Domain = 1; EndpointProto Endpoint = 2; map<string, HeaderValuesProto> Headers = 3;
  bytes Payload = 4; int64 ErrorCount = 5; int64 CreatedAt = 6; bool Retryable = 7;
  TransactionPriorityProto priority = 8;
}
message HttpTransactionProtoCollection { int32 version = 1; repeated HttpTransactionProto values = 2; }
)";
  }
  // Runs protoc over a file and returns its output; mode is "decode" (bytes to text) or "encode"
  // (text to bytes). The schema is found through -I in the temporary folder where SetUp wrote it.
  std::string protoc(const std::string& mode, const std::string& input) {
    std::string in = dir_.sub("in"), out = dir_.sub("out");
    // The unnamed stream closes at the end of this statement, so the input is fully on disk before
    // the command reads it.
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = "/usr/bin/protoc -I" + dir_.path() + " --" + mode +
                      "=forwarder.HttpTransactionProtoCollection HttpTransactionProto.proto < " + in + " > " + out +
                      " 2>&1";
    // 2>&1 sends the messages of protoc to the output file too; a non-zero exit fails the test
    // here, before that text could pass for a result.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  testutil::TempDir dir_;
};

TEST_F(ProtocPeer, ReadsOurFiles) {
  // With no keys there are neither placeholders nor fingerprints, so the file holds just the
  // fields this schema knows.
  HTTPTransactionsSerializer s(Resolver({}));
  auto t = Tx("body", 0, transaction::kTransactionPriorityHigh, "");
  t->Headers.clear();
  t->Headers["Content-Type"] = {"application/json", "text/plain"};
  t->ErrorCount = 2;
  ASSERT_FALSE(t->SerializeTo(s));
  std::string text = protoc("decode", *s.GetBytesAndReset());
  // Looks for single fragments and not for the whole text, so the layout and the order of the
  // printed fields do not matter.
  for (const char* want : {"version: 1", "route: \"/api/v2/series\"", "name: \"series_v2\"", "key: \"Content-Type\"",
                           "values: \"application/json\"", "values: \"text/plain\"", "Payload: \"body\"",
                           "ErrorCount: 2", "CreatedAt: 1700000000", "Retryable: true", "priority: HIGH"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
}

// Covers input our own writer need not produce, such as a filled Domain field, which must not
// disturb reading, and a header without values.
TEST_F(ProtocPeer, WeReadItsFiles) {
  std::string bytes = protoc("encode", R"(version: 1
values { Domain: "x" Endpoint { route: "/r" name: "n" }
         Headers { key: "A" value { values: "1" values: "2" } }
         Headers { key: "B" value { } }
         Payload: "pl" ErrorCount: 5 CreatedAt: 1600000000 Retryable: true priority: HIGH })");
  HTTPTransactionsSerializer s(Resolver({}));
  auto got = s.Deserialize(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->transactions.size(), 1u);
  auto t = Http(got->transactions[0]);
  EXPECT_EQ(t->Endpoint.Route, "/r");
  EXPECT_EQ(t->Endpoint.Name, "n");
  EXPECT_EQ(t->Headers["A"], (std::vector<std::string>{"1", "2"}));
  // contains comes first, because operator[] would create a missing header and the check for an
  // empty list would then pass by itself.
  ASSERT_TRUE(t->Headers.contains("B"));
  EXPECT_TRUE(t->Headers["B"].empty());
  EXPECT_EQ(*t->Payload, "pl");
  EXPECT_EQ(t->ErrorCount, 5);
  EXPECT_EQ(t->Priority, transaction::kTransactionPriorityHigh);
  EXPECT_EQ(t->CreatedAt, util::Time(std::chrono::seconds(1'600'000'000)));
}

}  // namespace
}  // namespace kelvane::forwarder::retry
