// The SNMP client over net-snmp's single-session API. Every library call
// holds g_libMu; a request is sent asynchronously and its socket is
// waited on outside the lock, then read (or timed out) under it again.
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "pkg/collector/corechecks/snmp/snmplib/snmplib.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp::snmplib {
namespace {

util::Mutex g_libMu;
bool g_initialised GUARDED_BY(g_libMu) = false;
bool g_tracing GUARDED_BY(g_libMu) = false;

// The library writes a line in pieces (a debug token, then its message):
// they are joined up to the line feed. Called from library calls only,
// which all hold g_libMu.
std::string g_pendingLine;

int LogCallback(int /*major*/, int /*minor*/, void* serverarg, void* /*clientarg*/) {
  const auto* msg = static_cast<const snmp_log_message*>(serverarg);
  if (!msg || !msg->msg) return SNMP_ERR_NOERROR;
  g_pendingLine += msg->msg;
  if (g_pendingLine.size() < 4096 && (g_pendingLine.empty() || g_pendingLine.back() != '\n')) return SNMP_ERR_NOERROR;
  std::string_view line(g_pendingLine);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) TraceLevelLogWriter().Write(line);
  g_pendingLine.clear();
  return SNMP_ERR_NOERROR;
}

// The library's own debug tokens worth a trace line. Packet dumps ("dump*")
// are never turned on: they hold the community.
constexpr const char* kTraceTokens = "snmp_api,snmp_sess,sess_process_packet,sess_read,usm,snmpv3,lcd_time,scapi";

void EnsureInit(bool trace) REQUIRES(g_libMu) {
  if (!g_initialised) {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 0);
    // No MIB is ever read: OIDs are numeric.
    netsnmp_set_mib_directory("/nonexistent-kelvane-mibs");
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/nonexistent-kelvane-mibs");
    static char noMibs[] = "mibs :";
    netsnmp_config_remember(noMibs);  // and no module list to look for; the library copies the text
    snmp_disable_log();
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogCallback, nullptr);
    init_snmp("kelvane");
    snmp_set_dump_packet(0);
    g_initialised = true;
  }
  if (trace && !g_tracing) {
    debug_register_tokens(kTraceTokens);
    snmp_set_do_debugging(1);
    g_tracing = true;
  }
}

std::string OidText(const oid* name, size_t len) {
  std::string out;
  out.reserve(len * 4);
  char buf[24];
  for (size_t i = 0; i < len; ++i) {
    if (i) out.push_back('.');
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<uint64_t>(name[i]));
    out.append(buf, r.ptr);
  }
  return out;
}

bool ParseOid(std::string_view text, oid* out, size_t* len) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  size_t n = 0;
  while (!text.empty()) {
    if (n >= MAX_OID_LEN) return false;
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    uint64_t v = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size() || v > 0xffffffffULL) return false;
    out[n++] = static_cast<oid>(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return false;
  }
  if (n == 0) return false;
  *len = n;
  return true;
}

Variable Convert(const netsnmp_variable_list* vp) {
  Variable v;
  v.Name = OidText(vp->name, vp->name_length);
  v.Type = vp->type;
  switch (vp->type) {
    case ASN_INTEGER:
      v.repr = Variable::Repr::Int;
      v.Int = vp->val.integer ? static_cast<int64_t>(*vp->val.integer) : 0;
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      v.repr = Variable::Repr::Int;
      v.Int = vp->val.integer ? static_cast<int64_t>(static_cast<uint32_t>(*vp->val.integer)) : 0;
      break;
    case ASN_COUNTER64:
      v.repr = Variable::Repr::Int;
      if (vp->val.counter64) {
        uint64_t x = (static_cast<uint64_t>(vp->val.counter64->high & 0xffffffffUL) << 32) |
                     (vp->val.counter64->low & 0xffffffffUL);
        v.Int = static_cast<int64_t>(x);
      }
      break;
    case ASN_OCTET_STR:
    case ASN_BIT_STR:
    case ASN_OPAQUE:
    case ASN_NSAP:
      v.repr = Variable::Repr::Bytes;
      if (vp->val.string && vp->val_len) v.Bytes.assign(reinterpret_cast<const char*>(vp->val.string), vp->val_len);
      break;
    case ASN_OBJECT_ID:
      v.repr = Variable::Repr::Text;
      if (vp->val.objid) v.Bytes = OidText(vp->val.objid, vp->val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      v.repr = Variable::Repr::Text;
      if (vp->val.string && vp->val_len == 4) {
        const u_char* b = vp->val.string;
        v.Bytes = util::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      }
      break;
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_FLOAT:
      v.repr = Variable::Repr::Float32;
      if (vp->val.floatVal) v.Float = *vp->val.floatVal;
      break;
    case ASN_OPAQUE_DOUBLE:
      v.repr = Variable::Repr::Float64;
      if (vp->val.doubleVal) v.Float = *vp->val.doubleVal;
      break;
#endif
    default:
      v.repr = Variable::Repr::None;
      break;
  }
  return v;
}

Packet ConvertPdu(const netsnmp_pdu* pdu) {
  Packet p;
  p.ErrorStatus = static_cast<int>(pdu->errstat);
  p.ErrorIndex = static_cast<int>(pdu->errindex);
  for (const netsnmp_variable_list* vp = pdu->variables; vp; vp = vp->next_variable) {
    p.Variables.push_back(Convert(vp));
  }
  return p;
}

std::string SessError(void* handle) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_sess_error(handle, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown SNMP error";
  free(text);
  return out;
}

std::string OpenError(netsnmp_session* sess) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_error(sess, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown SNMP error";
  free(text);
  return out;
}

struct Waiter {
  bool done = false;
  Packet packet;
  std::string error;
  std::string reportEngineID;  // the engine ID the answer (a report, mostly) carried
};

int ResponseCallback(int op, netsnmp_session* /*s*/, int /*reqid*/, netsnmp_pdu* pdu, void* magic) {
  auto* w = static_cast<Waiter*>(magic);
  if (w->done) return 1;  // a late call (the close of the session) for a request already answered
  w->done = true;
  if (pdu && pdu->securityEngineID && pdu->securityEngineIDLen) {
    w->reportEngineID.assign(reinterpret_cast<const char*>(pdu->securityEngineID), pdu->securityEngineIDLen);
  }
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) {
    if (pdu->command == SNMP_MSG_REPORT) {
      w->error = snmp_api_errstring(snmpv3_get_report_type(pdu));
    } else {
      w->packet = ConvertPdu(pdu);
    }
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    w->error = "request timeout";
  } else if (op == NETSNMP_CALLBACK_OP_SEC_ERROR) {
    w->error = snmp_api_errstring(SNMPERR_AUTHENTICATION_FAILURE);
  } else {
    w->error = snmp_api_errstring(SNMPERR_GENERR);
  }
  return 1;
}

const oid* AuthOid(AuthProtocol p, size_t* len) {
  switch (p) {
    case AuthProtocol::MD5:
      *len = OID_LENGTH(usmHMACMD5AuthProtocol);
      return usmHMACMD5AuthProtocol;
    case AuthProtocol::SHA:
      *len = OID_LENGTH(usmHMACSHA1AuthProtocol);
      return usmHMACSHA1AuthProtocol;
    case AuthProtocol::SHA224:
      *len = OID_LENGTH(usmHMAC128SHA224AuthProtocol);
      return usmHMAC128SHA224AuthProtocol;
    case AuthProtocol::SHA256:
      *len = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
      return usmHMAC192SHA256AuthProtocol;
    case AuthProtocol::SHA384:
      *len = OID_LENGTH(usmHMAC256SHA384AuthProtocol);
      return usmHMAC256SHA384AuthProtocol;
    case AuthProtocol::SHA512:
      *len = OID_LENGTH(usmHMAC384SHA512AuthProtocol);
      return usmHMAC384SHA512AuthProtocol;
    case AuthProtocol::None:
      break;
  }
  *len = OID_LENGTH(usmNoAuthProtocol);
  return usmNoAuthProtocol;
}

const oid* PrivOid(PrivProtocol p, size_t* len) {
  switch (p) {
    case PrivProtocol::DES:
      *len = OID_LENGTH(usmDESPrivProtocol);
      return usmDESPrivProtocol;
    case PrivProtocol::AES:
      *len = OID_LENGTH(usmAESPrivProtocol);
      return usmAESPrivProtocol;
    case PrivProtocol::AES192:
      *len = OID_LENGTH(usmAES192PrivProtocol);
      return usmAES192PrivProtocol;
    case PrivProtocol::AES256:
      *len = OID_LENGTH(usmAES256PrivProtocol);
      return usmAES256PrivProtocol;
    case PrivProtocol::AES192C:
      *len = OID_LENGTH(usmAES192CiscoPrivProtocol);
      return usmAES192CiscoPrivProtocol;
    case PrivProtocol::AES256C:
      *len = OID_LENGTH(usmAES256CiscoPrivProtocol);
      return usmAES256CiscoPrivProtocol;
    case PrivProtocol::None:
      break;
  }
  *len = OID_LENGTH(usmNoPrivProtocol);
  return usmNoPrivProtocol;
}

std::string_view WithoutHexPrefix(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  return hex;
}

std::string HexToBytes(std::string_view hex) {
  hex = WithoutHexPrefix(hex);
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// net-snmp keeps version 3 users in one global table keyed by engine ID
// and user name, and a session finds its keys there, not in itself: a
// session opened while the table holds its user name (from an earlier
// session with other keys) would use those keys. So sessions to one
// device with one user name take turns (a lock per device and user, held
// from Connect to Close); an open first drops every entry of its user name
// that no open session uses, so the open's engine probe enters this
// session's own keys; a close drops its entry.
std::mutex g_userLocksMu;
std::map<std::string, std::weak_ptr<std::mutex>> g_userLocks;  // under g_userLocksMu
std::multiset<std::string> g_usersInUse GUARDED_BY(g_libMu);   // engine ID + "/" + user name

std::shared_ptr<std::mutex> UserLock(const std::string& key) {
  std::lock_guard lock(g_userLocksMu);
  for (auto it = g_userLocks.begin(); it != g_userLocks.end();) {
    it = it->second.expired() ? g_userLocks.erase(it) : std::next(it);
  }
  auto& slot = g_userLocks[key];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

std::string UserKey(const u_char* engineID, size_t engineIDLen, const char* name) {
  return std::string(reinterpret_cast<const char*>(engineID), engineIDLen) + "/" + name;
}

// Drops the table's users named `name`: of `engineID` when given, else
// those of every engine that no open session uses.
void RemoveUsers(const std::string& name, const u_char* engineID, size_t engineIDLen) REQUIRES(g_libMu) {
  for (usmUser* u = usm_get_userList(); u;) {
    usmUser* next = u->next;
    bool drop = u->name && name == u->name;
    if (drop && engineID) {
      drop = u->engineIDLen == engineIDLen && u->engineID && std::memcmp(u->engineID, engineID, engineIDLen) == 0;
    } else if (drop) {
      drop = !g_usersInUse.contains(UserKey(u->engineID, u->engineIDLen, u->name));
    }
    if (drop) {
      usm_remove_user(u);
      usm_free_user(u);
    }
    u = next;
  }
}

}  // namespace

bool IsHexEngineID(std::string_view text) {
  const std::string_view hex = WithoutHexPrefix(text);
  return hex.size() % 2 == 0 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

class ClientImpl {
 public:
  void* handle = nullptr;
  int sock = -1;
  std::shared_ptr<std::mutex> userLock;  // version 3 only
  std::unique_lock<std::mutex> userGuard;
  std::string userInUse;  // the entry of g_usersInUse
  // The waiters of this session's requests: the library may call back for
  // a request after it was answered (at the latest when the session
  // closes), so they live as long as the session.
  std::vector<std::unique_ptr<Waiter>> waiters;
};

namespace {

// The stop of the thread's worker (ScopedRequestContext), or none.
thread_local const util::Context* t_requestContext = nullptr;

std::expected<Packet, util::Error> Request(ClientImpl* impl, int command, const std::vector<std::string>& oids,
                                           uint32_t maxRepetitions, std::string* reportEngineID = nullptr);

// The device's engine ID, from the report that answers a request without
// user or authentication (the discovery of the user-based security model).
// The library's own probe inside the open would wait for that answer
// holding the library's lock; here the wait is outside it.
std::expected<std::string, util::Error> DiscoverEngineID(const ClientParams& params, const std::string& peer) {
  ClientImpl probe;
  {
    util::MutexLock lock(g_libMu);
    EnsureInit(params.traceLog);
    if (!usm_get_user(nullptr, 0, "")) {
      if (usmUser* u = usm_create_user()) {
        u->name = strdup("");
        u->secName = strdup("");
        usm_add_user(u);
      }
    }
    netsnmp_session s;
    snmp_sess_init(&s);
    std::string peerText = peer;
    std::string user = params.user;  // an engine ID check comes before the user's
    s.peername = peerText.data();
    s.version = SNMP_VERSION_3;
    s.securityModel = USM_SEC_MODEL_NUMBER;
    s.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    s.securityName = user.data();
    s.securityNameLen = user.size();
    s.flags |= SNMP_FLAGS_DONT_PROBE;
    s.timeout = static_cast<long>(params.timeoutSeconds * 1000000);
    s.retries = static_cast<int>(params.retries);
    probe.handle = snmp_sess_open(&s);
    if (!probe.handle) return std::unexpected(util::Error(OpenError(&s)));
    netsnmp_transport* t = snmp_sess_transport(probe.handle);
    probe.sock = t ? t->sock : -1;
  }
  std::string engine;
  auto answer = Request(&probe, SNMP_MSG_GET, {}, 0, &engine);
  {
    util::MutexLock lock(g_libMu);
    snmp_sess_close(probe.handle);
    probe.handle = nullptr;
    probe.waiters.clear();
  }
  if (!engine.empty()) return engine;
  if (!answer) return std::unexpected(answer.error());
  return std::unexpected(util::Error("no engine ID in the device's answer"));
}

}  // namespace

Client::Client(ClientParams params) : params_(std::move(params)) {}

Client::~Client() {
  if (impl_ && impl_->handle) (void)Close();  // best effort: the session's socket is released
}

util::Error Client::Connect() {
  if (impl_ && impl_->handle) return {};
  std::shared_ptr<std::mutex> userLock;
  std::unique_lock<std::mutex> userGuard;
  if (params_.version == Version::V3) {
    userLock = UserLock(util::Sprintf("%s:%d/%s", params_.target, params_.port, params_.user));
    userGuard = std::unique_lock(*userLock);
  }
  const bool v6 = params_.target.find(':') != std::string::npos;
  std::string peer = v6 ? util::Sprintf("udp6:[%s]:%d", params_.target, params_.port)
                        : util::Sprintf("udp:%s:%d", params_.target, params_.port);
  std::string securityEngine;
  if (params_.version == Version::V3) {
    auto engine = DiscoverEngineID(params_, peer);
    if (!engine) return engine.error();
    securityEngine = std::move(*engine);
  }
  util::MutexLock lock(g_libMu);
  EnsureInit(params_.traceLog);
  netsnmp_session sess;
  snmp_sess_init(&sess);
  sess.peername = peer.data();
  sess.timeout = static_cast<long>(params_.timeoutSeconds * 1000000);
  sess.retries = static_cast<int>(params_.retries);
  std::string community = params_.community;
  std::string user = params_.user;
  std::string context = params_.contextName;
  std::string engine = HexToBytes(params_.contextEngineID);
  switch (params_.version) {
    case Version::V1:
      sess.version = SNMP_VERSION_1;
      break;
    case Version::V2c:
      sess.version = SNMP_VERSION_2c;
      break;
    case Version::V3:
      sess.version = SNMP_VERSION_3;
      break;
  }
  if (params_.version != Version::V3) {
    sess.community = reinterpret_cast<u_char*>(community.data());
    sess.community_len = community.size();
  } else {
    sess.securityModel = USM_SEC_MODEL_NUMBER;
    // The engine is known: the open sends nothing, and enters the user with this session's keys.
    sess.securityEngineID = reinterpret_cast<u_char*>(securityEngine.data());
    sess.securityEngineIDLen = securityEngine.size();
    sess.flags |= SNMP_FLAGS_DONT_PROBE;
    sess.securityName = user.data();
    sess.securityNameLen = user.size();
    sess.contextName = context.data();
    sess.contextNameLen = context.size();
    if (!engine.empty()) {
      sess.contextEngineID = reinterpret_cast<u_char*>(engine.data());
      sess.contextEngineIDLen = engine.size();
    }
    sess.securityLevel = params_.msgFlags == kAuthPriv     ? SNMP_SEC_LEVEL_AUTHPRIV
                         : params_.msgFlags == kAuthNoPriv ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                           : SNMP_SEC_LEVEL_NOAUTH;
    size_t authLen = 0;
    const oid* auth =
        AuthOid(params_.authProtocol == AuthProtocol::None && params_.msgFlags != kNoAuthNoPriv ? AuthProtocol::MD5
                                                                                                : params_.authProtocol,
                &authLen);
    if (params_.msgFlags != kNoAuthNoPriv) {
      sess.securityAuthProto = const_cast<oid*>(auth);
      sess.securityAuthProtoLen = authLen;
      sess.securityAuthKeyLen = USM_AUTH_KU_LEN;
      if (generate_Ku(auth, static_cast<u_int>(authLen), reinterpret_cast<const u_char*>(params_.authKey.data()),
                      params_.authKey.size(), sess.securityAuthKey, &sess.securityAuthKeyLen) != SNMPERR_SUCCESS) {
        return util::Error("Error generating a key (Ku) from the supplied authentication pass phrase");
      }
    }
    if (params_.msgFlags == kAuthPriv) {
      size_t privLen = 0;
      const oid* priv = PrivOid(params_.privProtocol, &privLen);
      sess.securityPrivProto = const_cast<oid*>(priv);
      sess.securityPrivProtoLen = privLen;
      sess.securityPrivKeyLen = USM_PRIV_KU_LEN;
      if (generate_Ku(auth, static_cast<u_int>(authLen), reinterpret_cast<const u_char*>(params_.privKey.data()),
                      params_.privKey.size(), sess.securityPrivKey, &sess.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        return util::Error("Error generating a key (Ku) from the supplied privacy pass phrase");
      }
    }
  }
  // The engine probe of the open creates the user from this session's keys
  // only when the table holds none of that name.
  if (params_.version == Version::V3) RemoveUsers(user, nullptr, 0);
  void* handle = snmp_sess_open(&sess);
  if (!handle) return util::Error(OpenError(&sess));
  netsnmp_transport* t = snmp_sess_transport(handle);
  impl_ = std::make_unique<ClientImpl>();
  if (params_.version == Version::V3) {
    if (netsnmp_session* open = snmp_sess_session(handle); open && open->securityName) {
      impl_->userInUse = UserKey(open->securityEngineID, open->securityEngineIDLen, open->securityName);
      g_usersInUse.insert(impl_->userInUse);
    }
  }
  impl_->userLock = std::move(userLock);
  impl_->userGuard = std::move(userGuard);
  impl_->handle = handle;
  impl_->sock = t ? t->sock : -1;
  return {};
}

util::Error Client::Close() {
  if (!impl_ || !impl_->handle) return {};
  {
    util::MutexLock lock(g_libMu);
    if (netsnmp_session* s = snmp_sess_session(impl_->handle); s && s->version == SNMP_VERSION_3 && s->securityName) {
      if (auto it = g_usersInUse.find(impl_->userInUse); it != g_usersInUse.end()) g_usersInUse.erase(it);
      if (!g_usersInUse.contains(impl_->userInUse)) {
        RemoveUsers(s->securityName, s->securityEngineID, s->securityEngineIDLen);
      }
    }
    snmp_sess_close(impl_->handle);
    impl_->handle = nullptr;
    impl_->waiters.clear();
  }
  if (impl_->userGuard.owns_lock()) impl_->userGuard.unlock();
  return {};
}

namespace {

std::expected<Packet, util::Error> Request(ClientImpl* impl, int command, const std::vector<std::string>& oids,
                                           uint32_t maxRepetitions, std::string* reportEngineID) {
  if (!impl || !impl->handle) return std::unexpected(util::Error("snmp: the session is not connected"));
  impl->waiters.push_back(std::make_unique<Waiter>());
  Waiter& w = *impl->waiters.back();
  {
    util::MutexLock lock(g_libMu);
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    if (command == SNMP_MSG_GETBULK) {
      pdu->non_repeaters = 0;
      pdu->max_repetitions = static_cast<long>(maxRepetitions);
    }
    for (const auto& text : oids) {
      oid name[MAX_OID_LEN];
      size_t len = 0;
      if (!ParseOid(text, name, &len)) {
        snmp_free_pdu(pdu);
        return std::unexpected(util::Errorf("invalid OID: %s", text));
      }
      snmp_add_null_var(pdu, name, len);
    }
    if (snmp_sess_async_send(impl->handle, pdu, ResponseCallback, &w) == 0) {
      snmp_free_pdu(pdu);
      return std::unexpected(util::Error(SessError(impl->handle)));
    }
  }
  while (!w.done) {
    timeval tv{};
    int block = 0;
    {
      util::MutexLock lock(g_libMu);
      netsnmp_large_fd_set fds;
      netsnmp_large_fd_set_init(&fds, impl->sock + 1);
      int numfds = 0;
      tv = {1, 0};
      snmp_sess_select_info2(impl->handle, &numfds, &fds, &tv, &block);
      netsnmp_large_fd_set_cleanup(&fds);
    }
    int ms = block ? 1000 : static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
    if (t_requestContext) {
      // The waiter stays with the session until Close, so a late answer
      // finds it; the caller gives up now.
      if (t_requestContext->Err()) return std::unexpected(util::Error("request cancelled"));
      ms = std::min(ms, 200);
    }
    pollfd pfd{impl->sock, POLLIN, 0};
    int ready = ::poll(&pfd, 1, ms);
    util::MutexLock lock(g_libMu);
    if (ready > 0) {
      netsnmp_large_fd_set fds;
      netsnmp_large_fd_set_init(&fds, impl->sock + 1);
      NETSNMP_LARGE_FD_SET(impl->sock, &fds);
      snmp_sess_read2(impl->handle, &fds);
      netsnmp_large_fd_set_cleanup(&fds);
    } else if (ready == 0) {
      snmp_sess_timeout(impl->handle);
    }
  }
  if (reportEngineID) *reportEngineID = w.reportEngineID;
  if (!w.error.empty()) return std::unexpected(util::Error(w.error));
  return std::move(w.packet);
}

}  // namespace

ScopedRequestContext::ScopedRequestContext(const util::Context& ctx) : previous_(t_requestContext) {
  t_requestContext = &ctx;
}
ScopedRequestContext::~ScopedRequestContext() { t_requestContext = previous_; }

std::expected<Packet, util::Error> Client::Get(const std::vector<std::string>& oids) {
  return Request(impl_.get(), SNMP_MSG_GET, oids, 0);
}

std::expected<Packet, util::Error> Client::GetNext(const std::vector<std::string>& oids) {
  return Request(impl_.get(), SNMP_MSG_GETNEXT, oids, 0);
}

std::expected<Packet, util::Error> Client::GetBulk(const std::vector<std::string>& oids, uint32_t maxRepetitions) {
  return Request(impl_.get(), SNMP_MSG_GETBULK, oids, maxRepetitions);
}

}  // namespace kelvane::collector::corechecks::snmp::snmplib
