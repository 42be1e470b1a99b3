// A scripted SNMP device for tests: a sorted table of OIDs answered by
// Get, GetNext and GetBulk as an agent would, with switches for version 1
// errors, failing requests and recorded calls.
//
//   auto dev = std::make_shared<snmp::FakeDevice>();
//   dev->Set("1.3.6.1.2.1.1.5.0", snmp::FakeDevice::Text("router"));
//   auto s = std::make_unique<snmp::FakeSession>(dev, snmplib::Version::V2c);
//   auto restore = snmp::SetSessionFactoryForTest([dev](const snmp::CheckConfig&) { ... });
#pragma once

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/snmp/session.h"

namespace kelvane::collector::corechecks::snmp {

struct OidLess {
  static std::vector<uint64_t> Parts(std::string_view s) {
    std::vector<uint64_t> out;
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty()) {
      size_t dot = s.find('.');
      uint64_t v = 0;
      std::from_chars(s.data(), s.data() + (dot == std::string_view::npos ? s.size() : dot), v);
      out.push_back(v);
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return out;
  }
  bool operator()(const std::string& a, const std::string& b) const { return Parts(a) < Parts(b); }
};

class FakeDevice {
 public:
  static snmplib::Variable Int(uint8_t type, int64_t v) {
    snmplib::Variable x;
    x.Type = type;
    x.repr = snmplib::Variable::Repr::Int;
    x.Int = v;
    return x;
  }
  static snmplib::Variable Text(std::string v) {
    snmplib::Variable x;
    x.Type = snmplib::kOctetString;
    x.repr = snmplib::Variable::Repr::Bytes;
    x.Bytes = std::move(v);
    return x;
  }
  static snmplib::Variable Oid(std::string v) {
    snmplib::Variable x;
    x.Type = snmplib::kObjectIdentifier;
    x.repr = snmplib::Variable::Repr::Text;
    x.Bytes = std::move(v);
    return x;
  }
  void Set(const std::string& oid, snmplib::Variable v) {
    std::lock_guard lk(mu);
    v.Name = oid;
    table[oid] = std::move(v);
  }
  void Clear() {
    std::lock_guard lk(mu);
    table.clear();
  }

  std::mutex mu;
  std::map<std::string, snmplib::Variable, OidLess> table;
  // Switches.
  bool failConnect = false;
  bool failGet = false;
  bool failGetNext = false;
  bool failGetBulk = false;
  bool echoGetNext = false;  // GetNext answers the OID it was asked for
  // Recorded requests: "get 1.2 1.3", "getnext ...", "getbulk ...".
  std::vector<std::string> calls;
};

class FakeSession final : public Session {
 public:
  FakeSession(std::shared_ptr<FakeDevice> device, snmplib::Version version)
      : device_(std::move(device)), version_(version) {}

  util::Error Close() override { return {}; }
  util::Error Connect() override {
    std::lock_guard lk(device_->mu);
    return device_->failConnect ? util::Error("connection refused") : util::Error();
  }
  std::expected<snmplib::Packet, util::Error> Get(const std::vector<std::string>& oids) override {
    std::lock_guard lk(device_->mu);
    Record("get", oids);
    if (device_->failGet) return std::unexpected(util::Error("request timeout"));
    snmplib::Packet p;
    for (size_t i = 0; i < oids.size(); ++i) {
      auto it = device_->table.find(oids[i]);
      if (it != device_->table.end()) {
        p.Variables.push_back(it->second);
        continue;
      }
      if (version_ == snmplib::Version::V1) {
        snmplib::Packet err;
        err.ErrorStatus = snmplib::kNoSuchName;
        err.ErrorIndex = static_cast<int>(i + 1);
        return err;
      }
      snmplib::Variable v;
      v.Name = "." + oids[i];
      v.Type = snmplib::kNoSuchObject;
      p.Variables.push_back(v);
    }
    return p;
  }
  std::expected<snmplib::Packet, util::Error> GetNext(const std::vector<std::string>& oids) override {
    std::lock_guard lk(device_->mu);
    Record("getnext", oids);
    if (device_->failGetNext) return std::unexpected(util::Error("request timeout"));
    snmplib::Packet p;
    for (const auto& o : oids) p.Variables.push_back(Next(o));
    return p;
  }
  std::expected<snmplib::Packet, util::Error> GetBulk(const std::vector<std::string>& oids,
                                                      uint32_t maxRepetitions) override {
    std::lock_guard lk(device_->mu);
    Record("getbulk", oids);
    if (device_->failGetBulk) return std::unexpected(util::Error("request timeout"));
    snmplib::Packet p;
    std::vector<std::string> current = oids;
    for (uint32_t r = 0; r < maxRepetitions; ++r) {
      for (auto& c : current) {
        auto v = Next(c);
        c = v.Name;
        p.Variables.push_back(std::move(v));
      }
    }
    return p;
  }
  snmplib::Version GetVersion() const override { return version_; }

 private:
  void Record(const char* kind, const std::vector<std::string>& oids) {
    std::string line = kind;
    for (const auto& o : oids) line += " " + o;
    device_->calls.push_back(line);
  }
  snmplib::Variable Next(const std::string& oid) {
    if (device_->echoGetNext) {
      auto it = device_->table.find(oid);
      if (it != device_->table.end()) return it->second;
    }
    auto it = device_->table.upper_bound(oid);
    if (it == device_->table.end()) {
      snmplib::Variable v;
      v.Name = oid;
      v.Type = snmplib::kEndOfMibView;
      return v;
    }
    return it->second;
  }

  std::shared_ptr<FakeDevice> device_;
  snmplib::Version version_;
};

}  // namespace kelvane::collector::corechecks::snmp
