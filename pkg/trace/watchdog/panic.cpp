/*
 * Turns a failure into text and a short tag, reports it to the log and the metrics client, and
 * ends the process. The terminate handler and the header's guard both end in LogOnPanic, where a
 * process-wide flag lets just the first caller report.
 */
#include "pkg/trace/watchdog/panic.h"

#include <atomic>
#include <cstdlib>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/log/log.h"
#include "pkg/util/stackdump/stackdump.h"

namespace kelvane::trace::watchdog {
namespace {

std::atomic<bool> gReporting{false};

[[noreturn]] void OnTerminate() { LogOnPanic(PanicText(std::current_exception())); }

}  // namespace

std::string PanicText(const std::exception_ptr& e) {
  // Null when terminate was called with no exception, as by destroying a joinable thread;
  // rethrowing null would be undefined.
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
    const std::string message = "Unexpected panic: " + std::string(what) + "\n" + stackdump::Current(4096);
    metrics::Gauge("zephrel.spanhub.panic", 1, {PanicTag(what)}, 1);
    // Both flushes must come before the abort, which runs no destructors or exit handlers.
    metrics::Flush();
    (void)log::Errorf("%s", message);
    log::Flush();
  }
  std::set_terminate(nullptr);
  std::abort();
}

void InstallPanicHandler() { std::set_terminate(OnTerminate); }

}  // namespace kelvane::trace::watchdog
