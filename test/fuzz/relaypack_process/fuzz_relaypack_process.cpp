// The agent's collector message schema: every registered message survives
// the round trip of schema_round_trip.h.
//
// Input: one byte choosing the message, then its encoding.
#include <cstdint>

#include "relaypack/process/register.h"
#include "test/fuzz/driver/schema_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    kelvane::relaypack::process::RegisterSchema();
    return true;
  }();
  (void)registered;
  kelvane::fuzz::SchemaRoundTrip(data, size);
  return 0;
}
