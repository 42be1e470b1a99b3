// The SNMP-traps log input: every trap the trap server receives becomes one
// JSON log message of the built-in "snmp_traps" source.
//
//   traps::Launcher launcher(sources, *pipelineProvider, [&] { return trapServerPackets(); });
//   launcher.Start();
//   sources.AddSource(config::SNMPTrapsSource(cfg, true));   // type "snmp_traps"
//   ...                                  // stop the trap server first: it closes its packets queue
//   launcher.Stop();
//
// A trap becomes {"oid":..,"uptime":..,"variables":[{"oid":..,"type":..,"value":..}, ..]}
// (keys sorted, HTML characters escaped), tagged "snmp_version:<v>" and
// "snmp_device:<sender ip>". The launcher keeps one tailer for its whole
// life; a source that arrives while no trap server runs shows an error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::logs::input::traps {

// ASN.1 types of trap variables.
inline constexpr int kAsnInteger = 2;
inline constexpr int kAsnOctetString = 4;
inline constexpr int kAsnNull = 5;
inline constexpr int kAsnObjectIdentifier = 6;
inline constexpr int kAsnIPAddress = 64;
inline constexpr int kAsnCounter32 = 65;
inline constexpr int kAsnGauge32 = 66;
inline constexpr int kAsnTimeTicks = 67;
inline constexpr int kAsnOpaque = 68;
inline constexpr int kAsnCounter64 = 70;
inline constexpr int kAsnUinteger32 = 71;

// A variable's value as the trap server decoded it: nothing (the kinds that
// carry none), a signed, a 32-bit unsigned, a 64-bit unsigned, a float,
// bytes, or a text (object identifiers, addresses).
struct Bytes {
  std::string data;
};
using Value = std::variant<std::monostate, int64_t, uint32_t, uint64_t, double, Bytes, std::string>;

struct Variable {
  std::string Name;
  int Type = 0;
  Value Val;
};

enum class SnmpVersion { V1, V2c, V3 };

// One received trap.
struct SnmpPacket {
  SnmpVersion Version = SnmpVersion::V2c;
  std::vector<Variable> Variables;
  std::string Addr;  // the sender's IP address
};

using PacketChan = util::Chan<SnmpPacket>;

// The trap as a JSON document, or the formatting error.
[[nodiscard]] std::expected<std::string, util::Error> FormatTrapJSON(const SnmpPacket& packet);
// "snmp_version:2" (or "unknown") and "snmp_device:<ip>".
std::vector<std::string> GetTags(const SnmpPacket& packet);

class Launcher {
 public:
  // `packets`: the running trap server's queue, or null when none runs.
  using PacketsFunc = std::function<PacketChan*()>;
  Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, PacketsFunc packets);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  void Start();
  // Waits for the tailer to end (the trap server closes its queue when it
  // stops), then ends the launcher.
  void Stop();

 private:
  void run();
  void tail(std::shared_ptr<config::LogSource> source, PacketChan* in, message::MessageChan* out);

  config::SourceChan& sources_;
  pipeline::Provider& pipelineProvider_;
  PacketsFunc packets_;
  util::Chan<util::Signal> stop_{1};
  std::thread thread_;
  std::thread tailer_;
  bool started_ = false;
};

}  // namespace kelvane::logs::input::traps
