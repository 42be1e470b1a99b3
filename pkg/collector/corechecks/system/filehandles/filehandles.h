// The "file_handle" host check: open handles of all processes together
// ("system.fs.file_handles.in_use"; open files on Linux).
//
//   filehandles::Register();  // the catalog entry "file_handle"
#pragma once

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::system::filehandles {

inline constexpr char kCheckName[] = "file_handle";

check::CheckPtr New();
void Register();

}  // namespace kelvane::collector::corechecks::system::filehandles
