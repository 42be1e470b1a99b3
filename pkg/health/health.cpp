#include "pkg/health/health.h"

#include <cstdio>

#include "pkg/topology/internal/decode.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::healthdata {
namespace {

namespace decode = topology::internal;

// Marshals a record; on failure prints the error on its own line to
// standard output and returns {"error": "<message>"}.
template <class T>
std::string JSONOrPrintedError(const T& record) {
  std::string out;
  util::JsonWriter w(out);
  record.WriteJson(w);
  if (util::Error err = w.Finish()) {
    const std::string message = err.message();
    std::fprintf(stdout, "%s\n", message.c_str());
    std::fflush(stdout);
    return util::Sprintf("{\"error\": \"%s\"}", message);
  }
  return out;
}

void AppendStreamText(std::string& out, const Stream& s) {
  out += '{';
  out += s.Urn;
  out += ' ';
  out += s.SubStream;
  out += '}';
}

void AppendCheckDataText(std::string& out, const CheckData& d) {
  out += '{';
  topology::AppendDataText(out, d.Unstructured);
  out += ' ';
  if (const auto& s = d.CheckState) {
    out += util::Sprintf("&{%s %s %s %s %s}", s->CheckStateID, s->Message, s->Health, s->TopologyElementIdentifier,
                         s->Name);
  } else {
    out += "<nil>";
  }
  out += ' ';
  if (const auto& s = d.CheckStateDeleted) {
    out += util::Sprintf("&{%s %t}", s->CheckStateID, s->Delete);
  } else {
    out += "<nil>";
  }
  out += '}';
}

// Stream::UnmarshalJSON on an already parsed document.
util::Error DecodeStream(const nlohmann::json& doc, Stream& out) {
  if (!doc.is_null() && !doc.is_object()) return decode::NotAnObject(doc, "map[string]string");
  const std::string* urn = nullptr;
  const std::string* subStreamID = nullptr;
  const std::string* subStream = nullptr;
  static const std::string kNullText;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      // A member that is null reads as the empty text.
      const std::string* text = &kNullText;
      if (value.is_string()) {
        text = &value.get_ref<const std::string&>();
      } else if (!value.is_null()) {
        return util::Error(util::Sprintf("json: cannot unmarshal %s into map[string]string value of type string",
                                         decode::KindName(value)));
      }
      if (key == "urn") urn = text;
      if (key == "sub_stream_id") subStreamID = text;
      if (key == "sub_stream") subStream = text;
    }
  }
  if (urn == nullptr) return util::Error("urn is missing");
  out.Urn = *urn;
  if (subStreamID != nullptr) {
    out.SubStream = *subStreamID;
  } else if (subStream != nullptr) {
    out.SubStream = *subStream;
  } else {
    out.SubStream.clear();
  }
  return {};
}

// CheckData::UnmarshalJSON on an already parsed document.
util::Error DecodeCheckData(const nlohmann::json& doc, CheckData& out) {
  if (doc.is_null()) {
    out.Unstructured = topology::Data();
    return {};
  }
  if (!doc.is_object()) return decode::NotAnObject(doc, "map");
  out.Unstructured = topology::Data(decode::ToMap(doc));
  return {};
}

}  // namespace

// ---- Stream ------------------------------------------------------------------

void Stream::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("urn").String(Urn);
  if (!SubStream.empty()) w.Key("sub_stream_id").String(SubStream);
  w.EndObject();
}

std::string Stream::String() const { return JSONOrPrintedError(*this); }

util::Error Stream::UnmarshalJSON(std::string_view json) {
  auto doc = decode::Parse(json);
  if (!doc) return doc.error();
  return DecodeStream(*doc, *this);
}

// ---- Check states ----------------------------------------------------------------

void CheckState::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("checkStateId").String(CheckStateID);
  if (!Message.empty()) w.Key("message").String(Message);
  w.Key("health").String(Health);
  w.Key("topologyElementIdentifier").String(TopologyElementIdentifier);
  w.Key("name").String(Name);
  w.EndObject();
}

void CheckStateDeleted::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("checkStateId").String(CheckStateID);
  w.Key("delete").Bool(Delete);
  w.EndObject();
}

bool CheckData::IsEmpty() const { return !CheckState && !CheckStateDeleted && Unstructured.IsEmpty(); }

void CheckData::WriteJson(util::JsonWriter& w) const {
  if (CheckState) {
    CheckState->WriteJson(w);
  } else if (CheckStateDeleted) {
    CheckStateDeleted->WriteJson(w);
  } else {
    Unstructured.WriteJson(w);
  }
}

std::expected<std::string, util::Error> CheckData::MarshalJSON() const {
  std::string out;
  util::JsonWriter w(out);
  WriteJson(w);
  if (util::Error err = w.Finish()) return std::unexpected(std::move(err));
  return out;
}

util::Error CheckData::UnmarshalJSON(std::string_view json) {
  auto doc = decode::Parse(json);
  if (!doc) return doc.error();
  return DecodeCheckData(*doc, *this);
}

std::string CheckData::JSONString() const {
  auto text = MarshalJSON();
  if (!text) {
    (void)log::Warnf("Failed to serialize JSON: %v", text.error());
    return util::Sprintf("{\"error\": \"%s\"}", text.error().message());
  }
  return std::move(*text);
}

// ---- Snapshots and streams ----------------------------------------------------------

void StartSnapshotMetadata::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("repeat_interval_s").Int(RepeatIntervalS);
  if (ExpiryIntervalS != 0) w.Key("expiry_interval_s").Int(ExpiryIntervalS);
  w.EndObject();
}

void StopSnapshotMetadata::WriteJson(util::JsonWriter& w) const { w.BeginObject().EndObject(); }

void Health::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  if (StartSnapshot) {
    w.Key("start_snapshot");
    StartSnapshot->WriteJson(w);
  }
  if (StopSnapshot) {
    w.Key("stop_snapshot");
    StopSnapshot->WriteJson(w);
  }
  w.Key("stream");
  Stream.WriteJson(w);
  w.Key("check_states").BeginArray();
  for (const auto& d : CheckStates) d.WriteJson(w);
  w.EndArray();
  w.EndObject();
}

std::string Health::String() const {
  std::string out = "{";
  if (StartSnapshot) {
    out += util::Sprintf("&{%d %d}", StartSnapshot->RepeatIntervalS, StartSnapshot->ExpiryIntervalS);
  } else {
    out += "<nil>";
  }
  out += StopSnapshot ? " &{} " : " <nil> ";
  AppendStreamText(out, Stream);
  out += " [";
  for (size_t i = 0; i < CheckStates.size(); ++i) {
    if (i > 0) out += ' ';
    AppendCheckDataText(out, CheckStates[i]);
  }
  out += "]}";
  return out;
}

// ---- Payload ---------------------------------------------------------------------

void Payload::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Stream");
  Stream.WriteJson(w);
  w.Key("Data");
  Data.WriteJson(w);
  w.EndObject();
}

std::string Payload::JSONString() const { return JSONOrPrintedError(*this); }

util::Error Payload::UnmarshalJSON(std::string_view json) {
  auto doc = decode::Parse(json);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return decode::NotAnObject(*doc, "Payload");
  decode::FieldDecoder d("Payload");
  for (const auto& [key, value] : doc->items()) {
    if (decode::EqualFold(key, "Stream")) {
      d.Fail(DecodeStream(value, Stream));
    } else if (decode::EqualFold(key, "Data")) {
      d.Fail(DecodeCheckData(value, Data));
    }
  }
  return d.TakeError();
}

}  // namespace kelvane::healthdata
