// The JSON document types, parsers and writer, compiled once for every
// target that takes the JSON reader's precompiled header (json.h declares
// them there, so that no unit compiles its own copy).
#include "cmake/pch/json.h"

KELVANE_JSON_INSTANCES(, nlohmann::basic_json<>)
KELVANE_JSON_INSTANCES(, nlohmann::basic_json<nlohmann::ordered_map>)
