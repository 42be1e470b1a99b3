// Template variables of the form %%name%% or %%name_key%% in texts such as
// autodiscovery templates and tag templates.
//
//   for (const auto& v : tmplvar::ParseString("%%host%%:%%port_80%%")) {
//     // {Raw "%%host%%", Name "host", Key ""}, {Raw "%%port_80%%", Name "port", Key "80"}
//   }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::tmplvar {

struct TemplateVar {
  std::string Raw;   // the whole variable as found, delimiters included
  std::string Name;  // before the first "_" of the inside
  std::string Key;   // after it; empty when there is none

  friend bool operator==(const TemplateVar&, const TemplateVar&) = default;
};

// The variables of `text` in order of appearance: every non-overlapping
// shortest run of at least one character between two "%%", on one line.
// Name and Key come from the inside with all white space and every "%"
// removed, split at the first "_".
std::vector<TemplateVar> Parse(std::span<const uint8_t> text);
std::vector<TemplateVar> ParseString(std::string_view text);

}  // namespace kelvane::tmplvar
