// The JSON reader's document types, parsers and writer, compiled once for
// every target that uses it (json.h declares them for all other units).
#include "pkg/util/nlohmann/json.h"

KELVANE_JSON_INSTANCES(, nlohmann::basic_json<>)
KELVANE_JSON_INSTANCES(, nlohmann::basic_json<nlohmann::ordered_map>)
