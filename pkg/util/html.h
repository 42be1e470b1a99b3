// Text made safe to place in HTML (an element's content or a quoted
// attribute value):
//
//   page += "<td>" + util::HTMLEscape(name) + "</td>";
//
// "&" "'" "<" ">" and the double quote become "&amp;" "&#39;" "&lt;" "&gt;"
// "&#34;"; every other byte is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::util {

std::string HTMLEscape(std::string_view s);

}  // namespace kelvane::util
