#include "relaypack/relaypack.h"

#include <bit>
#include <string>

#include "pkg/util/strfmt.h"
#include "relaypack/wire.h"

namespace kelvane::relaypack {

using namespace wire;  // NOLINT

namespace {

// ---- Compact text form -------------------------------------------------------

class TextForm {
 public:
  void Str(std::string_view name, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    Name(name);
    out_.push_back('"');
    for (unsigned char c : v) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20 || c >= 0x7f) {
            out_ += util::Sprintf("\\%03o", static_cast<int>(c));
          } else {
            out_.push_back(static_cast<char>(c));
          }
      }
    }
    out_ += "\" ";
  }
  void Int(std::string_view name, int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    Name(name);
    out_ += std::to_string(v);
    out_.push_back(' ');
  }
  void Uint(std::string_view name, uint64_t v) {
    Name(name);
    out_ += std::to_string(v);
    out_.push_back(' ');
  }
  void Dbl(std::string_view name, double v, bool always = false) {
    if (v == 0 && !always) return;
    Name(name);
    out_ += util::FormatFloatShortest(v);
    out_.push_back(' ');
  }
  void Raw(std::string_view name, std::string_view v) {
    Name(name);
    out_ += v;
    out_.push_back(' ');
  }
  void Msg(std::string_view name, const std::string& inner) {
    Name(name);
    out_ += "<";
    out_ += inner;
    out_ += "> ";
  }
  std::string Done() {
    if (!out_.empty() && out_.back() == ' ') out_.pop_back();
    return std::move(out_);
  }

 private:
  void Name(std::string_view name) {
    out_ += name;
    out_.push_back(':');
  }
  std::string out_;
};

// The compact form of an inner message keeps its trailing blank.
template <class M>
std::string Inner(const M& m) {
  std::string s = m.String();
  if (!s.empty()) s.push_back(' ');
  return s;
}

// ---- Decoding helpers --------------------------------------------------------

util::Error ReadString(Reader& r, int wt, std::string_view field, std::string& out) {
  if (wt != kBytes) return ErrWrongWireType(wt, field);
  std::string_view v;
  if (auto err = r.ReadBytes(v)) return err;
  out.assign(v);
  return {};
}

util::Error ReadInt64(Reader& r, int wt, std::string_view field, int64_t& out) {
  if (wt != kVarint) return ErrWrongWireType(wt, field);
  uint64_t v = 0;
  if (auto err = r.ReadVarint(v)) return err;
  out = static_cast<int64_t>(v);
  return {};
}

util::Error ReadDouble(Reader& r, int wt, std::string_view field, double& out) {
  if (wt != kFixed64) return ErrWrongWireType(wt, field);
  uint64_t v = 0;
  if (auto err = r.ReadFixed64(v)) return err;
  out = std::bit_cast<double>(v);
  return {};
}

template <class M>
util::Error ReadMessage(Reader& r, int wt, std::string_view field, M& into) {
  if (wt != kBytes) return ErrWrongWireType(wt, field);
  std::string_view v;
  if (auto err = r.ReadBytes(v)) return err;
  return into.Unmarshal(v);
}

template <class M>
util::Error ReadRepeatedMessage(Reader& r, int wt, std::string_view field, std::vector<M>& into) {
  if (wt != kBytes) return ErrWrongWireType(wt, field);
  std::string_view v;
  if (auto err = r.ReadBytes(v)) return err;
  into.emplace_back();
  return into.back().Unmarshal(v);
}

util::Error ReadRepeatedDouble(Reader& r, int wt, std::string_view field, std::vector<double>& into) {
  if (wt == kFixed64) {
    uint64_t v = 0;
    if (auto err = r.ReadFixed64(v)) return err;
    into.push_back(std::bit_cast<double>(v));
    return {};
  }
  if (wt != kBytes) return ErrWrongWireType(wt, field);
  std::string_view packed;
  if (auto err = r.ReadBytes(packed)) return err;
  into.reserve(into.size() + packed.size() / 8);
  return ReadPackedFixed64(packed, [&](uint64_t v) { into.push_back(std::bit_cast<double>(v)); });
}

template <class T, class Conv>
util::Error ReadRepeatedVarint(Reader& r, int wt, std::string_view field, std::vector<T>& into, Conv conv) {
  if (wt == kVarint) {
    uint64_t v = 0;
    if (auto err = r.ReadVarint(v)) return err;
    into.push_back(conv(v));
    return {};
  }
  if (wt != kBytes) return ErrWrongWireType(wt, field);
  std::string_view packed;
  if (auto err = r.ReadBytes(packed)) return err;
  return ReadPackedVarints(packed, [&](uint64_t v) { into.push_back(conv(v)); });
}

uint32_t ToUint32(uint64_t v) { return static_cast<uint32_t>(v); }
int32_t ToSint32(uint64_t v) { return UnZigZag32(static_cast<uint32_t>(v)); }

// ---- Encoding helpers --------------------------------------------------------

size_t SizeRepeatedStrings(int field, const std::vector<std::string>& v) {
  size_t n = 0;
  for (const auto& s : v) n += SizeBytesField(field, s.size());
  return n;
}
void AppendRepeatedStrings(std::string& out, int field, const std::vector<std::string>& v) {
  for (const auto& s : v) AppendBytesFieldAlways(out, field, s);
}

template <class M>
size_t SizeRepeatedMessages(int field, const std::vector<M>& v) {
  size_t n = 0;
  for (const auto& m : v) n += SizeBytesField(field, m.Size());
  return n;
}
template <class M>
void AppendRepeatedMessages(std::string& out, int field, const std::vector<M>& v) {
  for (const auto& m : v) {
    AppendBytesHead(out, field, m.Size());
    m.MarshalAppend(out);
  }
}

size_t PackedDoublesSize(int field, const std::vector<double>& v) {
  return v.empty() ? 0 : SizeBytesField(field, 8 * v.size());
}
void AppendPackedDoubles(std::string& out, int field, const std::vector<double>& v) {
  if (v.empty()) return;
  AppendBytesHead(out, field, 8 * v.size());
  for (double d : v) AppendDouble(out, d);
}
size_t PackedUint32Body(const std::vector<uint32_t>& v) {
  size_t n = 0;
  for (uint32_t x : v) n += SizeVarint(x);
  return n;
}
size_t PackedSint32Body(const std::vector<int32_t>& v) {
  size_t n = 0;
  for (int32_t x : v) n += SizeVarint(ZigZag32(x));
  return n;
}
size_t PackedUint32Size(int field, const std::vector<uint32_t>& v) {
  return v.empty() ? 0 : SizeBytesField(field, PackedUint32Body(v));
}
size_t PackedSint32Size(int field, const std::vector<int32_t>& v) {
  return v.empty() ? 0 : SizeBytesField(field, PackedSint32Body(v));
}
void AppendPackedUint32(std::string& out, int field, const std::vector<uint32_t>& v) {
  if (v.empty()) return;
  AppendBytesHead(out, field, PackedUint32Body(v));
  for (uint32_t x : v) AppendVarint(out, x);
}
void AppendPackedSint32(std::string& out, int field, const std::vector<int32_t>& v) {
  if (v.empty()) return;
  AppendBytesHead(out, field, PackedSint32Body(v));
  for (int32_t x : v) AppendVarint(out, ZigZag32(x));
}

template <class T>
std::string JoinNumbers(std::string_view name, const std::vector<T>& v) {
  TextForm t;
  for (const auto& x : v) {
    if constexpr (std::is_floating_point_v<T>) {
      t.Dbl(name, x, true);
    } else if constexpr (std::is_signed_v<T>) {
      t.Int(name, x, true);
    } else {
      t.Uint(name, x);
    }
  }
  std::string s = t.Done();
  if (!s.empty()) s.push_back(' ');
  return s;
}

}  // namespace

// ---- CommonMetadata ----------------------------------------------------------

size_t CommonMetadata::Size() const {
  return SizeStringField(1, AgentVersion) + SizeStringField(2, Timezone) + SizeDoubleField(3, CurrentEpoch) +
         SizeStringField(4, InternalIp) + SizeStringField(5, PublicIp) + SizeStringField(6, ApiKey);
}

void CommonMetadata::MarshalAppend(std::string& out) const {
  AppendStringField(out, 1, AgentVersion);
  AppendStringField(out, 2, Timezone);
  AppendDoubleField(out, 3, CurrentEpoch);
  AppendStringField(out, 4, InternalIp);
  AppendStringField(out, 5, PublicIp);
  AppendStringField(out, 6, ApiKey);
}

util::Error CommonMetadata::Unmarshal(std::string_view data) {
  Reader r(data, "CommonMetadata");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadString(r, wt, "AgentVersion", AgentVersion);
        break;
      case 2:
        err = ReadString(r, wt, "Timezone", Timezone);
        break;
      case 3:
        err = ReadDouble(r, wt, "CurrentEpoch", CurrentEpoch);
        break;
      case 4:
        err = ReadString(r, wt, "InternalIp", InternalIp);
        break;
      case 5:
        err = ReadString(r, wt, "PublicIp", PublicIp);
        break;
      case 6:
        err = ReadString(r, wt, "ApiKey", ApiKey);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}

std::string CommonMetadata::String() const {
  TextForm t;
  t.Str("agent_version", AgentVersion);
  t.Str("timezone", Timezone);
  t.Dbl("current_epoch", CurrentEpoch);
  t.Str("internal_ip", InternalIp);
  t.Str("public_ip", PublicIp);
  t.Str("api_key", ApiKey);
  return t.Done();
}

// ---- MetricPayload -----------------------------------------------------------

std::string MetricTypeName(MetricPayload_MetricType t) {
  switch (t) {
    case MetricPayload_MetricType::GAUGE:
      return "GAUGE";
    case MetricPayload_MetricType::COUNT:
      return "COUNT";
    case MetricPayload_MetricType::RATE:
      return "RATE";
  }
  return std::to_string(static_cast<int32_t>(t));
}

size_t MetricPayload_MetricPoint::Size() const {
  return SizeDoubleField(1, Value) + SizeInt64Field(2, Timestamp);
}
void MetricPayload_MetricPoint::MarshalAppend(std::string& out) const {
  AppendDoubleField(out, 1, Value);
  AppendInt64Field(out, 2, Timestamp);
}
util::Error MetricPayload_MetricPoint::Unmarshal(std::string_view data) {
  Reader r(data, "MetricPoint");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadDouble(r, wt, "Value", Value);
        break;
      case 2:
        err = ReadInt64(r, wt, "Timestamp", Timestamp);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string MetricPayload_MetricPoint::String() const {
  TextForm t;
  t.Dbl("value", Value);
  t.Int("timestamp", Timestamp);
  return t.Done();
}

size_t MetricPayload_Resource::Size() const { return SizeStringField(1, Type) + SizeStringField(2, Name); }
void MetricPayload_Resource::MarshalAppend(std::string& out) const {
  AppendStringField(out, 1, Type);
  AppendStringField(out, 2, Name);
}
util::Error MetricPayload_Resource::Unmarshal(std::string_view data) {
  Reader r(data, "Resource");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadString(r, wt, "Type", Type);
        break;
      case 2:
        err = ReadString(r, wt, "Name", Name);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string MetricPayload_Resource::String() const {
  TextForm t;
  t.Str("type", Type);
  t.Str("name", Name);
  return t.Done();
}

size_t MetricPayload_MetricSeries::Size() const {
  return SizeRepeatedMessages(1, Resources) + SizeStringField(2, Metric) + SizeRepeatedStrings(3, Tags) +
         SizeRepeatedMessages(4, Points) + SizeInt64Field(5, static_cast<int32_t>(Type)) +
         SizeStringField(6, Unit) + SizeStringField(7, SourceTypeName) + SizeInt64Field(8, Interval);
}
void MetricPayload_MetricSeries::MarshalAppend(std::string& out) const {
  AppendRepeatedMessages(out, 1, Resources);
  AppendStringField(out, 2, Metric);
  AppendRepeatedStrings(out, 3, Tags);
  AppendRepeatedMessages(out, 4, Points);
  AppendInt64Field(out, 5, static_cast<int32_t>(Type));
  AppendStringField(out, 6, Unit);
  AppendStringField(out, 7, SourceTypeName);
  AppendInt64Field(out, 8, Interval);
}
util::Error MetricPayload_MetricSeries::Unmarshal(std::string_view data) {
  Reader r(data, "MetricSeries");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadRepeatedMessage(r, wt, "Resources", Resources);
        break;
      case 2:
        err = ReadString(r, wt, "Metric", Metric);
        break;
      case 3: {
        std::string s;
        err = ReadString(r, wt, "Tags", s);
        if (!err) Tags.push_back(std::move(s));
        break;
      }
      case 4:
        err = ReadRepeatedMessage(r, wt, "Points", Points);
        break;
      case 5: {
        int64_t v = 0;
        err = ReadInt64(r, wt, "Type", v);
        if (!err) Type = static_cast<MetricPayload_MetricType>(static_cast<int32_t>(v));
        break;
      }
      case 6:
        err = ReadString(r, wt, "Unit", Unit);
        break;
      case 7:
        err = ReadString(r, wt, "SourceTypeName", SourceTypeName);
        break;
      case 8:
        err = ReadInt64(r, wt, "Interval", Interval);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string MetricPayload_MetricSeries::String() const {
  TextForm t;
  for (const auto& m : Resources) t.Msg("resources", Inner(m));
  t.Str("metric", Metric);
  for (const auto& s : Tags) t.Str("tags", s, true);
  for (const auto& m : Points) t.Msg("points", Inner(m));
  if (Type != MetricPayload_MetricType::GAUGE) t.Raw("type", MetricTypeName(Type));
  t.Str("unit", Unit);
  t.Str("source_type_name", SourceTypeName);
  t.Int("interval", Interval);
  return t.Done();
}

size_t MetricPayload::Size() const { return SizeRepeatedMessages(1, Series); }
void MetricPayload::MarshalAppend(std::string& out) const { AppendRepeatedMessages(out, 1, Series); }
util::Error MetricPayload::Unmarshal(std::string_view data) {
  Reader r(data, "MetricPayload");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err = f == 1 ? ReadRepeatedMessage(r, wt, "Series", Series) : r.Skip(wt);
    if (err) return err;
  }
  return {};
}
std::string MetricPayload::String() const {
  TextForm t;
  for (const auto& m : Series) t.Msg("series", Inner(m));
  return t.Done();
}

// ---- EventsPayload -----------------------------------------------------------

size_t EventsPayload_Event::Size() const {
  return SizeStringField(1, Title) + SizeStringField(2, Text) + SizeInt64Field(3, Ts) +
         SizeStringField(4, Priority) + SizeStringField(5, Host) + SizeRepeatedStrings(6, Tags) +
         SizeStringField(7, AlertType) + SizeStringField(8, AggregationKey) + SizeStringField(9, SourceTypeName);
}
void EventsPayload_Event::MarshalAppend(std::string& out) const {
  AppendStringField(out, 1, Title);
  AppendStringField(out, 2, Text);
  AppendInt64Field(out, 3, Ts);
  AppendStringField(out, 4, Priority);
  AppendStringField(out, 5, Host);
  AppendRepeatedStrings(out, 6, Tags);
  AppendStringField(out, 7, AlertType);
  AppendStringField(out, 8, AggregationKey);
  AppendStringField(out, 9, SourceTypeName);
}
util::Error EventsPayload_Event::Unmarshal(std::string_view data) {
  Reader r(data, "Event");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadString(r, wt, "Title", Title);
        break;
      case 2:
        err = ReadString(r, wt, "Text", Text);
        break;
      case 3:
        err = ReadInt64(r, wt, "Ts", Ts);
        break;
      case 4:
        err = ReadString(r, wt, "Priority", Priority);
        break;
      case 5:
        err = ReadString(r, wt, "Host", Host);
        break;
      case 6: {
        std::string s;
        err = ReadString(r, wt, "Tags", s);
        if (!err) Tags.push_back(std::move(s));
        break;
      }
      case 7:
        err = ReadString(r, wt, "AlertType", AlertType);
        break;
      case 8:
        err = ReadString(r, wt, "AggregationKey", AggregationKey);
        break;
      case 9:
        err = ReadString(r, wt, "SourceTypeName", SourceTypeName);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string EventsPayload_Event::String() const {
  TextForm t;
  t.Str("title", Title);
  t.Str("text", Text);
  t.Int("ts", Ts);
  t.Str("priority", Priority);
  t.Str("host", Host);
  for (const auto& s : Tags) t.Str("tags", s, true);
  t.Str("alert_type", AlertType);
  t.Str("aggregation_key", AggregationKey);
  t.Str("source_type_name", SourceTypeName);
  return t.Done();
}

const CommonMetadata& EventsPayload::GetMetadata() const {
  static const CommonMetadata empty;
  return Metadata ? *Metadata : empty;
}
size_t EventsPayload::Size() const {
  return SizeRepeatedMessages(1, Events) + (Metadata ? SizeBytesField(2, Metadata->Size()) : 0);
}
void EventsPayload::MarshalAppend(std::string& out) const {
  AppendRepeatedMessages(out, 1, Events);
  if (Metadata) {
    AppendBytesHead(out, 2, Metadata->Size());
    Metadata->MarshalAppend(out);
  }
}
util::Error EventsPayload::Unmarshal(std::string_view data) {
  Reader r(data, "EventsPayload");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadRepeatedMessage(r, wt, "Events", Events);
        break;
      case 2:
        if (!Metadata) Metadata.emplace();
        err = ReadMessage(r, wt, "Metadata", *Metadata);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string EventsPayload::String() const {
  TextForm t;
  for (const auto& m : Events) t.Msg("events", Inner(m));
  if (Metadata) t.Msg("metadata", Inner(*Metadata));
  return t.Done();
}

// ---- SketchPayload -----------------------------------------------------------

size_t SketchPayload_Sketch_Distribution::Size() const {
  return SizeInt64Field(1, Ts) + SizeInt64Field(2, Cnt) + SizeDoubleField(3, Min) + SizeDoubleField(4, Max) +
         SizeDoubleField(5, Avg) + SizeDoubleField(6, Sum) + PackedDoublesSize(7, V) + PackedUint32Size(8, G) +
         PackedUint32Size(9, Delta) + PackedDoublesSize(10, Buf);
}
void SketchPayload_Sketch_Distribution::MarshalAppend(std::string& out) const {
  AppendInt64Field(out, 1, Ts);
  AppendInt64Field(out, 2, Cnt);
  AppendDoubleField(out, 3, Min);
  AppendDoubleField(out, 4, Max);
  AppendDoubleField(out, 5, Avg);
  AppendDoubleField(out, 6, Sum);
  AppendPackedDoubles(out, 7, V);
  AppendPackedUint32(out, 8, G);
  AppendPackedUint32(out, 9, Delta);
  AppendPackedDoubles(out, 10, Buf);
}
util::Error SketchPayload_Sketch_Distribution::Unmarshal(std::string_view data) {
  Reader r(data, "Distribution");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadInt64(r, wt, "Ts", Ts);
        break;
      case 2:
        err = ReadInt64(r, wt, "Cnt", Cnt);
        break;
      case 3:
        err = ReadDouble(r, wt, "Min", Min);
        break;
      case 4:
        err = ReadDouble(r, wt, "Max", Max);
        break;
      case 5:
        err = ReadDouble(r, wt, "Avg", Avg);
        break;
      case 6:
        err = ReadDouble(r, wt, "Sum", Sum);
        break;
      case 7:
        err = ReadRepeatedDouble(r, wt, "V", V);
        break;
      case 8:
        err = ReadRepeatedVarint(r, wt, "G", G, ToUint32);
        break;
      case 9:
        err = ReadRepeatedVarint(r, wt, "Delta", Delta, ToUint32);
        break;
      case 10:
        err = ReadRepeatedDouble(r, wt, "Buf", Buf);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string SketchPayload_Sketch_Distribution::String() const {
  TextForm t;
  t.Int("ts", Ts);
  t.Int("cnt", Cnt);
  t.Dbl("min", Min);
  t.Dbl("max", Max);
  t.Dbl("avg", Avg);
  t.Dbl("sum", Sum);
  std::string s = t.Done();
  if (!s.empty()) s.push_back(' ');
  s += JoinNumbers("v", V) + JoinNumbers("g", G) + JoinNumbers("delta", Delta) + JoinNumbers("buf", Buf);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

size_t ZepsketchSize(int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n) {
  return SizeInt64Field(1, ts) + SizeInt64Field(2, cnt) + SizeDoubleField(3, min) + SizeDoubleField(4, max) +
         SizeDoubleField(5, avg) + SizeDoubleField(6, sum) + PackedSint32Size(7, k) + PackedUint32Size(8, n);
}
void AppendZepsketch(std::string& out, int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n) {
  AppendInt64Field(out, 1, ts);
  AppendInt64Field(out, 2, cnt);
  AppendDoubleField(out, 3, min);
  AppendDoubleField(out, 4, max);
  AppendDoubleField(out, 5, avg);
  AppendDoubleField(out, 6, sum);
  AppendPackedSint32(out, 7, k);
  AppendPackedUint32(out, 8, n);
}

size_t SketchPayload_Sketch_Zepsketch::Size() const { return ZepsketchSize(Ts, Cnt, Min, Max, Avg, Sum, K, N); }
void SketchPayload_Sketch_Zepsketch::MarshalAppend(std::string& out) const {
  AppendZepsketch(out, Ts, Cnt, Min, Max, Avg, Sum, K, N);
}
util::Error SketchPayload_Sketch_Zepsketch::Unmarshal(std::string_view data) {
  Reader r(data, "Zepsketch");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadInt64(r, wt, "Ts", Ts);
        break;
      case 2:
        err = ReadInt64(r, wt, "Cnt", Cnt);
        break;
      case 3:
        err = ReadDouble(r, wt, "Min", Min);
        break;
      case 4:
        err = ReadDouble(r, wt, "Max", Max);
        break;
      case 5:
        err = ReadDouble(r, wt, "Avg", Avg);
        break;
      case 6:
        err = ReadDouble(r, wt, "Sum", Sum);
        break;
      case 7:
        err = ReadRepeatedVarint(r, wt, "K", K, ToSint32);
        break;
      case 8:
        err = ReadRepeatedVarint(r, wt, "N", N, ToUint32);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string SketchPayload_Sketch_Zepsketch::String() const {
  TextForm t;
  t.Int("ts", Ts);
  t.Int("cnt", Cnt);
  t.Dbl("min", Min);
  t.Dbl("max", Max);
  t.Dbl("avg", Avg);
  t.Dbl("sum", Sum);
  std::string s = t.Done();
  if (!s.empty()) s.push_back(' ');
  s += JoinNumbers("k", K) + JoinNumbers("n", N);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

size_t SketchPayload_Sketch::Size() const {
  return SizeStringField(1, Metric) + SizeStringField(2, Host) + SizeRepeatedMessages(3, Distributions) +
         SizeRepeatedStrings(4, Tags) + SizeRepeatedMessages(7, Zepsketches);
}
void SketchPayload_Sketch::MarshalAppend(std::string& out) const {
  AppendStringField(out, 1, Metric);
  AppendStringField(out, 2, Host);
  AppendRepeatedMessages(out, 3, Distributions);
  AppendRepeatedStrings(out, 4, Tags);
  AppendRepeatedMessages(out, 7, Zepsketches);
}
util::Error SketchPayload_Sketch::Unmarshal(std::string_view data) {
  Reader r(data, "Sketch");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadString(r, wt, "Metric", Metric);
        break;
      case 2:
        err = ReadString(r, wt, "Host", Host);
        break;
      case 3:
        err = ReadRepeatedMessage(r, wt, "Distributions", Distributions);
        break;
      case 4: {
        std::string s;
        err = ReadString(r, wt, "Tags", s);
        if (!err) Tags.push_back(std::move(s));
        break;
      }
      case 7:
        err = ReadRepeatedMessage(r, wt, "Zepsketches", Zepsketches);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string SketchPayload_Sketch::String() const {
  TextForm t;
  t.Str("metric", Metric);
  t.Str("host", Host);
  for (const auto& m : Distributions) t.Msg("distributions", Inner(m));
  for (const auto& s : Tags) t.Str("tags", s, true);
  for (const auto& m : Zepsketches) t.Msg("zepsketches", Inner(m));
  return t.Done();
}

size_t SketchPayload::Size() const {
  return SizeRepeatedMessages(1, Sketches) + SizeBytesField(2, Metadata.Size());
}
void SketchPayload::MarshalAppend(std::string& out) const {
  AppendRepeatedMessages(out, 1, Sketches);
  AppendBytesHead(out, 2, Metadata.Size());
  Metadata.MarshalAppend(out);
}
util::Error SketchPayload::Unmarshal(std::string_view data) {
  Reader r(data, "SketchPayload");
  while (!r.Done()) {
    int32_t f;
    int wt;
    if (auto err = r.NextField(f, wt)) return err;
    util::Error err;
    switch (f) {
      case 1:
        err = ReadRepeatedMessage(r, wt, "Sketches", Sketches);
        break;
      case 2:
        err = ReadMessage(r, wt, "Metadata", Metadata);
        break;
      default:
        err = r.Skip(wt);
    }
    if (err) return err;
  }
  return {};
}
std::string SketchPayload::String() const {
  TextForm t;
  for (const auto& m : Sketches) t.Msg("sketches", Inner(m));
  t.Msg("metadata", Inner(Metadata));
  return t.Done();
}

}  // namespace kelvane::relaypack
