// The processor of one logs pipeline: takes messages from the pipeline's
// input queue, applies the global then the source's processing rules
// (exclude, include, mask), shows each kept message to the diagnostic
// receiver, encodes it and puts it on the sender's queue.
//
//   processor::MessageChan in(100), out(100);
//   processor::Processor p(in, out, globalRules, processor::JsonEncoderInstance(), receiver);
//   p.Start();
//   in.Send(std::move(msg));
//   p.Stop();   // closes `in`; what was queued is processed first
//
// Rules are walked in place: no copy of the rule lists and no allocation
// per message but the encoded output (masking works in buffers of the
// processing thread that are reused).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/diagnostic/receiver.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/processor/encoder.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::processor {

using message::MessageChan;

// Applies the global rules, then the rules of the message's source. True
// when the message passes; `redacted` then views the content after the
// masks (the message's own content, or a buffer of the calling thread that
// stays valid until the thread's next call).
bool ApplyRedactingRules(const config::ProcessingRules& global, const message::Message& msg,
                         std::string_view& redacted);

class Processor {
 public:
  Processor(MessageChan& input, MessageChan& output, std::shared_ptr<const config::ProcessingRules> rules,
            const Encoder& encoder, std::shared_ptr<diagnostic::MessageReceiver> receiver, int pipelineID = 0);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void Start();
  // Closes the input queue and waits until every queued message is handed on.
  void Stop();
  // Processes, on the caller's thread, what waits in the input queue, until
  // it is empty or `ctx` ends.
  void Flush(const util::Context& ctx);

  // The processing of one message: counted, filtered, shown, encoded and
  // handed to the output queue. False when it was dropped.
  bool ProcessMessage(std::unique_ptr<message::Message> msg);

  // The processing of the messages an input hands over on its own thread,
  // in place of the input queue: counted, filtered, shown, encoded and
  // handed to the output queue together, in order, so the input's lines
  // reach the sender without a thread in between. Waits while a Flush or
  // a batch of the processing thread runs; `batch` is emptied. False when
  // the output queue is closed (the messages are dropped).
  bool ProcessMany(std::vector<std::unique_ptr<message::Message>>& batch);

 private:
  // Most messages taken from the input queue at once.
  static constexpr size_t kBatchSize = 100;
  // Drains under this many, while messages keep coming, are followed by a
  // pause in which they gather (message::DrainPacer).
  static constexpr size_t kGatherBelow = 32;

  void Run();
  // The rules, then the diagnostic receiver; false when a rule drops the
  // message. `redacted` views the content after the rules (see
  // ApplyRedactingRules), valid until the thread's next message.
  bool filter(message::Message& msg, std::string_view& redacted);
  // Replaces the content with its encoded form; false on error.
  bool encode(message::Message& msg, std::string_view redacted);
  void count(int64_t decoded, int64_t processed);

  MessageChan& input_;
  MessageChan& output_;
  std::shared_ptr<const config::ProcessingRules> rules_;
  const Encoder& encoder_;
  std::shared_ptr<diagnostic::MessageReceiver> receiver_;
  const int pipelineID_;  // names the task "logs-proc-<id>"
  util::Mutex mu_;  // held by Flush; the task waits on it between batches
  std::thread task_;
};

}  // namespace kelvane::logs::processor
