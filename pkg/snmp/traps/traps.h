// The SNMP traps server: receives SNMP version 2c traps on a UDP address,
// accepts those whose community is configured, counts what it accepts and
// rejects (expvar "snmp_traps": "Packets", "PacketsAuthErrors"), and puts
// every accepted trap on a queue of 100 packets that the logs input for
// traps reads.
//
//   if (traps::IsEnabled(cfg)) {
//     if (util::Error err = traps::StartServer(cfg)) log::Errorf("Failed to start snmp-traps server: %s", err);
//   }
//   auto packets = traps::GetPacketsChannel();      // null when no server runs
//   while (auto p = packets->Recv()) {
//     auto record = traps::FormatPacketToJSON(*p);   // or the formatting error
//     auto json = record ? traps::EncodeJSON(*record) : ...;
//     ... traps::GetTags(*p) ...
//   }
//   traps::StopServer();                             // closes the queue
//
// The server runs one thread ("snmp-traps") while it runs, none otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/snmp/traps/config.h"
#include "pkg/snmp/traps/packet.h"
#include "pkg/util/error.h"

namespace kelvane::snmp::traps {

// Makes and starts the server over `snmp_traps_config`; keeps it as the
// running server and its error as the start error. Returns the error.
util::Error StartServer(::kelvane::config::Config& cfg);
util::Error StartServer();  // over the global configuration
// Stops the running server, if any, and clears it and the start error.
void StopServer();
// `snmp_traps_enabled`.
bool IsEnabled(const ::kelvane::config::Config& cfg);
bool IsEnabled();
bool IsRunning();
// The running server's packet queue; null when none runs. The queue is
// closed when the server stops and outlives it for its reader.
std::shared_ptr<PacketChan> GetPacketsChannel();
// {"metrics":{"Packets":N,"PacketsAuthErrors":N}} with "error" when the
// last start failed, as JSON text.
std::string GetStatus();

// The trap record of a packet: sysUpTime.0, snmpTrapOID.0 and the
// variables after them.
struct TrapRecord {
  uint32_t Uptime = 0;
  std::string OID;
  std::vector<Variable> Variables;
};
// The packet's variables (decoded from `VarBinds` when it has them).
[[nodiscard]] std::expected<std::vector<Variable>, util::Error> PacketVariables(const SnmpPacket& packet);
[[nodiscard]] std::expected<TrapRecord, util::Error> FormatPacketToJSON(const SnmpPacket& packet);
// {"oid":..,"uptime":..,"variables":[{"oid":..,"type":..,"value":..},..]},
// "variables" null when the trap has no variable after the first two.
[[nodiscard]] std::expected<std::string, util::Error> EncodeJSON(const TrapRecord& record);
// "snmp_version:2" ("unknown" for other versions), "snmp_device:<ip>".
std::vector<std::string> GetTags(const SnmpPacket& packet);

}  // namespace kelvane::snmp::traps
