// Helpers of the payload writer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/config/keys.h"
#include "pkg/util/compression/compression_testutil.h"
#include "pkg/util/source_dir_testutil.h"

namespace kelvane::metrics::testutil {

using compression::testutil::Inflate;

inline std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// Sets configuration keys for one scope and restores them after.
class ScopedInt {
 public:
  ScopedInt(std::string key, int64_t v) : key_(std::move(key)), old_(config::Global().GetInt(key_)) {
    config::Global().Set(key_, v);
  }
  ~ScopedInt() { config::Global().Set(key_, old_); }

 private:
  std::string key_;
  int64_t old_;
};

// protoc --decode of a body with the schema kept beside the codec, or the
// empty text when protoc is missing.
inline std::string ProtocDecode(const std::string& type, const std::string& body, bool* ran) {
  *ran = false;
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) return "";
  char path[] = "/tmp/payload-body-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "wb");
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  std::string cmd = "protoc --decode=zephrel.relaypack." + type + " -I " + ::kelvane::testutil::SourceDir() +
                    "/relaypack/testdata" + " relaypack.proto < " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    *ran = pclose(p) == 0;
  }
  std::remove(path);
  return out;
}

}  // namespace kelvane::metrics::testutil
