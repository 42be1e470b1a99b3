// The OTLP pipeline's log: structured entries (a message and typed fields)
// through the structured logger's core, whose fields become the line's
// key/value context in the agent's log.
//
//   otlp::Log(structlog::Level::Debug, "Unsupported metric value",
//             {structlog::String("metric name", name), structlog::Float64("value", v)});
#pragma once

#include <string_view>
#include <vector>

#include "pkg/util/log/structlog/structlog.h"

namespace kelvane::otlp {

void Log(structlog::Level level, std::string_view message, std::vector<structlog::Field> fields = {});
// Whether an entry at `level` would be written (to skip building its fields).
bool LogEnabled(structlog::Level level);

}  // namespace kelvane::otlp
