/*
 * Decides whether a name may be a host name through a chain of tests: empty, local name, length,
 * then pattern. The first that fails gives the error, so a name with several faults reports one.
 * The pattern is a shared static, built while the program loads.
 */
#include "pkg/util/hostname/validate/validate.h"

#include <re2/re2.h>

#include <array>
#include <string>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::validate {
namespace {

constexpr std::array<std::string_view, 4> kLocalHostnames = {
    "localhost", "localhost.localdomain", "localhost6.localdomain6", "ip6-localhost"};

// Dots and dashes may stand only inside the name: "a..b" matches, "a-" and ".a" do not.
const RE2& HostnamePattern() {
  // \w is ASCII-only in RE2: letters, digits and underscore.
  static const RE2 re(R"(^[\w_]([\w_.-]*[\w_])?$)");
  return re;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compiled when the package is loaded, not on the first call.
[[maybe_unused]] const bool kPatternReady = HostnamePattern().ok();

}  // namespace

util::Error ValidHostname(std::string_view name) {
  if (name.empty()) return util::Error("hostname is empty");
  // The lowered copy serves the comparison alone; errors show the name as it was given.
  const std::string lower = LowerAscii(name);
  for (auto local : kLocalHostnames) {
    if (lower == local) return util::Errorf("%s is a local hostname", name);
  }
  if (name.size() > kMaxLength) {
    (void)log::Errorf("ValidHostname: name exceeded the maximum length of %d characters", kMaxLength);
    return util::Errorf("name exceeded the maximum length of %d characters", kMaxLength);
  }
  // The length is passed along, so a NUL byte inside the name reaches the pattern and is refused.
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), HostnamePattern())) {
    (void)log::Errorf("ValidHostname: %s is not RFC1123 compliant", name);
    return util::Errorf("%s is not RFC1123 compliant", name);
  }
  return {};
}

}  // namespace kelvane::validate
