/*
 * Converts a workload dump to JSON and back, and prints it as text. ToJson nests kind, "infos" and
 * key around each text, and FromJson reads that same shape, skipping what does not fit it.
 */
#include "pkg/workloadmeta/dump.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/json_writer.h"

namespace kelvane::workloadmeta {

std::string WorkloadDumpResponse::ToJson() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject().Key("entities").BeginObject();
  for (const auto& [kind, e] : Entities) {
    w.Key(kind).BeginObject().Key("infos").BeginObject();
    for (const auto& [key, text] : e.Infos) w.Field(key, text);
    w.EndObject().EndObject();
  }
  w.EndObject().EndObject();
  (void)w.Finish();  // texts only: nothing can fail
  return out;
}

// Fails only when the input does not parse or is not an object; an object without "entities" gives
// an empty dump.
std::expected<WorkloadDumpResponse, util::Error> WorkloadDumpResponse::FromJson(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(util::Error("invalid workload dump"));
  WorkloadDumpResponse out;
  auto ents = doc.find("entities");
  if (ents == doc.end() || !ents->is_object()) return out;
  for (const auto& [kind, v] : ents->items()) {
    // Created before the checks, so a kind with malformed infos stays in the result with an empty
    // map.
    WorkloadEntity& we = out.Entities[kind];
    if (!v.is_object() || !v.contains("infos") || !v["infos"].is_object()) continue;
    for (const auto& [key, text] : v["infos"].items()) {
      if (text.is_string()) we.Infos[key] = text.get<std::string>();
    }
  }
  return out;
}

void WorkloadDumpResponse::Write(std::ostream& out, bool color) const {
  auto green = [&](std::string_view s) {
    if (color) {
      out << "\x1b[32m" << s << "\x1b[0m";
    } else {
      out << s;
    }
  };
  for (const auto& [kind, e] : Entities) {
    for (const auto& [key, text] : e.Infos) {
      out << "\n=== Entity ";
      green(kind);
      out << ' ';
      green(key);
      // No newline is added after the text: the closing "===" gets its own line only if the text
      // ends with one.
      out << " ===\n" << text << "===\n";
    }
  }
}

}  // namespace kelvane::workloadmeta
