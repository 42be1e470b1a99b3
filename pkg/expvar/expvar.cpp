/*
 * Keeps named variables that can be updated from several threads and rendered as JSON. Scalars
 * guard their own value, while Map and Registry guard only their table of shared pointers. Listing
 * therefore copies the table under the lock and renders the values after releasing it, and a Map's
 * JSON nests within the Registry's as one more value.
 */
#include "pkg/expvar/expvar.h"

#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::expvar {

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  util::AppendJsonString(out, s);
  return out;
}

}  // namespace

std::string Int::JSON() const { return std::to_string(Value()); }

Float::Float(double v) : bits_(std::bit_cast<uint64_t>(v)) {}

// The double is kept as its 64-bit pattern in an atomic integer, so adding is a compare-and-swap
// loop. A failed exchange reloads cur and the sum is computed again: if two threads add 1 and 2 to
// 5, the loser retries from the winner's result and the total is 8.
void Float::Add(double delta) {
  uint64_t cur = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(cur, std::bit_cast<uint64_t>(std::bit_cast<double>(cur) + delta),
                                      std::memory_order_relaxed)) {
  }
}

void Float::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

double Float::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

std::string Float::JSON() const {
  double v = Value();
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  return util::FormatFloatShortest(v);
}

void String::Set(std::string v) {
  std::lock_guard<std::mutex> lk(mu_);
  v_ = std::move(v);
}

std::string String::Value() const {
  std::lock_guard<std::mutex> lk(mu_);
  return v_;
}

std::string String::JSON() const { return Quoted(Value()); }

// An existing key needs only the shared lock, because the table doesn't change and adders of known
// keys needn't wait for each other. A key that holds something other than an Int is left alone and
// the delta is dropped.
void Map::Add(std::string_view key, int64_t delta) {
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = vars_.find(key);
    if (it != vars_.end()) {
      if (auto* i = dynamic_cast<Int*>(it->second.get())) i->Add(delta);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lk(mu_);
  // Another thread may have added the key between the two locks; try_emplace then keeps that
  // entry, so its count isn't lost.
  auto [it, _] = vars_.try_emplace(std::string(key), std::make_shared<Int>());
  if (auto* i = dynamic_cast<Int*>(it->second.get())) i->Add(delta);
}

// Works like Add but creates a Float, so a key first used through Add ignores later AddFloat
// calls.
void Map::AddFloat(std::string_view key, double delta) {
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = vars_.find(key);
    if (it != vars_.end()) {
      if (auto* f = dynamic_cast<Float*>(it->second.get())) f->Add(delta);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto [it, _] = vars_.try_emplace(std::string(key), std::make_shared<Float>());
  if (auto* f = dynamic_cast<Float*>(it->second.get())) f->Add(delta);
}

void Map::Set(std::string_view key, std::shared_ptr<Var> v) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  vars_.insert_or_assign(std::string(key), std::move(v));
}

std::shared_ptr<Var> Map::Get(std::string_view key) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = vars_.find(key);
  return it == vars_.end() ? nullptr : it->second;
}

void Map::Delete(std::string_view key) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto it = vars_.find(key);
  if (it != vars_.end()) vars_.erase(it);
}

void Map::Init() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  vars_.clear();
}

namespace {

using Entries = std::vector<std::pair<std::string, std::shared_ptr<Var>>>;

// The entries at this moment, so callbacks run without the lock (a Func
// may well read other variables).
template <class M>
Entries Snapshot(std::shared_mutex& mu, const M& vars) {
  std::shared_lock<std::shared_mutex> lk(mu);
  Entries out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) {
    // Set accepts a null pointer, and the callers dereference each entry, so nulls are skipped.
    if (v) out.emplace_back(k, v);
  }
  return out;
}

}  // namespace

// The snapshot shares ownership, so a variable deleted or replaced meanwhile stays alive until its
// callback returns. The callback may also change this map, but won't see that change in the
// current pass.
void Map::Do(const std::function<void(const KeyValue&)>& fn) const {
  for (const auto& [k, v] : Snapshot(mu_, vars_)) fn(KeyValue{k, *v});
}

std::string Map::JSON() const {
  std::string out = "{";
  bool first = true;
  Do([&](const KeyValue& kv) {
    if (!first) out += ", ";
    first = false;
    util::AppendJsonString(out, kv.key);
    out += ": ";
    out += kv.value.JSON();
  });
  out += "}";
  return out;
}

// Unlike Map::Set, this refuses null and never replaces: the first variable published under a name
// stays, and a second gets the error.
util::Error Registry::Publish(std::string_view name, std::shared_ptr<Var> v) {
  if (!v) return util::Error("cannot publish a null var as " + std::string(name));
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (!vars_.try_emplace(std::string(name), std::move(v)).second) {
    return util::Error("Reuse of exported var name: " + std::string(name));
  }
  return {};
}

std::shared_ptr<Var> Registry::Get(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : it->second;
}

void Registry::Do(const std::function<void(const KeyValue&)>& fn) const {
  for (const auto& [k, v] : Snapshot(mu_, vars_)) fn(KeyValue{k, *v});
}

// Puts each variable on its own line; an empty registry still gives a valid object, with a blank
// line between the braces.
std::string Registry::JSON() const {
  std::string out = "{\n";
  bool first = true;
  Do([&](const KeyValue& kv) {
    if (!first) out += ",\n";
    first = false;
    util::AppendJsonString(out, kv.key);
    out += ": ";
    out += kv.value.JSON();
  });
  out += "\n}\n";
  return out;
}

// The static is built on the first call, and C++ makes that initialization thread-safe, so code
// running during start-up can publish into it.
Registry& Default() {
  static Registry r;
  return r;
}

}  // namespace kelvane::expvar
