#include "pkg/trace/watchdog/panic.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::watchdog {
namespace {

// The stack of the calling thread, cut at 4096 bytes.
std::string Stack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && out.size() < 4096; i++) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

std::atomic<bool> gReporting{false};

[[noreturn]] void OnTerminate() { LogOnPanic(PanicText(std::current_exception())); }

}  // namespace

std::string PanicText(const std::exception_ptr& e) {
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

std::string PanicTag(std::string_view what) {
  if (what.size() > 17) return "err:" + std::string(what.substr(0, 17)) + "...";
  return "err:" + std::string(what);
}

void LogOnPanic(std::string_view what) {
  // One report: a second failure while reporting goes straight on.
  if (!gReporting.exchange(true)) {
    const std::string message = "Unexpected panic: " + std::string(what) + "\n" + Stack();
    metrics::Gauge("zephrel.spanhub.panic", 1, {PanicTag(what)}, 1);
    metrics::Flush();
    (void)log::Errorf("%s", message);
    log::Flush();
  }
  std::set_terminate(nullptr);
  std::abort();
}

void InstallPanicHandler() { std::set_terminate(OnTerminate); }

}  // namespace kelvane::trace::watchdog
