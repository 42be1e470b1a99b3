// Our stand-in for the Windows event log: entries of a registered source
// are written to the systemd journal as native entries (or to the sink a
// test installs): SYSLOG_IDENTIFIER the source, KELVANE_CHANNEL
// "Application", KELVANE_EVENT_ID, the category as KELVANE_TASK, PRIORITY
// by type, one KELVANE_STRING per insertion string and the rendered
// MESSAGE. The text of an entry is the message the source's table holds
// for the event id, with "%1", "%2", ... replaced by the insertion
// strings; without a message, the strings joined by blanks. evt.h reads
// them back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::eventlog {

enum class EventType : uint16_t { Error = 1, Warning = 2, Information = 4 };

struct Entry {
  std::string source;
  EventType type = EventType::Information;
  uint16_t category = 0;
  uint32_t eventID = 0;
  std::vector<std::string> strings;
  std::string text;  // the rendered message
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry) = 0;
};

// Replaces where entries go; nullptr restores the journal.
void SetSink(std::shared_ptr<Sink> sink);

// Adds a message of a source's message table.
void RegisterMessage(std::string_view source, uint32_t event_id, std::string_view text);

// The registered message of a source's event id with its insertion
// strings filled in; nothing when none is registered.
std::optional<std::string> RegisteredMessage(std::string_view source, uint32_t event_id,
                                             const std::vector<std::string>& strings);

class Source {
 public:
  // Fails for an empty source name.
  [[nodiscard]] static std::expected<Source, util::Error> Register(std::string_view name);
  util::Error Report(EventType type, uint16_t category, uint32_t event_id, const std::vector<std::string>& strings);
  void Deregister() { name_.clear(); }

 private:
  std::string name_;
};

// The entries of one source in the journal's export format (the
// counterpart of exporting a channel); an error when there is none or the
// reader fails or runs longer than `timeout`.
[[nodiscard]] std::expected<std::string, util::Error> Export(std::string_view source,
                                                             std::chrono::milliseconds timeout);

// Runs `argv` with standard output gathered into `out` (kept whatever the
// outcome) and standard error discarded, ended after `timeout`.
[[nodiscard]] util::Error RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                     std::string& out);

}  // namespace kelvane::platform::eventlog
