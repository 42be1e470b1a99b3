// The version rules of `agent integration`: semantic versions, their
// conversion from and to the Python packages' version texts, the versions
// pinned by the release requirements file, and what a wheel declares.
//
//   auto v = integrations::PEP440ToSemver("1.2.3rc1");   // 1.2.3-rc.1
//   integrations::semverToPEP440(*v);                     // "1.2.3rc1"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::agent::integrations {

struct Semver {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::string PreRelease;
  std::string Metadata;

  std::string String() const;
  // Semantic Versioning 2.0.0 precedence; the metadata never counts.
  friend int Compare(const Semver& a, const Semver& b);
  friend bool operator==(const Semver& a, const Semver& b) { return Compare(a, b) == 0; }
  friend bool operator<(const Semver& a, const Semver& b) { return Compare(a, b) < 0; }
};

[[nodiscard]] std::expected<Semver, util::Error> ParseSemver(std::string_view text);
[[nodiscard]] std::expected<Semver, util::Error> PEP440ToSemver(std::string_view text);
std::string semverToPEP440(const Semver& v);

// The version `package==M.m.p` pins in the requirements text; nullopt when
// none does. Two pins are an error.
[[nodiscard]] std::expected<std::optional<Semver>, util::Error> getVersionFromReqLine(std::string_view package,
                                                                                    std::string_view requirements);
[[nodiscard]] std::expected<std::optional<Semver>, util::Error> minAllowedVersion(std::string_view package,
                                                                                const std::string& requirementsFile);

bool validateRequirement(const Semver& base, std::string_view op, const Semver& required);

// Whether the wheel declares a base-package dependency that `base`
// satisfies (any declaration, without a base).
[[nodiscard]] std::expected<bool, util::Error> validateBaseDependency(const std::string& wheel,
                                                                    const std::optional<Semver>& base);
[[nodiscard]] std::expected<std::string, util::Error> parseWheelPackageName(const std::string& wheel);

}  // namespace kelvane::agent::integrations
