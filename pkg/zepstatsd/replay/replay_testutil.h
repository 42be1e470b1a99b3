// Helpers of the capture and reader tests: a private folder, files, zstd.
#pragma once

#include <stdlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::zepstatsd::replay::testutil {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zsdcXXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string str() const { return path.string(); }
};

inline std::shared_ptr<config::Config> NewCfg() {
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_REPLAY", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  return cfg;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string Zstd(std::string_view data, int level = 5) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// The whole content of a zstd stream (its frames one after another);
// empty on an error.
inline std::string Unzstd(std::string_view data) {
  std::string out;
  ZSTD_DCtx* z = ZSTD_createDCtx();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  char buf[4096];
  size_t left = 1;
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer o{buf, sizeof(buf), 0};
    left = ZSTD_decompressStream(z, &o, &in);
    if (ZSTD_isError(left) || (o.pos == 0 && in.pos == in.size && left != 0)) {
      out.clear();
      break;
    }
    out.append(buf, o.pos);
  }
  ZSTD_freeDCtx(z);
  return out;
}

}  // namespace kelvane::zepstatsd::replay::testutil
