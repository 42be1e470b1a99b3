// Pipelines: a processor feeding a sender that ships to the destinations
// and hands every message to the auditor; and the provider that builds a
// fixed number of pipelines and gives inputs their input queues in turn.
//
//   pipeline::Options opts;
//   opts.UseHTTP = true;
//   opts.MakeSender = [&](message::MessageChan& in, message::MessageChan& auditor, int id) { ... };
//   auto provider = pipeline::NewProvider(4, auditor, receiver, globalRules, opts);
//   provider->Start();
//   message::MessageChan* q = provider->NextPipelineChan();  // pipelines 1, 2, 3, 0, 1, ...
//   provider->Stop();
//
// How a pipeline delivers (batch or stream strategy, one or two senders,
// HTTP or TCP destinations) is up to the sender that `MakeSender` builds;
// the pipeline chooses the encoder: the serverless JSON form, else JSON
// with `UseHTTP`, else protobuf with `UseProto`, else the raw line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/diagnostic/receiver.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/processor/processor.h"
#include "pkg/logs/sender/sender.h"
#include "pkg/util/context.h"

namespace kelvane::logs::pipeline {

inline constexpr size_t kChanSize = 100;
// The queue between a pipeline's processor and its sender.
inline constexpr size_t kSenderChanSize = 256;

// Builds the sender of one pipeline: it reads `input` (the processor's
// output) and hands what it is done with to `auditor`.
using SenderFactory = std::function<std::unique_ptr<sender::Sender>(message::MessageChan& input,
                                                                    message::MessageChan& auditor, int pipelineID)>;

struct Options {
  bool UseHTTP = false;
  bool UseProto = false;
  bool Serverless = false;
  SenderFactory MakeSender;
};

// The encoder a pipeline with these options uses.
const processor::Encoder& EncoderFor(const Options& opts);

class Pipeline {
 public:
  Pipeline(message::MessageChan& auditorChan, std::shared_ptr<const config::ProcessingRules> rules, const Options& opts,
           std::shared_ptr<diagnostic::MessageReceiver> receiver, int pipelineID);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Where inputs put their messages.
  message::MessageChan InputChan{kChanSize};

  // The sender, then the processor.
  void Start();
  // The processor (everything queued is handed on), then the sender.
  void Stop();
  void Flush(const util::Context& ctx);
  processor::Processor& GetProcessor() { return *processor_; }

 private:
  // Processed messages come a batch (an input's read) at a time: the queue
  // holds several, so the processing side rarely waits for the sender.
  message::MessageChan senderInput_{kSenderChanSize};
  std::unique_ptr<sender::Sender> sender_;
  std::unique_ptr<processor::Processor> processor_;
  bool started_ = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Drains every pipeline on the caller's thread, until `ctx` ends.
  virtual void Flush(const util::Context& ctx) = 0;
  // The input queue of the next pipeline in turn; null when none runs.
  virtual message::MessageChan* NextPipelineChan() = 0;
  // The processor of the pipeline whose input queue is `input`, for an
  // input that processes its messages on its own thread and hands them
  // straight to that pipeline's sender (processor::ProcessMany); null when
  // no running pipeline has that queue. It lives as long as the queue.
  virtual processor::Processor* ProcessorFor(const message::MessageChan* /*input*/) { return nullptr; }
  virtual void Start() = 0;
  // Stops all pipelines at once and waits for them.
  virtual void Stop() = 0;
};

std::unique_ptr<Provider> NewProvider(int numberOfPipelines, std::shared_ptr<auditor::Auditor> auditor,
                                      std::shared_ptr<diagnostic::MessageReceiver> receiver,
                                      std::shared_ptr<const config::ProcessingRules> rules, Options opts);
// The serverless form: serverless JSON encoding, no diagnostic receiver.
std::unique_ptr<Provider> NewServerlessProvider(int numberOfPipelines, std::shared_ptr<auditor::Auditor> auditor,
                                                std::shared_ptr<const config::ProcessingRules> rules, Options opts);

}  // namespace kelvane::logs::pipeline
