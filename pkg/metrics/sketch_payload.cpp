/*
 * Encodes sketch series as protobuf or JSON and cuts the list into smaller marshalers. Protobuf
 * has two writers: Marshal builds the whole message through ToPayload, while MarshalSplitCompress
 * has WriteSketchProto append one series at a time. Both take their points from Read and must
 * produce the same bytes, so a field added to one belongs in the other too. MarshalJSON picks
 * between a short form written key by key and a full form that goes through the Full...JSON
 * records and a sorted map.
 */
#include "pkg/metrics/sketch_payload.h"

#include <optional>

#include "pkg/config/keys.h"
#include "pkg/metrics/payload_common.h"
#include "pkg/quantile/sketch.h"
#include "pkg/util/common/struct_to_map.h"
#include "pkg/util/common/value_json.h"
#include "pkg/util/json_writer.h"
#include "relaypack/relaypack.h"
#include "relaypack/wire.h"

namespace kelvane::metrics {

namespace {

using namespace relaypack::wire;  // NOLINT

// The empty metadata field that ends every sketch payload.
constexpr std::string_view kFooter("\x12\x00", 2);

// One point's values as both protobuf writers use them. A point without a sketch keeps the default
// summary and empty k and n.
struct PointData {
  int64_t ts = 0;
  summary::Summary basic;
  std::vector<int32_t> k;
  std::vector<uint32_t> n;
};

// Copies the summary and columns out of the sketch, so callers may move from the result without
// touching the series.
PointData Read(const SketchPoint& p) {
  PointData d;
  d.ts = p.Ts;
  if (p.Sketch) {
    d.basic = p.Sketch->Basic;
    std::tie(d.k, d.n) = p.Sketch->Cols();
  }
  return d;
}

// One SketchPayload field 1 holding the series.
util::Error WriteSketchProto(const void* self, size_t i, std::string& buf) {
  // self is the &list_ that MarshalSplitCompress passes on untyped; this cast and the type of
  // list_ have to change together.
  const SketchSeries& s = static_cast<const SketchSeriesList*>(self)->at(i);
  std::vector<PointData> points;
  points.reserve(s.Points.size());
  // Protobuf puts a message's length before its content, so a first pass adds up the field sizes
  // and a second writes the fields. Both passes must cover the same fields, or the length is wrong
  // and a reader loses its place.
  size_t body = SizeStringField(1, s.Name) + SizeStringField(2, s.Host);
  // An empty tag is still an element of the repeated field, so it is counted here and written
  // below with length 0.
  for (const auto& t : s.Tags) body += SizeBytesField(4, t.size());
  for (const auto& p : s.Points) {
    // Kept for the second pass, so the columns are extracted once and both passes see the same
    // data.
    points.push_back(Read(p));
    const auto& d = points.back();
    body += SizeBytesField(7, relaypack::ZepsketchSize(d.ts, d.basic.Cnt, d.basic.Min, d.basic.Max, d.basic.Avg,
                                                       d.basic.Sum, d.k, d.n));
  }
  AppendBytesHead(buf, 1, body);
  AppendStringField(buf, 1, s.Name);
  AppendStringField(buf, 2, s.Host);
  for (const auto& t : s.Tags) AppendBytesFieldAlways(buf, 4, t);
  for (const auto& d : points) {
    AppendBytesHead(buf, 7,
                    relaypack::ZepsketchSize(d.ts, d.basic.Cnt, d.basic.Min, d.basic.Max, d.basic.Avg, d.basic.Sum,
                                             d.k, d.n));
    relaypack::AppendZepsketch(buf, d.ts, d.basic.Cnt, d.basic.Min, d.basic.Max, d.basic.Avg, d.basic.Sum, d.k, d.n);
  }
  return {};
}

// The --full-sketches form of a series, converted generically.
struct FullSummaryJSON {
  // From fills this by position (Avg, Max, Min, Sum, Cnt), so reordering these members would swap
  // values without a compile error.
  double Avg = 0, Max = 0, Min = 0, Sum = 0;
  int64_t Cnt = 0;
  template <class V>
  void Fields(V& v) const {
    v.Field("Avg", Avg);
    v.Field("Cnt", Cnt);
    v.Field("Max", Max);
    v.Field("Min", Min);
    v.Field("Sum", Sum);
  }
};

struct FullSketchJSON {
  FullSummaryJSON summary;
  template <class V>
  void Fields(V& v) const {
    // The third argument is the key in the output; the summary's fields pass none and keep their
    // capitals, as in {"summary":{"Avg":2,"Cnt":2}}.
    v.Field("Summary", summary, "summary");
  }
};

// Unset optionals are left out of the output, so a point at 110 without a sketch becomes
// {"ts":110}, where the short form writes "sketch":null.
struct FullPointJSON {
  std::optional<std::string> bins;
  std::optional<int64_t> binsCount;
  std::optional<FullSketchJSON> sketch;  // none for a point without a sketch
  int64_t ts = 0;
  template <class V>
  void Fields(V& v) const {
    v.Field("Bins", bins, "bins");
    v.Field("BinsCount", binsCount, "binsCount");
    v.Field("Sketch", sketch, "sketch");
    v.Field("Ts", ts, "ts");
  }
};

struct FullSeriesJSON {
  std::string host;
  int64_t interval = 0;
  std::string metric;
  std::vector<FullPointJSON> points;
  std::vector<std::string> tags;
  template <class V>
  void Fields(V& v) const {
    v.Field("Host", host, "host");
    v.Field("Interval", interval, "interval");
    v.Field("Metric", metric, "metric");
    v.Field("Points", points, "points");
    v.Field("Tags", tags, "tags");
  }

  static FullSeriesJSON From(const SketchSeries& s) {
    FullSeriesJSON out{s.Host, s.Interval, s.Name, {}, s.Tags};
    out.points.reserve(s.Points.size());
    for (const auto& p : s.Points) {
      FullPointJSON pt;
      pt.ts = p.Ts;
      if (p.Sketch) {
        auto [count, bins] = p.Sketch->GetRawBins();
        const auto& b = p.Sketch->Basic;
        pt.bins = std::move(bins);
        pt.binsCount = static_cast<int64_t>(count);
        pt.sketch = FullSketchJSON{{b.Avg, b.Max, b.Min, b.Sum, static_cast<int64_t>(b.Cnt)}};
      }
      out.points.push_back(std::move(pt));
    }
    return out;
  }
};

}  // namespace

// Copies names, hosts and tags, so the message does not depend on the marshaler's lifetime.
relaypack::SketchPayload SketchSeriesMarshaler::ToPayload() const {
  relaypack::SketchPayload pb;
  pb.Sketches.reserve(list_.size());
  for (const SketchSeries& s : list_) {
    relaypack::SketchPayload_Sketch sk;
    sk.Metric = s.Name;
    sk.Host = s.Host;
    sk.Tags = s.Tags;
    sk.Zepsketches.reserve(s.Points.size());
    for (const auto& p : s.Points) {
      PointData d = Read(p);
      // The braces fill the message by position: time, count, min, max, average, sum, then the two
      // columns.
      sk.Zepsketches.push_back({d.ts, d.basic.Cnt, d.basic.Min, d.basic.Max, d.basic.Avg, d.basic.Sum,
                                std::move(d.k), std::move(d.n)});
    }
    pb.Sketches.push_back(std::move(sk));
  }
  return pb;
}

std::expected<std::string, util::Error> SketchSeriesMarshaler::Marshal() const { return ToPayload().Marshal(); }

std::expected<marshaler::Payloads, util::Error> SketchSeriesMarshaler::MarshalSplitCompress(
    marshaler::BufferContext& ctx) const {
  // The footer gives these payloads the same ending as Marshal's body; an empty list still yields
  // one payload, holding just those two bytes.
  return payload::CompressItems(ctx, kFooter, list_.size(), WriteSketchProto, &list_);
}

std::expected<std::string, util::Error> SketchSeriesMarshaler::MarshalJSON() const {
  // Read once per call, so one body never mixes the two forms.
  const bool full = config::Global().GetBool("cmd.check.fullsketches");
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject().Key("sketches").BeginArray();
  for (const SketchSeries& s : list_) {
    if (!full) {
      w.BeginObject();
      w.Key("metric").String(s.Name);
      w.Key("tags").Value(s.Tags);
      w.Key("host").String(s.Host);
      w.Key("interval").Int(s.Interval);
      w.Key("points").BeginArray();
      for (const auto& p : s.Points) {
        w.BeginObject().Key("sketch");
        // A missing sketch is written as null, which keeps the point and its time in the array.
        if (p.Sketch) {
          p.Sketch->WriteJson(w);
        } else {
          w.Null();
        }
        w.Key("ts").Int(p.Ts).EndObject();
      }
      w.EndArray();
      w.EndObject();
    } else {
      // The full form is the series record as a map: keys in sorted order.
      common::WriteJson(w, common::StructToMap(FullSeriesJSON::From(s)));
    }
  }
  w.EndArray().EndObject();
  // A writer error discards the text; the closing newline is added only to a complete body.
  if (auto err = w.Finish()) return std::unexpected(err);
  out.push_back('\n');
  return out;
}

std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error>
SketchSeriesMarshaler::SplitPayload(int times) const {
  std::vector<std::unique_ptr<marshaler::AbstractMarshaler>> pieces;
  // Also keeps n below from being 0, which would divide by zero.
  if (list_.empty()) return pieces;
  // Zero or negative times count as 1; the max comes before the cast because a negative number
  // would turn into a huge size_t.
  const size_t n = std::min(static_cast<size_t>(std::max(times, 1)), list_.size());
  const size_t per = list_.size() / n;
  for (size_t p = 0; p < n; ++p) {
    // Seven series in three pieces give per = 2 and the ranges 0-2, 2-4 and 4-7, ends excluded:
    // the last piece runs to the end of the list and takes the remainder.
    const size_t begin = p * per, end = p + 1 == n ? list_.size() : begin + per;
    // Each piece owns a copy of its range and stays valid after this marshaler is gone.
    pieces.push_back(std::make_unique<SketchSeriesMarshaler>(
        SketchSeriesList(list_.begin() + static_cast<ptrdiff_t>(begin), list_.begin() + static_cast<ptrdiff_t>(end))));
  }
  return pieces;
}

std::unique_ptr<SketchSeriesMarshaler> NewSketchSeriesMarshaler(SketchSeriesList list) {
  return std::make_unique<SketchSeriesMarshaler>(std::move(list));
}

}  // namespace kelvane::metrics
