#include "pkg/metrics/payload_common.h"

#include <gtest/gtest.h>

#include "pkg/metrics/payload_testutil.h"
#include "pkg/metrics/sketch_series_expvars.h"
#include "pkg/serializer/stream/stream.h"

namespace kelvane::metrics::payload {
namespace {

struct Items {
  size_t breakAt = SIZE_MAX;
  stream::Compressor* current = nullptr;
};

// Item i is "<i>" padded to 30 bytes; at break_at the open payload's
// compressor fails as on a compression error.
util::Error WriteItem(const void* self, size_t i, std::string& buf) {
  auto* items = const_cast<Items*>(static_cast<const Items*>(self));
  if (i == items->breakAt && items->current) items->current->BreakForTesting(util::Error("zlib: injected"));
  buf = "<" + std::to_string(i) + ">";
  buf.resize(30, '.');
  return {};
}

std::vector<std::string> Contents(const marshaler::Payloads& bodies) {
  std::vector<std::string> out;
  for (const auto& b : bodies) {
    std::string text = testutil::Inflate(*b), ids;
    for (size_t p = text.find('<'); p != std::string::npos; p = text.find('<', p + 1)) {
      ids += text.substr(p + 1, text.find('>', p) - p - 1);
    }
    out.push_back(ids);
  }
  return out;
}

TEST(CompressItemsTest, FailingItemKeepsClosedPayloads) {
  testutil::ScopedInt u("serializer_max_uncompressed_payload_size", 100);  // three items per payload
  Items items;
  CompressorFactory factory = [&](marshaler::BufferContext& ctx, std::string_view footer) {
    auto c = stream::NewCompressor(ctx.CompressorInput, ctx.CompressorOutput, "", footer, "");
    if (c) items.current = c->get();
    return c;
  };
  auto ctx = marshaler::DefaultBufferContext();
  auto whole = CompressItems(ctx, "", 10, WriteItem, &items, factory);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Contents(*whole), (std::vector<std::string>{"012", "345", "678", "9"}));

  items.breakAt = 5;
  const int64_t drops = SketchSeriesVars().UnexpectedItemDrops->Value();
  auto bodies = CompressItems(ctx, "", 10, WriteItem, &items, factory);
  ASSERT_TRUE(bodies) << bodies.error().message();
  // Item 5 and the unfinishable payload holding 3 and 4 are lost and
  // counted; the payload closed before and the items after are sent.
  EXPECT_EQ(Contents(*bodies), (std::vector<std::string>{"012", "678", "9"}));
  EXPECT_EQ(SketchSeriesVars().UnexpectedItemDrops->Value(), drops + 3);
}

}  // namespace
}  // namespace kelvane::metrics::payload
