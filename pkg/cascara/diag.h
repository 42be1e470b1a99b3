// The store's own diagnostics (internal to cascara). The store's leveled
// logger is fixed: error lines go to standard output as "ERROR", the date
// and time and the text; lines below error are discarded, so the store
// does not write them at all. A few operations write through the
// platform's standard logger instead: standard error, date and time first.
#pragma once

#include <string_view>

namespace kelvane::cascara::diag {

void Error(std::string_view line);
void StdLog(std::string_view line);

}  // namespace kelvane::cascara::diag
