// INI files as the legacy configuration wrote them, read the way Python's
// configparser reads them: "[section]" headers, "key = value" or
// "key: value" options (keys lower-cased, values trimmed), "#" and ";"
// comment lines, indented continuation lines, a [DEFAULT] section whose
// options every section sees, and "%(name)s" references.
//
//   auto f = ini::Load("/etc/kelvane/kelvane.conf");
//   if (!f) return f.error();
//   auto url = f->GetInterpolated("Main", "kel_url");  // expected<optional<string>>
//   f->DeleteSection("trace.api");
//   auto err = f->Save("/etc/kelvane/spanhub.conf");
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

struct Section {
  std::string name;
  // Options in file order, keys lower-cased, values as written (trimmed,
  // continuation lines joined with "\n").
  std::vector<std::pair<std::string, std::string>> options;

  const std::string* Find(std::string_view key) const;
};

class File {
 public:
  // `origin` names the source in errors ("<string>" when empty).
  [[nodiscard]] static std::expected<File, util::Error> Parse(std::string_view text, std::string_view origin = {});

  // The sections in file order; the default section is not among them.
  const std::vector<Section>& sections() const { return sections_; }
  const Section& defaults() const { return defaults_; }
  const Section* FindSection(std::string_view name) const;
  bool HasSection(std::string_view name) const { return FindSection(name) != nullptr; }

  // The option's value as written, from the section, else the default
  // section; nothing when neither has it.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The same with "%(name)s" references replaced (looked up in the same
  // section, then the default one) and "%%" read as "%". A reference to a
  // missing option, a stray "%" and references nested more than 10 deep
  // (a loop) are errors.
  [[nodiscard]] std::expected<std::optional<std::string>, util::Error> GetInterpolated(std::string_view section,
                                                                                     std::string_view key) const;

  // Removes every section of that name ("DEFAULT" empties the defaults).
  void DeleteSection(std::string_view name);

  // The file's text: the default section first when it has options, then
  // every section, "key = value" lines without indentation, a blank line
  // after each section.
  std::string String() const;
  // Writes String() to `path` through a new file (mode 0640) renamed over it.
  [[nodiscard]] util::Error Save(const std::string& path) const;

 private:
  Section defaults_{std::string(kDefaultSection), {}};
  std::vector<Section> sections_;
};

// Reads and parses the file at `path`.
[[nodiscard]] std::expected<File, util::Error> Load(const std::string& path);

}  // namespace kelvane::ini
