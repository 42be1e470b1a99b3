// Writes a common::Value as JSON: nil as null, maps with their keys in
// sorted order (a ValueMap is ordered), lists in order.
//
//   util::JsonWriter w(out);
//   common::WriteJson(w, common::StructToMap(record));
#pragma once

#include "pkg/util/common/value.h"
#include "pkg/util/json_writer.h"

namespace kelvane::common {

void WriteJson(util::JsonWriter& w, const Value& v);

}  // namespace kelvane::common
