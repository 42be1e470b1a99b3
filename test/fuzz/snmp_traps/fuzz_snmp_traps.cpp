// The traps server's handling of one datagram: the BER decoding, the
// credentials check, the queue and the inform's response, then the trap
// record and its JSON form for what was queued. A datagram is either
// dropped or queued as a version 2c trap with the configured community; an
// inform's response decodes as a GetResponse carrying the request's
// variables; every record encodes as valid JSON (or fails on a NaN).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "pkg/snmp/traps/ber.h"
#include "pkg/snmp/traps/server_impl.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/util/json_writer.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace traps = kelvane::snmp::traps;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto queue = std::make_shared<traps::PacketChan>(4);
  static traps::Handler handler({"public"}, "127.0.0.1:9162", queue);
  traps::Sender from;
  auto* a = reinterpret_cast<sockaddr_in*>(&from.Addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(40000);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.Len = sizeof(sockaddr_in);

  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const std::string reply = handler.Handle(datagram, from);
  auto packet = queue->TryRecv();
  KELVANE_FUZZ_CHECK(!queue->TryRecv(), "one datagram queued two packets");
  if (!packet) {
    KELVANE_FUZZ_CHECK(reply.empty(), "a dropped datagram was answered");
    return 0;
  }
  KELVANE_FUZZ_CHECK(size <= traps::ber::kMaxMessageSize, "a %zu-byte datagram was queued", size);
  auto head = traps::ber::DecodeVersion(datagram);
  KELVANE_FUZZ_CHECK(head && head->Version == traps::ber::kVersion2c, "a packet of another version was queued");
  auto msg = traps::ber::DecodeV2(head->Rest);
  KELVANE_FUZZ_CHECK(msg && msg->Community == "public", "a packet of another community was queued");
  KELVANE_FUZZ_CHECK(packet->Addr == "127.0.0.1" && packet->Port == 40000, "sender %s", packet->Addr.c_str());
  if (!reply.empty()) {
    KELVANE_FUZZ_CHECK(msg->PduType == traps::ber::kInformRequest, "a trap was answered");
    auto rhead = traps::ber::DecodeVersion(reply);
    KELVANE_FUZZ_CHECK(rhead && rhead->Version == traps::ber::kVersion2c, "the response does not decode");
    auto resp = traps::ber::DecodeV2(rhead->Rest);
    KELVANE_FUZZ_CHECK(resp && resp->PduType == traps::ber::kGetResponse && resp->VarBinds == msg->VarBinds &&
                           resp->RequestID == msg->RequestID && resp->Community == msg->Community,
                       "the response does not echo the inform");
  } else {
    KELVANE_FUZZ_CHECK(msg->PduType == traps::ber::kTrapV2, "an inform was not answered");
  }
  auto vars = traps::PacketVariables(*packet);
  KELVANE_FUZZ_CHECK(vars, "checked variables do not decode: %s", vars.error().message().c_str());
  auto record = traps::FormatPacketToJSON(*packet);
  if (!record) return 0;
  auto json = traps::EncodeJSON(*record);
  if (json) {
    KELVANE_FUZZ_CHECK(!kelvane::util::ValidateJson(*json), "invalid JSON: %s", json->c_str());
  }
  (void)traps::GetTags(*packet);
  return 0;
}
