/*
 * Turns flushed series into JSON text, protobuf payloads and rows of plain text, and splits a list
 * of series into smaller lists. In the streamed JSON, Write first tries one reserved write into
 * the buffer, then moves device tags into the Device field and tries again, and last falls back to
 * the slower encoder. MarshalJSON reads const series, so it applies the same device rule through
 * views instead of changing them. The protobuf path works out every nested size before it appends
 * anything, since a message's length stands ahead of its content.
 */
#include "pkg/metrics/series_payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include "pkg/util/nlohmann/json.h"
#include <unordered_map>

#include "pkg/metrics/payload_common.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"
#include "relaypack/wire.h"

namespace kelvane::metrics {

namespace {

constexpr std::string_view kDevicePrefix = "device:";

// The test of the first byte settles most tags without comparing the whole prefix. A bare
// "device:" counts as well, and names an empty device.
bool IsDeviceTag(std::string_view t) { return !t.empty() && t[0] == 'd' && t.starts_with(kDevicePrefix); }

std::string_view TypeText(APIMetricType t) {
  switch (t) {
    case APIMetricType::Gauge:
      return "gauge";
    case APIMetricType::Rate:
      return "rate";
    case APIMetricType::Count:
      return "count";
  }
  // Reached by a value outside the three enumerators, which gives an empty type text here while
  // ProtoType gives 0.
  return "";
}

// The device rule applied to a copy's view: the tags to write and the device.
void DeviceView(const Serie& s, std::vector<std::string_view>& tags, std::string_view& device) {
  // The caller passes the same vector for each series, so what the last one left goes first. The
  // views point into s and hold only while its tags and device stay unchanged.
  tags.clear();
  device = s.Device;
  for (const auto& t : s.Tags) {
    if (IsDeviceTag(t)) {
      // The last device tag wins, over the field too: Device "sda" with tags "device:sdb", "a:b",
      // "device:sdc" gives device "sdc" and the one tag "a:b".
      device = std::string_view(t).substr(kDevicePrefix.size());
    } else {
      tags.push_back(t);
    }
  }
}

void encodePoints(const PointList& points, marshaler::JsonStream& s) {
  s.Raw('[');
  for (size_t i = 0; i < points.size(); ++i) {
    s.Raw(i ? ",[" : "[").Int(payload::CutTimestamp(points[i].Ts)).Raw(',').Float(points[i].Value).Raw(']');
  }
  s.Raw(']');
}

// The keys are written as literals: none of them needs an escape.
void encodeSerie(const Serie& serie, marshaler::JsonStream& s) {
  s.Raw(R"({"metric":)").String(serie.Name);
  s.Raw(R"(,"points":)");
  encodePoints(serie.Points, s);
  s.Raw(R"(,"tags":[)");
  for (size_t i = 0; i < serie.Tags.size(); ++i) {
    if (i) s.Raw(',');
    s.String(serie.Tags[i]);
  }
  s.Raw(R"(],"host":)").String(serie.Host);
  if (!serie.Device.empty()) s.Raw(R"(,"device":)").String(serie.Device);
  s.Raw(R"(,"type":)").String(TypeText(serie.MType));
  s.Raw(R"(,"interval":)").Int(serie.Interval);
  if (!serie.SourceTypeName.empty()) s.Raw(R"(,"source_type_name":)").String(serie.SourceTypeName);
  s.Raw('}');
}

// encodeSerie's text written straight into the stream's buffer, in one
// reservation: taken when no text needs an escape, every value is finite
// and no tag is a device tag (the tags are checked as they are copied, so
// the usual series is read once), which is nearly always. False leaves the
// buffer as it was.
bool encodeSeriePlain(const Serie& serie, marshaler::JsonStream& s) {
  using marshaler::JsonStream;
  constexpr size_t kFixed = 160;  // the keys, punctuation, type and interval
  // Per point: 24 bytes for the timestamp, the longest float text, and 4 for the punctuation,
  // which is ",[" before, "," between and "]" after.
  constexpr size_t kPoint = 24 + JsonStream::kMaxFloatText + 4;
  size_t bound = kFixed + serie.Name.size() + serie.Host.size() + serie.Device.size() + serie.SourceTypeName.size() +
                 kPoint * serie.Points.size();
  // The 3 are a tag's two quotes and its comma. The writes below check no limit, so whatever they
  // add must be counted in this bound.
  for (const auto& t : serie.Tags) bound += t.size() + 3;
  for (const Point& p : serie.Points) {
    // Tested before the buffer is touched, so this way out has nothing to undo.
    if (!std::isfinite(p.Value)) return false;
  }
  std::string& buf = s.MutableBuffer();
  const size_t at = buf.size();
  bool plain = true;
  // The lambda's result becomes the string's length. The buffer may move as it grows, so positions
  // are taken from base, inside the lambda.
  buf.resize_and_overwrite(at + bound, [&](char* base, size_t) {
    char* out = base + at;
    auto raw = [&](std::string_view v) {
      std::memcpy(out, v.data(), v.size());
      out += v.size();
    };
    auto str = [&](std::string_view v) {
      // Null means the text needs an escape. The cursor then stays put and the later writes go on,
      // still within the bound as they only start earlier; the result is dropped at the end.
      if (char* end = JsonStream::WritePlainString(out, v)) {
        out = end;
      } else {
        plain = false;
      }
    };
    // An int64_t takes 20 characters at most, sign included, so 24 are enough and the conversion
    // cannot fail.
    auto integer = [&](int64_t v) { out = std::to_chars(out, out + 24, v).ptr; };
    raw(R"({"metric":)");
    str(serie.Name);
    raw(R"(,"points":[)");
    for (size_t i = 0; i < serie.Points.size(); ++i) {
      raw(i ? ",[" : "[");
      integer(payload::CutTimestamp(serie.Points[i].Ts));
      *out++ = ',';
      out = JsonStream::FormatFloat(out, serie.Points[i].Value);
      *out++ = ']';
    }
    raw(R"(],"tags":[)");
    for (size_t i = 0; i < serie.Tags.size(); ++i) {
      if (i) *out++ = ',';
      // Not an encoding problem: it makes Write move the tag to the Device field and try again.
      if (IsDeviceTag(serie.Tags[i])) plain = false;
      str(serie.Tags[i]);
    }
    raw(R"(],"host":)");
    str(serie.Host);
    if (!serie.Device.empty()) {
      raw(R"(,"device":)");
      str(serie.Device);
    }
    raw(R"(,"type":)");
    str(TypeText(serie.MType));
    raw(R"(,"interval":)");
    integer(serie.Interval);
    if (!serie.SourceTypeName.empty()) {
      raw(R"(,"source_type_name":)");
      str(serie.SourceTypeName);
    }
    *out++ = '}';
    // Returning the old length cuts off everything written here, so that the next attempt starts
    // from the same text.
    return plain ? static_cast<size_t>(out - base) : at;
  });
  return plain;
}

// ---- protobuf --------------------------------------------------------------

using namespace relaypack::wire;  // NOLINT

// Must count just the fields WriteSerieProto appends for a point, as it becomes the length written
// ahead of them.
size_t PointSize(const Point& p) {
  return SizeInt64Field(2, payload::CutTimestamp(p.Ts)) + SizeDoubleField(1, p.Value);
}

int64_t ProtoType(APIMetricType t) {
  switch (t) {
    case APIMetricType::Rate:
      return 2;
    case APIMetricType::Count:
      return 1;
    default:
      return 0;
  }
}

// One MetricPayload field 1 holding the series, fields in the order
// resources, metric, tags, type, source_type_name, interval, points.
util::Error WriteSerieProto(const void* self, size_t i, std::string& buf) {
  const Serie& s = static_cast<const Series*>(self)->at(i);
  // Sizes go from the inside out: the resource's is needed for the body's, and the body's for the
  // outer head. A field added to or dropped from the appends below must change here too, or the
  // lengths no longer match the bytes and a reader loses its place.
  const size_t resource = SizeStringField(1, "host") + SizeStringField(2, s.Host);
  size_t body = SizeBytesField(1, resource) + SizeStringField(2, s.Name);
  for (const auto& t : s.Tags) body += SizeStringField(3, t);
  body += SizeInt64Field(5, ProtoType(s.MType)) + SizeStringField(7, s.SourceTypeName) + SizeInt64Field(8, s.Interval);
  for (const auto& p : s.Points) body += SizeBytesField(4, PointSize(p));

  buf.reserve(SizeBytesField(1, body));
  AppendBytesHead(buf, 1, body);
  AppendBytesHead(buf, 1, resource);
  AppendStringField(buf, 1, "host");
  AppendStringField(buf, 2, s.Host);
  AppendStringField(buf, 2, s.Name);
  for (const auto& t : s.Tags) AppendStringField(buf, 3, t);
  AppendInt64Field(buf, 5, ProtoType(s.MType));
  AppendStringField(buf, 7, s.SourceTypeName);
  AppendInt64Field(buf, 8, s.Interval);
  for (const auto& p : s.Points) {
    AppendBytesHead(buf, 4, PointSize(p));
    AppendInt64Field(buf, 2, payload::CutTimestamp(p.Ts));
    AppendDoubleField(buf, 1, p.Value);
  }
  return {};
}

// Never uses an exponent: 1e21 gives "1000000000000000000000". A negative precision means the
// shortest digits that read back as the same value. The longest such texts, those of the tiniest
// doubles, stay below 400 characters.
std::string PlainFloat(double v, int precision = -1) {
  char tmp[400];
  auto r = precision < 0 ? std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed)
                         : std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed, precision);
  return std::string(tmp, r.ptr);
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, util::Error> MarshalPointJSON(const Point& p) {
  if (!std::isfinite(p.Ts) || !std::isfinite(p.Value)) {
    // Names the value when that is the one not finite, or when both are; otherwise the timestamp.
    return std::unexpected(util::Errorf("json: unsupported value: %v", std::isfinite(p.Value) ? p.Ts : p.Value));
  }
  return util::Sprintf("[%v,%v]", payload::CutTimestamp(p.Ts), util::FormatFloatShortest(p.Value));
}

util::Error UnmarshalPointJSON(std::string_view json, Point& p) {
  // With false as the third argument a syntax error gives a discarded document instead of an
  // exception. p is written only after all the checks passed, so a failure leaves it as it was.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return util::Error("invalid character in Point JSON");
  if (doc.size() != 2) return util::Errorf("wrong number of fields in Point: %d != %d", doc.size(), 2);
  if (!doc[0].is_number() || !doc[1].is_number()) return util::Error("json: cannot unmarshal non-number into Point");
  p.Ts = doc[0].get<double>();
  p.Value = doc[1].get<double>();
  return {};
}

bool hasDeviceTag(const Serie& s) {
  return std::any_of(s.Tags.begin(), s.Tags.end(), [](const std::string& t) { return IsDeviceTag(t); });
}

void populateDeviceField(Serie& s) {
  // Without a device tag the tags are left alone, so that those shared with a context stay shared;
  // the assignment at the end would give the series its own list.
  if (!hasDeviceTag(s)) return;
  std::vector<std::string> kept;
  kept.reserve(s.Tags.size());
  for (auto& t : s.Tags) {
    if (IsDeviceTag(t)) {
      s.Device = t.substr(kDevicePrefix.size());
    } else {
      // SerieTags iterates over const strings, so this copies the tag, and a context's shared tags
      // stay whole for the other series that read them.
      kept.push_back(std::move(t));
    }
  }
  s.Tags = std::move(kept);
}

template <>
struct ListFormat<Series> {
  static std::string Describe(const Serie& s) { return util::Sprintf("name %q, %d points", s.Name, s.Points.size()); }

  static void WriteHeader(marshaler::JsonStream& stream) { stream.Raw('{').Key("series").Raw('['); }
  static void WriteFooter(marshaler::JsonStream& stream) { stream.Raw("]}"); }
  // The texts of a flush's series lie wherever their contexts were made:
  // each step of the reads is asked for a few series ahead, so that a
  // series' texts are in the cache when it is written.
  [[gnu::always_inline]] static void Ahead(const Series& series, size_t i) {
    constexpr size_t kDistance = 4;  // series between two steps
    constexpr int kSteps = 5;
    for (int step = 0; step < kSteps; ++step) {
      // Step 0 reaches 20 series ahead and step 4 reaches 4 ahead. Series 20 thus gets step 0 at i
      // = 0, step 1 at i = 4 and step 4 at i = 16, each read having four series' time to arrive
      // before the next. The first few series miss some or all steps.
      const size_t j = i + static_cast<size_t>(kSteps - step) * kDistance;
      if (j < series.size()) series[j].Tags.Prefetch(step);
    }
  }
  static void Write(Serie& s, marshaler::JsonStream& stream) {
    if (encodeSeriePlain(s, stream)) return;
    populateDeviceField(s);
    // The second try succeeds when device tags were the only obstacle. An escape or a value that
    // is not finite fails again and goes to encodeSerie, which does not look for device tags
    // itself and so needs the step above.
    if (!encodeSeriePlain(s, stream)) encodeSerie(s, stream);
  }

  static std::expected<std::string, util::Error> MarshalJSON(const Series& series) {
    std::string out;
    util::JsonWriter w(out);
    std::vector<std::string_view> tags;
    std::string_view device;
    w.BeginObject().Key("series").BeginArray();
    for (const Serie& s : series) {
      DeviceView(s, tags, device);
      auto type = MarshalText(s.MType);
      if (!type) return std::unexpected(type.error());
      w.BeginObject();
      w.Key("metric").String(s.Name);
      w.Key("points").BeginArray();
      for (const Point& p : s.Points) {
        auto text = MarshalPointJSON(p);
        if (!text) return std::unexpected(text.error());
        // The text is already complete JSON, made by MarshalPointJSON, so it goes in as it is.
        w.RawUnchecked(*text);
      }
      w.EndArray();
      w.Key("tags").BeginArray();
      for (auto t : tags) w.String(t);
      w.EndArray();
      w.Key("host").String(s.Host);
      if (!device.empty()) w.Key("device").String(device);
      w.Key("type").String(*type);
      w.Key("interval").Int(s.Interval);
      if (!s.SourceTypeName.empty()) w.Key("source_type_name").String(s.SourceTypeName);
      w.EndObject();
    }
    w.EndArray().EndObject();
    if (auto err = w.Finish()) return std::unexpected(err);
    out.push_back('\n');
    return out;
  }

  static std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(const Series& series,
                                                                              marshaler::BufferContext& ctx) {
    // The list travels as an untyped pointer that WriteSerieProto casts back to Series, so the
    // type passed here and the cast there must agree.
    return payload::CompressItems(ctx, "", series.size(), WriteSerieProto, &series);
  }

  // Series of one name stay together: names are grouped in order of first
  // appearance, and groups gathered into pieces of about size/times
  // series. A single name cannot be split.
  static std::expected<std::vector<Series>, util::Error> Split(const Series& series, int times) {
    auto& c = payload::C();
    c.series->Add("TimesSplit", 1);
    c.series_split->Inc({"times_split"});

    std::vector<std::vector<size_t>> groups;
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < series.size(); ++i) {
      // The keys are views of the names in the const list, so no name is copied. A new name gets
      // the index its group is about to take: names a, b, a give the groups {0, 2} and {1}.
      auto [it, inserted] = index.try_emplace(series[i].Name, groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    if (groups.size() == 1) {
      c.series->Add("SplitMetricsTooBig", 1);
      c.series_split->Inc({"split_metrics_too_big"});
      return std::unexpected(util::Errorf("Cannot split metric '%s' into %d payload (it contains %d series)",
                                          series[0].Name, times, series.size()));
    }
    // 9 series in 3 times give 3. With more times than series it is 0, and every name gets a piece
    // of its own.
    const size_t target = times > 0 ? series.size() / static_cast<size_t>(times) : series.size();

    std::vector<Series> pieces;
    auto make = [&](const std::vector<size_t>& idx) {
      Series piece;
      piece.reserve(idx.size());
      for (size_t i : idx) piece.push_back(series[i]);
      pieces.push_back(std::move(piece));
    };
    std::vector<size_t> current;
    for (const auto& g : groups) {
      // With target 3, groups of 1, 1, 4, 2 and 1 series give pieces of 4, 2, 2 and 1. The 4 goes
      // out at once, ahead of the small groups gathered before it, and there can be more pieces
      // than times.
      if (g.size() >= target) {
        make(g);
      } else if (current.size() + g.size() < target) {
        current.insert(current.end(), g.begin(), g.end());
      } else {
        if (!current.empty()) make(current);
        current = g;
      }
    }
    if (!current.empty()) make(current);
    return pieces;
  }

  static Table MarshalStrings(const Series& series) {
    Table t;
    t.first = {"Metric", "Type", "Timestamp", "Value", "Tags"};
    for (const Serie& s : series) {
      std::string ts, value;
      // Only the first point is shown; a series without points gets empty cells.
      if (!s.Points.empty()) {
        ts = PlainFloat(s.Points[0].Ts, 0);
        value = PlainFloat(s.Points[0].Value);
      }
      t.second.push_back({s.Name, std::string(TypeText(s.MType)), ts, value, Join(s.Tags.ToVector(), ", ")});
    }
    // Orders by metric, timestamp and tags, all compared as text, so "1000" comes before "999".
    // Rows equal in these three keep the order of the series.
    std::stable_sort(t.second.begin(), t.second.end(), [](const auto& a, const auto& b) {
      if (a[0] != b[0]) return a[0] < b[0];
      if (a[2] != b[2]) return a[2] < b[2];
      return a[4] < b[4];
    });
    return t;
  }
};

// Has to come after ListFormat<Series>: a specialization must be declared before anything that
// would instantiate it.
template class ListMarshaler<Series>;

std::unique_ptr<SeriesMarshaler> NewSeriesMarshaler(Series series) {
  return std::make_unique<SeriesMarshaler>(std::move(series));
}

}  // namespace kelvane::metrics
