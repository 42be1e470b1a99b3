// The process program's payload model: every registered message of its
// collector, older relaypack and sketch schemas survives the round trip of
// schema_round_trip.h.
//
// Input: one byte choosing the message, then its encoding.
#include <cstdint>

#include "agent.kv.h"
#include "relaypack.kv.h"
#include "test/fuzz/driver/schema_round_trip.h"
#include "zrsketch.kv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    kelvane::taskwatch::model::RegisterSchemaZrsketch();
    kelvane::taskwatch::model::RegisterSchemaRelaypack();
    kelvane::taskwatch::model::RegisterSchemaAgent();
    return true;
  }();
  (void)registered;
  kelvane::fuzz::SchemaRoundTrip(data, size);
  return 0;
}
