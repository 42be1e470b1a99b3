#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "pkg/schema/wire.h"
#include "pkg/schema/zstd.h"
#include "pkg/util/wire_testutil.h"

namespace kelvane::schema {
namespace {

using kelvane::util::wiretest::FromHex;

TEST(Dec, Varints) {
  struct Case {
    std::string in;
    bool ok;
    Fail fail;
    uint64_t value;
  } cases[] = {
      {FromHex("01"), true, Fail::kNone, 1},
      {FromHex("ac 02"), true, Fail::kNone, 300},
      {FromHex("ff ff ff ff ff ff ff ff ff 01"), true, Fail::kNone, ~uint64_t{0}},
      {FromHex("ff ff ff ff ff ff ff ff ff ff 01"), false, Fail::kOverflow, 0},
      // Ten bytes that all continue: overflow before the end of input.
      {FromHex("ff ff ff ff ff ff ff ff ff ff"), false, Fail::kOverflow, 0},
      {FromHex("80"), false, Fail::kEOF, 0},
      {"", false, Fail::kEOF, 0},
  };
  for (const auto& c : cases) {
    Dec d(c.in);
    uint64_t v = 0;
    EXPECT_EQ(d.Varint(v), c.ok);
    EXPECT_EQ(d.fail, c.fail);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Dec, LengthsAreBounded) {
  std::string_view out;
  const std::string neg_in = FromHex("ff ff ff ff ff ff ff ff ff 01");
  Dec neg(neg_in);
  EXPECT_FALSE(neg.Len(out));
  EXPECT_EQ(neg.fail, Fail::kNegLen);
  const std::string past_in = FromHex("03 61 62");
  Dec past(past_in);
  EXPECT_FALSE(past.Len(out));
  EXPECT_EQ(past.fail, Fail::kEOF);
  const std::string ok_in = FromHex("02 61 62 63");
  Dec ok(ok_in);
  ASSERT_TRUE(ok.Len(out));
  EXPECT_EQ(out, "ab");
}

TEST(Dec, SkipFollowsGroupsByDepth) {
  // After a start-group key (field 1): a varint field, a nested group, then
  // the two end keys, then one more byte that is not part of the field.
  const std::string in = FromHex("10 05 1b 20 01 1c 0c 99");
  Dec d(in);
  ASSERT_TRUE(d.Skip(3, LoneEndGroup::kError));
  EXPECT_EQ(d.end - d.p, 1);

  // A lone end-group key: an error for one flavour, a field of its own for
  // the other.
  Dec lone_err(std::string_view{});
  EXPECT_FALSE(lone_err.Skip(4, LoneEndGroup::kError));
  EXPECT_EQ(lone_err.fail, Fail::kEndGroup);
  Dec lone_skip(std::string_view{});
  EXPECT_TRUE(lone_skip.Skip(4, LoneEndGroup::kSkip));

  // A group still open at the end of input.
  const std::string open_in = FromHex("10 05");
  Dec open(open_in);
  EXPECT_FALSE(open.Skip(3, LoneEndGroup::kError));
  EXPECT_EQ(open.fail, Fail::kEOF);

  const std::string illegal_in = FromHex("0e");
  Dec illegal(illegal_in);
  EXPECT_FALSE(illegal.Skip(3, LoneEndGroup::kError));
  EXPECT_EQ(illegal.fail, Fail::kIllegalWire);
  EXPECT_EQ(illegal.bad_wire, 6u);

  // Fixed widths past the end.
  const std::string short64_in = FromHex("01 02");
  Dec short64(short64_in);
  EXPECT_FALSE(short64.Skip(1, LoneEndGroup::kError));
  EXPECT_EQ(short64.fail, Fail::kEOF);
}

TEST(Dec, DeepGroupsDoNotRecurse) {
  // A million nested groups: counted, not followed on the stack.
  std::string in(999999, '\x0b');
  in.append(1000000, '\x0c');
  in += '\x99';
  Dec d(in);
  ASSERT_TRUE(d.Skip(3, LoneEndGroup::kError));
  EXPECT_EQ(d.end - d.p, 1);
}

std::string DecompressDCtx(const std::string& frame) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out(1 << 21, '\0');
  const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(dctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(ZstdCompress, CurrentFormat) {
  auto f = ZstdCompress(std::string(1000, 'x'), 5);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->substr(0, 4), FromHex("28 b5 2f fd"));
  EXPECT_EQ(DecompressDCtx(*f), std::string(1000, 'x'));
}

}  // namespace
}  // namespace kelvane::schema
