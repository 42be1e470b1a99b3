#include "pkg/otlp/translator/logger.h"

#include <memory>
#include <string>

namespace kelvane::otlp {
namespace {

// Never destroyed: a pipeline task still running while the process exits
// (past the statics' destruction) logs through it.
const std::shared_ptr<const structlog::Core>& TheCore() {
  static const auto* core = new std::shared_ptr<const structlog::Core>(structlog::NewStructuredCore());
  return *core;
}

}  // namespace

bool LogEnabled(structlog::Level level) { return TheCore()->Enabled(level); }

void Log(structlog::Level level, std::string_view message, std::vector<structlog::Field> fields) {
  structlog::Entry e;
  e.level = level;
  e.time = util::Now();
  e.loggerName = "otlp";
  e.message = std::string(message);
  if (auto ce = TheCore()->Check(e, nullptr)) (void)ce->Write(fields);
}

}  // namespace kelvane::otlp
