// The journal side of the event-log layer: entries of the systemd journal
// as events (fields, channel, XML, publisher texts), the reader backend on
// sd-journal, and native entries written to a journal namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"
#include "platform/eventlog/evt.h"

namespace kelvane::platform::eventlog {

// One journal entry: its fields in entry order, its time and cursor.
struct JournalEntry {
  std::vector<std::pair<std::string, std::string>> fields;
  uint64_t realtimeUsec = 0;
  std::string cursor;
};

// The event of an entry, its XML rendered.
EventRecord RecordFromEntry(const JournalEntry& entry);
// The fields of `RecordFromEntry` without the XML (cheap: for matching).
EventRecord FieldsFromEntry(const JournalEntry& entry);
void RenderXml(const JournalEntry& entry, EventRecord& rec);

// The sequence number in a cursor ("i=<hex>"), 0 without one.
uint64_t CursorSeqnum(std::string_view cursor);
// The time in a cursor ("t=<hex>" microseconds), 0 without one.
uint64_t CursorRealtime(std::string_view cursor);

// Text with &, <, >, ' and " escaped and invalid UTF-8 as U+FFFD.
void AppendXmlEscaped(std::string& out, std::string_view text);

std::shared_ptr<Backend> NewJournalBackend(std::string ns);

// The entries a subscription's reader reads between two openings of the
// journal (4096): reopening lets go of the file pages read so far.
void SetJournalReadsPerOpen(uint64_t n);

// Writes one native entry ("NAME=value" fields) to the namespace's
// journal ("": the system journal).
util::Error SendNative(const std::string& ns, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kelvane::platform::eventlog
