// The last stage of every logs pipeline: it receives the messages the
// senders are done with and records, per origin, where to resume reading.
//
//   auditor->Start();
//   message::MessageChan* delivered = auditor->Channel();   // senders' output
//   std::string offset = auditor->GetOffset("file:/var/log/app.log");
#pragma once

#include <string>
#include <string_view>

#include "pkg/logs/message/message.h"

namespace kelvane::logs::auditor {

// The read side handed to the inputs.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::string GetOffset(std::string_view identifier) const = 0;
  virtual std::string GetTailingMode(std::string_view identifier) const = 0;
};

class Auditor : public Registry {
 public:
  // The delivery queue made by the last Start; null before and after Stop.
  virtual message::MessageChan* Channel() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace kelvane::logs::auditor
