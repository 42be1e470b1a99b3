// The sending stage of a logs pipeline: reads the processor's output queue,
// ships payloads to the pipeline's destinations and hands every message it
// is done with to the auditor's queue.
//
//   std::unique_ptr<sender::Sender> s = makeSender(senderInput, auditorChan, pipelineID);
//   s->Start();
//   ...
//   s->Stop();   // returns once everything queued has been handled
#pragma once

#include <string>

#include "pkg/util/context.h"

namespace kelvane::logs::sender {

class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Flush(const util::Context& ctx) = 0;
  virtual void Start() = 0;
  // Closes the input queue and waits until what was queued is handled.
  virtual void Stop() = 0;
  // Names the sender's threads after `name` ("logs-send-0"); set before
  // `Start`.
  virtual void SetName(std::string name) { (void)name; }
};

}  // namespace kelvane::logs::sender
