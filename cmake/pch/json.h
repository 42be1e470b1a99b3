// The JSON reader, compiled once on top of std.h (or std.h and test.h) for
// the targets whose files include it; see cmake/Kelvane.cmake for why it is
// not in every target's header.
//
// Its document types, parsers and writer are compiled once, in
// json_instances.cpp (the kelvane_pch_json library, which every target that
// takes this header links): the declarations below tell each unit not to
// compile a copy of its own. Without them every unit that parses or dumps a
// document optimises the whole parser again, once for each kind of input it
// reads, and the linker keeps one of the copies.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The instances for the document type J (a basic_json template-id: the
// names json and ordered_json are aliases, which an instantiation cannot
// name). `ext` is `extern` here and empty in json_instances.cpp.
#define KELVANE_JSON_INSTANCES(ext, J)                                                \
  ext template class J;                                                               \
  ext template class nlohmann::detail::serializer<J>;                                 \
  ext template class nlohmann::detail::json_sax_dom_parser<J>;                        \
  ext template class nlohmann::detail::json_sax_dom_callback_parser<J>;               \
  KELVANE_JSON_INPUT_INSTANCES(ext, J, nlohmann::detail::iterator_input_adapter<const char*>) \
  KELVANE_JSON_INPUT_INSTANCES(ext, J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)

// The parser of one kind of input: parsing a std::string reads its
// iterators, a string_view or a C string a pointer range.
#define KELVANE_JSON_INPUT_INSTANCES(ext, J, Input)                                   \
  ext template class nlohmann::detail::lexer<J, Input>;                               \
  ext template class nlohmann::detail::parser<J, Input>;                              \
  ext template bool nlohmann::detail::parser<J, Input>::sax_parse_internal(           \
      nlohmann::detail::json_sax_dom_parser<J>*);                                     \
  ext template bool nlohmann::detail::parser<J, Input>::sax_parse_internal(           \
      nlohmann::detail::json_sax_dom_callback_parser<J>*);

KELVANE_JSON_INSTANCES(extern, nlohmann::basic_json<>)
KELVANE_JSON_INSTANCES(extern, nlohmann::basic_json<nlohmann::ordered_map>)
