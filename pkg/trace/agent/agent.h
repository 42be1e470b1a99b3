// The processing pipeline of spanhub: the HTTP receiver puts decoded
// payloads on `In`, one worker per logical processor processes them and
// hands what is kept to the trace writer; client statistics go to the
// stats writer through the statistics queue. Cancelling the context stops
// the receiver (which closes `In`), then the workers are joined, then the
// writers stop with everything that reached them.
//
//   auto a = agent::NewAgent(ctx, cfg);       // builds, starts nothing
//   (*a)->Run();                              // returns once ctx is cancelled and all is stopped
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/trace/api/api.h"
#include "pkg/trace/api/otlp.h"
#include "pkg/trace/config/config.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/process/processor.h"
#include "pkg/trace/writer/writer.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::trace::agent {

class Agent final : public api::StatsProcessor {
 public:
  ~Agent() override;

  // Starts the receiver, the writers and the workers, then blocks in the
  // stop sequence until the context is cancelled.
  void Run();
  // Processes one payload completely.
  void Process(std::unique_ptr<api::Payload> p);
  // Client statistics from the receiver.
  void ProcessStats(pb::ClientStatsPayload p, const std::string& lang, const std::string& tracerVersion) override;
  // Flushes both writers in synchronous mode.
  void FlushSync();

  util::Chan<std::unique_ptr<api::Payload>> In{1000};
  std::unique_ptr<api::HTTPReceiver> Receiver;
  // OTLP traces from the agent's OTLP pipeline (the internal port).
  std::unique_ptr<api::OTLPReceiver> OTLPReceiver;
  std::unique_ptr<writer::TraceWriter> TraceWriter;
  std::unique_ptr<writer::StatsWriter> StatsWriter;
  // Normalisation, filters, sampling, statistics and analysed spans.
  std::unique_ptr<process::Processor> Processor;

 private:
  friend std::expected<std::unique_ptr<Agent>, util::Error> NewAgent(const util::Context&, const config::AgentConfig&,
                                                                     writer::PostFunc);
  Agent(const util::Context& ctx, const config::AgentConfig& cfg) : ctx_(ctx), conf_(cfg) {}
  void loop();
  void work();
  // Hands a kept batch to the trace writer, its chunks encoded here.
  void sendToWriter(process::SampledChunks ss);

  util::Context ctx_;
  const config::AgentConfig conf_;  // a copy: the caller's may go before the agent
  // Filled by the client statistics, read by the stats writer.
  util::Chan<pb::StatsPayload> statsChan_{100};
  std::vector<std::thread> workers_;
  std::thread traceWriterThread_;
  std::thread statsWriterThread_;
};

// Builds every component; `post` replaces the writers' HTTP exchange
// (tests). Errors: the senders' configuration check.
[[nodiscard]] std::expected<std::unique_ptr<Agent>, util::Error> NewAgent(const util::Context& ctx,
                                                                          const config::AgentConfig& cfg,
                                                                          writer::PostFunc post = {});

}  // namespace kelvane::trace::agent
