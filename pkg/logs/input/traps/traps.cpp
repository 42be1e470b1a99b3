/*
 * Turns SNMP trap packets into log messages with two threads. The launcher thread waits for a stop
 * signal or a source; the first source that finds both a packet queue and a pipeline channel
 * starts the tailer thread, which formats packets in batches and sends them on. The stop signal
 * reaches only the launcher thread: the tailer ends when its queue yields nothing more or the
 * output refuses a batch.
 */
#include "pkg/logs/input/traps/traps.h"

#include "pkg/logs/message/message.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::traps {

namespace snmptraps = ::kelvane::snmp::traps;

Launcher::Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, PacketsFunc packets)
    : sources_(sources.GetAddedForType(std::string(config::kSnmpTrapsType))),
      pipelineProvider_(pipelineProvider),
      packets_(std::move(packets)) {}

// A std::thread that is still joinable when destroyed terminates the process, so both are joined
// here at the latest.
Launcher::~Launcher() { Stop(); }

void Launcher::Start() {
  if (started_) return;
  started_ = true;
  thread_ = util::StartThread("logs-traps", [this] { run(); });
}

void Launcher::Stop() {
  // Makes a repeated Stop a no-op, such as the destructor's after an explicit one.
  if (!started_) return;
  started_ = false;
  (void)stop_.Send(util::Signal{});
  // This thread is the one that assigns tailer_, so it has to end before tailer_ is looked at.
  thread_.join();
  if (tailer_.joinable()) tailer_.join();
}

void Launcher::run() {
  bool done = false;
  bool tailing = false;
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(sources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                if (!src || tailing) return;  // one tailer for the launcher's life
                std::shared_ptr<PacketChan> in = packets_ ? packets_() : nullptr;
                if (in == nullptr) {
                  (*src)->Status.Error(util::Error("the SNMP traps server is not running"));
                  log::Warn("Not tailing SNMP traps: the traps server is not running");
                  return;
                }
                message::MessageChan* out = pipelineProvider_.NextPipelineChan();
                if (out == nullptr) return;
                // Set only once a queue and a channel are at hand, so a source that came too early
                // leaves the next one free to start the tailer.
                tailing = true;
                tailer_ = util::StartThread("logs-traps-tail", [this, s = *src, in, out] { tail(s, in, out); });
                (*src)->Status.Success();
              })
        .Wait();
  }
}

namespace {

// The log message of one trap, or none when it cannot be formatted.
std::unique_ptr<message::Message> TrapMessage(const SnmpPacket& packet, const std::shared_ptr<config::LogSource>& source) {
  // Formatting and encoding can each fail for a single packet; null makes the tailer drop that
  // packet and go on.
  auto record = snmptraps::FormatPacketToJSON(packet);
  if (!record) {
    log::Errorf("failed to format packet: %s", record.error());
    return nullptr;
  }
  auto doc = snmptraps::EncodeJSON(*record);
  if (!doc) {
    log::Errorf("failed to serialize packet data to JSON: %s", doc.error());
    return nullptr;
  }
  // The size of the content, as the other inputs count.
  source->BytesRead.fetch_add(static_cast<int64_t>(doc->size()), std::memory_order_relaxed);
  auto origin = std::make_shared<message::Origin>(source);
  // The tags go on before the origin is moved into the message.
  origin->SetTags(snmptraps::GetTags(packet));
  return message::NewMessage(std::move(*doc), std::move(origin), "info", util::Now().time_since_epoch().count());
}

// Traps taken off the queue at a time: the traps server hands them over in
// bursts, and the pipeline takes a burst with one wake-up.
constexpr size_t kBatch = 64;

}  // namespace

void Launcher::tail(std::shared_ptr<config::LogSource> source, std::shared_ptr<PacketChan> in,
                    message::MessageChan* out) {
  std::vector<SnmpPacket> packets;
  std::vector<std::unique_ptr<message::Message>> msgs;
  packets.reserve(kBatch);
  msgs.reserve(kBatch);
  while (in->RecvMany(packets, kBatch) > 0) {
    for (const SnmpPacket& p : packets) {
      if (auto msg = TrapMessage(p, source)) msgs.push_back(std::move(msg));
    }
    packets.clear();
    // A batch in which no packet could be formatted is skipped; a failed send ends the tailer.
    if (!msgs.empty() && !out->SendMany(msgs)) return;
  }
}

}  // namespace kelvane::logs::input::traps
