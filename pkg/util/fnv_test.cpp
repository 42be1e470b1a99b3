#include "pkg/util/fnv.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::util {
namespace {

// The sums are compile-time constants too.
static_assert(Fnv1_64("a") == 0xaf63bd4c8601b7beULL);

TEST(Fnv1Test, KnownAnswers) {
  struct Case {
    std::string input;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},  // the offset basis
      {"a", 0xaf63bd4c8601b7beULL},  // FNV-1a would give 0xaf63dc4c8601ec8c
      {"b", 0xaf63bd4c8601b7bdULL},
      {std::string(1, '\0'), 0xaf63bd4c8601b7dfULL},
      {"foobar", 0x340d8765a4dda9c2ULL},
      {"hello, world", 0x0a2e93e39575063dULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1_64(c.input), c.want) << "input " << c.input;
  }
}

TEST(Fnv1Test, StreamingInPiecesMatchesOneShot) {
  const std::string text = "kelvane.host:web-01|env:prod";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Fnv1Hash64 h;
    h.Write(std::string_view(text).substr(0, cut));
    h.Write(std::string_view(text).substr(cut));
    EXPECT_EQ(h.Sum64(), Fnv1_64(text)) << "cut at " << cut;
  }

  Fnv1Hash64 bytes;
  const uint8_t raw[] = {'a', 0xff, 0x00};
  bytes.Write(std::span<const uint8_t>(raw));
  Fnv1Hash64 one_by_one;
  for (uint8_t b : raw) one_by_one.WriteByte(b);
  EXPECT_EQ(bytes.Sum64(), one_by_one.Sum64());
  EXPECT_EQ(bytes.Sum64(), Fnv1_64(std::string_view("a\xff\0", 3)));

  bytes.Reset();
  EXPECT_EQ(bytes.Sum64(), kFnv64OffsetBasis);
}

}  // namespace
}  // namespace kelvane::util
