// The process-wide registry of schema types, filled by an explicit call at
// start (the generated Register<File>() functions): messages by full name,
// enums with their name tables, and the compressed schema files. The first
// registration of a name stands; a later one of a message is logged as
// "proto: duplicate proto type registered: %s" and ignored.
//
//   const schema::MessageType* t = schema::FindMessage("zephrel.taskwatch.CollectorProc");
//   auto m = t->make();                  // an empty message of that type
//   util::Error err = m->Unmarshal(bytes);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::schema {

// A message of any registered type, for tools that pick the type by name.
class AnyMessage {
 public:
  virtual ~AnyMessage() = default;
  virtual std::string_view FullName() const = 0;
  virtual size_t Size() const = 0;
  virtual std::string Marshal() const = 0;
  virtual util::Error Unmarshal(std::string_view data) = 0;
  virtual void Reset() = 0;
  virtual std::string String() const = 0;
  virtual std::string Json() const = 0;
  // The generated record itself.
  virtual const void* Raw() const = 0;
  // True when `other` is a message of the same type with equal fields.
  virtual bool Equals(const AnyMessage& other) const = 0;
};

template <class T>
class Holder final : public AnyMessage {
 public:
  T m;
  std::string_view FullName() const override { return T::kFullName; }
  size_t Size() const override { return m.Size(); }
  std::string Marshal() const override { return m.Marshal(); }
  util::Error Unmarshal(std::string_view data) override { return m.Unmarshal(data); }
  void Reset() override { m.Reset(); }
  std::string String() const override { return m.String(); }
  std::string Json() const override { return m.Json(); }
  const void* Raw() const override { return &m; }
  bool Equals(const AnyMessage& other) const override {
    return other.FullName() == T::kFullName && m == *static_cast<const T*>(other.Raw());
  }
};

struct MessageType {
  std::string_view full_name;
  std::string_view file;  // the registered file name
  std::unique_ptr<AnyMessage> (*make)() = nullptr;  // null for map entries
};

struct EnumValue {
  int32_t number;
  std::string_view name;
};

struct EnumType {
  std::string_view full_name;
  std::span<const EnumValue> values;
};

struct FileType {
  std::string_view name;
  std::span<const uint8_t> gz_descriptor;
};

// How a second registration of an enum name is answered.
enum class DuplicateEnum : uint8_t { kLog, kStop };

void RegisterMessage(const MessageType& t);
void RegisterEnum(const EnumType& t, DuplicateEnum on_duplicate);
void RegisterFile(const FileType& f);

const MessageType* FindMessage(std::string_view full_name);
const EnumType* FindEnum(std::string_view full_name);
const FileType* FindFile(std::string_view name);
// Every registered message, in registration order.
std::vector<const MessageType*> Messages();

// Where the duplicate lines go (by default the platform's standard logger:
// standard error, date and time first; tests capture them).
void SetDuplicateSink(std::function<void(std::string_view line)> sink);

template <class T>
std::unique_ptr<AnyMessage> Make() {
  return std::make_unique<Holder<T>>();
}

}  // namespace kelvane::schema
