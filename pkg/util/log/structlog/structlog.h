// The structured logger of the OTLP pipeline, sent into the logger facade.
//
// The pipeline logs entries (a level, a message, a caller) with typed
// fields. NewStructuredCore gives the core the pipeline installs in place
// of its own: every entry it accepts is written through the facade's
// context operations, its fields becoming the line's key/value context, so
// it gets the agent's levels, format, scrubbing and outputs.
//
//   auto core = structlog::NewStructuredCore();
//   auto with = core->With(std::vector{structlog::String("component", "receiver")});
//   if (auto ce = with->Check(entry, nullptr)) ce->Write(fields);
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/log/log.h"

namespace kelvane::structlog {

// The structured logger's levels.
enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// The facade level an entry level is decided on; levels outside the
// table decide on trace and are never written.
log::LogLevel FacadeLevel(Level level);

// One typed value of a field or array element, printed in its default
// text form by String().
class Value {
 public:
  enum class Kind { String, Binary, Bool, Int, Uint, Float, Complex, Duration, Time, List, Map };
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;

  static Value String(std::string s);
  static Value Binary(std::vector<uint8_t> b);
  static Value Bool(bool b);
  static Value Int(int64_t v, int bits = 64);
  static Value Uint(uint64_t v, int bits = 64);
  static Value Float(double v, int bits = 64);
  static Value Complex(std::complex<double> v, int bits = 128);
  static Value Duration(util::Duration d);
  static Value Time(util::Time t);
  static Value MakeList(List l);
  static Value MakeMap(Map m);

  Kind kind() const { return kind_; }
  int bits() const { return bits_; }
  const std::string& str() const { return s_; }
  const std::vector<uint8_t>& binary() const { return bin_; }
  bool boolean() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  std::complex<double> complex_value() const { return c_; }
  util::Duration duration() const { return d_; }
  util::Time time() const { return t_; }
  const List& list() const { return list_; }
  const Map& map() const { return map_; }

  // Texts unchanged, numbers in decimal (floats in shortest form), bytes
  // and lists as "[a b]", maps as "map[k:v]" (keys sorted), complex
  // numbers as "(1+2i)", durations as "1m0s", times in RFC 3339.
  std::string String() const;

 private:
  Kind kind_ = Kind::String;
  int bits_ = 0;
  std::string s_;
  std::vector<uint8_t> bin_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::complex<double> c_;
  util::Duration d_{};
  util::Time t_{};
  List list_;
  Map map_;
};

class ObjectEncoder;
class ArrayEncoder;

// Types that add their own fields to an encoder.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual util::Error MarshalLogObject(ObjectEncoder& enc) const = 0;
};
// Types that append their own elements to an array encoder.
class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual util::Error MarshalLogArray(ArrayEncoder& enc) const = 0;
};

// The structured logger's object encoder.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual util::Error AddArray(std::string_view key, const ArrayMarshaler& arr) = 0;
  virtual util::Error AddObject(std::string_view key, const ObjectMarshaler& obj) = 0;
  virtual void AddBinary(std::string_view key, std::span<const uint8_t> value) = 0;
  virtual void AddByteString(std::string_view key, std::string_view value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddComplex128(std::string_view key, std::complex<double> value) = 0;
  virtual void AddComplex64(std::string_view key, std::complex<float> value) = 0;
  virtual void AddDuration(std::string_view key, util::Duration value) = 0;
  virtual void AddFloat64(std::string_view key, double value) = 0;
  virtual void AddFloat32(std::string_view key, float value) = 0;
  virtual void AddInt(std::string_view key, int64_t value) = 0;
  virtual void AddInt64(std::string_view key, int64_t value) = 0;
  virtual void AddInt32(std::string_view key, int32_t value) = 0;
  virtual void AddInt16(std::string_view key, int16_t value) = 0;
  virtual void AddInt8(std::string_view key, int8_t value) = 0;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddTime(std::string_view key, util::Time value) = 0;
  virtual void AddUint(std::string_view key, uint64_t value) = 0;
  virtual void AddUint64(std::string_view key, uint64_t value) = 0;
  virtual void AddUint32(std::string_view key, uint32_t value) = 0;
  virtual void AddUint16(std::string_view key, uint16_t value) = 0;
  virtual void AddUint8(std::string_view key, uint8_t value) = 0;
  virtual void AddUintptr(std::string_view key, uintptr_t value) = 0;
  virtual util::Error AddReflected(std::string_view key, Value value) = 0;
  virtual void OpenNamespace(std::string_view key) = 0;
};

// The structured logger's array encoder.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual util::Error AppendArray(const ArrayMarshaler& arr) = 0;
  virtual util::Error AppendObject(const ObjectMarshaler& obj) = 0;
  virtual util::Error AppendReflected(Value value) = 0;
  virtual void AppendBool(bool value) = 0;
  virtual void AppendByteString(std::string_view value) = 0;
  virtual void AppendComplex128(std::complex<double> value) = 0;
  virtual void AppendComplex64(std::complex<float> value) = 0;
  virtual void AppendFloat64(double value) = 0;
  virtual void AppendFloat32(float value) = 0;
  virtual void AppendInt(int64_t value) = 0;
  virtual void AppendInt64(int64_t value) = 0;
  virtual void AppendInt32(int32_t value) = 0;
  virtual void AppendInt16(int16_t value) = 0;
  virtual void AppendInt8(int8_t value) = 0;
  virtual void AppendString(std::string_view value) = 0;
  virtual void AppendUint(uint64_t value) = 0;
  virtual void AppendUint64(uint64_t value) = 0;
  virtual void AppendUint32(uint32_t value) = 0;
  virtual void AppendUint16(uint16_t value) = 0;
  virtual void AppendUint8(uint8_t value) = 0;
  virtual void AppendUintptr(uintptr_t value) = 0;
  virtual void AppendDuration(util::Duration value) = 0;
  virtual void AppendTime(util::Time value) = 0;
};

// One field of an entry: a key and a typed value, an object, an array or
// a namespace.
struct Field {
  enum class Type { Value, ByteString, Object, Array, Namespace };
  std::string key;
  Type type = Type::Value;
  Value value;
  std::shared_ptr<const ObjectMarshaler> object;
  std::shared_ptr<const ArrayMarshaler> array;

  // Adds the field to `enc` with the Add operation of its type.
  util::Error AddTo(ObjectEncoder& enc) const;
};
Field String(std::string key, std::string value);
Field ByteString(std::string key, std::string bytes);
Field Binary(std::string key, std::vector<uint8_t> bytes);
Field Bool(std::string key, bool value);
Field Int64(std::string key, int64_t value);
Field Uint64(std::string key, uint64_t value);
Field Float64(std::string key, double value);
Field Duration(std::string key, util::Duration value);
Field Time(std::string key, util::Time value);
Field Reflect(std::string key, Value value);
Field Object(std::string key, std::shared_ptr<const ObjectMarshaler> obj);
Field Array(std::string key, std::shared_ptr<const ArrayMarshaler> arr);
Field Namespace(std::string key);

// Where an entry was logged, when the structured logger knows it.
struct EntryCaller {
  bool defined = false;
  std::string file;
  uint32_t line = 0;
  std::string function;
};

struct Entry {
  Level level = Level::Info;
  util::Time time;
  std::string loggerName;
  std::string message;
  EntryCaller caller;
};

class CheckedEntry;

// The structured logger's core: decides and writes entries.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual std::shared_ptr<const Core> With(std::span<const Field> fields) const = 0;
  // Adds this core to the entry's write list when it takes the entry (a
  // list is made when none came in); returns the list.
  virtual std::unique_ptr<CheckedEntry> Check(const Entry& entry, std::unique_ptr<CheckedEntry> ce) const = 0;
  virtual util::Error Write(const Entry& entry, std::span<const Field> fields) const = 0;
  virtual util::Error Sync() const = 0;
};

// An entry with the cores that will write it.
class CheckedEntry {
 public:
  explicit CheckedEntry(Entry entry) : entry_(std::move(entry)) {}
  void AddCore(std::shared_ptr<const Core> core) { cores_.push_back(std::move(core)); }
  const Entry& entry() const { return entry_; }
  size_t core_count() const { return cores_.size(); }
  // Writes the entry with `fields` through every core; the first error.
  util::Error Write(std::span<const Field> fields) const;

 private:
  Entry entry_;
  std::vector<std::shared_ptr<const Core>> cores_;
};

// The encoder behind the core: a flat list of alternating full keys and
// values. Keys carry the names of the open namespaces ("ns/key").
class Encoder final : public ObjectEncoder {
 public:
  const std::string& prefix() const { return prefix_; }
  // Keys (Value::String) and values, alternating.
  const std::vector<Value>& ctx() const { return ctx_; }
  // A new encoder with the same prefix and its own copy of the list.
  Encoder Clone() const { return *this; }

  util::Error AddArray(std::string_view key, const ArrayMarshaler& arr) override;
  util::Error AddObject(std::string_view key, const ObjectMarshaler& obj) override;
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override;
  void AddByteString(std::string_view key, std::string_view value) override;
  void AddBool(std::string_view key, bool value) override;
  void AddComplex128(std::string_view key, std::complex<double> value) override;
  void AddComplex64(std::string_view key, std::complex<float> value) override;
  void AddDuration(std::string_view key, util::Duration value) override;
  void AddFloat64(std::string_view key, double value) override;
  void AddFloat32(std::string_view key, float value) override;
  void AddInt(std::string_view key, int64_t value) override;
  void AddInt64(std::string_view key, int64_t value) override;
  void AddInt32(std::string_view key, int32_t value) override;
  void AddInt16(std::string_view key, int16_t value) override;
  void AddInt8(std::string_view key, int8_t value) override;
  void AddString(std::string_view key, std::string_view value) override;
  void AddTime(std::string_view key, util::Time value) override;
  void AddUint(std::string_view key, uint64_t value) override;
  void AddUint64(std::string_view key, uint64_t value) override;
  void AddUint32(std::string_view key, uint32_t value) override;
  void AddUint16(std::string_view key, uint16_t value) override;
  void AddUint8(std::string_view key, uint8_t value) override;
  void AddUintptr(std::string_view key, uintptr_t value) override;
  util::Error AddReflected(std::string_view key, Value value) override;
  void OpenNamespace(std::string_view key) override;

 private:
  void Add(std::string_view key, Value v);
  std::string prefix_;
  std::vector<Value> ctx_;
};

// The array encoder: the elements in order.
class SliceArrayEncoder final : public ArrayEncoder {
 public:
  const Value::List& elems() const { return elems_; }
  Value::List Take() { return std::move(elems_); }

  util::Error AppendArray(const ArrayMarshaler& arr) override;
  util::Error AppendObject(const ObjectMarshaler& obj) override;
  util::Error AppendReflected(Value value) override;
  void AppendBool(bool value) override;
  void AppendByteString(std::string_view value) override;
  void AppendComplex128(std::complex<double> value) override;
  void AppendComplex64(std::complex<float> value) override;
  void AppendFloat64(double value) override;
  void AppendFloat32(float value) override;
  void AppendInt(int64_t value) override;
  void AppendInt64(int64_t value) override;
  void AppendInt32(int32_t value) override;
  void AppendInt16(int16_t value) override;
  void AppendInt8(int8_t value) override;
  void AppendString(std::string_view value) override;
  void AppendUint(uint64_t value) override;
  void AppendUint64(uint64_t value) override;
  void AppendUint32(uint32_t value) override;
  void AppendUint16(uint16_t value) override;
  void AppendUint8(uint8_t value) override;
  void AppendUintptr(uintptr_t value) override;
  void AppendDuration(util::Duration value) override;
  void AppendTime(util::Time value) override;

 private:
  Value::List elems_;
};

// An object encoder that builds a map (used for objects inside arrays);
// a namespace opens a nested map.
class MapObjectEncoder final : public ObjectEncoder {
 public:
  MapObjectEncoder();
  // The fields added so far, namespaces as nested maps.
  Value::Map Fields() const;

  util::Error AddArray(std::string_view key, const ArrayMarshaler& arr) override;
  util::Error AddObject(std::string_view key, const ObjectMarshaler& obj) override;
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override;
  void AddByteString(std::string_view key, std::string_view value) override;
  void AddBool(std::string_view key, bool value) override;
  void AddComplex128(std::string_view key, std::complex<double> value) override;
  void AddComplex64(std::string_view key, std::complex<float> value) override;
  void AddDuration(std::string_view key, util::Duration value) override;
  void AddFloat64(std::string_view key, double value) override;
  void AddFloat32(std::string_view key, float value) override;
  void AddInt(std::string_view key, int64_t value) override;
  void AddInt64(std::string_view key, int64_t value) override;
  void AddInt32(std::string_view key, int32_t value) override;
  void AddInt16(std::string_view key, int16_t value) override;
  void AddInt8(std::string_view key, int8_t value) override;
  void AddString(std::string_view key, std::string_view value) override;
  void AddTime(std::string_view key, util::Time value) override;
  void AddUint(std::string_view key, uint64_t value) override;
  void AddUint64(std::string_view key, uint64_t value) override;
  void AddUint32(std::string_view key, uint32_t value) override;
  void AddUint16(std::string_view key, uint16_t value) override;
  void AddUint8(std::string_view key, uint8_t value) override;
  void AddUintptr(std::string_view key, uintptr_t value) override;
  util::Error AddReflected(std::string_view key, Value value) override;
  void OpenNamespace(std::string_view key) override;

 private:
  void Set(std::string_view key, Value v);
  // The open maps, outermost first: each is the last entry of its parent.
  std::vector<Value::Map> stack_;
  std::vector<std::string> names_;
};

// The core that writes into the logger facade.
std::shared_ptr<const Core> NewStructuredCore();

}  // namespace kelvane::structlog
