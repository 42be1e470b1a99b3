/*
 * Writes topology records as JSON and as log text, and reads components and relations back from
 * JSON. JSON output streams onto one util::JsonWriter: an outer record opens its object, then has
 * its parts write themselves onto the same writer, and failure shows when the owner of the writer
 * calls Finish. The text forms work alike, with the Append helpers extending one shared string.
 * Reading parses the whole text first, settles null and non-object documents, and only then fills
 * the record in place through a FieldDecoder that holds the first error.
 */
#include "pkg/topology/topology.h"

#include <cstdio>
#include <type_traits>
#include <variant>

#include "pkg/topology/internal/decode.h"
#include "pkg/util/common/value_json.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::topology {
namespace {

// Marshals a record; on failure prints the error on its own line to
// standard output and returns {"error": "<message>"}.
template <class T>
std::string JSONOrPrintedError(const T& record) {
  std::string out;
  util::JsonWriter w(out);
  record.WriteJson(w);
  // A value that cannot be written, such as NaN, surfaces here and not during WriteJson, so `out`
  // must not be used before this check; on failure its partial text is dropped.
  if (util::Error err = w.Finish()) {
    const std::string message = err.message();
    std::fprintf(stdout, "%s\n", message.c_str());
    // Flushed at once because stdout may be block-buffered, for instance when it is a pipe, and
    // the line would otherwise appear late.
    std::fflush(stdout);
    return util::Sprintf("{\"error\": \"%s\"}", message);
  }
  return out;
}

void AppendTypeText(std::string& out, const Type& t) {
  out += '{';
  out += t.Name;
  out += '}';
}

void AppendInstanceText(std::string& out, const Instance& i) {
  out += '{';
  out += i.Type;
  out += ' ';
  out += i.URL;
  out += '}';
}

void AppendComponentText(std::string& out, const Component& c) {
  out += '{';
  out += c.ExternalID;
  out += ' ';
  AppendTypeText(out, c.Type);
  out += ' ';
  AppendDataText(out, c.Data);
  out += ' ';
  AppendDataText(out, c.SourceProperties);
  out += '}';
}

void AppendRelationText(std::string& out, const Relation& r) {
  out += '{';
  out += r.ExternalID;
  out += ' ';
  out += r.SourceID;
  out += ' ';
  out += r.TargetID;
  out += ' ';
  AppendTypeText(out, r.Type);
  out += ' ';
  AppendDataText(out, r.Data);
  out += '}';
}

// Blanks go between elements only: {"d1","d2"} gives "[d1 d2]" and an empty list gives "[]".
template <class T, class F>
void AppendListText(std::string& out, const std::vector<T>& list, F&& append) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    append(out, list[i]);
  }
  out += ']';
}

}  // namespace

// ---- Data ------------------------------------------------------------------

common::ValueMap& Data::MutableEntries() {
  if (!map_) map_.emplace();
  return *map_;
}

bool Data::PutNonEmpty(std::string key, common::Value value) {
  // Both early returns come before MutableEntries, so skipping a value leaves an absent map absent
  // (null in JSON, not {}) and keeps an older value under the same key. Zero, false and empty
  // lists are not skipped.
  if (value.IsNil()) return true;
  if (const auto* s = value.Get<std::string>(); s != nullptr && s->empty()) return true;
  // A key already present gets the new value; emplace would keep the old one.
  MutableEntries().insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool Data::PutNonEmpty(std::string key, const std::map<std::string, std::string>& value) {
  if (value.empty()) return true;
  common::ValueMap m;
  // Only the map as a whole is tested for emptiness: {"a":""} is stored with its empty text.
  for (const auto& [k, v] : value) m.emplace(k, v);
  MutableEntries().insert_or_assign(std::move(key), std::move(m));
  return true;
}

void Data::WriteJson(util::JsonWriter& w) const {
  if (!map_) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *map_) {
    w.Key(k);
    common::WriteJson(w, v);
  }
  w.EndObject();
}


std::expected<Data, util::Error> ParseData(std::string_view json) {
  auto doc = internal::Parse(json);
  if (!doc) return std::unexpected(doc.error());
  // Null has to be tested before is_object, which is false for it and would turn an absent map
  // into an error. So "null" gives an absent map, "{}" a present one without entries, and "[1]" an
  // error.
  if (doc->is_null()) return Data();
  if (!doc->is_object()) return std::unexpected(internal::NotAnObject(*doc, "map"));
  return Data(internal::ToMap(*doc));
}

// Recurses into lists and maps, so the call depth follows the nesting of the value. The list [1,
// nil, {"k":"v"}] becomes "[1 <nil> map[k:v]]"; texts are not quoted, so the result cannot be
// parsed back.
void AppendValueText(std::string& out, const common::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, common::ValueList>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            AppendValueText(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, common::ValueMap>) {
          out += "map[";
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            AppendValueText(out, e);
          }
          out += ']';
        } else {
          util::AppendValue(out, util::FmtArg(x));
        }
      },
      v.storage());
}

void AppendDataText(std::string& out, const Data& d) {
  if (const common::ValueMap* m = d.Entries()) {
    // Building a Value copies the entries, so that the map branch of AppendValueText can print
    // them.
    AppendValueText(out, common::Value(*m));
  } else {
    // An absent map prints like a present empty one; only the JSON form tells them apart.
    out += "map[]";
  }
}

// ---- Records -------------------------------------------------------------------

void Instance::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("url").String(URL);
  w.EndObject();
}

std::string Instance::String() const { return util::Sprintf("type_%s_url_%s", Type, URL); }

void Type::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  w.EndObject();
}

std::string Type::String() const {
  std::string out;
  AppendTypeText(out, *this);
  return out;
}

void Component::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("externalId").String(ExternalID);
  // A key must be followed directly by its value, which the nested WriteJson supplies. `Type` here
  // is the member, not the struct of that name.
  w.Key("type");
  Type.WriteJson(w);
  w.Key("data");
  Data.WriteJson(w);
  w.Key("sourceProperties");
  SourceProperties.WriteJson(w);
  w.EndObject();
}

std::string Component::JSONString() const { return JSONOrPrintedError(*this); }

std::string Component::String() const {
  std::string out;
  AppendComponentText(out, *this);
  return out;
}

void Relation::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("externalId").String(ExternalID);
  w.Key("sourceId").String(SourceID);
  w.Key("targetId").String(TargetID);
  w.Key("type");
  Type.WriteJson(w);
  w.Key("data");
  Data.WriteJson(w);
  w.EndObject();
}

std::string Relation::JSONString() const { return JSONOrPrintedError(*this); }

std::string Relation::String() const {
  std::string out;
  AppendRelationText(out, *this);
  return out;
}

void Topology::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("start_snapshot").Bool(StartSnapshot);
  w.Key("stop_snapshot").Bool(StopSnapshot);
  w.Key("instance");
  Instance.WriteJson(w);
  w.Key("components").BeginArray();
  for (const auto& c : Components) c.WriteJson(w);
  w.EndArray();
  w.Key("relations").BeginArray();
  for (const auto& r : Relations) r.WriteJson(w);
  w.EndArray();
  w.Key("delete_ids").BeginArray();
  for (const auto& id : DeleteIDs) w.String(id);
  w.EndArray();
  w.EndObject();
}

std::string Topology::String() const {
  std::string out;
  out += '{';
  out += StartSnapshot ? "true" : "false";
  out += ' ';
  out += StopSnapshot ? "true" : "false";
  out += ' ';
  AppendInstanceText(out, Instance);
  out += ' ';
  AppendListText(out, Components, AppendComponentText);
  out += ' ';
  AppendListText(out, Relations, AppendRelationText);
  out += ' ';
  // Deletions are bare texts with no Append helper of their own, hence the lambda.
  AppendListText(out, DeleteIDs, [](std::string& o, const std::string& id) { o += id; });
  out += '}';
  return out;
}

// ---- Decoding ----------------------------------------------------------------

util::Error Component::UnmarshalJSON(std::string_view json) {
  Component& out = *this;
  auto doc = internal::Parse(json);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return internal::NotAnObject(*doc, "Component");
  internal::FieldDecoder d("Component");
  // Names differing only in case, such as "Type" and "type", both match and are applied in turn,
  // the later one overwriting what it sets.
  for (const auto& [key, value] : doc->items()) {
    if (internal::EqualFold(key, "externalId")) {
      // The field name is passed as spelled here, not as `key`, so {"EXTERNALID":5} is still
      // reported as Component.externalId.
      d.String(value, "externalId", out.ExternalID);
    } else if (internal::EqualFold(key, "type")) {
      internal::DecodeType(d, value, "type", out.Type);
    } else if (internal::EqualFold(key, "data")) {
      d.Map(value, "data", out.Data);
    } else if (internal::EqualFold(key, "sourceProperties")) {
      d.Map(value, "sourceProperties", out.SourceProperties);
    }
  }
  return d.TakeError();
}

util::Error Relation::UnmarshalJSON(std::string_view json) {
  Relation& out = *this;
  auto doc = internal::Parse(json);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return internal::NotAnObject(*doc, "Relation");
  internal::FieldDecoder d("Relation");
  for (const auto& [key, value] : doc->items()) {
    if (internal::EqualFold(key, "externalId")) {
      d.String(value, "externalId", out.ExternalID);
    } else if (internal::EqualFold(key, "sourceId")) {
      d.String(value, "sourceId", out.SourceID);
    } else if (internal::EqualFold(key, "targetId")) {
      d.String(value, "targetId", out.TargetID);
    } else if (internal::EqualFold(key, "type")) {
      // The same decoder is handed on, so an error inside the type object competes for the one
      // first-error slot.
      internal::DecodeType(d, value, "type", out.Type);
    } else if (internal::EqualFold(key, "data")) {
      d.Map(value, "data", out.Data);
    }
  }
  // An error does not undo anything: fields read before and after the bad member stay set.
  return d.TakeError();
}

}  // namespace kelvane::topology
