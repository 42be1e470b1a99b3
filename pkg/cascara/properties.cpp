#include "pkg/cascara/properties.h"

#include <algorithm>

#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

constexpr size_t kMaxExpansionDepth = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Splits the text into logical lines: a line whose end is escaped by an
// odd number of backslashes goes on with the next one, whose leading
// blanks are dropped.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool continuing = false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') end++;
    std::string_view line = text.substr(i, end - i);
    if (continuing) {
      size_t k = 0;
      while (k < line.size() && IsBlank(line[k])) k++;
      line.remove_prefix(k);
    }
    bool comment = false;
    if (!continuing) {
      size_t k = 0;
      while (k < line.size() && IsBlank(line[k])) k++;
      comment = k < line.size() && (line[k] == '#' || line[k] == '!');
    }
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') backslashes++;
    if (!comment && backslashes % 2 == 1 && end < text.size()) {
      cur.append(line.substr(0, line.size() - 1));
      continuing = true;
    } else {
      cur.append(line);
      out.push_back(std::move(cur));
      cur.clear();
      continuing = false;
    }
    if (end >= text.size()) break;
    i = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        uint32_t cp = 0;
        size_t k = 0;
        for (; k < 4 && i + 1 + k < s.size(); k++) {
          char h = s[i + 1 + k];
          uint32_t d;
          if (h >= '0' && h <= '9') d = static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f') d = static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') d = static_cast<uint32_t>(h - 'A' + 10);
          else break;
          cp = cp * 16 + d;
        }
        if (k == 4) {
          AppendUtf8(out, cp);
          i += 4;
        } else {
          out += 'u';
        }
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

std::string Escape(std::string_view s, bool key) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case ' ':
        // Blanks end a key, and lead a value only when escaped.
        out += (key || i == 0) ? "\\ " : " ";
        break;
      case '=':
      case ':':
      case '#':
      case '!':
        if (key) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<Properties, util::Error> Properties::Load(std::string_view text) {
  Properties p;
  std::vector<std::string> pending;
  for (const std::string& raw : LogicalLines(text)) {
    std::string_view line = raw;
    size_t k = 0;
    while (k < line.size() && IsBlank(line[k])) k++;
    line.remove_prefix(k);
    if (line.empty()) continue;
    if (line[0] == '#' || line[0] == '!') {
      line.remove_prefix(1);
      while (!line.empty() && IsBlank(line[0])) line.remove_prefix(1);
      pending.emplace_back(line);
      continue;
    }
    // The key ends at the first unescaped "=", ":" or blank.
    size_t i = 0;
    while (i < line.size() && !(line[i] == '=' || line[i] == ':' || IsBlank(line[i]))) {
      i += line[i] == '\\' ? 2 : 1;
    }
    i = std::min(i, line.size());
    std::string key = Unescape(line.substr(0, i));
    while (i < line.size() && IsBlank(line[i])) i++;
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) i++;
    while (i < line.size() && IsBlank(line[i])) i++;
    std::string value = Unescape(line.substr(i));
    if (!p.values_.count(key)) p.keys_.push_back(key);
    p.values_[key] = std::move(value);
    if (!pending.empty()) {
      p.comments_[key] = std::move(pending);
      pending.clear();
    }
  }
  // Every reference must resolve without a cycle.
  for (const auto& key : p.keys_) {
    auto v = p.Get(key);
    if (!v) return std::unexpected(v.error());
  }
  return p;
}

std::expected<std::string, util::Error> Properties::Expand(const std::string& value,
                                                           std::vector<std::string>& stack) const {
  if (value.find("${") == std::string::npos) return value;
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = value.find("${", i);
    if (start == std::string::npos) break;
    size_t end = value.find('}', start + 2);
    if (end == std::string::npos) break;
    out.append(value, i, start - i);
    std::string name = value.substr(start + 2, end - start - 2);
    auto it = values_.find(name);
    if (it == values_.end()) {
      out.append(value, start, end + 1 - start);
    } else {
      if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
        return std::unexpected(util::Errorf("circular reference in property %q", name));
      }
      if (stack.size() >= kMaxExpansionDepth) return std::unexpected(util::Error("property references nest too deeply"));
      stack.push_back(name);
      auto expanded = Expand(it->second, stack);
      stack.pop_back();
      if (!expanded) return expanded;
      out += *expanded;
    }
    i = end + 1;
  }
  out.append(value, std::min(i, value.size()));
  return out;
}

std::expected<std::string, util::Error> Properties::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::unexpected(util::Errorf("unknown property %q", key));
  std::vector<std::string> stack{key};
  return Expand(it->second, stack);
}

void Properties::Set(const std::string& key, std::string value) {
  if (!values_.count(key)) keys_.push_back(key);
  values_[key] = std::move(value);
}

std::string Properties::Write() const {
  std::string out;
  for (const auto& key : keys_) {
    if (auto it = comments_.find(key); it != comments_.end()) {
      for (const auto& c : it->second) out += "# " + c + "\n";
    }
    out += Escape(key, true) + " = " + Escape(values_.at(key), false) + "\n";
  }
  return out;
}

}  // namespace kelvane::cascara
