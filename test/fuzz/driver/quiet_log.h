// Silences the logger for fuzz targets whose code logs what it refuses: a
// run makes millions of calls, and writing them would only slow it down.
// The level is "error", not "off": an error below the level is echoed to
// the standard error; at it, it goes to the back-end, which drops it.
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
  log::SetupLogger(std::make_shared<Drop>(), "error");
}

}  // namespace kelvane::fuzz
