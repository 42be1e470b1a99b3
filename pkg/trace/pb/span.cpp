#include "pkg/trace/pb/span.h"

#include <atomic>
#include <cstring>
#include <shared_mutex>

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"
#include "pkg/trace/pb/internal/span_proto.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::pb {

namespace {

using internal::ParseFloat64;
using internal::ParseInt32;
using internal::ParseInt64;
using internal::ParseString;
using internal::ParseUint64;
namespace wire = relaypack::wire;

struct HookHolder {
  // Set while a hook is installed, so that decoding without one takes no lock.
  std::atomic<bool> installed{false};
  util::SharedMutex mu;
  std::shared_ptr<const MetaHookFunc> hook GUARDED_BY(mu);
};
HookHolder& Hook() {
  static HookHolder* h = new HookHolder();  // lives for the process
  return *h;
}

enum class Field {
  Service,
  Name,
  Resource,
  TraceID,
  SpanID,
  ParentID,
  Start,
  Duration,
  Error,
  Meta,
  Metrics,
  Type,
  Unknown
};

// Keys are compared by length first, then by their bytes (memcmp of a
// constant length compiles to a few loads).
Field MatchKey(std::string_view k) {
  auto is = [&]<size_t N>(const char(&lit)[N]) { return std::memcmp(k.data(), lit, N - 1) == 0; };
  switch (k.size()) {
    case 4:
      if (is("name")) return Field::Name;
      if (is("meta")) return Field::Meta;
      if (is("type")) return Field::Type;
      break;
    case 5:
      if (is("start")) return Field::Start;
      if (is("error")) return Field::Error;
      break;
    case 7:
      if (is("service")) return Field::Service;
      if (is("span_id")) return Field::SpanID;
      if (is("metrics")) return Field::Metrics;
      break;
    case 8:
      if (is("resource")) return Field::Resource;
      if (is("trace_id")) return Field::TraceID;
      if (is("duration")) return Field::Duration;
      break;
    case 9:
      if (is("parent_id")) return Field::ParentID;
      break;
  }
  return Field::Unknown;
}

std::string_view FieldName(Field f) {
  static constexpr std::string_view kNames[] = {"Service", "Name",     "Resource", "TraceID", "SpanID",  "ParentID",
                                                "Start",   "Duration", "Error",    "Meta",    "Metrics", "Type"};
  return kNames[static_cast<int>(f)];
}

// Storage reserved ahead for a declared count; larger maps grow as their
// entries arrive, so a hostile count costs no more than the input does.
constexpr uint32_t kMaxReserve = 64;
// Room for the entries the pipeline adds to most spans (top-level and
// sampling metrics, the obfuscated query), so that they do not move the map.
constexpr uint32_t kAddedEntries = 3;

// A meta or metrics map is absent after nil; a new map is made only for a
// count above 0; a map with entries is cleared and reused.
template <class M>
void PrepareMap(std::optional<M>& m, uint32_t n) {
  if (!m) {
    if (n > 0) {
      m.emplace();
      m->reserve(std::min<uint32_t>(n, kMaxReserve) + kAddedEntries);
    }
  } else {
    m->clear();
  }
}

util::Error ReadMeta(msgp::Reader& r, Span& s, const MetaHookFunc* hook) {
  if (r.TryNil()) {
    s.Meta.reset();
    return {};
  }
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Meta");
  PrepareMap(s.Meta, n);
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Meta");
    std::string& slot = s.Meta->Slot(key);
    if (auto err = ParseString(r, slot)) return msgp::WithContext(err, "Meta/" + std::string(key));
    if (hook != nullptr) slot = (*hook)(key, slot);
  }
  return {};
}

util::Error ReadMetrics(msgp::Reader& r, Span& s) {
  if (r.TryNil()) {
    s.Metrics.reset();
    return {};
  }
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Metrics");
  PrepareMap(s.Metrics, n);
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Metrics");
    double v = 0;
    if (auto err = ParseFloat64(r, v)) return msgp::WithContext(err, "Metrics/" + std::string(key));
    s.Metrics->Set(key, v);
  }
  return {};
}

util::Error ReadField(msgp::Reader& r, Span& s, Field f, const MetaHookFunc* hook) {
  switch (f) {
    case Field::Service:
      return ParseString(r, s.Service);
    case Field::Name:
      return ParseString(r, s.Name);
    case Field::Resource:
      return ParseString(r, s.Resource);
    case Field::TraceID:
      return ParseUint64(r, s.TraceID);
    case Field::SpanID:
      return ParseUint64(r, s.SpanID);
    case Field::ParentID:
      return ParseUint64(r, s.ParentID);
    case Field::Start:
      return ParseInt64(r, s.Start);
    case Field::Duration:
      return ParseInt64(r, s.Duration);
    case Field::Error:
      return ParseInt32(r, s.Error);
    case Field::Meta:
      return ReadMeta(r, s, hook);
    case Field::Metrics:
      return ReadMetrics(r, s);
    case Field::Type:
      return ParseString(r, s.Type);
    case Field::Unknown:
      break;
  }
  return {};
}

// ---- checking without a record: the readers above, storing only sizes ----

util::Error CheckString(msgp::Reader& r, size_t& len) {
  len = 0;
  if (r.TryNil()) return {};
  std::string_view v;
  if (auto err = r.ReadStrOrBin(v)) return err;
  len = v.size();
  return {};
}

void CountText(size_t len, size_t& longTexts, size_t& heap) {
  const size_t h = StringMap::FreshTextHeap(len);
  heap += h;
  longTexts += h > 0 ? 1 : 0;
}

util::Error CheckMeta(msgp::Reader& r, SpanShape& sh) {
  sh.metaEntries = sh.metaLongTexts = sh.metaTextHeap = 0;
  if (r.TryNil()) return {};
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Meta");
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Meta");
    size_t len = 0;
    if (auto err = CheckString(r, len)) return msgp::WithContext(err, "Meta/" + std::string(key));
    sh.metaEntries++;
    CountText(key.size(), sh.metaLongTexts, sh.metaTextHeap);
    CountText(len, sh.metaLongTexts, sh.metaTextHeap);
  }
  return {};
}

util::Error CheckMetrics(msgp::Reader& r, SpanShape& sh) {
  sh.metricsEntries = sh.metricsLongTexts = sh.metricsTextHeap = 0;
  if (r.TryNil()) return {};
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Metrics");
  std::string scratch;
  std::string_view key;
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseStringView(r, key, scratch)) return msgp::WithContext(err, "Metrics");
    double v = 0;
    if (auto err = ParseFloat64(r, v)) return msgp::WithContext(err, "Metrics/" + std::string(key));
    sh.metricsEntries++;
    CountText(key.size(), sh.metricsLongTexts, sh.metricsTextHeap);
  }
  return {};
}

util::Error CheckField(msgp::Reader& r, SpanShape& sh, Field f) {
  uint64_t u = 0;
  int64_t i = 0;
  int32_t e = 0;
  switch (f) {
    case Field::Service:
      return CheckString(r, sh.service);
    case Field::Name:
      return CheckString(r, sh.name);
    case Field::Resource:
      return CheckString(r, sh.resource);
    case Field::TraceID:
    case Field::SpanID:
    case Field::ParentID:
      return ParseUint64(r, u);
    case Field::Start:
    case Field::Duration:
      return ParseInt64(r, i);
    case Field::Error:
      return ParseInt32(r, e);
    case Field::Meta:
      return CheckMeta(r, sh);
    case Field::Metrics:
      return CheckMetrics(r, sh);
    case Field::Type:
      return CheckString(r, sh.type);
    case Field::Unknown:
      break;
  }
  return {};
}

}  // namespace

std::expected<std::string_view, util::Error> CheckSpanMsg(std::string_view in, SpanShape& shape) {
  shape = SpanShape();
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view key;
    if (auto err = r.ReadStrOrBin(key)) return std::unexpected(err);
    const Field f = MatchKey(key);
    if (f == Field::Unknown) {
      if (auto err = r.Skip()) return std::unexpected(err);
      continue;
    }
    if (auto err = CheckField(r, shape, f)) {
      if (f == Field::Meta || f == Field::Metrics) return std::unexpected(err);
      return std::unexpected(msgp::WithContext(err, FieldName(f)));
    }
  }
  return r.Rest();
}

void SetMetaHook(MetaHookFunc hook) {
  std::shared_ptr<const MetaHookFunc> p;
  if (hook) p = std::make_shared<const MetaHookFunc>(std::move(hook));
  HookHolder& h = Hook();
  util::WriterLock lock(h.mu);
  h.installed.store(p != nullptr, std::memory_order_release);
  h.hook = std::move(p);
}

std::shared_ptr<const MetaHookFunc> MetaHook() {
  HookHolder& h = Hook();
  if (!h.installed.load(std::memory_order_acquire)) return nullptr;
  util::ReaderLock lock(h.mu);
  return h.hook;
}

// ---- msgpack ----

size_t Span::Msgsize() const {
  size_t n = 169 + Service.size() + Name.size() + Resource.size() + Type.size();
  if (Meta) {
    for (const auto& e : *Meta) n += e.key.size() + e.value.size() + 10;
  }
  if (Metrics) {
    for (const auto& e : *Metrics) n += e.key.size() + 14;
  }
  return n;
}

void Span::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  out.push_back('\x8c');
  out.append("\xa7service");
  msgp::AppendString(out, Service);
  out.append("\xa4name");
  msgp::AppendString(out, Name);
  out.append("\xa8resource");
  msgp::AppendString(out, Resource);
  out.append("\xa8trace_id");
  msgp::AppendUint(out, TraceID);
  out.append("\xa7span_id");
  msgp::AppendUint(out, SpanID);
  out.append("\xa9parent_id");
  msgp::AppendUint(out, ParentID);
  out.append("\xa5start");
  msgp::AppendInt(out, Start);
  out.append(
      "\xa8"
      "duration");
  msgp::AppendInt(out, Duration);
  out.append(
      "\xa5"
      "error");
  msgp::AppendInt(out, Error);
  out.append("\xa4meta");
  msgp::AppendMapHeader(out, Meta ? static_cast<uint32_t>(Meta->size()) : 0);
  if (Meta) {
    for (const auto& e : *Meta) {
      msgp::AppendString(out, e.key);
      msgp::AppendString(out, e.value);
    }
  }
  out.append("\xa7metrics");
  msgp::AppendMapHeader(out, Metrics ? static_cast<uint32_t>(Metrics->size()) : 0);
  if (Metrics) {
    for (const auto& e : *Metrics) {
      msgp::AppendString(out, e.key);
      msgp::AppendFloat64(out, e.value);
    }
  }
  out.append("\xa4type");
  msgp::AppendString(out, Type);
}

std::expected<std::string_view, util::Error> Span::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  const std::shared_ptr<const MetaHookFunc> hook = MetaHook();
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view key;
    if (auto err = r.ReadStrOrBin(key)) return std::unexpected(err);
    const Field f = MatchKey(key);
    if (f == Field::Unknown) {
      if (auto err = r.Skip()) return std::unexpected(err);
      continue;
    }
    if (auto err = ReadField(r, *this, f, hook.get())) {
      // The map readers add their own contexts ("Meta", "Meta/<key>").
      if (f == Field::Meta || f == Field::Metrics) return std::unexpected(err);
      return std::unexpected(msgp::WithContext(err, FieldName(f)));
    }
  }
  return r.Rest();
}

// ---- dictionary form ----

namespace internal {
// An index into a string table of `size` entries.
util::Error DictionaryIndex(msgp::Reader& r, size_t size, uint32_t& idx) {
  if (r.TryNil()) return msgp::ErrType(msgp::Kind::Nil, msgp::Kind::Uint);
  msgp::Kind k = msgp::Kind::Nil;
  if (auto err = r.PeekKind(k)) return err;
  if (k != msgp::Kind::Int && k != msgp::Kind::Uint) {
    if (k == msgp::Kind::Invalid) return msgp::ErrInvalidPrefix(static_cast<uint8_t>(r.Rest()[0]));
    return msgp::ErrType(k, msgp::Kind::Uint);
  }
  if (auto err = r.ReadUint32(idx)) return err;
  if (idx >= size) return util::Errorf("dictionary index %d out of range", idx);
  return {};
}
util::Error DictionaryString(msgp::Reader& r, const std::vector<std::string>& table, const std::string*& out) {
  uint32_t idx = 0;
  if (auto err = DictionaryIndex(r, table.size(), idx)) return err;
  out = &table[idx];
  return {};
}
}  // namespace internal

std::expected<std::string_view, util::Error> CheckSpanMsgDictionary(std::string_view in,
                                                                    const std::vector<uint32_t>& lengths,
                                                                    SpanShape& shape) {
  shape = SpanShape();
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  if (n != 12) return std::unexpected(util::Error("encoded span needs exactly 12 elements in array"));
  uint32_t idx = 0;
  auto text = [&](size_t& len) -> util::Error {
    if (auto err = internal::DictionaryIndex(r, lengths.size(), idx)) return err;
    len = lengths[idx];
    return {};
  };
  if (auto err = text(shape.service)) return std::unexpected(err);
  if (auto err = text(shape.name)) return std::unexpected(err);
  if (auto err = text(shape.resource)) return std::unexpected(err);
  uint64_t u = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  for (int i = 0; i < 3; ++i) {
    if (auto err = ParseUint64(r, u)) return std::unexpected(err);
  }
  for (int i = 0; i < 2; ++i) {
    if (auto err = ParseInt64(r, i64)) return std::unexpected(err);
  }
  if (auto err = ParseInt32(r, i32)) return std::unexpected(err);
  size_t len = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = text(len)) return std::unexpected(err);
    CountText(len, shape.metaLongTexts, shape.metaTextHeap);
    if (auto err = text(len)) return std::unexpected(err);
    CountText(len, shape.metaLongTexts, shape.metaTextHeap);
    shape.metaEntries++;
  }
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = text(len)) return std::unexpected(err);
    CountText(len, shape.metricsLongTexts, shape.metricsTextHeap);
    double v = 0;
    if (auto err = ParseFloat64(r, v)) return std::unexpected(err);
    shape.metricsEntries++;
  }
  if (auto err = text(shape.type)) return std::unexpected(err);
  return r.Rest();
}

std::expected<std::string_view, util::Error> Span::UnmarshalMsgDictionary(std::string_view in,
                                                                          const std::vector<std::string>& table) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  if (n != 12) return std::unexpected(util::Error("encoded span needs exactly 12 elements in array"));
  const std::string* s = nullptr;
  auto str = [&](std::string& field) -> util::Error {
    if (auto err = internal::DictionaryString(r, table, s)) return err;
    field.assign(*s);
    return {};
  };
  if (auto err = str(Service)) return std::unexpected(err);
  if (auto err = str(Name)) return std::unexpected(err);
  if (auto err = str(Resource)) return std::unexpected(err);
  if (auto err = ParseUint64(r, TraceID)) return std::unexpected(err);
  if (auto err = ParseUint64(r, SpanID)) return std::unexpected(err);
  if (auto err = ParseUint64(r, ParentID)) return std::unexpected(err);
  if (auto err = ParseInt64(r, Start)) return std::unexpected(err);
  if (auto err = ParseInt64(r, Duration)) return std::unexpected(err);
  if (auto err = ParseInt32(r, Error)) return std::unexpected(err);

  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  PrepareMap(Meta, n);
  const std::shared_ptr<const MetaHookFunc> hook = MetaHook();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string* k = nullptr;
    const std::string* v = nullptr;
    if (auto err = internal::DictionaryString(r, table, k)) return std::unexpected(err);
    if (auto err = internal::DictionaryString(r, table, v)) return std::unexpected(err);
    if (hook) {
      Meta->Set(*k, (*hook)(*k, *v));
    } else {
      Meta->Set(*k, *v);
    }
  }
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  PrepareMap(Metrics, n);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string* k = nullptr;
    double v = 0;
    if (auto err = internal::DictionaryString(r, table, k)) return std::unexpected(err);
    if (auto err = ParseFloat64(r, v)) return std::unexpected(err);
    Metrics->Set(*k, v);
  }
  if (auto err = str(Type)) return std::unexpected(err);
  return r.Rest();
}

// ---- protobuf ----

size_t Span::Size() const { return internal::SpanSize(*this); }
size_t Span::MarshalTo(char* buf) const { return internal::SpanMarshalTo(*this, buf); }
std::string Span::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}
// Map entries are read by position: the first field is the key, the second
// the value, whatever their numbers.
util::Error Span::Unmarshal(std::string_view in) { return internal::SpanUnmarshal(*this, in, "Span", true); }
std::string Span::String() const { return internal::SpanString(*this); }

DescriptorRef Span::Descriptor() { return {internal::FileDescriptor("span.proto"), {0}}; }

}  // namespace kelvane::trace::pb
