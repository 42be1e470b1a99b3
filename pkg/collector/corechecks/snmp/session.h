// The SNMP session to one device, behind an interface so that tests can
// hand the device check and discovery a fake through the factory.
//
//   auto s = snmp::NewSession(cfg);        // through the replaceable factory
//   if (auto err = (*s)->Connect()) ...;
//   auto pkt = (*s)->Get({"1.3.6.1.2.1.1.2.0"});
//   (void)(*s)->Close();
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/collector/corechecks/snmp/snmplib/snmplib.h"

namespace kelvane::collector::corechecks::snmp {

class Session {
 public:
  virtual ~Session() = default;
  virtual util::Error Close() = 0;
  virtual util::Error Connect() = 0;
  [[nodiscard]] virtual std::expected<snmplib::Packet, util::Error> Get(const std::vector<std::string>& oids) = 0;
  [[nodiscard]] virtual std::expected<snmplib::Packet, util::Error> GetBulk(const std::vector<std::string>& oids,
                                                                            uint32_t maxRepetitions) = 0;
  [[nodiscard]] virtual std::expected<snmplib::Packet, util::Error> GetNext(const std::vector<std::string>& oids) = 0;
  virtual snmplib::Version GetVersion() const = 0;
};
using SessionPtr = std::unique_ptr<Session>;

// The session over net-snmp.
class LibSession final : public Session {
 public:
  explicit LibSession(snmplib::ClientParams params) : client_(std::move(params)) {}
  util::Error Close() override { return client_.Close(); }
  util::Error Connect() override { return client_.Connect(); }
  std::expected<snmplib::Packet, util::Error> Get(const std::vector<std::string>& oids) override {
    return client_.Get(oids);
  }
  std::expected<snmplib::Packet, util::Error> GetBulk(const std::vector<std::string>& oids,
                                                      uint32_t maxRepetitions) override {
    return client_.GetBulk(oids, maxRepetitions);
  }
  std::expected<snmplib::Packet, util::Error> GetNext(const std::vector<std::string>& oids) override {
    return client_.GetNext(oids);
  }
  snmplib::Version GetVersion() const override { return client_.Params().version; }

 private:
  snmplib::Client client_;
};

// The client parameters of a configuration, or why not.
[[nodiscard]] std::expected<snmplib::ClientParams, util::Error> BuildClientParams(const CheckConfig& config);
[[nodiscard]] std::expected<SessionPtr, util::Error> NewLibSession(const CheckConfig& config);

using SessionFactory = std::function<std::expected<SessionPtr, util::Error>(const CheckConfig&)>;
// Makes a session through the current factory (NewLibSession at start).
[[nodiscard]] std::expected<SessionPtr, util::Error> NewSession(const CheckConfig& config);
// Replaces the factory; returns the previous one.
SessionFactory SetSessionFactoryForTest(SessionFactory factory);

// The device's sysObjectID as an OID text.
[[nodiscard]] std::expected<std::string, util::Error> FetchSysObjectID(Session& session);

}  // namespace kelvane::collector::corechecks::snmp
