// The event query subset the journal reader understands:
//   *                                              every event
//   *[System[<cond>]]                              <cond> over Provider[@Name='x'], and
//                                                  EventID, Level, Task compared (= != < <= > >=)
//                                                  with a number; `and`, `or`, parentheses
//   *[EventData[Data[@Name='k']='v']]              a named value (also with and/or)
// and `and`/`or` between the bracketed parts. Anything else fails to parse.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/eventlog/evt.h"

namespace kelvane::platform::eventlog {

class Query {
 public:
  virtual ~Query() = default;
  virtual bool Matches(const EventRecord& e) const = 0;
};

// The parsed query, or the reason it is not understood.
[[nodiscard]] std::expected<std::shared_ptr<const Query>, std::string> ParseQuery(std::string_view text);

}  // namespace kelvane::platform::eventlog
