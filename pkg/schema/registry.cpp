/*
 * Keeps messages, enums and files in three maps and hands out pointers to the stored entries.
 * Nothing here takes a lock, so registration and SetDuplicateSink must be finished before other
 * threads look names up. A name clash keeps the first entry and goes to Duplicate, except for an
 * enum registered with kStop, which ends the process.
 */
#include "pkg/schema/registry.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "pkg/util/strfmt.h"

namespace kelvane::schema {

namespace {

// Filled once at start, before other threads run; read-only afterwards.
struct Tables {
  // std::less<> lets find() take a string_view without building a string. Only the key is an owned
  // copy: the views and spans inside the value still point at the registrant's storage, which must
  // outlive the registry.
  std::map<std::string, MessageType, std::less<>> messages;
  std::vector<const MessageType*> order;
  std::map<std::string, EnumType, std::less<>> enums;
  std::map<std::string, FileType, std::less<>> files;
  std::function<void(std::string_view)> sink;
};

// Built on first use, so a registration made during static initialisation still finds the tables
// constructed.
Tables& T() {
  static Tables t;
  return t;
}

void Duplicate(std::string_view line) {
  auto& t = T();
  if (t.sink) {
    t.sink(line);
    return;
  }
  // The platform's standard logger: standard error, local date and time first.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

void RegisterMessage(const MessageType& m) {
  auto& t = T();
  auto [it, added] = t.messages.try_emplace(std::string(m.full_name), m);
  if (!added) {
    Duplicate(util::Sprintf("proto: duplicate proto type registered: %s", m.full_name));
    return;
  }
  // Map nodes stay put as later names are inserted, so this pointer remains valid.
  t.order.push_back(&it->second);
}

void RegisterEnum(const EnumType& e, DuplicateEnum on_duplicate) {
  auto& t = T();
  auto [it, added] = t.enums.try_emplace(std::string(e.full_name), e);
  if (added) return;
  // Bypasses the sink, so the reason reaches standard error before the abort.
  if (on_duplicate == DuplicateEnum::kStop) {
    std::fprintf(stderr, "proto: duplicate enum registered: %.*s\n", static_cast<int>(e.full_name.size()),
                 e.full_name.data());
    std::abort();
  }
  Duplicate(util::Sprintf("proto: duplicate enum registered: %s", e.full_name));
}

void RegisterFile(const FileType& f) {
  auto& t = T();
  if (!t.files.try_emplace(std::string(f.name), f).second) {
    Duplicate(util::Sprintf("proto: duplicate proto type registered: %s", f.name));
  }
}

const MessageType* FindMessage(std::string_view full_name) {
  auto& t = T();
  auto it = t.messages.find(full_name);
  return it == t.messages.end() ? nullptr : &it->second;
}

const EnumType* FindEnum(std::string_view full_name) {
  auto& t = T();
  auto it = t.enums.find(full_name);
  return it == t.enums.end() ? nullptr : &it->second;
}

const FileType* FindFile(std::string_view name) {
  auto& t = T();
  auto it = t.files.find(name);
  return it == t.files.end() ? nullptr : &it->second;
}

// Returns a copy, so later registrations do not show up in it.
std::vector<const MessageType*> Messages() { return T().order; }

void SetDuplicateSink(std::function<void(std::string_view)> sink) { T().sink = std::move(sink); }

}  // namespace kelvane::schema
