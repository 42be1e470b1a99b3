// The JSON reader (nlohmann/json): every file that uses it includes this
// header instead of <nlohmann/json.hpp>.
//
// Its document types, parsers and writer are compiled once, in json.cpp
// (kelvane_util_nlohmann, which the build links into every target whose
// files reach this header): the declarations below tell each unit not to
// compile a copy of its own. Without them every unit that parses or dumps a
// document optimises the whole parser again, once for each kind of input it
// reads, and the linker keeps one of the copies.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The instances for the document type J (a basic_json template-id: the
// names json and ordered_json are aliases, which an instantiation cannot
// name). `ext` is `extern` here and empty in json.cpp.
#define KELVANE_JSON_INSTANCES(ext, J)                                                          \
  ext template class J;                                                                         \
  ext template class nlohmann::detail::serializer<J>;                                           \
  ext template class nlohmann::detail::json_sax_dom_parser<J>;                                  \
  ext template class nlohmann::detail::json_sax_dom_callback_parser<J>;                         \
  KELVANE_JSON_INPUT_INSTANCES(ext, J, nlohmann::detail::iterator_input_adapter<const char*>)   \
  KELVANE_JSON_INPUT_INSTANCES(ext, J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)

// The parser of one kind of input: parsing a std::string reads its
// iterators, a string_view or a C string a pointer range.
#define KELVANE_JSON_INPUT_INSTANCES(ext, J, Input)                                             \
  ext template class nlohmann::detail::lexer<J, Input>;                                         \
  ext template class nlohmann::detail::parser<J, Input>;                                        \
  ext template bool nlohmann::detail::parser<J, Input>::sax_parse_internal(                     \
      nlohmann::detail::json_sax_dom_parser<J>*);                                               \
  ext template bool nlohmann::detail::parser<J, Input>::sax_parse_internal(                     \
      nlohmann::detail::json_sax_dom_callback_parser<J>*);

KELVANE_JSON_INSTANCES(extern, nlohmann::basic_json<>)
KELVANE_JSON_INSTANCES(extern, nlohmann::basic_json<nlohmann::ordered_map>)
