// Health records: the health states a check reports per health stream,
// with snapshot markers, in the JSON form they take inside the intake
// payloads. (The agent's own component liveness lives in pkg/status/health,
// namespace kelvane::health; these records are kelvane::healthdata.)
//
//   healthdata::Stream stream{.Urn = "urn:health:kubernetes:cluster-1"};
//   healthdata::CheckData datum;
//   datum.CheckState = healthdata::CheckState{.CheckStateID = "id", .Health = "CLEAR", ...};
//   datum.JSONString();          // {"checkStateId":"id","health":"CLEAR",...}
//   stream.String();             // {"urn":"urn:health:kubernetes:cluster-1"}: the batchers' stream key
//
//   healthdata::Payload p;       // what a scripting check submits
//   if (util::Error err = p.UnmarshalJSON(text)) { ... }
//
// Decoding follows the rules in pkg/topology/topology.h. A CheckData read
// from JSON is always in its unstructured form; the structured forms are
// built in code only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/topology/topology.h"
#include "pkg/util/error.h"

namespace kelvane::util {
class JsonWriter;
}  // namespace kelvane::util

namespace kelvane::healthdata {

// Identifies a health stream.
struct Stream {
  std::string Urn;        // "urn"
  std::string SubStream;  // "sub_stream_id", omitted when empty

  void WriteJson(util::JsonWriter& w) const;
  // The JSON text without spaces: {"urn":"..."} or
  // {"urn":"...","sub_stream_id":"..."}. The batchers key streams by it.
  std::string String() const;
  // Reads an object of texts: "urn" is required ("urn is missing"); the
  // sub-stream is "sub_stream_id", else "sub_stream", else empty. A member
  // that is not a text fails.
  util::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const Stream&, const Stream&) = default;
};

// A health state; its values are the check's own.
using State = std::string;

// One health state of one topology element.
struct CheckState {
  std::string CheckStateID;               // "checkStateId"
  std::string Message;                    // "message", omitted when empty
  State Health;                           // "health"
  std::string TopologyElementIdentifier;  // "topologyElementIdentifier"
  std::string Name;                       // "name"

  void WriteJson(util::JsonWriter& w) const;
  friend bool operator==(const CheckState&, const CheckState&) = default;
};

// The removal of a health state.
struct CheckStateDeleted {
  std::string CheckStateID;  // "checkStateId"
  bool Delete = false;       // "delete"

  void WriteJson(util::JsonWriter& w) const;
  friend bool operator==(const CheckStateDeleted&, const CheckStateDeleted&) = default;
};

// One health datum in one of three forms. It is written as the CheckState
// when one is set, else as the CheckStateDeleted when set, else as the
// unstructured map (null when absent).
struct CheckData {
  topology::Data Unstructured;
  std::optional<healthdata::CheckState> CheckState;
  std::optional<healthdata::CheckStateDeleted> CheckStateDeleted;

  // No structured form and no unstructured entries.
  bool IsEmpty() const;

  void WriteJson(util::JsonWriter& w) const;
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const;
  // Reads the text as a free-form map into Unstructured (null makes it
  // absent); the structured forms are left untouched. A document that is
  // not an object or null fails.
  util::Error UnmarshalJSON(std::string_view json);
  // The JSON text; when it cannot be written, logs the warning
  // "Failed to serialize JSON: <error>" and gives {"error": "<message>"}.
  std::string JSONString() const;

  friend bool operator==(const CheckData&, const CheckData&) = default;
};

struct StartSnapshotMetadata {
  int64_t RepeatIntervalS = 0;  // "repeat_interval_s"
  int64_t ExpiryIntervalS = 0;  // "expiry_interval_s", omitted when 0

  void WriteJson(util::JsonWriter& w) const;
  friend bool operator==(const StartSnapshotMetadata&, const StartSnapshotMetadata&) = default;
};

// Written as {}.
struct StopSnapshotMetadata {
  void WriteJson(util::JsonWriter& w) const;
  friend bool operator==(const StopSnapshotMetadata&, const StopSnapshotMetadata&) = default;
};

// Everything reported for one stream in one payload. The batchers create
// CheckStates empty, so it is written as [] when a stream has only
// snapshot markers.
struct Health {
  std::optional<StartSnapshotMetadata> StartSnapshot;  // "start_snapshot", omitted when absent
  std::optional<StopSnapshotMetadata> StopSnapshot;    // "stop_snapshot", omitted when absent
  healthdata::Stream Stream;                           // "stream"
  std::vector<CheckData> CheckStates;                  // "check_states"

  void WriteJson(util::JsonWriter& w) const;
  // The default text form for logs: the field values in order, separated
  // by blanks, in braces; an absent marker as <nil>, a present one as &{...}.
  std::string String() const;
  friend bool operator==(const Health&, const Health&) = default;
};

// One health datum as a scripting check submits it. The members have no
// JSON names of their own: "Stream" and "Data" (read without regard to
// case, so "stream" and "data" too).
struct Payload {
  healthdata::Stream Stream;
  CheckData Data;

  void WriteJson(util::JsonWriter& w) const;
  // The JSON text; when it cannot be written, the error is printed on its
  // own line to standard output and the text is {"error": "<message>"}.
  std::string JSONString() const;
  util::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const Payload&, const Payload&) = default;
};

}  // namespace kelvane::healthdata
