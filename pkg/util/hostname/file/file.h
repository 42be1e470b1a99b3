// The host-name provider "file": the trimmed content of the file named by
// the option "filename".
#pragma once

#include <expected>
#include <string>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/hostname/provider.h"

namespace kelvane::file {

[[nodiscard]] std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx,
                                                                       const hostname::Options* options);

}  // namespace kelvane::file
