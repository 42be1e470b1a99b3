// Silences the logger for fuzz targets whose code logs what it refuses: a
// run makes millions of calls, and writing them would only slow it down.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***) { kelvane::fuzz::QuietLogs(); return 0; }
#pragma once

#include <memory>

#include "pkg/util/log/log.h"

namespace kelvane::fuzz {

inline void QuietLogs() {
  struct Drop final : log::Backend {
    void Write(const log::Line&) override {}
  };
  log::SetupLogger(std::make_shared<Drop>(), "off");
}

}  // namespace kelvane::fuzz
