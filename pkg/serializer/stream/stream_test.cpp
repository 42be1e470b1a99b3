/*
 * Checks the stream compressor and the JSON payload builder by inflating the bodies they produce
 * and comparing the text with what went in. The compressor tests call AddItem by hand and then
 * Close, on buffers the test owns, so they can look at the output between calls. The builder tests
 * feed FakeItems to a build and mostly let CheckBodies verify sizes, JSON and item order. Size
 * limits live in the process-wide configuration and the pack, error and drop counts in
 * process-wide counters, so tests set limits through Limits first and compare counters as
 * differences.
 */
#include "pkg/serializer/stream/stream.h"

#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/compression/compression_testutil.h"

namespace kelvane::stream {
namespace {

using compression::testutil::Inflate;

// A missing map, a missing name or a value of another type reads as 0, so a baseline can be taken
// before the counter exists.
int64_t Var(const char* map, const char* name) {
  auto m = std::dynamic_pointer_cast<expvar::Map>(expvar::Get(map));
  if (!m) return 0;
  auto v = std::dynamic_pointer_cast<expvar::Int>(m->Get(name));
  return v ? v->Value() : 0;
}

// Sets the two size limits for one test and restores them after.
class Limits {
 public:
  // The old values must be read before the new ones are set, since the destructor puts back what
  // was read here.
  Limits(int64_t compressed, int64_t uncompressed) {
    auto& cfg = config::Global();
    oldC_ = cfg.GetInt("serializer_max_payload_size");
    oldU_ = cfg.GetInt("serializer_max_uncompressed_payload_size");
    cfg.Set("serializer_max_payload_size", compressed);
    cfg.Set("serializer_max_uncompressed_payload_size", uncompressed);
  }
  ~Limits() {
    auto& cfg = config::Global();
    cfg.Set("serializer_max_payload_size", oldC_);
    cfg.Set("serializer_max_uncompressed_payload_size", oldU_);
  }

 private:
  int64_t oldC_, oldU_;
};

// A JSON array whose items are given as texts; some may fail to write.
class FakeItems : public marshaler::StreamJSONMarshaler {
 public:
  // The default of -1 equals no index, so every item is written.
  explicit FakeItems(std::vector<std::string> items, int fail_at = -1) : items_(std::move(items)), failAt_(fail_at) {}
  std::string DescribeItem(int i) const override { return "item " + std::to_string(i); }
  int Len() const override { return static_cast<int>(items_.size()); }
  // This and the next two methods return errors, so a build that succeeds cannot have taken its
  // text from them.
  std::expected<std::string, util::Error> MarshalJSON() const override { return std::unexpected(util::Error("x")); }
  std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(marshaler::BufferContext&) const override {
    return std::unexpected(util::Error("x"));
  }
  std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int) const override {
    return std::unexpected(util::Error("x"));
  }
  util::Error WriteHeader(marshaler::JsonStream& s) override {
    s.Raw("{\"items\":[");
    return {};
  }
  util::Error WriteFooter(marshaler::JsonStream& s) override {
    s.Raw("]}");
    return {};
  }
  // Fails before writing anything, so a failing item leaves no partial text in the stream. Item
  // texts go in raw and without separators.
  util::Error WriteItem(marshaler::JsonStream& s, int i) override {
    if (i == failAt_) return util::Error("cannot write");
    s.Raw(items_[i]);
    return {};
  }

 private:
  std::vector<std::string> items_;
  int failAt_;
};

// Item i is an array of its number and a padding string: with pad 3, item 2 takes 9 bytes, such as
// [2,"abc"]. The padding is pseudo-random, so it compresses poorly, and the same seed repeats it
// exactly. The seed must not be 0: the shifts would keep x at 0 and every letter would be 'a'.
std::vector<std::string> NumberedItems(int n, size_t pad, uint64_t seed = 1) {
  std::vector<std::string> out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < n; ++i) {
    std::string s = "[" + std::to_string(i) + ",\"";
    for (size_t k = 0; k < pad; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      s.push_back(static_cast<char>('a' + x % 26));
    }
    out.push_back(s + "\"]");
  }
  return out;
}

// Every body inflates to one JSON document; returns the item numbers in order.
std::vector<int> CheckBodies(const marshaler::Payloads& bodies, int64_t max_compressed, int64_t max_uncompressed) {
  std::vector<int> seen;
  for (const auto& b : bodies) {
    EXPECT_LE(static_cast<int64_t>(b->size()), max_compressed);
    std::string text = Inflate(*b);
    EXPECT_LE(static_cast<int64_t>(text.size()), max_uncompressed + 2);  // the footer may pass the limit
    // The last argument turns parse exceptions off; bad text gives a discarded value instead.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text.substr(0, 200);
    // Indexing a discarded value by key would throw and end the test before the other bodies are
    // checked.
    if (doc.is_discarded()) continue;
    // A missing "items" key fails here too: indexing inserts null, which counts as empty.
    EXPECT_FALSE(doc["items"].empty()) << "a body without items";
    for (const auto& item : doc["items"]) seen.push_back(item[0].get<int>());
  }
  return seen;
}

TEST(CompressorTest, EmptyBodyIsHeaderThenFooter) {
  std::string in, out;
  auto c = NewCompressor(in, out, "{\"a\":[", "]}", ",");
  ASSERT_TRUE(c);
  auto body = (*c)->Close();
  ASSERT_TRUE(body);
  EXPECT_EQ(Inflate(*body), "{\"a\":[]}");
}

TEST(CompressorTest, ItemSizeTestAndSeparator) {
  Limits limits(1000, 100);
  std::string in, out;
  auto c = NewCompressor(in, out, "[", "]", ",");
  ASSERT_TRUE(c);
  // maxUnzippedItemSize is 100 - 2: an item must be shorter than 98.
  EXPECT_EQ((*c)->AddItem(std::string(98, 'x')), ItemTooBigError());
  // The text is now 98 bytes, 1 of header and 97 of item. A separator and "12" would bring it to
  // 101, over the limit of 100.
  EXPECT_FALSE((*c)->AddItem(std::string(97, 'x')));
  // The header counts toward the limit, the footer does not.
  EXPECT_EQ((*c)->AddItem("12"), PayloadFullError());
  auto body = (*c)->Close();
  ASSERT_TRUE(body);
  EXPECT_EQ(Inflate(*body), "[" + std::string(97, 'x') + "]");

  // A second compressor takes over the same two buffers once the first body is closed; nothing of
  // that body may show up in the new one.
  auto d = NewCompressor(in, out, "[", "]", ",");
  ASSERT_TRUE(d);
  EXPECT_FALSE((*d)->AddItem("1"));
  EXPECT_FALSE((*d)->AddItem("2"));
  EXPECT_FALSE((*d)->AddItem("3"));
  EXPECT_EQ(Inflate(*(*d)->Close()), "[1,2,3]");
}

// The test is on the worst-case size, not the real one: 172 equal letters deflate to far less than
// 185 bytes and are still refused. Reaching the bound is already too much, so 171 is the longest
// item accepted.
TEST(CompressorTest, CompressedItemBound) {
  Limits limits(200, 100000);
  std::string in, out;
  auto c = NewCompressor(in, out, "[", "]", ",");
  ASSERT_TRUE(c);
  // maxZippedItemSize = 200 - CompressBound(2) = 185; CompressBound(172) = 185.
  EXPECT_EQ((*c)->AddItem(std::string(172, 'x')), ItemTooBigError());
  EXPECT_FALSE((*c)->AddItem(std::string(171, 'x')));
}

TEST(CompressorTest, BodyClosedAfterFortyRepacks) {
  Limits limits(4096, 10000000);
  std::string in, out;
  auto c = NewCompressor(in, out, "[", "]", ",");
  ASSERT_TRUE(c);
  const int64_t cycles = Var("compressor", "TotalCompressCycles");
  const std::string item(1000, 'a');
  int accepted = 0;
  // An Error is true when it holds a failure, so the loop below stops at the first refusal and
  // keeps its cause.
  util::Error err;
  while (!(err = (*c)->AddItem(item))) ++accepted;
  EXPECT_EQ(err, PayloadFullError());
  EXPECT_EQ(Var("compressor", "TotalCompressCycles") - cycles, kMaxRepacks);
  // Far below both limits: only the repack count closed it.
  EXPECT_LT(out.size(), 2048u);
  auto body = (*c)->Close();
  ASSERT_TRUE(body);
  // Each item brings 1000 bytes and a separator, less the one the first item lacks, plus two
  // brackets: 3 items give 2 + 3003 - 1 = 3004.
  EXPECT_EQ(Inflate(*body).size(), 2 + accepted * 1001 - 1);
  EXPECT_LT(body->size(), 4096u);
}

// When the uncompressed limit alone refuses an item, the pack is counted
// but the pending input stays for Close (the body then needs no sync point);
// a smaller item offered next still fits, as after a real pack.
TEST(CompressorTest, PackRefusedByTheUncompressedLimitWaitsForClose) {
  Limits limits(1000000, 100);
  std::string in, out;
  // value() throws if the compressor cannot be made; ASSERT macros do not work in a lambda that
  // returns a value.
  auto make = [&] { return std::move(NewCompressor(in, out, "[", "]", ",").value()); };
  // The starting count is captured here, once, so later calls return the packs counted since this
  // line.
  auto cycles = [start = Var("compressor", "TotalCompressCycles")] {
    return Var("compressor", "TotalCompressCycles") - start;
  };
  auto c = make();
  EXPECT_FALSE(c->AddItem(std::string(60, 'x')));
  // 61 bytes are held, header included; a separator and 50 more would make 112.
  EXPECT_EQ(c->AddItem(std::string(50, 'y')), PayloadFullError());
  EXPECT_EQ(cycles(), 1);
  // The refusal left the total at 61, so this item brings it to 64. The next one would need 41
  // more, making 105, and is refused.
  EXPECT_FALSE(c->AddItem("12"));
  EXPECT_EQ(c->AddItem(std::string(40, 'z')), PayloadFullError());
  EXPECT_EQ(cycles(), 2);
  auto body = c->Close();
  ASSERT_TRUE(body);
  EXPECT_EQ(Inflate(*body), "[" + std::string(60, 'x') + ",12]");

  // Refused at once: the whole body is compressed in one go at Close, with
  // no sync point in it.
  auto d = make();
  EXPECT_FALSE(d->AddItem(std::string(90, 'x')));
  EXPECT_EQ(d->AddItem(std::string(20, 'y')), PayloadFullError());
  auto whole = d->Close();
  ASSERT_TRUE(whole);
  EXPECT_EQ(Inflate(*whole), "[" + std::string(90, 'x') + "]");
  // The length 4 is needed because the marker starts with NUL bytes, where a plain C string would
  // end.
  EXPECT_EQ(whole->find(std::string("\0\0\xff\xff", 4)), std::string::npos);
}

// A body that never needed a pack is compressed in one go at Close, one
// that did is finished by the stream: both read back as the same text.
TEST(CompressorTest, BodiesWithAndWithoutPacksReadTheSame) {
  std::vector<std::string> items;
  for (int i = 0; i < 400; ++i) {
    // Names repeat every 37 items while the tags all differ, as 7919 and 1000 share no factor:
    // item 38 gets "m.1" and "t:922".
    items.push_back("{\"metric\":\"m." + std::to_string(i % 37) + "\",\"tags\":[\"t:" + std::to_string(i * 7919 % 1000) +
                    "\"]}");
  }
  // The limits last for one call only, as they are restored when the lambda returns. The caller's
  // choice of compressed limit decides whether packs happen.
  auto build = [&](int64_t compressed_limit, int64_t* packs) {
    Limits limits(compressed_limit, 10000000);
    std::string in, out;
    auto c = NewCompressor(in, out, "{\"series\":[", "]}", ",");
    EXPECT_TRUE(c);
    const int64_t cycles = Var("compressor", "TotalCompressCycles");
    for (const auto& item : items) EXPECT_FALSE((*c)->AddItem(item));
    *packs = Var("compressor", "TotalCompressCycles") - cycles;
    auto body = (*c)->Close();
    EXPECT_TRUE(body);
    EXPECT_LE(static_cast<int64_t>(body->size()), compressed_limit);
    return body ? Inflate(*body) : std::string();
  };
  int64_t whole_packs = 0, stream_packs = 0;
  const std::string whole = build(2621440, &whole_packs);
  const std::string streamed = build(8000, &stream_packs);
  EXPECT_EQ(whole_packs, 0);
  EXPECT_GT(stream_packs, 0);
  EXPECT_EQ(whole, streamed);
  // Comparing the two bodies with each other would miss an error they share, so the text is also
  // built by hand.
  std::string want = "{\"series\":[";
  for (size_t i = 0; i < items.size(); ++i) want += (i ? "," : "") + items[i];
  EXPECT_EQ(whole, want + "]}");
}

// Packs end their part of the stream at a sync point (an empty stored
// block on a byte boundary), whatever the content: repeated text, bytes that
// do not compress (stored blocks), short items, mixes, an empty header. The
// bodies read back as the items in order and carry the right checksum.
TEST(CompressorTest, PackedSegmentsReadBackWhateverTheContent) {
  struct Case {
    const char* name;
    size_t itemSize;
    int kind;  // 0 letters from 4, 1 any byte, 2 alternating, 3 one letter
    std::string header;
  };
  const std::vector<Case> cases{{"text", 300, 0, "["},    {"bytes", 700, 1, "["},  {"mixed", 450, 2, "{\"a\":["},
                                {"short", 7, 0, "["},     {"runs", 2000, 3, ""},   {"short bytes", 13, 1, ""}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits(6000, 60000);
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    std::vector<std::string> items;
    // Short items get a higher count to reach about 40000 bytes: size 7 gives 5714 items, while
    // size 300 stays at 600 because 40000 / 300 is only 133.
    const size_t count = std::max<size_t>(600, 40000 / tc.itemSize);
    for (size_t i = 0; i < count; ++i) {
      std::string item;
      for (size_t k = 0; k < tc.itemSize; ++k) {
        const int kind = tc.kind == 2 ? static_cast<int>(i % 2) : tc.kind;
        if (kind == 0) item.push_back(static_cast<char>('a' + next() % 4));
        if (kind == 1) item.push_back(static_cast<char>(next() & 0xff));
        if (kind == 3) item.push_back('z');
      }
      items.push_back(std::move(item));
    }
    std::string in, out, got, want;
    auto c = NewCompressor(in, out, tc.header, "]", ",");
    ASSERT_TRUE(c);
    size_t first = 0;
    int64_t packs = 0;
    // i moves on only when an item is accepted, so a refused item is offered again to the next
    // compressor. An item too big for an empty body ends the test at the ASSERT on the error.
    for (size_t i = 0; i < items.size();) {
      const int64_t cycles = Var("compressor", "TotalCompressCycles");
      util::Error err = (*c)->AddItem(items[i]);
      if (Var("compressor", "TotalCompressCycles") != cycles) {
        ++packs;
        // With fewer than 4 bytes the subtraction below would wrap around and substr would throw.
        // The check comes before err is looked at, so it also covers a pack made by a call that
        // then refuses its item.
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xff\xff", 4));
      }
      if (!err) {
        ++i;
        continue;
      }
      ASSERT_EQ(err, PayloadFullError()) << err.message();
      auto body = (*c)->Close();
      ASSERT_TRUE(body);
      EXPECT_LE(static_cast<int64_t>(body->size()), 6000);
      got += Inflate(*body);
      want += tc.header;
      // The closed body holds items first to i - 1, with a separator before each but its first.
      // Item i, just refused, opens the next body.
      for (size_t k = first; k < i; ++k) want += (k > first ? "," : "") + items[k];
      want += "]";
      first = i;
      // The new compressor is built on in and out while the closed one still exists; the
      // assignment destroys the old one only afterwards.
      c = NewCompressor(in, out, tc.header, "]", ",");
      ASSERT_TRUE(c);
    }
    // The loop ends only after an accepted item, so this last body is never empty.
    auto body = (*c)->Close();
    ASSERT_TRUE(body);
    got += Inflate(*body);
    want += tc.header;
    for (size_t k = first; k < items.size(); ++k) want += (k > first ? "," : "") + items[k];
    want += "]";
    EXPECT_GT(packs, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which can be long and
    // binary.
    EXPECT_TRUE(got == want) << got.size() << " bytes read back, " << want.size() << " written";
  }
}

// The text is compared directly because CheckBodies rejects a body without items.
TEST(JSONPayloadBuilderTest, EmptyMarshalerGivesOneBody) {
  for (bool share : {false, true}) {
    auto b = NewJSONPayloadBuilder(share);
    FakeItems m({});
    auto bodies = b->Build(m);
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_EQ(Inflate(*(*bodies)[0]), "{\"items\":[]}");
  }
}

TEST(JSONPayloadBuilderTest, ItemsKeepOrderAcrossBodiesWithinLimits) {
  struct Case {
    int64_t compressed, uncompressed;
    int items;
    size_t pad;
  } cases[] = {
      {600, 100000, 200, 40},     // compressed limit decides
      {100000, 700, 200, 40},     // uncompressed limit decides
      {2621440, 4194304, 60000, 100},  // the default limits
  };
  for (const auto& c : cases) {
    Limits limits(c.compressed, c.uncompressed);
    auto b = NewJSONPayloadBuilder(false);
    // In the last case 60000 items of about 110 bytes make over 6.5 million bytes, more than the
    // 4194304 one body may hold, so several bodies are certain.
    FakeItems m(NumberedItems(c.items, c.pad));
    auto bodies = b->Build(m);
    ASSERT_TRUE(bodies);
    EXPECT_GT(bodies->size(), 1u) << c.compressed;
    auto seen = CheckBodies(*bodies, c.compressed, c.uncompressed);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.items));
    for (int i = 0; i < c.items; ++i) ASSERT_EQ(seen[i], i);
  }
}

// A build that fills bodies to the default limits leaves the shared
// buffers small, and the next build on them reads the same.
TEST(JSONPayloadBuilderTest, SharedBuffersOfALargeBuildAreGivenBack) {
  // The small build in the middle runs on buffers a large one has used, and the third build has to
  // grow them again.
  auto b = NewJSONPayloadBuilder(true);
  for (const auto& [items, pad] :
       {std::pair{60000, size_t{100}}, std::pair{50, size_t{10}}, std::pair{60000, size_t{100}}}) {
    FakeItems m(NumberedItems(items, pad));
    auto bodies = b->Build(m);
    ASSERT_TRUE(bodies);
    auto seen = CheckBodies(*bodies, 2621440, 4194304);
    ASSERT_EQ(seen.size(), static_cast<size_t>(items));
    for (int i = 0; i < items; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_LE(b->SharedBufferBytes(), size_t{2} << 20) << items << " items";
  }
}

TEST(JSONPayloadBuilderTest, FailingItemIsSkipped) {
  const int64_t errors = Var("jsonstream", "WriteItemErrors");
  auto b = NewJSONPayloadBuilder(true);
  FakeItems m(NumberedItems(5, 3), 2);
  auto bodies = b->Build(m);
  ASSERT_TRUE(bodies);
  // The limits passed here are too high to matter. The bodies must still parse, so the skipped
  // item 2 may not leave a doubled separator.
  EXPECT_EQ(CheckBodies(*bodies, 1 << 30, 1 << 30), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(Var("jsonstream", "WriteItemErrors"), errors + 1);
}

TEST(JSONPayloadBuilderTest, OversizedItemPolicies) {
  Limits limits(100000, 300);
  auto items = NumberedItems(4, 10);
  // This item takes 406 bytes against a limit of 300, while the others take 16. It must be
  // replaced before m copies the list.
  items[1] = "[1,\"" + std::string(400, 'z') + "\"]";
  FakeItems m(items);
  auto b = NewJSONPayloadBuilder(false);

  auto failed = b->BuildWithOnErrItemTooBigPolicy(m, FailOnOversizedItem);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ItemTooBigError());
  EXPECT_EQ(failed.error().message(), "item alone exceeds maximum payload size");

  const int64_t drops = Var("jsonstream", "ItemDrops");
  // Runs on the same builder and items as the failed build, which therefore must leave both
  // usable.
  auto dropped = b->BuildWithOnErrItemTooBigPolicy(m, DropOversizedItem);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(CheckBodies(*dropped, 100000, 300), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(Var("jsonstream", "ItemDrops"), drops + 1);
}

TEST(JSONPayloadBuilderTest, SharedBuildersRunOneAfterAnother) {
  Limits limits(2000, 100000);
  auto b = NewJSONPayloadBuilder(true);
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes only its own element and the vector never moves.
  std::vector<std::vector<int>> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FakeItems m(NumberedItems(300, 30, t + 1));
      auto bodies = b->Build(m);
      // A failed build leaves its result empty, and the size check after the joins reports it.
      if (bodies) results[t] = CheckBodies(*bodies, 2000, 100000);
    });
  }
  // All threads must finish before results is read, and destroying a joinable std::thread would
  // terminate the process.
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(r[i], i);
  }
}

}  // namespace
}  // namespace kelvane::stream
