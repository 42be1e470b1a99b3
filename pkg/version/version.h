// The agent's own version, stamped by the build, and the `Version` record
// that reads such a text into numbers and prints it back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::version {

// The release version text ("2.19.1"); set by the build. A build that
// stamps no version gets "6.0.0".
extern std::string BuildVersion;
// Short identifier of the source revision; may be empty.
extern std::string BuildCommit;
// The branch the source revision was built from; empty outside git or on
// a detached checkout.
extern std::string BuildBranch;
// When the build's source was made, "2026-12-30T16:14:00Z" (UTC): the
// revision's commit date, so every build of one revision gives the same.
extern std::string BuildDate;

// The stamped version text, or "6.0.0" when the build left it empty.
std::string StampedVersionOrDefault(std::string_view stamped);

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  // Pre-release label, without its leading "-".
  std::string Pre;
  // Build metadata, without its leading "+".
  std::string Meta;
  // Source revision identifier.
  std::string Commit;

  // "7.1.0-rc.1+git.5.commit.abc12", "7.1.0+commit.abc12", "7.1.0".
  std::string String() const;
  // "7.1.0".
  std::string GetNumber() const;
  // "7.1.0-rc.1", or GetNumber() when there is no pre-release label.
  std::string GetNumberAndPre() const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-pre][+meta]"; anything else, even around a
// valid version, is "Version string has wrong format". A number too large
// for 64 bits reads as the largest 64-bit value.
[[nodiscard]] std::expected<Version, util::Error> New(std::string_view version, std::string_view commit);

// The running agent's version: New(BuildVersion, BuildCommit).
[[nodiscard]] std::expected<Version, util::Error> Agent();

}  // namespace kelvane::version
