/*
 * Converts an AgentPayload to and from protobuf bytes and prints it as text. Marshal allocates
 * what Size computes and MarshalTo fills it, so these two must handle the same fields in the same
 * way. Unmarshal walks the fields by number, and nested tracer payloads go through their own
 * methods.
 */
#include "pkg/trace/pb/agent_payload.h"

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"

namespace kelvane::trace::pb {

namespace wire = relaypack::wire;
using namespace internal;

// A null payload counts as a message with an empty body, just as MarshalTo writes it.
size_t AgentPayload::Size() const {
  size_t n = SizeString(1, HostName) + SizeString(2, Env);
  for (const auto& tp : TracerPayloads) n += SizeMessage(5, tp ? tp->Size() : 0);
  if (Tags) {
    for (const auto& e : *Tags) n += SizeMessage(6, SizeStringEntry(e.key, e.value));
  }
  return n + SizeString(7, AgentVersion) + SizeDouble(8, TargetTPS) + SizeDouble(9, ErrorTPS);
}

// buf must have room for Size() bytes, as there is no bounds check.
size_t AgentPayload::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutString(p, 1, HostName);
  p = PutString(p, 2, Env);
  for (const auto& tp : TracerPayloads) {
    // The length goes before the body, so the payload's Size must equal what its MarshalTo then
    // writes.
    p = PutVarint(PutTag(p, 5, wire::kBytes), tp ? tp->Size() : 0);
    if (tp) p += tp->MarshalTo(p);
  }
  if (Tags) {
    for (const auto& e : *Tags) p = PutStringEntry(p, 6, e.key, e.value);
  }
  p = PutString(p, 7, AgentVersion);
  p = PutDouble(p, 8, TargetTPS);
  p = PutDouble(p, 9, ErrorTPS);
  return static_cast<size_t>(p - buf);
}

std::string AgentPayload::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}

// Adds to what the object already holds: payloads are appended, and a repeated tag key takes the
// later value. Call Reset first when reusing an object. After an error the fields read so far
// remain.
util::Error AgentPayload::Unmarshal(std::string_view in) {
  wire::Reader r(in, "AgentPayload");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    std::string_view v;
    switch (field) {
      case 1:
      case 2:
      case 5:
      case 6:
      case 7: {
        // Indexed by field number; the blanks fill 0, 3 and 4, which never get here.
        static constexpr std::string_view kNames[] = {"", "HostName",       "Env",  "",
                                                      "", "TracerPayloads", "Tags", "AgentVersion"};
        if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, kNames[field]);
        if (auto err = r.ReadBytes(v)) return err;
        if (field == 1) HostName.assign(v);
        if (field == 2) Env.assign(v);
        if (field == 7) AgentVersion.assign(v);
        if (field == 5) {
          // Appended before it is parsed, so a payload that fails stays in the list, partly
          // filled.
          TracerPayloads.push_back(std::make_unique<TracerPayload>());
          if (auto err = TracerPayloads.back()->Unmarshal(v)) return err;
        }
        if (field == 6) {
          std::string_view key, value;
          if (auto err = ReadStringEntry(v, key, value)) return err;
          // Created by the first entry, so a message without tags leaves Tags unset.
          if (!Tags) Tags.emplace();
          Tags->Set(key, value);
        }
        break;
      }
      case 8:
      case 9: {
        if (wt != wire::kFixed64) return wire::ErrWrongWireType(wt, field == 8 ? "TargetTPS" : "ErrorTPS");
        uint64_t bits = 0;
        if (auto err = r.ReadFixed64(bits)) return err;
        (field == 8 ? TargetTPS : ErrorTPS) = std::bit_cast<double>(bits);
        break;
      }
      default:
        // Unknown fields are stepped over by wire type, so messages with additional fields still
        // decode.
        if (auto err = r.Skip(wt)) return err;
    }
  }
  return {};
}

// Empty texts and zero rates are left out, while a null payload still shows as an empty group.
std::string AgentPayload::String() const {
  std::string out;
  if (!HostName.empty()) TextString(out, "hostName", HostName);
  if (!Env.empty()) TextString(out, "env", Env);
  for (const auto& tp : TracerPayloads) {
    TextOpen(out, "tracerPayloads");
    if (tp) out.append(tp->String());
    TextClose(out);
  }
  if (Tags) {
    for (const auto& e : *Tags) {
      TextOpen(out, "tags");
      TextString(out, "key", e.key);
      TextString(out, "value", e.value);
      TextClose(out);
    }
  }
  if (!AgentVersion.empty()) TextString(out, "agentVersion", AgentVersion);
  if (TargetTPS != 0) TextDouble(out, "targetTPS", TargetTPS);
  if (ErrorTPS != 0) TextDouble(out, "errorTPS", ErrorTPS);
  return out;
}

DescriptorRef AgentPayload::Descriptor() { return {FileDescriptor("relaypack.proto"), {0}}; }

}  // namespace kelvane::trace::pb
