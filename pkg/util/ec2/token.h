// The session token of the instance-metadata service, one per process:
// one PUT per lifetime less 15 seconds, at most one PUT in flight.
#pragma once

#include <expected>
#include <string>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::ec2 {

// `ec2_metadata_timeout` and the token URL (metadata endpoint).
util::Duration metadataTimeout();
std::string tokenURL();

// The stored token while it is valid, else a new one.
[[nodiscard]] std::expected<std::string, util::Error> getToken(const util::Context& ctx);
// Makes the token `used` expire now, unless another caller replaced it.
void dropToken(const std::string& used);

}  // namespace kelvane::ec2
