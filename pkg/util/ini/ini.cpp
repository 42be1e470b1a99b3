/*
 * Turns INI text into a File of sections and answers lookups over it, with the defaults as
 * fallback. Parse walks the text once, line by line, and stores keys lower-cased, so Get and
 * GetInterpolated lower-case the requested key before Section::Find, which compares exactly.
 * References are expanded at lookup while the stored values stay raw, which is why String and Save
 * write them back unexpanded. Load reads a file and hands its text to Parse.
 */
#include "pkg/util/ini/ini.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/util/ascii.h"
#include "pkg/util/file.h"
#include "pkg/util/strfmt.h"

namespace kelvane::ini {
namespace {

// The option asked for is level 1, so a chain of ten options resolves and the eleventh is refused.
constexpr int kMaxInterpolationDepth = 10;

// Returns a view into `s`, empty when the line is all blanks. Counting '\r' as a blank lets CRLF
// files parse like LF ones.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v')) b++;
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\f' || s[e - 1] == '\v')) e--;
  return s.substr(b, e - b);
}

// A tab counts as one column, the same as a space, so a line indented by one tab has indent 1 and
// one by four spaces has 4.
size_t Indent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) n++;
  return n;
}

std::string Origin(std::string_view origin) { return origin.empty() ? std::string("<string>") : std::string(origin); }

}  // namespace

// Exact match, so `key` must already be lower-case. The pointer stays valid only until `options`
// changes.
const std::string* Section::Find(std::string_view key) const {
  for (const auto& [k, v] : options) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::expected<File, util::Error> File::Parse(std::string_view text, std::string_view origin) {
  File f;
  // Points at the defaults or into f.sections_. It is taken again after each push_back, since
  // growing the vector may move the sections.
  Section* current = nullptr;
  std::string* value = nullptr;  // the option continuation lines extend
  size_t optionIndent = 0;
  size_t pendingBlank = 0;  // blank lines seen inside a value
  int lineNo = 0;
  size_t pos = 0;
  // `<=` admits one more pass at the end of the text. When the text ends in '\n' that pass sees an
  // empty last line and breaks; otherwise the last line is handled normally and pos moves past the
  // size.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const bool last = end == text.size();
    pos = end + 1;
    lineNo++;
    if (last && line.empty()) break;
    std::string_view stripped = TrimSpace(line);
    if (stripped.empty()) {
      // Blank lines are only counted here. They join the value if a continuation follows, and are
      // dropped if another option, a header or the end comes first.
      if (value != nullptr) pendingBlank++;
      continue;
    }
    // Comment lines leave `value` alone, so a continuation may go on after one.
    if (stripped[0] == '#' || stripped[0] == ';') continue;
    const size_t indent = Indent(line);
    // This comes before the header and option checks, so a deeper-indented "[x]" or "k = v" below
    // an option is part of its value. With one blank line between, "a" and an indented "b" become
    // "a\n\nb".
    if (value != nullptr && indent > optionIndent) {
      for (; pendingBlank > 0; pendingBlank--) value->push_back('\n');
      value->push_back('\n');
      value->append(stripped);
      continue;
    }
    value = nullptr;
    pendingBlank = 0;
    if (stripped[0] == '[') {
      // The last ']' closes the name, and text after it is ignored. close < 2 refuses "[]", where
      // it is 1.
      size_t close = stripped.rfind(']');
      if (close == std::string_view::npos || close < 2) {
        return std::unexpected(util::Errorf("Source contains parsing errors: %q\n\t[line %2d]: %q", Origin(origin),
                                            lineNo, std::string(line)));
      }
      std::string name(stripped.substr(1, close - 1));
      // Unlike other sections, this one may appear repeatedly; its options then accumulate, and a
      // repeated key is still an error.
      if (name == kDefaultSection) {
        current = &f.defaults_;
        continue;
      }
      for (const auto& s : f.sections_) {
        if (s.name == name) {
          return std::unexpected(util::Errorf("While reading from %q [line %2d]: section %q already exists",
                                              Origin(origin), lineNo, name));
        }
      }
      f.sections_.push_back(Section{std::move(name), {}});
      current = &f.sections_.back();
      continue;
    }
    if (current == nullptr) {
      return std::unexpected(util::Errorf("File contains no section headers.\nfile: %q, line: %d\n%q", Origin(origin),
                                          lineNo, std::string(line)));
    }
    // The first of either delimiter splits the line: "Kel_URL: %(base)s:7077" splits at index 7,
    // and the later colon stays in the value.
    const size_t delim = stripped.find_first_of("=:");
    if (delim == std::string_view::npos || delim == 0) {
      return std::unexpected(util::Errorf("Source contains parsing errors: %q\n\t[line %2d]: %q", Origin(origin), lineNo,
                                          std::string(line)));
    }
    std::string key = util::AsciiLower(TrimSpace(stripped.substr(0, delim)));
    if (key.empty()) {
      return std::unexpected(util::Errorf("Source contains parsing errors: %q\n\t[line %2d]: %q", Origin(origin), lineNo,
                                          std::string(line)));
    }
    if (current->Find(key) != nullptr) {
      return std::unexpected(util::Errorf("While reading from %q [line %2d]: option %q in section %q already exists",
                                          Origin(origin), lineNo, key, current->name));
    }
    current->options.emplace_back(std::move(key), std::string(TrimSpace(stripped.substr(delim + 1))));
    // Adding another option may move this string, so `value` is cleared above before any line that
    // is not a continuation is handled.
    value = &current->options.back().second;
    optionIndent = indent;
  }
  return f;
}

const Section* File::FindSection(std::string_view name) const {
  if (name == kDefaultSection) return &defaults_;
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// An unknown section is no error: the lookup falls through to the defaults.
std::optional<std::string> File::Get(std::string_view section, std::string_view key) const {
  std::string k = util::AsciiLower(key);
  if (const Section* s = FindSection(section)) {
    if (const std::string* v = s->Find(k)) return *v;
  }
  if (const std::string* v = defaults_.Find(k)) return *v;
  return std::nullopt;
}

std::expected<std::optional<std::string>, util::Error> File::GetInterpolated(std::string_view section,
                                                                           std::string_view key) const {
  auto raw = Get(section, key);
  // A missing option is a success holding nothing, distinct from a failed expansion.
  if (!raw) return std::optional<std::string>{};
  // Expands `text`, the value of option `option`, at nesting `depth`.
  auto expand = [&](auto&& self, const std::string& option, const std::string& text,
                    int depth) -> std::expected<std::string, util::Error> {
    if (depth > kMaxInterpolationDepth) {
      return std::unexpected(util::Errorf(
          "Recursion limit exceeded in value substitution: option %q in section %q contains an interpolation key "
          "which cannot be substituted in %d steps. Raw value: %q",
          option, std::string(section), kMaxInterpolationDepth, text));
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != '%') {
        out.push_back(text[i]);
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '%') {
        out.push_back('%');
        i++;
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '(') {
        size_t close = text.find(")s", i + 2);
        if (close == std::string::npos) {
          return std::unexpected(util::Errorf("bad interpolation variable reference %q", text.substr(i)));
        }
        std::string name = util::AsciiLower(text.substr(i + 2, close - i - 2));
        // Looked up from the section first asked for, even when `text` came from the defaults, so
        // a section can override a name that a default value refers to.
        auto ref = Get(section, name);
        if (!ref) {
          return std::unexpected(util::Errorf(
              "Bad value substitution: option %q in section %q contains an interpolation key %q which is not a valid "
              "option name. Raw value: %q",
              option, std::string(section), name, text));
        }
        auto sub = self(self, name, *ref, depth + 1);
        if (!sub) return sub;
        out += *sub;
        // Leaves i on the closing 's', and the loop's i++ steps past it. For "%(base)s:7077" close
        // is 6, the name is the 4 characters from index 2, and scanning resumes at index 8.
        i = close + 1;
        continue;
      }
      return std::unexpected(
          util::Errorf("'%%' must be followed by '%%' or '(', found: %q", text.substr(i)));
    }
    return out;
  };
  // The lambda receives itself as an argument because it cannot name itself in its own body.
  auto v = expand(expand, util::AsciiLower(key), *raw, 1);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

void File::DeleteSection(std::string_view name) {
  if (name == kDefaultSection) {
    defaults_.options.clear();
    return;
  }
  std::erase_if(sections_, [&](const Section& s) { return s.name == name; });
}

// Keys start in column 0, so the tab put after each newline in a value is enough to make the next
// line a continuation: "a, b,\nc" is written as "tags = a, b,", then a tab and "c". Comments are
// not stored and so are not written.
std::string File::String() const {
  std::string out;
  auto write = [&](const Section& s) {
    out += "[" + s.name + "]\n";
    for (const auto& [k, v] : s.options) {
      out += k;
      out += " = ";
      // Continuation lines must stay indented to be read back.
      for (char c : v) {
        out.push_back(c);
        if (c == '\n') out.push_back('\t');
      }
      out.push_back('\n');
    }
    out.push_back('\n');
  };
  if (!defaults_.options.empty()) write(defaults_);
  for (const auto& s : sections_) write(s);
  return out;
}

util::Error File::Save(const std::string& path) const { return util::WriteFileReplacing(path, String(), 0640); }

// An empty file gives a File without sections, not an error.
std::expected<File, util::Error> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(util::Errorf("read %s: %s", path, std::strerror(errno)));
  return File::Parse(ss.str(), path);
}

}  // namespace kelvane::ini
