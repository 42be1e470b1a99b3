// The round trip every generated message must survive: any bytes either
// fail to decode with an error, or give a message whose Size() is the
// length of its encoding, whose encoding decodes to an equal message, and
// whose text and JSON forms are made (the JSON parses).
#pragma once

#include "pkg/util/nlohmann/json.h"

#include <string>
#include <string_view>
#include <vector>

#include "pkg/schema/registry.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace kelvane::fuzz {

// The round trip of one message of type t from its encoding.
inline void SchemaRoundTripOf(const schema::MessageType* t, std::string_view body) {
  auto msg = t->make();
  if (msg->Unmarshal(body)) return;
  const std::string name(t->full_name);
  const std::string enc = msg->Marshal();
  KELVANE_FUZZ_CHECK(enc.size() == msg->Size(), "%s: Size() %zu, encoding %zu bytes", name.c_str(), msg->Size(),
                     enc.size());
  auto back = t->make();
  util::Error err = back->Unmarshal(enc);
  KELVANE_FUZZ_CHECK(!err, "%s: its own encoding does not decode: %s", name.c_str(), err.message().c_str());
  KELVANE_FUZZ_CHECK(back->Equals(*msg), "%s: decode(encode) differs", name.c_str());
  (void)msg->String();
  const std::string js = msg->Json();
  KELVANE_FUZZ_CHECK(nlohmann::json::accept(js), "%s: the JSON form does not parse: %s", name.c_str(), js.c_str());
}

// One byte picks a registered message; the rest is its encoding.
inline void SchemaRoundTrip(const uint8_t* data, size_t size) {
  static const std::vector<const schema::MessageType*> types = [] {
    std::vector<const schema::MessageType*> v;
    for (auto* t : schema::Messages()) {
      if (t->make != nullptr) v.push_back(t);
    }
    return v;
  }();
  if (size == 0 || types.empty()) return;
  SchemaRoundTripOf(types[data[0] % types.size()],
                    std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}

}  // namespace kelvane::fuzz
