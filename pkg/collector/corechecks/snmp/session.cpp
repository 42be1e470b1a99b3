#include "pkg/collector/corechecks/snmp/session.h"

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

constexpr int64_t kMaxOidBatchSize = 60;

util::Mutex g_factoryMu;
SessionFactory g_factory GUARDED_BY(g_factoryMu) = NewLibSession;

}  // namespace

std::expected<snmplib::ClientParams, util::Error> BuildClientParams(const CheckConfig& c) {
  if (c.OidBatchSize > kMaxOidBatchSize) {
    return std::unexpected(util::Errorf("config oidBatchSize (%d) cannot be higher than the most OIDs per request: %d",
                                        c.OidBatchSize, kMaxOidBatchSize));
  }
  snmplib::ClientParams p;
  if (!c.CommunityString.empty()) {
    p.version = c.SnmpVersion == "1" ? snmplib::Version::V1 : snmplib::Version::V2c;
    p.community = c.CommunityString;
  } else {
    if (c.User.empty()) return std::unexpected(util::Error("an authentication method needs to be provided"));
    auto auth = snmplib::GetAuthProtocol(c.AuthProtocol);
    if (!auth) return std::unexpected(auth.error());
    auto priv = snmplib::GetPrivProtocol(c.PrivProtocol);
    if (!priv) return std::unexpected(priv.error());
    p.version = snmplib::Version::V3;
    p.msgFlags = *priv != snmplib::PrivProtocol::None   ? snmplib::kAuthPriv
                 : *auth != snmplib::AuthProtocol::None ? snmplib::kAuthNoPriv
                                                        : snmplib::kNoAuthNoPriv;
    p.contextName = c.ContextName;
    p.user = c.User;
    p.authProtocol = *auth;
    p.authKey = c.AuthKey;
    p.privProtocol = *priv;
    p.privKey = c.PrivKey;
  }
  p.target = c.IPAddress;
  p.port = c.Port;
  p.timeoutSeconds = c.Timeout;
  p.retries = c.Retries;
  auto level = log::GetLogLevel();
  if (!level) {
    log::Warnf("failed to get logger: %s", level.error());
  } else {
    p.traceLog = *level == log::LogLevel::Trace;
  }
  return p;
}

std::expected<SessionPtr, util::Error> NewLibSession(const CheckConfig& config) {
  auto params = BuildClientParams(config);
  if (!params) return std::unexpected(params.error());
  return std::make_unique<LibSession>(std::move(*params));
}

std::expected<SessionPtr, util::Error> NewSession(const CheckConfig& config) {
  SessionFactory f;
  {
    util::MutexLock lock(g_factoryMu);
    f = g_factory;
  }
  return f(config);
}

SessionFactory SetSessionFactoryForTest(SessionFactory factory) {
  util::MutexLock lock(g_factoryMu);
  std::swap(g_factory, factory);
  return factory;
}

std::expected<std::string, util::Error> FetchSysObjectID(Session& session) {
  constexpr const char* kOid = "1.3.6.1.2.1.1.2.0";
  auto result = session.Get({kOid});
  if (!result) return std::unexpected(util::Errorf("cannot get sysobjectid: %s", result.error()));
  if (result->Variables.size() != 1) {
    std::vector<std::string> vars;
    for (const auto& v : result->Variables)
      vars.push_back(util::Sprintf("{%s %s %s}", v.Name, snmplib::KindName(v.Type), v.RawString()));
    return std::unexpected(util::Errorf("expected 1 value, but got %d: variables=%v", result->Variables.size(), vars));
  }
  auto pv = snmplib::GetValueFromPDU(result->Variables[0]);
  if (pv.error) return std::unexpected(util::Errorf("error getting value from pdu: %s", pv.error));
  if (pv.oid != kOid) {
    return std::unexpected(
        util::Errorf("expect `%s` OID but got `%s` OID with value `%v`", kOid, pv.oid, pv.value.String()));
  }
  auto text = pv.value.ToString();
  if (!text) {
    return std::unexpected(
        util::Errorf("error converting value (%s) to string : %v", pv.value.GoString(), text.error()));
  }
  return *text;
}

}  // namespace kelvane::collector::corechecks::snmp
