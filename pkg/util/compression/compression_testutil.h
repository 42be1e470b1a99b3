// Test helpers for compressed bodies.
//
//   EXPECT_EQ(compression::testutil::Inflate(*body), R"({"series":[]})");
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace kelvane::compression::testutil {

// The text of a zlib body; a test failure when the body is not one
// complete zlib stream.
inline std::string Inflate(std::string_view body) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the body is not one complete zlib stream";
  inflateEnd(&z);
  return out;
}

}  // namespace kelvane::compression::testutil
