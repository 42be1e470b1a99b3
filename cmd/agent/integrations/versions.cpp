/*
 * Turns version texts into comparable values and answers whether a wheel fits a given base
 * version. Python version texts are rewritten as semantic versions and go through ParseSemver, as
 * do the pins found in the requirements text and the specifiers found in a wheel, so that Compare
 * can settle their order. The two wheel questions share ScanMetadata, which opens the archive and
 * hands over lines until a callback has its answer. Failures come back as error values, and
 * nothing is kept between calls beyond compiled patterns.
 */
#include "cmd/agent/integrations/versions.h"

#include <re2/re2.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "pkg/util/strfmt.h"

namespace kelvane::agent::integrations {
namespace {

constexpr size_t kMaxMetadataLine = 65536;

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Each dot-separated piece must be non-empty and hold ASCII letters, digits or dashes. An empty
// text is one empty piece, so a bare "1.2.3-" or "1.2.3+" is refused.
util::Error ValidateIdentifiers(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ok = !id.empty();
    for (char c : id) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
    }
    if (!ok) return util::Errorf("%s is not a valid semver identifier", std::string(id));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// A text with n dots gives n + 1 pieces, empty ones included, so "1..3" counts as three and an
// empty text as one. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Reads the members whose names end in "METADATA", in archive order, line
// by line until `line` returns true.
std::expected<bool, util::Error> ScanMetadata(const std::string& wheel, bool* opened,
                                              const std::function<std::expected<bool, util::Error>(std::string_view)>& line) {
  int zerr = 0;
  zip_t* za = zip_open(wheel.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    *opened = false;
    return std::unexpected(util::Errorf("open %s: %s", wheel, text));
  }
  *opened = true;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || !std::string_view(name).ends_with("METADATA")) continue;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      std::string text = zip_strerror(za);
      zip_close(za);
      return std::unexpected(util::Errorf("open %s: %s", name, text));
    }
    std::string pending;
    char buf[16384];
    bool decided = false;
    // The view passed on points into pending and is dead once the line is erased, so callbacks
    // must copy what they keep. A trailing carriage return is dropped after the length check, so
    // it counts towards the limit.
    auto feed = [&](std::string_view l) -> std::expected<bool, util::Error> {
      if (l.size() > kMaxMetadataLine) return std::unexpected(util::Error("bufio.Scanner: token too long"));
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      return line(l);
    };
    while (!decided) {
      zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) {
        std::string text = zip_file_strerror(f);
        zip_fclose(f);
        zip_close(za);
        return std::unexpected(util::Error(text));
      }
      if (got == 0) break;
      pending.append(buf, static_cast<size_t>(got));
      size_t nl;
      // One read can complete several lines, and a line can span reads: the tail after the last
      // newline stays in pending for the next read.
      while (!decided && (nl = pending.find('\n')) != std::string::npos) {
        auto r = feed(std::string_view(pending).substr(0, nl));
        if (!r) {
          zip_fclose(f);
          zip_close(za);
          return r;
        }
        decided = *r;
        pending.erase(0, nl + 1);
      }
      // Without this check an endless line would grow pending without bound, since feed sees a
      // line only once its newline arrives. Here it stays within the limit plus one 16384-byte
      // read.
      if (pending.size() > kMaxMetadataLine) {
        zip_fclose(f);
        zip_close(za);
        return std::unexpected(util::Error("bufio.Scanner: token too long"));
      }
    }
    if (!decided && !pending.empty()) {
      auto r = feed(pending);
      if (!r) {
        zip_fclose(f);
        zip_close(za);
        return r;
      }
      decided = *r;
    }
    zip_fclose(f);
    if (decided) {
      zip_close(za);
      return true;
    }
  }
  zip_close(za);
  return false;
}

}  // namespace

std::string Semver::String() const {
  std::string s = util::Sprintf("%d.%d.%d", Major, Minor, Patch);
  if (!PreRelease.empty()) s += "-" + PreRelease;
  if (!Metadata.empty()) s += "+" + Metadata;
  return s;
}

int Compare(const Semver& a, const Semver& b) {
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.PreRelease == b.PreRelease) return 0;
  // With equal numbers, the version without a pre-release is the higher one, so 5.0.0-rc.1 comes
  // before 5.0.0.
  if (a.PreRelease.empty()) return 1;
  if (b.PreRelease.empty()) return -1;
  auto pa = SplitDots(a.PreRelease), pb = SplitDots(b.PreRelease);
  for (size_t i = 0; i < pa.size() && i < pb.size(); i++) {
    const bool da = IsDecimal(pa[i]), db = IsDecimal(pb[i]);
    if (da && db) {
      // Numerically: a longer run of digits (without leading zeros) is larger.
      std::string_view x = pa[i], y = pb[i];
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // Comparing length before text avoids any conversion, so digit runs too long for an integer
      // work as well: "2" against "10" is one digit against two, hence smaller, though as text it
      // would be larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (da != db) {
      return da ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal, so the version with more of them is higher: alpha comes
  // before alpha.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

std::expected<Semver, util::Error> ParseSemver(std::string_view text) {
  Semver v;
  std::string_view rest = text;
  // Metadata is cut off first because it may hold dashes: 1.2.3+a-b has the metadata a-b and no
  // pre-release, which a search for the dash first would get wrong.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.Metadata = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (util::Error err = ValidateIdentifiers(v.Metadata)) {
      return std::unexpected(util::Errorf("failed to validate metadata: %v", err));
    }
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.PreRelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (util::Error err = ValidateIdentifiers(v.PreRelease)) {
      return std::unexpected(util::Errorf("failed to validate pre-release: %v", err));
    }
  }
  auto parts = SplitDots(rest);
  if (parts.size() != 3) return std::unexpected(util::Errorf("%s is not in dotted-tri format", std::string(rest)));
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; i++) {
    std::string_view p = parts[i];
    // from_chars stops at the first character it cannot use, so the end pointer is checked to
    // refuse "3x". No sign can get here, as the cuts above removed any plus or dash. A number
    // beyond int64_t gives the same error.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), *fields[i]);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) {
      return std::unexpected(util::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(p)));
    }
  }
  return v;
}

std::expected<Semver, util::Error> PEP440ToSemver(std::string_view text) {
  static const RE2 kPattern(R"(^(\d+\.\d+\.\d+)(?:([a-zA-Z]+)(\d+)?)?$)");
  std::string release, type, number;
  if (!RE2::FullMatch(text, kPattern, &release, &type, &number)) {
    return std::unexpected(util::Errorf("invalid format: %s", std::string(text)));
  }
  if (type.empty()) return ParseSemver(release);
  // Unmatched optional groups come back as empty strings. A missing number becomes 0, so 1.2.3b
  // turns into 1.2.3-beta.0.
  if (number.empty()) number = "0";
  std::string built;
  if (type == "a") {
    built = util::Sprintf("%s-alpha.%s", release, number);
  } else if (type == "b") {
    built = util::Sprintf("%s-beta.%s", release, number);
  } else {
    built = util::Sprintf("%s-%s.%s", release, type, number);
  }
  return ParseSemver(built);
}

// Not an exact inverse of PEP440ToSemver: metadata is dropped and a pre-release type other than
// alpha and beta comes out as rc, so 1.2.3-dev.4 becomes 1.2.3rc4.
std::string semverToPEP440(const Semver& v) {
  std::string base = util::Sprintf("%d.%d.%d", v.Major, v.Minor, v.Patch);
  if (v.PreRelease.empty()) return base;
  size_t dot = v.PreRelease.find('.');
  std::string type = v.PreRelease.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : v.PreRelease.substr(dot + 1);
  if (type == "beta") return base + "b" + rest;
  if (type == "alpha") return base + "a" + rest;
  return base + "rc" + rest;
}

std::expected<std::optional<Semver>, util::Error> getVersionFromReqLine(std::string_view package,
                                                                      std::string_view requirements) {
  RE2 pattern(std::string(package) + R"(==(\d+\.\d+\.\d+))");
  if (!pattern.ok()) return std::unexpected(util::Errorf("error parsing regexp: %s", pattern.error()));
  re2::StringPiece in(requirements.data(), requirements.size());
  std::vector<std::string> found;
  std::string v;
  while (found.size() < 2 && RE2::FindAndConsume(&in, pattern, &v)) found.push_back(v);
  if (found.empty()) return std::optional<Semver>{};
  // The search stops at the second match, which is enough to know that the pin is ambiguous.
  if (found.size() == 2) {
    return std::unexpected(util::Errorf("Found several matches for %s version in %s\nAborting", std::string(package),
                                        std::string(requirements)));
  }
  auto parsed = ParseSemver(found[0]);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Semver>(std::move(*parsed));
}

std::expected<std::optional<Semver>, util::Error> minAllowedVersion(std::string_view package,
                                                                  const std::string& requirementsFile) {
  std::ifstream in(requirementsFile, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: %s", requirementsFile, std::strerror(errno)));
  std::stringstream ss;
  // An empty file inserts nothing and leaves ss empty, which ends as no pin found rather than as
  // an error.
  ss << in.rdbuf();
  return getVersionFromReqLine(package, ss.str());
}

bool validateRequirement(const Semver& base, std::string_view op, const Semver& required) {
  const int c = Compare(base, required);
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "==") return c == 0;
  if (op == ">=") return c >= 0;
  if (op == "!=") return c != 0;
  if (op == "<=") return c <= 0;
  // Operators outside the six, such as a lone "=", are never satisfied.
  return false;
}

std::expected<bool, util::Error> validateBaseDependency(const std::string& wheel, const std::optional<Semver>& base) {
  static const RE2 kSpecifier(R"(([><=!]{1,2})([0-9.]*))");
  // The first line that declares the base package decides and ends the scan. This stays unset when
  // no line does, which the final return turns into false.
  std::optional<bool> verdict;
  bool opened = false;
  auto scanned = ScanMetadata(wheel, &opened, [&](std::string_view line) -> std::expected<bool, util::Error> {
    if (line.find("Requires-Dist: kelvane-checks-base") == std::string_view::npos) return false;
    if (!base) {
      verdict = true;
      return true;
    }
    re2::StringPiece in(line.data(), line.size());
    std::string op, version;
    // A declaration without specifiers leaves this true, so any base passes. For (>=4.2.0,<5.0.0)
    // and base 4.3.1 both hold; with 5.0.0 the second fails.
    bool all = true;
    while (RE2::FindAndConsume(&in, kSpecifier, &op, &version)) {
      auto required = ParseSemver(version);
      if (!required) {
        return std::unexpected(
            util::Errorf("unable to parse version specifier %s in %s: %v", op + version, std::string(line), required.error()));
      }
      // A failed specifier does not end the loop, so a malformed one later in the line still gives
      // an error.
      if (all) all = validateRequirement(*base, op, *required);
    }
    verdict = all;
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return verdict.value_or(false);
}

std::expected<std::string, util::Error> parseWheelPackageName(const std::string& wheel) {
  static const RE2 kName(R"(Name: (\S+))");
  std::string name;
  bool opened = false;
  auto scanned = ScanMetadata(wheel, &opened, [&](std::string_view line) -> std::expected<bool, util::Error> {
    return RE2::PartialMatch(line, kName, &name);
  });
  if (!scanned) {
    // This tells an archive that could not be opened from one that failed later, while its members
    // were read; only the former gets the prefix.
    if (!opened) return std::unexpected(util::Errorf("error operning archive file: %v", scanned.error()));
    return std::unexpected(scanned.error());
  }
  if (!*scanned) return std::unexpected(util::Errorf("package name not found in wheel: %s", wheel));
  return name;
}

}  // namespace kelvane::agent::integrations
