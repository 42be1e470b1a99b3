/*
 * Turns connection records into JSON text and back. Writing streams fields straight into a JSON
 * writer, in a fixed order. Reading first parses the whole text into a tree under size and depth
 * limits, then fills fresh records key by key with small typed helpers. The helpers return an
 * empty error for success, and the first real error is passed straight up, so a caller gets a
 * complete result or none.
 */
#include "pkg/connprobe/common/json.h"

#include "pkg/util/nlohmann/json.h"

#include <limits>

#include "pkg/trace/stats/sketch_proto.h"
#include "pkg/util/base64.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::connprobe::common {
namespace {

using nlohmann::json;

// 64 MiB, compared with the text's size before any parsing starts.
constexpr size_t kMaxInput = 64u << 20;
// Leaves ample room: the written form nests six levels, from the outer object through connections,
// record, metrics and metric to its tags or value.
constexpr int kMaxDepth = 32;

// The sketch becomes a protobuf message, then bytes, then base64 text; Histogram undoes the same
// steps in reverse.
void WriteHistogram(util::JsonWriter& w, const trace::stats::ReceivedSketch* s) {
  if (s == nullptr) {
    w.Null();
    return;
  }
  w.String(util::Base64StdEncoding().Encode(trace::stats::SketchToProto(*s).Marshal()));
}

void WriteMetric(util::JsonWriter& w, const ConnectionMetric& m) {
  w.BeginObject();
  w.Key("name").String(m.Name);
  w.Key("tags");
  if (m.Tags.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    // The map is sorted by key, so equal tags give equal text.
    for (const auto& [k, v] : m.Tags) w.Key(k).String(v);
    w.EndObject();
  }
  // The value object is written even without a sketch, as {"zrsketch":null}.
  w.Key("value").BeginObject().Key("zrsketch");
  WriteHistogram(w, m.Histogram.get());
  w.EndObject();
  w.EndObject();
}

// The order of these calls is the key order of the output, which the tests compare literally.
// Enums go out as their numbers, so renumbering one changes the format.
void WriteStats(util::JsonWriter& w, const ConnectionStats& c) {
  w.BeginObject();
  w.Key("pid").Uint(c.Pid);
  w.Key("type").Uint(static_cast<uint8_t>(c.Type));
  w.Key("family").Uint(static_cast<uint8_t>(c.Family));
  w.Key("local").String(c.Local);
  w.Key("remote").String(c.Remote);
  w.Key("lport").Uint(c.LocalPort);
  w.Key("rport").Uint(c.RemotePort);
  w.Key("direction").Uint(static_cast<uint8_t>(c.Direction));
  w.Key("state").Uint(static_cast<uint8_t>(c.State));
  w.Key("network_namespace").String(c.NetworkNamespace);
  w.Key("send_bytes").Uint(c.SendBytes);
  w.Key("recv_bytes").Uint(c.RecvBytes);
  w.Key("viz_proto").String(c.ApplicationProtocol);
  w.Key("metrics");
  if (c.Metrics.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : c.Metrics) WriteMetric(w, m);
    w.EndArray();
  }
  w.EndObject();
}

std::expected<json, util::Error> Parse(std::string_view text) {
  if (text.size() > kMaxInput) return std::unexpected(util::Errorf("input of %d bytes is too large", text.size()));
  // The parser's own depth: counted on the way in, before a deep input can
  // take the stack.
  bool tooDeep = false;
  // The last argument turns exceptions off: malformed text yields a discarded value instead of a
  // throw. A callback returning false makes the parser drop the element, and as the flag stays
  // set, everything after it is dropped as well.
  json j = json::parse(
      text.begin(), text.end(),
      [&](int d, json::parse_event_t, json&) {
        if (d > kMaxDepth) tooDeep = true;
        return !tooDeep;
      },
      false);
  // Must come before the discarded check, since dropping elements can discard the root too and a
  // deep input would then be reported as invalid JSON.
  if (tooDeep) return std::unexpected(util::Errorf("input nested deeper than %d levels", kMaxDepth));
  if (j.is_discarded()) return std::unexpected(util::Error("invalid JSON"));
  return j;
}

// Reads an optional unsigned number. A missing or null key is success and leaves `out` alone, and
// so does every failure, because `out` is assigned last.
template <class T>
util::Error Number(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned and those with a minus sign as signed, so
  // the second half admits only -0. Fractions, and integers too large for 64 bits, are held as
  // floating point and refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return util::Errorf("%s: not an unsigned number", key);
  }
  const uint64_t v = it->get<uint64_t>();
  // The limit follows the field's type: 70000 fails for a 16-bit port but passes for a pid.
  if (v > std::numeric_limits<T>::max()) return util::Errorf("%s: %d is out of range", key, v);
  out = static_cast<T>(v);
  return {};
}

util::Error Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return util::Errorf("%s: not a string", key);
  out = it->get<std::string>();
  return {};
}

// Fails on the first step that fails. An empty string decodes to no bytes, hence to a message
// without a mapping, from which no sketch can be built. The result is shared and const, so copies
// of a metric can point to one sketch.
std::expected<std::shared_ptr<const trace::stats::ReceivedSketch>, util::Error> Histogram(const json& v) {
  if (!v.is_string()) return std::unexpected(util::Error("zrsketch: not a string"));
  auto bytes = util::Base64StdEncoding().Decode(v.get<std::string>());
  if (!bytes) return std::unexpected(bytes.error());
  taskwatch::model::ZRSketch msg;
  if (auto err = msg.Unmarshal(*bytes)) return std::unexpected(err);
  auto sketch = trace::stats::SketchFromProto(msg);
  if (!sketch) return std::unexpected(sketch.error());
  return std::make_shared<const trace::stats::ReceivedSketch>(std::move(*sketch));
}

util::Error ReadMetric(const json& j, ConnectionMetric& m) {
  if (!j.is_object()) return util::Error("metric: not an object");
  if (auto err = Text(j, "name", m.Name)) return err;
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return util::Error("tags: not an object");
    // Tags that are present replace the old ones and are not merged. A bad tag can leave the map
    // partly filled, which is harmless here because callers discard the metric on error.
    m.Tags.clear();
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return util::Errorf("tags: %s: not a string", k);
      m.Tags[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return util::Error("value: not an object");
    if (auto h = it->find("zrsketch"); h != it->end() && !h->is_null()) {
      // Reached only for a non-null value; for null the metric is kept without a sketch.
      auto sketch = Histogram(*h);
      if (!sketch) return sketch.error();
      m.Histogram = std::move(*sketch);
    }
  }
  return {};
}

util::Error ReadStats(const json& j, ConnectionStats& c) {
  if (!j.is_object()) return util::Error("connection: not an object");
  // Enums are read through bytes because numeric_limits, which Number uses for its range check,
  // has no specialization for enum types. Starting from the current values keeps a field whose key
  // is missing or null.
  uint8_t type = static_cast<uint8_t>(c.Type), family = static_cast<uint8_t>(c.Family);
  uint8_t direction = static_cast<uint8_t>(c.Direction), state = static_cast<uint8_t>(c.State);
  if (auto err = Number(j, "pid", c.Pid)) return err;
  if (auto err = Number(j, "type", type)) return err;
  if (auto err = Number(j, "family", family)) return err;
  if (auto err = Text(j, "local", c.Local)) return err;
  if (auto err = Text(j, "remote", c.Remote)) return err;
  if (auto err = Number(j, "lport", c.LocalPort)) return err;
  if (auto err = Number(j, "rport", c.RemotePort)) return err;
  if (auto err = Number(j, "direction", direction)) return err;
  if (auto err = Number(j, "state", state)) return err;
  if (auto err = Text(j, "network_namespace", c.NetworkNamespace)) return err;
  if (auto err = Number(j, "send_bytes", c.SendBytes)) return err;
  if (auto err = Number(j, "recv_bytes", c.RecvBytes)) return err;
  if (auto err = Text(j, "viz_proto", c.ApplicationProtocol)) return err;
  // The range check is that of a byte, not of the named values: a state of 9 is stored as it is,
  // and StateText shows it as CLOSED.
  c.Type = static_cast<ConnectionType>(type);
  c.Family = static_cast<ConnectionFamily>(family);
  c.Direction = static_cast<common::Direction>(direction);
  c.State = static_cast<common::State>(state);
  if (auto it = j.find("metrics"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return util::Error("metrics: not an array");
    c.Metrics.clear();
    for (const auto& m : *it) {
      // A new metric for each element, so nothing carries over from the one before.
      ConnectionMetric metric;
      if (auto err = ReadMetric(m, metric)) return err;
      c.Metrics.push_back(std::move(metric));
    }
  }
  return {};
}

}  // namespace

std::string MarshalJSON(const Connections& c, bool nullList) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject().Key("connections");
  // The flag wins over the contents: with it set, the records in `c` are not written.
  if (nullList) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : c.Conns) WriteStats(w, s);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string MarshalJSON(const ConnectionStats& c) {
  std::string out;
  util::JsonWriter w(out);
  WriteStats(w, c);
  return out;
}

std::string MarshalJSON(const ConnectionMetric& m) {
  std::string out;
  util::JsonWriter w(out);
  WriteMetric(w, m);
  return out;
}

std::string MarshalHistogramJSON(const trace::stats::ReceivedSketch* s) {
  std::string out;
  util::JsonWriter w(out);
  WriteHistogram(w, s);
  return out;
}

std::expected<Connections, util::Error> UnmarshalConnections(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("connections: not an object"));
  Connections out;
  // A missing key, null and an empty array all give an empty list, so the difference that
  // `nullList` writes is lost on reading.
  if (auto it = j->find("connections"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(util::Error("connections: not an array"));
    for (const auto& c : *it) {
      ConnectionStats s;
      // One bad record fails the whole list; the records read before it are not returned.
      if (auto err = ReadStats(c, s)) return std::unexpected(err);
      out.Conns.push_back(std::move(s));
    }
  }
  return out;
}

std::expected<ConnectionStats, util::Error> UnmarshalConnectionStats(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  ConnectionStats s;
  // ReadStats itself refuses a root that is not an object, so there is no check here.
  if (auto err = ReadStats(*j, s)) return std::unexpected(err);
  return s;
}

std::expected<ConnectionMetric, util::Error> UnmarshalConnectionMetric(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  ConnectionMetric m;
  if (auto err = ReadMetric(*j, m)) return std::unexpected(err);
  return m;
}

}  // namespace kelvane::connprobe::common
