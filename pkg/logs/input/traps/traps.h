// The SNMP-traps log input: every trap the traps server receives becomes one
// JSON log message of the built-in "snmp_traps" source.
//
//   traps::Launcher launcher(sources, *pipelineProvider, [] { return snmp::traps::GetPacketsChannel(); });
//   launcher.Start();
//   sources.AddSource(config::SNMPTrapsSource(cfg, true));   // type "snmp_traps"
//   ...                                  // stop the traps server first: it closes its packets queue
//   launcher.Stop();
//
// A trap becomes {"oid":..,"uptime":..,"variables":[{"oid":..,"type":..,"value":..}, ..]}
// (keys sorted, HTML characters escaped; "variables" null for a trap of
// two variables), tagged "snmp_version:<v>" and "snmp_device:<sender ip>".
// The launcher keeps one tailer for its whole life; a source that arrives
// while no traps server runs shows an error.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/snmp/traps/packet.h"
#include "pkg/util/chan.h"

namespace kelvane::logs::input::traps {

using ::kelvane::snmp::traps::PacketChan;
using ::kelvane::snmp::traps::SnmpPacket;

class Launcher {
 public:
  // `packets`: the running traps server's queue, or null when none runs.
  using PacketsFunc = std::function<std::shared_ptr<PacketChan>()>;
  Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, PacketsFunc packets);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  void Start();
  // Waits for the tailer to end (the traps server closes its queue when it
  // stops), then ends the launcher.
  void Stop();

 private:
  void run();
  void tail(std::shared_ptr<config::LogSource> source, std::shared_ptr<PacketChan> in, message::MessageChan* out);

  config::SourceChan& sources_;
  pipeline::Provider& pipelineProvider_;
  PacketsFunc packets_;
  util::Chan<util::Signal> stop_{1};
  std::thread thread_;
  std::thread tailer_;
  bool started_ = false;
};

}  // namespace kelvane::logs::input::traps
