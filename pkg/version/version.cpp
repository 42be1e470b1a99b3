/*
 * Turns version text into a Version record and prints the record back. New matches the text
 * against one shared pattern, converts the three numbers and strips the leading sign from each
 * label; Agent feeds it the build's stamped texts. The printers stack: String extends
 * GetNumberAndPre, which extends GetNumber.
 */
#include "pkg/version/version.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "pkg/util/strfmt.h"

namespace kelvane::version {
namespace {

// Digits only (the pattern guarantees it); too large reads as the
// largest value.
int64_t ParseNumber(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

const RE2& VersionPattern() {
  // The pre-release class excludes only "+", so one repetition runs over further dashes:
  // "7.1.0-rc.1-fix" leaves "-rc.1-fix" whole in group 5.
  static const RE2 re(R"(((\d+)\.(\d+)\.(\d+))(\-[^\+]+)*(\+.+)*)");
  return re;
}

}  // namespace

std::string StampedVersionOrDefault(std::string_view stamped) {
  return stamped.empty() ? std::string("6.0.0") : std::string(stamped);
}

std::expected<Version, util::Error> New(std::string_view version, std::string_view commit) {
  // groups: 0 whole match, 1 numbers, 2-4 each number, 5 pre, 6 meta
  re2::StringPiece groups[7];
  const RE2& re = VersionPattern();
  const re2::StringPiece text(version.data(), version.size());
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 7) || groups[0].data() != text.data() ||
      groups[0].size() != text.size()) {
    return std::unexpected(util::MakeError("Version string has wrong format"));
  }
  Version v;
  v.Major = ParseNumber(std::string_view(groups[2].data(), groups[2].size()));
  v.Minor = ParseNumber(std::string_view(groups[3].data(), groups[3].size()));
  v.Patch = ParseNumber(std::string_view(groups[4].data(), groups[4].size()));
  if (!groups[5].empty()) v.Pre.assign(groups[5].data() + 1, groups[5].size() - 1);
  if (!groups[6].empty()) v.Meta.assign(groups[6].data() + 1, groups[6].size() - 1);
  v.Commit = std::string(commit);
  return v;
}

std::expected<Version, util::Error> Agent() { return New(BuildVersion, BuildCommit); }

std::string Version::GetNumber() const { return util::Sprintf("%d.%d.%d", Major, Minor, Patch); }

std::string Version::GetNumberAndPre() const {
  std::string out = GetNumber();
  if (!Pre.empty()) out += "-" + Pre;
  return out;
}

std::string Version::String() const {
  std::string out = GetNumberAndPre();
  if (!Meta.empty()) out += "+" + Meta;
  // The commit joins existing metadata or opens it. New cannot tell it apart again: reading
  // "7.1.0+commit.abc12" puts "commit.abc12" in Meta.
  if (!Commit.empty()) out += (Meta.empty() ? "+commit." : ".commit.") + Commit;
  return out;
}

}  // namespace kelvane::version
