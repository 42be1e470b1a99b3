/*
 * Writes a log record in protobuf wire form straight from borrowed values. Size adds up the same
 * fields that AppendTo appends, so a change to one must be made in both.
 */
#include "pkg/logs/pb/log.h"

#include "relaypack/wire.h"

namespace kelvane::logs::pb {

namespace wire = relaypack::wire;

size_t LogView::Size() const {
  size_t n = wire::SizeStringField(1, Message) + wire::SizeStringField(2, Status) + wire::SizeInt64Field(3, Timestamp) +
             wire::SizeStringField(4, Hostname) + wire::SizeStringField(5, Service) + wire::SizeStringField(6, Source);
  for (const auto& t : Tags) n += wire::SizeBytesField(7, t.size());
  return n;
}

void LogView::AppendTo(std::string& out) const {
  wire::AppendStringField(out, 1, Message);
  wire::AppendStringField(out, 2, Status);
  wire::AppendInt64Field(out, 3, Timestamp);
  wire::AppendStringField(out, 4, Hostname);
  wire::AppendStringField(out, 5, Service);
  wire::AppendStringField(out, 6, Source);
  // An empty tag is still an element of the repeated field and must be written, or the reader
  // would get fewer tags.
  for (const auto& t : Tags) wire::AppendBytesFieldAlways(out, 7, t);
}

}  // namespace kelvane::logs::pb
