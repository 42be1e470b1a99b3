// Published variables: named counters and values that components expose
// for the status pages, read as one JSON document.
//
//   static auto packets = std::make_shared<expvar::Int>();
//   if (auto err = expvar::Publish("packets", packets)) ...   // name taken
//   packets->Add(1);
//   std::string doc = expvar::Default().JSON();  // {"packets": 1, ...}
//
// Every variable renders itself as JSON text. Names are unique within a
// registry; publishing a name twice is an error and leaves the first
// variable in place. Variables are safe to update from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::expvar {

class Var {
 public:
  virtual ~Var() = default;
  // The value as JSON text.
  virtual std::string JSON() const = 0;
};

// A 64-bit integer, updated atomically.
class Int final : public Var {
 public:
  explicit Int(int64_t v = 0) : v_(v) {}
  void Add(int64_t delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  // Sets the value to `v` and returns the one it replaces.
  int64_t Swap(int64_t v) { return v_.exchange(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  std::string JSON() const override;

 private:
  std::atomic<int64_t> v_;
};

// A 64-bit float, updated atomically. NaN and infinities render as null
// (JSON has no form for them).
class Float final : public Var {
 public:
  explicit Float(double v = 0);
  void Add(double delta);
  void Set(double v);
  double Value() const;
  std::string JSON() const override;

 private:
  std::atomic<uint64_t> bits_;
};

// A text, rendered as a JSON string.
class String final : public Var {
 public:
  explicit String(std::string v = {}) : v_(std::move(v)) {}
  void Set(std::string v);
  std::string Value() const;
  std::string JSON() const override;

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// A value computed at each read; `fn` returns JSON text.
class Func final : public Var {
 public:
  explicit Func(std::function<std::string()> fn) : fn_(std::move(fn)) {}
  std::string JSON() const override { return fn_ ? fn_() : "null"; }

 private:
  std::function<std::string()> fn_;
};

struct KeyValue {
  std::string_view key;
  const Var& value;
};

// Named variables under one name, rendered as a JSON object with sorted
// keys: {"a": 1, "b": 2}.
class Map final : public Var {
 public:
  // Adds `delta` to the Int under `key`, creating it when missing (a key
  // holding another kind of variable is left unchanged).
  void Add(std::string_view key, int64_t delta);
  // Adds `delta` to the Float under `key`, creating it when missing.
  void AddFloat(std::string_view key, double delta);
  void Set(std::string_view key, std::shared_ptr<Var> v);
  std::shared_ptr<Var> Get(std::string_view key) const;
  void Delete(std::string_view key);
  // Removes every key.
  void Init();
  // Calls `fn` for every entry in key order, over the entries present when
  // the call began.
  void Do(const std::function<void(const KeyValue&)>& fn) const;
  std::string JSON() const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars_;
};

// A set of published variables. Default() is the process-wide one that the
// free functions below use; tests may make their own.
class Registry {
 public:
  // Error "Reuse of exported var name: <name>" when the name is taken.
  util::Error Publish(std::string_view name, std::shared_ptr<Var> v);
  // nullptr when nothing is published under `name`.
  std::shared_ptr<Var> Get(std::string_view name) const;
  // Calls `fn` for every variable in name order, over the variables
  // published when the call began.
  void Do(const std::function<void(const KeyValue&)>& fn) const;
  // Every variable as one JSON object, keys sorted, one per line:
  // {\n"a": 1,\n"b": "x"\n}\n
  std::string JSON() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars_;
};

Registry& Default();

inline util::Error Publish(std::string_view name, std::shared_ptr<Var> v) {
  return Default().Publish(name, std::move(v));
}
inline std::shared_ptr<Var> Get(std::string_view name) { return Default().Get(name); }
inline void Do(const std::function<void(const KeyValue&)>& fn) { Default().Do(fn); }

}  // namespace kelvane::expvar
