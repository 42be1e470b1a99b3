// Topology records: the components and relations a check reports for one
// topology instance (the source that owns them), with snapshot markers and
// deletions, in the JSON form they take inside the intake payloads.
//
//   topology::Instance instance{.Type = "kubernetes", .URL = "cluster-1"};
//   topology::Component c{.ExternalID = "urn:pod:a", .Type = {.Name = "pod"}};
//   c.Data.PutNonEmpty("name", "a");          // skipped for "" and empty maps
//   std::string json = c.JSONString();        // {"externalId":"urn:pod:a",...}
//
//   topology::Component in;
//   if (util::Error err = in.UnmarshalJSON(text)) { ... }   // `in` is partly read
//
// JSON is written with the members in declaration order; the members of a
// free-form map (`Data`) in ascending byte order of their keys. Records
// write themselves onto a util::JsonWriter (WriteJson), so payload builders
// stream them without building intermediate text.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/common/value.h"
#include "pkg/util/error.h"

namespace kelvane::util {
class JsonWriter;
}  // namespace kelvane::util

namespace kelvane::topology {

// A free-form map from text keys to any JSON value. It is either absent
// (written as null) or present, possibly with no entries (written as {}).
class Data {
 public:
  Data() = default;  // absent
  Data(common::ValueMap entries) : map_(std::move(entries)) {}
  // A present map with no entries.
  static Data Empty() { return Data(common::ValueMap{}); }

  bool IsAbsent() const { return !map_.has_value(); }
  // Absent or without entries.
  bool IsEmpty() const { return !map_ || map_->empty(); }
  // The entries, or nullptr when the map is absent.
  const common::ValueMap* Entries() const { return map_ ? &*map_ : nullptr; }
  // The entries; an absent map becomes present first.
  common::ValueMap& MutableEntries();

  // Stores `value` under `key` unless the value is nil or an empty text.
  // An absent map becomes present when a value is stored. Always true.
  bool PutNonEmpty(std::string key, common::Value value);
  // Stores a text-to-text map (as a map of texts) unless it has no entries.
  // Always true.
  bool PutNonEmpty(std::string key, const std::map<std::string, std::string>& value);

  void WriteJson(util::JsonWriter& w) const;

  friend bool operator==(const Data& a, const Data& b) = default;

 private:
  std::optional<common::ValueMap> map_;
};

// Free-form values are written by common::WriteJson (nil as null, maps
// with sorted keys).

// Reads a JSON text as a free-form map: null gives an absent map, an
// object a present one; anything else is an error.
[[nodiscard]] std::expected<Data, util::Error> ParseData(std::string_view json);

// The topology instance a component, relation, deletion or snapshot
// belongs to.
struct Instance {
  std::string Type;  // "type"
  std::string URL;   // "url"

  void WriteJson(util::JsonWriter& w) const;
  // "type_<Type>_url_<URL>": how logs name an instance.
  std::string String() const;

  friend bool operator==(const Instance&, const Instance&) = default;
};

// The type of a component or relation.
struct Type {
  std::string Name;  // "name"

  void WriteJson(util::JsonWriter& w) const;
  // The default text form: "{<Name>}".
  std::string String() const;
  friend bool operator==(const Type&, const Type&) = default;
};

struct Component {
  std::string ExternalID;           // "externalId"
  topology::Type Type;              // "type"
  topology::Data Data;              // "data"
  topology::Data SourceProperties;  // "sourceProperties"

  void WriteJson(util::JsonWriter& w) const;
  // The JSON text. When it cannot be written (a NaN in the data), the error
  // is printed on its own line to standard output and the text is
  // {"error": "<message>"}.
  std::string JSONString() const;
  // The default text form: the field values in order, in braces.
  std::string String() const;
  // Reads what a scripting check sends (see "Decoding" below).
  util::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const Component&, const Component&) = default;
};

struct Relation {
  std::string ExternalID;  // "externalId"
  std::string SourceID;    // "sourceId": external ID of the source component
  std::string TargetID;    // "targetId": external ID of the target component
  topology::Type Type;     // "type"
  topology::Data Data;     // "data"

  void WriteJson(util::JsonWriter& w) const;
  // As Component::JSONString.
  std::string JSONString() const;
  std::string String() const;
  // Reads what a scripting check sends (see "Decoding" below).
  util::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const Relation&, const Relation&) = default;
};

// Everything reported for one instance in one payload. The batchers create
// the lists empty, so they are written as [] when nothing was added.
struct Topology {
  bool StartSnapshot = false;          // "start_snapshot"
  bool StopSnapshot = false;           // "stop_snapshot"
  topology::Instance Instance;         // "instance"
  std::vector<Component> Components;   // "components"
  std::vector<Relation> Relations;     // "relations"
  std::vector<std::string> DeleteIDs;  // "delete_ids": external IDs to delete

  void WriteJson(util::JsonWriter& w) const;
  // The default text form for logs: the field values in order, separated
  // by blanks, in braces; lists in brackets; maps as map[k:v ...].
  std::string String() const;
  friend bool operator==(const Topology&, const Topology&) = default;
};

// Decoding what scripting checks send (UnmarshalJSON of the records here
// and in pkg/health): members the record lacks are ignored, member names
// match without regard to ASCII case, and a member whose value has the
// wrong kind is skipped while the others are still read, so the record
// then holds what could be read and the first such error is returned. A
// text that is not JSON, or a document that is not an object, fails without
// touching the record; the document null leaves it as it is.

// Text forms of free-form values, as the default text form prints them:
// texts as they are, lists as [a b], maps as map[k:v] with sorted keys,
// nil as <nil>.
void AppendValueText(std::string& out, const common::Value& v);
void AppendDataText(std::string& out, const Data& d);

}  // namespace kelvane::topology
