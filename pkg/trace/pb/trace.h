// Trace and Traces: lists of spans as the older msgpack intake routes send
// them, and the dictionary (v0.5) form in which every text is sent once in
// a string table. An entry may be empty where the payload sent nil.
//
//   pb::Traces traces;
//   if (auto err = pb::UnmarshalMsgDictionary(traces, body)) return err;
//   auto rest = pb::UnmarshalMsg(traces, body);   // list of lists of span maps
//   std::string out;
//   pb::MarshalMsg(traces, out);
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/span.h"

namespace kelvane::trace::pb {

using Trace = std::vector<SpanPtr>;
using Traces = std::vector<Trace>;

void MarshalMsg(const Trace& t, std::string& out);
void MarshalMsg(const Traces& t, std::string& out);
size_t Msgsize(const Trace& t);
size_t Msgsize(const Traces& t);
// Reads into the list, reusing its span records; returns the rest.
std::expected<std::string_view, util::Error> UnmarshalMsg(Trace& t, std::string_view in);
std::expected<std::string_view, util::Error> UnmarshalMsg(Traces& t, std::string_view in);
// Reads a list of lists of span maps as UnmarshalMsg(Traces&) does, with
// the same errors, but without records (CheckSpanMsg): for a list that is
// checked and counted here and decoded elsewhere. `trace` is called with
// each trace's entry count, `span` with the shape of each span (not for
// nil entries).
std::expected<std::string_view, util::Error> ScanMsg(std::string_view in,
                                                     const std::function<void(uint32_t entries)>& trace,
                                                     const std::function<void(const SpanShape&)>& span);
// The same for the dictionary form, as UnmarshalMsgDictionary reads it
// (errors without context).
util::Error ScanMsgDictionary(std::string_view in, const std::function<void(uint32_t entries)>& trace,
                              const std::function<void(const SpanShape&)>& span);
// The dictionary form; bytes after the trace list are ignored. Errors come
// back without context.
util::Error UnmarshalMsgDictionary(Traces& t, std::string_view in);

// Drops the empty entries (nil in the payload) of every trace; returns how
// many were dropped. For intakes that pass traces on to code that expects
// every entry to hold a span.
size_t DropEmpty(Traces& t);

}  // namespace kelvane::trace::pb
