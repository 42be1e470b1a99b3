/*
 * Checks the size limits, the computed piece counts, the order of the bodies and the error paths
 * against a fake marshaler whose body size is set to the byte. Tests hand Payloads a FakeMarshaler
 * built from item sizes and a Behaviour, then look at the returned bodies, the piece counts
 * recorded through splitCalls and the published counters. Those counters are shared by the whole
 * process, so tests compare them with values read beforehand.
 */
#include "pkg/serializer/split/split.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/util/compression/compression.h"

namespace kelvane::split {
namespace {

// A marshaler over items of given sizes: its body is the items' bytes one
// after the other; a cut hands out the items in order, in at most n pieces.
struct Behaviour {
  bool failMarshal = false;
  bool failSplit = false;
  bool emptySplit = false;
  // Pieces (not the whole) holding an item of this size fail to serialize.
  size_t poisonSize = 0;
  // Items at odd positions hold incompressible bytes.
  bool mixed = false;
  // Not owned, and null means no recording. Pieces copy the pointer with the rest of the
  // Behaviour, so cuts from later passes land in the same vector, in call order.
  std::vector<int>* splitCalls = nullptr;
};

class FakeMarshaler : public marshaler::JSONMarshaler {
 public:
  // SplitPayload passes true for piece, which is what arms poisonSize; the marshalers built by the
  // tests keep false.
  FakeMarshaler(std::vector<size_t> items, Behaviour b, char fill = 'x', bool piece = false)
      : items_(std::move(items)), b_(b), fill_(fill), piece_(piece) {}

  std::expected<std::string, util::Error> MarshalJSON() const override {
    if (b_.failMarshal) return std::unexpected(util::Error("marshal failed"));
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (piece_ && b_.poisonSize && items_[i] == b_.poisonSize) {
        return std::unexpected(util::Error("poisoned"));
      }
      // The generator is seeded from the item's position, so serializing the same marshaler again
      // gives the same bytes. The splitter serializes an oversized piece a second time before
      // cutting it, and the two sizes then agree.
      if (b_.mixed && i % 2 == 1) {
        uint64_t x = 88172645463325252ull + i;
        for (size_t k = 0; k < items_[i]; ++k) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          out.push_back(static_cast<char>(x));
        }
        continue;
      }
      // Each piece has its own letter so pieces can be told apart.
      out.append(items_[i], static_cast<char>(fill_));
    }
    return out;
  }
  std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(marshaler::BufferContext&) const override {
    return std::unexpected(util::Error("not used"));
  }
  std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int n) const override {
    if (b_.splitCalls) b_.splitCalls->push_back(n);
    if (b_.failSplit) return std::unexpected(util::Error("cannot split"));
    std::vector<std::unique_ptr<marshaler::AbstractMarshaler>> out;
    if (b_.emptySplit) return out;
    // There are no more pieces than items: one item asked for in 2 pieces comes back as one piece
    // of the same size. The last piece takes the remainder, so 5 items in 3 pieces become 1, 1 and
    // 3.
    size_t pieces = std::min<size_t>(n, items_.size());
    size_t per = items_.size() / pieces;
    Behaviour child = b_;
    child.failMarshal = false;
    for (size_t p = 0; p < pieces; ++p) {
      size_t begin = p * per, end = p + 1 == pieces ? items_.size() : begin + per;
      out.push_back(std::make_unique<FakeMarshaler>(
          std::vector<size_t>(items_.begin() + begin, items_.begin() + end), child,
          static_cast<char>(fill_ + static_cast<char>(p)), true));
    }
    return out;
  }

 private:
  std::vector<size_t> items_;
  Behaviour b_;
  char fill_;
  bool piece_;
};

// The map exists only once the splitter has published it, which happens on first use of its
// counters; before that, or for an unknown name, the result is -1.
int64_t Counter(const char* name) {
  auto map = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("splitter"));
  if (!map) return -1;
  auto v = std::dynamic_pointer_cast<expvar::Int>(map->Get(name));
  return v ? v->Value() : -1;
}

std::vector<size_t> Sizes(const marshaler::Payloads& p) {
  std::vector<size_t> out;
  for (const auto& b : p) out.push_back(b->size());
  return out;
}

TEST(SplitTest, LimitIsInclusive) {
  GetPayloadDrops();  // publishes the counters
  const int64_t not_too_big = Counter("NotTooBig"), too_big = Counter("TooBig");
  std::vector<int> calls;
  FakeMarshaler exact({kMaxPayloadSizeCompressed}, {.splitCalls = &calls});
  auto whole = Payloads(exact, false, JSONMarshalFct);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(Sizes(*whole), std::vector<size_t>{kMaxPayloadSizeCompressed});
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Counter("NotTooBig"), not_too_big + 1);

  FakeMarshaler over({kMaxPayloadSizeCompressed / 2, kMaxPayloadSizeCompressed / 2 + 1}, {.splitCalls = &calls});
  auto cut = Payloads(over, false, JSONMarshalFct);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(Sizes(*cut), (std::vector<size_t>{kMaxPayloadSizeCompressed / 2, kMaxPayloadSizeCompressed / 2 + 1}));
  // 2097153 / 2097152 + int(0.5 * 1) + 1
  EXPECT_EQ(calls, std::vector<int>{2});
  EXPECT_EQ(Counter("TooBig"), too_big + 1);
}

TEST(SplitTest, PieceCountFromSizesAndRatio) {
  std::vector<int> calls;
  FakeMarshaler plain(std::vector<size_t>(5, 1000000), {.splitCalls = &calls});
  auto bodies = Payloads(plain, false, JSONMarshalFct);
  ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
  // 5000000 bytes at ratio 1: 3 pieces of 1, 1 and 3 MB; the last is cut
  // again in a second pass.
  EXPECT_EQ(calls, (std::vector<int>{3, 2}));
  // The 3,000,000 byte piece gives 1 + 1 = 2 and is cut into one and two items; 2,000,000 bytes is
  // below the limit of 2,097,152, so the second pass finishes.
  EXPECT_EQ(Sizes(*bodies), (std::vector<size_t>{1000000, 1000000, 1000000, 2000000}));

  // Compressed: the compressed size gives the first term, the ratio the
  // second (four of seven items compress to almost nothing: ratio above 2).
  calls.clear();
  // The three items at odd positions barely compress, so about 3,000,000 of 7,000,000 bytes
  // remain: 1 from the size, 1 from half the ratio of about 2.3, plus 1.
  FakeMarshaler mixed(std::vector<size_t>(7, 1000000), {.mixed = true, .splitCalls = &calls});
  auto raw = mixed.MarshalJSON();
  auto zipped = compression::Compress(*raw);
  ASSERT_TRUE(zipped);
  ASSERT_GT(zipped->size(), kMaxPayloadSizeCompressed);
  auto pieces = Payloads(mixed, true, JSONMarshalFct);
  ASSERT_TRUE(pieces.has_value()) << pieces.error().message();
  ASSERT_FALSE(calls.empty());
  const int ratio_term =
      static_cast<int>(static_cast<double>(raw->size()) / static_cast<double>(zipped->size()) * 0.5);
  EXPECT_GE(ratio_term, 1);
  EXPECT_EQ(calls[0], static_cast<int>(zipped->size() / kMaxPayloadSizeCompressed) + ratio_term + 1);
  EXPECT_GE(pieces->size(), 2u);
  for (const auto& b : *pieces) EXPECT_LE(b->size(), kMaxPayloadSizeCompressed);
}

TEST(SplitTest, RawFormAboveLimitIsTooBigEvenWhenCompressedIsSmall) {
  // One byte over the raw limit in a single repeated letter, which shrinks far below 2 MiB, so it
  // is the raw test that sets the flag.
  FakeMarshaler zeros({kMaxPayloadSizeUnCompressed + 1}, {});
  auto s = CheckSizeAndSerialize(zeros, true, JSONMarshalFct);
  ASSERT_FALSE(s.err);
  EXPECT_LT(s.sent.size(), kMaxPayloadSizeCompressed);
  EXPECT_TRUE(s.too_big);
}

TEST(SplitTest, PiecesOrderedByThePassTheyFitIn) {
  // First pass: three pieces, the first still too big (3 MiB), the others
  // fit; the first is cut again in the second pass.
  const size_t mb = 1024 * 1024;
  std::vector<int> calls;
  // Six items of 4.5 MiB in total: 4.5 / 2 gives 2, plus 1 makes three pieces of two items each.
  // The first holds 3 MiB and is cut in two, so its halves of 1.5 MiB follow the bodies that
  // fitted earlier.
  FakeMarshaler m({mb + mb / 2, mb + mb / 2, mb / 4, mb / 2, mb / 2, mb / 4}, {.splitCalls = &calls}, 'a');
  auto bodies = Payloads(m, false, JSONMarshalFct);
  ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], 3);  // 3.5 MiB / 2 MiB + 0 + 1
  std::vector<char> order;
  for (const auto& b : *bodies) order.push_back((*b)[0]);
  // Pass 1 gives pieces 'a' (too big), 'b', 'c'; pass 2 cuts 'a' into 'a', 'b'.
  EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a', 'b'}));
  EXPECT_EQ(Sizes(*bodies), (std::vector<size_t>{mb / 4 + mb / 2, mb / 2 + mb / 4, mb + mb / 2, mb + mb / 2}));
}

TEST(SplitTest, DropsAndErrors) {
  const size_t big = kMaxPayloadSizeCompressed + 1;
  // The first case spends all three passes because a lone item comes back uncut. An empty cut
  // leaves nothing to retry, so it ends after one pass with neither error nor drop. A failing
  // whole never reaches the loop. In the last case 2,097,159 bytes give 2 pieces, of one and two
  // items, and the one holding the 7 is left out uncounted.
  struct Case {
    const char* name;
    std::vector<size_t> items;
    Behaviour b;
    std::string wantErr;
    size_t wantBodies;
    int wantDrops;
    int wantLoops;
  } cases[] = {
      {"one item never fits", {big}, {}, "", 0, 1, 3},
      {"no pieces from the cut", {big}, {.emptySplit = true}, "", 0, 0, 1},
      {"cut fails", {big}, {.failSplit = true}, "cannot split", 0, 1, 1},
      {"whole marshal fails", {10}, {.failMarshal = true}, "marshal failed", 0, 0, 0},
      {"a piece that fails to serialize is dropped", {big / 2, 7, big / 2}, {.poisonSize = 7}, "", 1, 0, 1},
  };
  for (const auto& c : cases) {
    const int64_t drops = GetPayloadDrops(), loops = Counter("TotalLoops");
    FakeMarshaler m(c.items, c.b);
    auto bodies = Payloads(m, false, JSONMarshalFct);
    EXPECT_EQ(bodies ? "" : bodies.error().message(), c.wantErr) << c.name;
    EXPECT_EQ(bodies ? bodies->size() : 0u, c.wantBodies) << c.name;
    EXPECT_EQ(GetPayloadDrops(), drops + c.wantDrops) << c.name;
    EXPECT_EQ(Counter("TotalLoops"), loops + c.wantLoops) << c.name;
  }
}

TEST(SplitTest, MarshalFunctionsNeedTheirForm) {
  FakeMarshaler m({3}, {});
  EXPECT_TRUE(JSONMarshalFct(m));
  auto r = ProtoMarshalFct(m);
  ASSERT_FALSE(r);
  // The marshal error returns before the size tests, so the flag keeps its default.
  auto s = CheckSizeAndSerialize(m, true, ProtoMarshalFct);
  EXPECT_TRUE(s.err);
  EXPECT_FALSE(s.too_big);
  EXPECT_TRUE(s.sent.empty());
}

TEST(SplitTest, CheckSizeCompressesAndKeepsRaw) {
  FakeMarshaler m({1000}, {});
  auto s = CheckSizeAndSerialize(m, true, JSONMarshalFct);
  ASSERT_FALSE(s.err);
  EXPECT_FALSE(s.too_big);
  EXPECT_EQ(s.raw(), std::string(1000, 'x'));
  EXPECT_LT(s.sent.size(), 100u);
  // Uncompressed, raw() is a view of sent instead of a second copy.
  auto plain = CheckSizeAndSerialize(m, false, JSONMarshalFct);
  EXPECT_EQ(plain.sent, std::string(1000, 'x'));
  EXPECT_EQ(plain.raw(), plain.sent);
}

}  // namespace
}  // namespace kelvane::split
