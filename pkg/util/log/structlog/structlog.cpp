/*
 * Turns typed log entries into calls on the logger facade. Field factories build a key with a
 * typed Value, and Field::AddTo picks the encoder operation that stores it. Encoder, the one
 * behind the core, flattens fields into alternating keys and values, while arrays and the objects
 * inside them are gathered by SliceArrayEncoder and MapObjectEncoder into nested list and map
 * Values. FacadeCore holds an Encoder with the fields gathered by With; Check decides whether an
 * entry is taken, and Write adds the entry's own fields to a copy and hands the result to the
 * facade. The core's methods are const and work on copies, so cores derived from one another share
 * no field state.
 */
#include "pkg/util/log/structlog/structlog.h"

#include <algorithm>

#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::structlog {

// Folds the three levels above Error into Critical. A number outside the enum, such as Level(9),
// passes through the switch and gives Trace; no listed level maps to Trace, so FacadeCore::Write
// can use it as the mark of an entry to drop.
log::LogLevel FacadeLevel(Level level) {
  switch (level) {
    case Level::Debug:
      return log::LogLevel::Debug;
    case Level::Info:
      return log::LogLevel::Info;
    case Level::Warn:
      return log::LogLevel::Warn;
    case Level::Error:
      return log::LogLevel::Error;
    case Level::DPanic:
    case Level::Panic:
    case Level::Fatal:
      return log::LogLevel::Critical;
  }
  return log::LogLevel::Trace;
}

// ---- Value ----

Value Value::String(std::string s) {
  // A Value has one slot per kind, and a factory fills only the slot that kind_ names. The others
  // keep their defaults, so an accessor of the wrong kind raises no error: int_value() on a text
  // gives 0. Check kind() first.
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::Binary(std::vector<uint8_t> b) {
  Value v;
  v.kind_ = Kind::Binary;
  v.bin_ = std::move(b);
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
// The width is only recorded; the number is kept as 64 bits, and String() prints the same digits
// whatever the width. For Float and Complex the width does change the text.
Value Value::Int(int64_t i, int bits) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  v.bits_ = bits;
  return v;
}
Value Value::Uint(uint64_t u, int bits) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  v.bits_ = bits;
  return v;
}
Value Value::Float(double f, int bits) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  v.bits_ = bits;
  return v;
}
Value Value::Complex(std::complex<double> c, int bits) {
  Value v;
  v.kind_ = Kind::Complex;
  v.c_ = c;
  v.bits_ = bits;
  return v;
}
Value Value::Duration(util::Duration d) {
  Value v;
  v.kind_ = Kind::Duration;
  v.d_ = d;
  return v;
}
Value Value::Time(util::Time t) {
  Value v;
  v.kind_ = Kind::Time;
  v.t_ = t;
  return v;
}
Value Value::MakeList(List l) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::move(l);
  return v;
}
Value Value::MakeMap(Map m) {
  Value v;
  v.kind_ = Kind::Map;
  v.map_ = std::move(m);
  return v;
}

// Lists and maps call this again for their elements, so nesting is printed to any depth. Texts get
// no quotes or escapes: a list of "a b" and "c" reads "[a b c]", so the result is for reading and
// can't be parsed back. Empty ones give "[]" and "map[]".
std::string Value::String() const {
  switch (kind_) {
    case Kind::String:
      return s_;
    case Kind::Binary: {
      std::string out = "[";
      for (size_t i = 0; i < bin_.size(); i++) {
        if (i > 0) out += ' ';
        // The uint8_t is promoted to an integer here, so the bytes 1 and 255 give "[1 255]" and
        // not raw characters.
        out += std::to_string(bin_[i]);
      }
      return out + "]";
    }
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_);
    case Kind::Float:
      // A float widened to double carries extra digits: 0.1f becomes 0.10000000149011612.
      // Formatting at 32 bits finds the shortest text that is still the same float, "0.1".
      return util::FormatFloatShortest(f_, bits_ == 32 ? 32 : 64);
    case Kind::Complex: {
      // For complex numbers the width counts both parts together, so 64 means two 32-bit floats
      // and 128 two 64-bit ones.
      const int fbits = bits_ == 64 ? 32 : 64;
      std::string im = util::FormatFloatShortest(c_.imag(), fbits);
      // The imaginary part needs a sign to stand apart from the real one: 1 and 2 give "(1+2i)",
      // while 1 and -2 already give "(1-2i)".
      if (!im.starts_with('-') && !im.starts_with('+')) im = "+" + im;
      return "(" + util::FormatFloatShortest(c_.real(), fbits) + im + "i)";
    }
    case Kind::Duration:
      return util::FormatDuration(d_);
    case Kind::Time:
      return util::FormatRFC3339Nano(t_);
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); i++) {
        if (i > 0) out += ' ';
        out += list_[i].String();
      }
      return out + "]";
    }
    case Kind::Map: {
      // Sorts pointers, so no Value is copied and map_ keeps its insertion order. The sort is
      // stable: entries with equal keys are printed in the order they were added.
      std::vector<const std::pair<std::string, Value>*> sorted;
      for (const auto& e : map_) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      std::string out = "map[";
      for (size_t i = 0; i < sorted.size(); i++) {
        if (i > 0) out += ' ';
        out += sorted[i]->first + ":" + sorted[i]->second.String();
      }
      return out + "]";
    }
  }
  // Reached only if kind_ holds a number outside the enum.
  return {};
}

// ---- Field ----

util::Error Field::AddTo(ObjectEncoder& enc) const {
  switch (type) {
    case Type::Object:
      // A null object or array pointer adds nothing and counts as success.
      return object ? enc.AddObject(key, *object) : util::Error();
    case Type::Array:
      return array ? enc.AddArray(key, *array) : util::Error();
    case Type::Namespace:
      enc.OpenNamespace(key);
      return {};
    case Type::ByteString:
      // The bytes are held in a Value of kind String, just like a text, so only the field's type
      // can lead to AddByteString.
      enc.AddByteString(key, value.str());
      return {};
    case Type::Value:
      break;
  }
  // Only Type::Value fields get here. A new Value kind needs a case below, or its fields fall
  // through to the last return and vanish without an error.
  switch (value.kind()) {
    case Value::Kind::String:
      enc.AddString(key, value.str());
      return {};
    case Value::Kind::Binary:
      enc.AddBinary(key, value.binary());
      return {};
    case Value::Kind::Bool:
      enc.AddBool(key, value.boolean());
      return {};
    case Value::Kind::Int:
      enc.AddInt64(key, value.int_value());
      return {};
    case Value::Kind::Uint:
      enc.AddUint64(key, value.uint_value());
      return {};
    case Value::Kind::Float:
      enc.AddFloat64(key, value.float_value());
      return {};
    case Value::Kind::Complex:
      enc.AddComplex128(key, value.complex_value());
      return {};
    case Value::Kind::Duration:
      enc.AddDuration(key, value.duration());
      return {};
    case Value::Kind::Time:
      enc.AddTime(key, value.time());
      return {};
    case Value::Kind::List:
    case Value::Kind::Map:
      // Lists and maps are already built Values, so they go in whole, with no marshaler to run.
      return enc.AddReflected(key, value);
  }
  return {};
}

Field String(std::string key, std::string value) {
  // The braces fill Field's members in declaration order: key, type, value, object, array.
  // Reordering the struct means changing these factories too.
  return Field{std::move(key), Field::Type::Value, Value::String(std::move(value)), {}, {}};
}
Field ByteString(std::string key, std::string bytes) {
  return Field{std::move(key), Field::Type::ByteString, Value::String(std::move(bytes)), {}, {}};
}
Field Binary(std::string key, std::vector<uint8_t> bytes) {
  return Field{std::move(key), Field::Type::Value, Value::Binary(std::move(bytes)), {}, {}};
}
Field Bool(std::string key, bool value) {
  return Field{std::move(key), Field::Type::Value, Value::Bool(value), {}, {}};
}
Field Int64(std::string key, int64_t value) {
  return Field{std::move(key), Field::Type::Value, Value::Int(value), {}, {}};
}
Field Uint64(std::string key, uint64_t value) {
  return Field{std::move(key), Field::Type::Value, Value::Uint(value), {}, {}};
}
Field Float64(std::string key, double value) {
  return Field{std::move(key), Field::Type::Value, Value::Float(value), {}, {}};
}
Field Duration(std::string key, util::Duration value) {
  return Field{std::move(key), Field::Type::Value, Value::Duration(value), {}, {}};
}
Field Time(std::string key, util::Time value) {
  return Field{std::move(key), Field::Type::Value, Value::Time(value), {}, {}};
}
Field Reflect(std::string key, Value value) {
  return Field{std::move(key), Field::Type::Value, std::move(value), {}, {}};
}
Field Object(std::string key, std::shared_ptr<const ObjectMarshaler> obj) {
  // The object is shared, not encoded yet: its marshaler runs when AddTo is called, so it shows
  // the state of that moment. The same holds for Array.
  return Field{std::move(key), Field::Type::Object, {}, std::move(obj), {}};
}
Field Array(std::string key, std::shared_ptr<const ArrayMarshaler> arr) {
  return Field{std::move(key), Field::Type::Array, {}, {}, std::move(arr)};
}
Field Namespace(std::string key) { return Field{std::move(key), Field::Type::Namespace, {}, {}, {}}; }

// A failing core doesn't stop the rest: the loop goes on and later errors are dropped in favour of
// the first. With no cores the result is success.
util::Error CheckedEntry::Write(std::span<const Field> fields) const {
  util::Error first;
  for (const auto& core : cores_) {
    util::Error err = core->Write(entry_, fields);
    if (err && !first) first = err;
  }
  return first;
}

// ---- Encoder ----

void Encoder::Add(std::string_view key, Value v) {
  // Key and value must go in as a pair, because FacadeCore::Write tells them apart by even and odd
  // position. With the prefix "ns/", the key "a" is stored as "ns/a". Repeated keys are all kept,
  // unlike in MapObjectEncoder::Set.
  ctx_.push_back(Value::String(prefix_ + std::string(key)));
  ctx_.push_back(std::move(v));
}

util::Error Encoder::AddArray(std::string_view key, const ArrayMarshaler& arr) {
  SliceArrayEncoder elems;
  util::Error err = arr.MarshalLogArray(elems);
  // Added even when the marshaler failed, so the elements appended before the error are still
  // logged.
  Add(key, Value::MakeList(elems.Take()));
  return err;
}
// The object writes straight into this encoder and its key is not used: its fields land beside the
// others under the current prefix. A namespace the object opens therefore stays open for the
// fields that follow.
util::Error Encoder::AddObject(std::string_view, const ObjectMarshaler& obj) { return obj.MarshalLogObject(*this); }
void Encoder::AddBinary(std::string_view key, std::span<const uint8_t> v) {
  Add(key, Value::Binary(std::vector<uint8_t>(v.begin(), v.end())));
}
void Encoder::AddByteString(std::string_view key, std::string_view v) { Add(key, Value::String(std::string(v))); }
void Encoder::AddBool(std::string_view key, bool v) { Add(key, Value::Bool(v)); }
void Encoder::AddComplex128(std::string_view key, std::complex<double> v) { Add(key, Value::Complex(v, 128)); }
void Encoder::AddComplex64(std::string_view key, std::complex<float> v) {
  // The parts are widened to double for storage; the width of 64 lets String() print them as
  // 32-bit floats again.
  Add(key, Value::Complex(std::complex<double>(v.real(), v.imag()), 64));
}
void Encoder::AddDuration(std::string_view key, util::Duration v) { Add(key, Value::Duration(v)); }
void Encoder::AddFloat64(std::string_view key, double v) { Add(key, Value::Float(v, 64)); }
void Encoder::AddFloat32(std::string_view key, float v) { Add(key, Value::Float(v, 32)); }
void Encoder::AddInt(std::string_view key, int64_t v) { Add(key, Value::Int(v, 64)); }
void Encoder::AddInt64(std::string_view key, int64_t v) { Add(key, Value::Int(v, 64)); }
void Encoder::AddInt32(std::string_view key, int32_t v) { Add(key, Value::Int(v, 32)); }
void Encoder::AddInt16(std::string_view key, int16_t v) { Add(key, Value::Int(v, 16)); }
void Encoder::AddInt8(std::string_view key, int8_t v) { Add(key, Value::Int(v, 8)); }
void Encoder::AddString(std::string_view key, std::string_view v) { Add(key, Value::String(std::string(v))); }
void Encoder::AddTime(std::string_view key, util::Time v) { Add(key, Value::Time(v)); }
void Encoder::AddUint(std::string_view key, uint64_t v) { Add(key, Value::Uint(v, 64)); }
void Encoder::AddUint64(std::string_view key, uint64_t v) { Add(key, Value::Uint(v, 64)); }
void Encoder::AddUint32(std::string_view key, uint32_t v) { Add(key, Value::Uint(v, 32)); }
void Encoder::AddUint16(std::string_view key, uint16_t v) { Add(key, Value::Uint(v, 16)); }
void Encoder::AddUint8(std::string_view key, uint8_t v) { Add(key, Value::Uint(v, 8)); }
void Encoder::AddUintptr(std::string_view key, uintptr_t v) { Add(key, Value::Uint(v, 64)); }
util::Error Encoder::AddReflected(std::string_view key, Value v) {
  Add(key, std::move(v));
  return {};
}
void Encoder::OpenNamespace(std::string_view key) {
  // Nothing closes a namespace, so the prefix only grows: opening "a" and then "b" gives "a/b/".
  // Keys already in the list keep the prefix they were stored with, and Clone carries the prefix
  // on.
  prefix_.append(key);
  prefix_ += '/';
}

// ---- SliceArrayEncoder ----

util::Error SliceArrayEncoder::AppendArray(const ArrayMarshaler& arr) {
  // A fresh encoder keeps the inner elements apart, so they become one list element here and don't
  // mix with the outer ones.
  SliceArrayEncoder nested;
  util::Error err = arr.MarshalLogArray(nested);
  elems_.push_back(Value::MakeList(nested.Take()));
  return err;
}
util::Error SliceArrayEncoder::AppendObject(const ObjectMarshaler& obj) {
  // A list element has no key to prefix, so the object is built as a map of its own rather than
  // flattened as Encoder::AddObject does. What was added before an error is kept.
  MapObjectEncoder m;
  util::Error err = obj.MarshalLogObject(m);
  elems_.push_back(Value::MakeMap(m.Fields()));
  return err;
}
util::Error SliceArrayEncoder::AppendReflected(Value v) {
  elems_.push_back(std::move(v));
  return {};
}
void SliceArrayEncoder::AppendBool(bool v) { elems_.push_back(Value::Bool(v)); }
void SliceArrayEncoder::AppendByteString(std::string_view v) { elems_.push_back(Value::String(std::string(v))); }
void SliceArrayEncoder::AppendComplex128(std::complex<double> v) { elems_.push_back(Value::Complex(v, 128)); }
void SliceArrayEncoder::AppendComplex64(std::complex<float> v) {
  elems_.push_back(Value::Complex(std::complex<double>(v.real(), v.imag()), 64));
}
void SliceArrayEncoder::AppendFloat64(double v) { elems_.push_back(Value::Float(v, 64)); }
void SliceArrayEncoder::AppendFloat32(float v) { elems_.push_back(Value::Float(v, 32)); }
void SliceArrayEncoder::AppendInt(int64_t v) { elems_.push_back(Value::Int(v, 64)); }
void SliceArrayEncoder::AppendInt64(int64_t v) { elems_.push_back(Value::Int(v, 64)); }
void SliceArrayEncoder::AppendInt32(int32_t v) { elems_.push_back(Value::Int(v, 32)); }
void SliceArrayEncoder::AppendInt16(int16_t v) { elems_.push_back(Value::Int(v, 16)); }
void SliceArrayEncoder::AppendInt8(int8_t v) { elems_.push_back(Value::Int(v, 8)); }
void SliceArrayEncoder::AppendString(std::string_view v) { elems_.push_back(Value::String(std::string(v))); }
void SliceArrayEncoder::AppendUint(uint64_t v) { elems_.push_back(Value::Uint(v, 64)); }
void SliceArrayEncoder::AppendUint64(uint64_t v) { elems_.push_back(Value::Uint(v, 64)); }
void SliceArrayEncoder::AppendUint32(uint32_t v) { elems_.push_back(Value::Uint(v, 32)); }
void SliceArrayEncoder::AppendUint16(uint16_t v) { elems_.push_back(Value::Uint(v, 16)); }
void SliceArrayEncoder::AppendUint8(uint8_t v) { elems_.push_back(Value::Uint(v, 8)); }
void SliceArrayEncoder::AppendUintptr(uintptr_t v) { elems_.push_back(Value::Uint(v, 64)); }
void SliceArrayEncoder::AppendDuration(util::Duration v) { elems_.push_back(Value::Duration(v)); }
void SliceArrayEncoder::AppendTime(util::Time v) { elems_.push_back(Value::Time(v)); }

// ---- MapObjectEncoder ----

MapObjectEncoder::MapObjectEncoder() : stack_(1) {}

// Writes to the innermost open map only. A key already there has its value replaced and keeps its
// position; the search is linear, so the cost grows with the number of fields.
void MapObjectEncoder::Set(std::string_view key, Value v) {
  Value::Map& m = stack_.back();
  for (auto& e : m) {
    if (e.first == key) {
      e.second = std::move(v);
      return;
    }
  }
  m.emplace_back(std::string(key), std::move(v));
}

// Folds the open maps from the innermost outwards, on copies, so the encoder can go on being
// filled. With a=1, namespace "n" and then b=2, the stack is {a:1}, {b:2}; one round puts the
// second into a copy of the first and gives {a:1, n:{b:2}}. Without namespaces the loop doesn't
// run.
Value::Map MapObjectEncoder::Fields() const {
  Value::Map inner = stack_.back();
  for (size_t i = stack_.size() - 1; i > 0; i--) {
    Value::Map outer = stack_[i - 1];
    outer.emplace_back(names_[i - 1], Value::MakeMap(std::move(inner)));
    inner = std::move(outer);
  }
  return inner;
}

util::Error MapObjectEncoder::AddArray(std::string_view key, const ArrayMarshaler& arr) {
  SliceArrayEncoder elems;
  util::Error err = arr.MarshalLogArray(elems);
  Set(key, Value::MakeList(elems.Take()));
  return err;
}
util::Error MapObjectEncoder::AddObject(std::string_view key, const ObjectMarshaler& obj) {
  // The object gets its own encoder, so a namespace it opens ends with it and later fields stay at
  // this level.
  MapObjectEncoder nested;
  util::Error err = obj.MarshalLogObject(nested);
  Set(key, Value::MakeMap(nested.Fields()));
  return err;
}
void MapObjectEncoder::AddBinary(std::string_view key, std::span<const uint8_t> v) {
  Set(key, Value::Binary(std::vector<uint8_t>(v.begin(), v.end())));
}
void MapObjectEncoder::AddByteString(std::string_view key, std::string_view v) { Set(key, Value::String(std::string(v))); }
void MapObjectEncoder::AddBool(std::string_view key, bool v) { Set(key, Value::Bool(v)); }
void MapObjectEncoder::AddComplex128(std::string_view key, std::complex<double> v) { Set(key, Value::Complex(v, 128)); }
void MapObjectEncoder::AddComplex64(std::string_view key, std::complex<float> v) {
  Set(key, Value::Complex(std::complex<double>(v.real(), v.imag()), 64));
}
void MapObjectEncoder::AddDuration(std::string_view key, util::Duration v) { Set(key, Value::Duration(v)); }
void MapObjectEncoder::AddFloat64(std::string_view key, double v) { Set(key, Value::Float(v, 64)); }
void MapObjectEncoder::AddFloat32(std::string_view key, float v) { Set(key, Value::Float(v, 32)); }
void MapObjectEncoder::AddInt(std::string_view key, int64_t v) { Set(key, Value::Int(v, 64)); }
void MapObjectEncoder::AddInt64(std::string_view key, int64_t v) { Set(key, Value::Int(v, 64)); }
void MapObjectEncoder::AddInt32(std::string_view key, int32_t v) { Set(key, Value::Int(v, 32)); }
void MapObjectEncoder::AddInt16(std::string_view key, int16_t v) { Set(key, Value::Int(v, 16)); }
void MapObjectEncoder::AddInt8(std::string_view key, int8_t v) { Set(key, Value::Int(v, 8)); }
void MapObjectEncoder::AddString(std::string_view key, std::string_view v) { Set(key, Value::String(std::string(v))); }
void MapObjectEncoder::AddTime(std::string_view key, util::Time v) { Set(key, Value::Time(v)); }
void MapObjectEncoder::AddUint(std::string_view key, uint64_t v) { Set(key, Value::Uint(v, 64)); }
void MapObjectEncoder::AddUint64(std::string_view key, uint64_t v) { Set(key, Value::Uint(v, 64)); }
void MapObjectEncoder::AddUint32(std::string_view key, uint32_t v) { Set(key, Value::Uint(v, 32)); }
void MapObjectEncoder::AddUint16(std::string_view key, uint16_t v) { Set(key, Value::Uint(v, 16)); }
void MapObjectEncoder::AddUint8(std::string_view key, uint8_t v) { Set(key, Value::Uint(v, 8)); }
void MapObjectEncoder::AddUintptr(std::string_view key, uintptr_t v) { Set(key, Value::Uint(v, 64)); }
util::Error MapObjectEncoder::AddReflected(std::string_view key, Value v) {
  Set(key, std::move(v));
  return {};
}
void MapObjectEncoder::OpenNamespace(std::string_view key) {
  // Name and map are pushed together to keep the two vectors in step; later Set calls go to the
  // new map.
  names_.emplace_back(key);
  stack_.emplace_back();
}

// ---- The core ----

namespace {

// A core whose base_ is fixed at construction. It must be owned by a shared_ptr, as
// NewStructuredCore and With make it: Check calls shared_from_this, which throws std::bad_weak_ptr
// for an object that no shared_ptr owns.
class FacadeCore final : public Core, public std::enable_shared_from_this<FacadeCore> {
 public:
  FacadeCore() = default;
  explicit FacadeCore(Encoder base) : base_(std::move(base)) {}

  // Entries of the pipeline are not buffered: before the facade is set
  // up, nothing is enabled.
  bool Enabled(Level level) const override { return log::ShouldLog(FacadeLevel(level)); }

  std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
    // Works on a clone, so this core and others derived from it don't see the new fields.
    // Marshalers run here, once, and their results are reused for later entries. A namespace
    // opened by these fields also prefixes the fields given to Write.
    Encoder enc = base_.Clone();
    // Errors are dropped: a field that fails costs at most its own content, not the logger.
    for (const auto& f : fields) (void)f.AddTo(enc);
    return std::make_shared<FacadeCore>(std::move(enc));
  }

  std::unique_ptr<CheckedEntry> Check(const Entry& entry, std::unique_ptr<CheckedEntry> ce) const override {
    // The list is handed back as it came, so cores that took the entry earlier stay on it. If none
    // came in, the caller gets null and has nothing to write.
    if (!Enabled(entry.level)) return ce;
    if (!ce) ce = std::make_unique<CheckedEntry>(entry);
    // The list shares ownership, so the core lives until the entry is written even if its other
    // owners let go.
    ce->AddCore(shared_from_this());
    return ce;
  }

  util::Error Write(const Entry& entry, std::span<const Field> fields) const override {
    const log::LogLevel level = FacadeLevel(entry.level);
    // Needed besides Enabled: when the facade logs at trace, Check can accept a level outside the
    // table, and it is dropped here.
    if (level == log::LogLevel::Trace) return {};
    // Declared outside the block because enc may point to it until the facade call below. Without
    // fields enc stays on base_ and nothing is copied.
    Encoder clone;
    const Encoder* enc = &base_;
    if (!fields.empty()) {
      clone = base_.Clone();
      for (const auto& f : fields) (void)f.AddTo(clone);
      enc = &clone;
    }
    std::vector<util::FmtArg> ctx;
    ctx.reserve(enc->ctx().size());
    for (size_t i = 0; i < enc->ctx().size(); i++) {
      const Value& v = enc->ctx()[i];
      // Keys as texts; values of every kind in their default text form.
      if (i % 2 == 0) {
        ctx.emplace_back(v.str());
      } else {
        ctx.emplace_back(v);
      }
    }
    // The line names the pipeline code that logged the entry.
    const auto here = std::source_location::current();
    // An entry without a known caller falls back to the source location of this function.
    const log::Caller caller = entry.caller.defined
                                   ? log::Caller{entry.caller.file, entry.caller.line, entry.caller.function}
                                   : log::Caller::From(here);
    (void)log::LogcStackDepth(level, log::TextAt(entry.message, caller), 3, ctx);
    // The facade's result is discarded, so this core reports success to CheckedEntry::Write in all
    // cases.
    return {};
  }

  util::Error Sync() const override {
    // Acts on the facade as a whole, not just on lines from this core.
    log::Flush();
    return {};
  }

 private:
  Encoder base_;
};

}  // namespace

std::shared_ptr<const Core> NewStructuredCore() { return std::make_shared<FacadeCore>(); }

}  // namespace kelvane::structlog
