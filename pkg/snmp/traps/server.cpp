/*
 * Receives SNMP traps over UDP, checks them and hands the accepted ones to a reader through a
 * bounded queue. One thread reads datagrams in batches, has the handler check them, queues what
 * passes and then answers the informs among it. The free functions at the end keep one running
 * server and the error of the last start in a process-wide state behind a mutex. The counters live
 * apart from it and carry on across restarts. A stop wakes the thread through an eventfd, waits a
 * limited time, then closes the queue, which also releases a thread waiting for room.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/snmp/traps/ber.h"
#include "pkg/snmp/traps/server_impl.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/poll.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::snmp::traps {
namespace {

// Datagrams read per system call.
constexpr int kBatch = 32;
// How long a steady stream is gathered into one batch.
constexpr int kGatherMillis = 4;
// Room for bursts while the reader is busy; the kernel caps it.
constexpr int kReceiveBuffer = 4 << 20;

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Lowered so that the text reads on within a longer message, as in "bind: address already in
  // use".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string_view VersionText(int64_t version) {
  switch (version) {
    case ber::kVersion1:
      return "1";
    case ber::kVersion2c:
      return "2c";
    case ber::kVersion3:
      return "3";
    default:
      return "unknown";
  }
}

// "a.b.c.d" without the C library's formatted printing, once per trap.
std::string IPv4Text(const uint8_t* b) {
  char text[16];
  char* out = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = std::to_chars(out, text + sizeof(text), b[i]).ptr;
  }
  return std::string(text, out);
}

// The running server and the error of the last start.
struct State {
  util::Mutex mu;
  std::unique_ptr<TrapServer> server GUARDED_BY(mu);
  std::string startError GUARDED_BY(mu);
  bool hasStartError GUARDED_BY(mu) = false;
};

State& S() {
  static State s;
  return s;
}

}  // namespace

Counters& TrapsExpvars() {
  static Counters c = [] {
    Counters out{std::make_shared<expvar::Int>(), std::make_shared<expvar::Int>(), std::make_shared<expvar::Map>()};
    out.Map->Set("Packets", out.Packets);
    out.Map->Set("PacketsAuthErrors", out.PacketsAuthErrors);
    (void)expvar::Publish("snmp_traps", out.Map);  // once per process: the name is ours
    return out;
  }();
  return c;
}

// `port` may be null and is given in host byte order. A family other than the two IP ones gives an
// empty text and port 0.
std::string SenderIP(const Sender& s, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.Addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s.Addr);
    if (port) *port = ntohs(a->sin_port);
    return IPv4Text(reinterpret_cast<const uint8_t*>(&a->sin_addr));
  }
  if (s.Addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s.Addr);
    if (port) *port = ntohs(a->sin6_port);
    // A dual-stack socket shows IPv4 senders as mapped addresses, whose last 4 of 16 bytes, from
    // index 12, are the IPv4 address. Written plainly, a device has one name on both kinds of
    // socket.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      return IPv4Text(&a->sin6_addr.s6_addr[12]);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    }
    return buf;
  }
  if (port) *port = 0;
  return "";
}

std::string SenderText(const Sender& s) {
  uint16_t port = 0;
  std::string ip = SenderIP(s, &port);
  // Only IPv6 text has a colon; unbracketed, the port would read as one more group: ::1 becomes
  // [::1]:162.
  if (ip.find(':') != std::string::npos) return util::Sprintf("[%s]:%d", ip, port);
  return util::Sprintf("%s:%d", ip, port);
}

// An empty error means accepted; a filled one tests as true in Check(). The version is judged
// first, and an empty list of communities accepts nothing.
util::Error validateCredentials(int64_t version, std::string_view community,
                                const std::vector<std::string>& communities) {
  if (version != ber::kVersion2c) return util::Errorf("Unsupported version: %s", VersionText(version));
  for (const std::string& c : communities) {
    if (c == community) return {};
  }
  return util::Error("Unknown community string");
}

Handler::Handler(std::vector<std::string> communities, std::string listenerAddr, std::shared_ptr<PacketChan> out)
    : communities_(std::move(communities)),
      listenerAddr_(std::move(listenerAddr)),
      out_(std::move(out)),
      counters_(TrapsExpvars()) {}

void Handler::authError(const Sender& from) {
  log::Warnf("Invalid credentials from %s on listener %s, dropping packet", SenderText(from), listenerAddr_);
  counters_.PacketsAuthErrors->Add(1);
}

// The order of the checks decides how a drop is booked: a GetRequest with a wrong community counts
// as an authentication error, one with a right community only as undecodable, because the PDU type
// comes after the credentials. `reply` is written only when all checks have passed.
std::optional<SnmpPacket> Handler::Check(std::string_view datagram, const Sender& from, std::string* reply) {
  auto undecodable = [&](const util::Error& err) {
    if (log::ShouldLog(log::LogLevel::Debug)) {
      log::Debugf("Dropping an undecodable packet from %s on listener %s: %s", SenderText(from), listenerAddr_, err);
    }
    return std::nullopt;
  };
  auto head = ber::DecodeVersion(datagram);
  if (!head) return undecodable(head.error());
  // Version first: version 1 and 3 messages are never read further.
  if (head->Version == ber::kVersion1 || head->Version == ber::kVersion3) {
    authError(from);
    return std::nullopt;
  }
  if (head->Version != ber::kVersion2c) return undecodable(util::Errorf("unknown SNMP version %d", head->Version));
  auto msg = ber::DecodeV2(head->Rest);
  if (!msg) return undecodable(msg.error());
  if (validateCredentials(head->Version, msg->Community, communities_)) {
    authError(from);
    return std::nullopt;
  }
  if (msg->PduType != ber::kTrapV2 && msg->PduType != ber::kInformRequest) {
    return undecodable(util::Errorf("pdu type 0x%x is not a trap", msg->PduType));
  }
  if (util::Error err = ber::CheckVariables(msg->VarBinds, nullptr)) return undecodable(err);
  SnmpPacket packet;
  packet.Version = SnmpVersion::V2c;
  // The packet must own these bytes: it waits on the queue while run() reads the next batch into
  // the buffers behind `datagram`.
  packet.VarBinds.assign(msg->VarBinds);
  packet.Addr = SenderIP(from, &packet.Port);
  if (log::ShouldLog(log::LogLevel::Debug)) {
    log::Debugf("Packet received from %s on listener %s", SenderText(from), listenerAddr_);
  }
  if (msg->PduType == ber::kInformRequest && reply != nullptr) *reply = ber::EncodeResponse(*msg);
  return packet;
}

size_t Handler::Queue(std::vector<SnmpPacket>& packets) {
  // One wake-up of the reader for what fits, then a wait for room.
  size_t queued = out_->TrySendAll(std::span<SnmpPacket>(packets));
  // Say 30 of 32 traps fit at once: the loop then waits with the other two. If the queue closes
  // while the last one waits, 1 is dropped and 31 are counted and returned, so the result splits
  // `packets` into a queued front and a dropped rest.
  for (size_t i = queued; i < packets.size(); ++i) {
    if (!out_->Send(std::move(packets[i]))) {
      log::Debugf("Dropping %d traps: the server is stopping", packets.size() - i);
      break;
    }
    ++queued;
  }
  // clear() keeps the capacity, so run() refills the same vector. The count is added after the
  // whole batch, so a reader can already hold a trap that the counter does not show.
  packets.clear();
  counters_.Packets->Add(static_cast<int64_t>(queued));
  return queued;
}

std::string Handler::Handle(std::string_view datagram, const Sender& from) {
  std::string reply;
  auto packet = Check(datagram, from, &reply);
  if (!packet) return {};
  std::vector<SnmpPacket> one;
  one.push_back(std::move(*packet));
  if (Queue(one) == 0) return {};
  return reply;
}

TrapServer::TrapServer(Config cfg)
    : config_(std::move(cfg)), packets_(std::make_shared<PacketChan>(kQueueSize)) {}

std::expected<std::unique_ptr<TrapServer>, util::Error> TrapServer::New(Config cfg) {
  // The constructor is private, out of reach of make_unique. The object must stay at this address,
  // as its thread holds `this`. When listen() fails, the destructor closes the descriptors opened
  // so far.
  std::unique_ptr<TrapServer> srv(new TrapServer(std::move(cfg)));
  if (util::Error err = srv->listen()) return std::unexpected(err);
  return srv;
}

util::Error TrapServer::listen() {
  const std::string addr = config_.Addr();
  std::string host = config_.BindHost;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(config_.Port);
  // With a null host, AI_PASSIVE gives the wildcard address, so an empty bind host listens on all
  // interfaces.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return util::Errorf("listen udp %s: lookup %s: %s", addr, host, ::gai_strerror(rc));
  }
  // An IPv4 address first when the host has both (as "localhost" has).
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  const socklen_t ssLen = pick->ai_addrlen;
  ::freeaddrinfo(res);

  fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return util::Errorf("listen udp %s: socket: %s", addr, ErrnoText(errno));
  int rcvbuf = kReceiveBuffer;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));  // best effort
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&ss), ssLen) != 0) {
    return util::Errorf("listen udp %s: bind: %s", addr, ErrnoText(errno));
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof(local);
  // The kernel's port differs from the configured one when that is 0. SenderIP() serves only to
  // read it; its text is dropped.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    SenderIP(Sender{local, localLen}, &localPort_);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return util::Errorf("listen udp %s: eventfd: %s", addr, ErrnoText(errno));
  // run() uses the handler and both descriptors, so they must be in place before the thread
  // starts.
  handler_ = std::make_unique<Handler>(config_.CommunityStrings, addr, packets_);
  auto t = util::TryStartThread("snmp-traps", [this] { run(); });
  if (!t) return util::Errorf("listen udp %s: %s", addr, t.error());
  thread_ = std::move(*t);
  return {};
}

// Stop() joins the thread first: closed earlier, the descriptors would vanish under its poll and
// their numbers could go to other files.
TrapServer::~TrapServer() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void TrapServer::run() {
  log::Infof("Start listening for traps on %s", config_.Addr());
  // One more byte than a message may have: a longer datagram shows as such.
  constexpr size_t kSlot = ber::kMaxMessageSize + 1;
  auto buffers = std::make_unique<char[]>(kSlot * kBatch);
  auto msgs = std::make_unique<mmsghdr[]>(kBatch);
  auto iovs = std::make_unique<iovec[]>(kBatch);
  auto senders = std::make_unique<Sender[]>(kBatch);
  std::vector<SnmpPacket> accepted;
  accepted.reserve(kBatch);
  // The informs among them, answered once their batch is queued.
  struct Reply {
    std::string bytes;
    int sender;     // in senders
    size_t packet;  // in accepted
  };
  std::vector<Reply> replies;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  bool gather = false;
  for (;;) {
    // After a batch that was not full, the next datagrams are given a
    // moment to arrive, so that a steady stream is read, checked and handed
    // over in batches (one wake-up of the reader each) rather than one by
    // one; the wait ends at once for a stop.
    fds[0].revents = fds[1].revents = 0;
    // The gathering wait watches only the wake descriptor, as the socket would end it at the first
    // datagram. When it times out, `ready` is 0 and the read below goes ahead without blocking.
    const int ready = gather ? util::PollFor(&fds[1], 1, std::chrono::milliseconds(kGatherMillis))
                             : util::PollFor(fds, 2, std::chrono::milliseconds(-1));
    if (ready < 0) break;
    if (fds[1].revents != 0) break;
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {buffers.get() + kSlot * i, kSlot};
      // Set afresh each round, since the kernel overwrites the name length, the flags and the
      // message length.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &senders[i].Addr;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd_, msgs.get(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log::Debugf("Error reading traps on %s: %s", config_.Addr(), ErrnoText(errno));
      }
      gather = false;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      senders[i].Len = msgs[i].msg_hdr.msg_namelen;
      const size_t len = msgs[i].msg_len;
      if (len > ber::kMaxMessageSize || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        log::Debugf("Dropping a packet of more than %d bytes from %s", ber::kMaxMessageSize, SenderText(senders[i]));
        continue;
      }
      std::string reply;
      auto packet = handler_->Check(std::string_view(buffers.get() + kSlot * i, len), senders[i], &reply);
      if (!packet) continue;
      if (!reply.empty()) replies.push_back(Reply{std::move(reply), i, accepted.size()});
      accepted.push_back(std::move(*packet));
    }
    const size_t queued = accepted.empty() ? 0 : handler_->Queue(accepted);
    // Replies must go out before the next read, which overwrites `senders`. They stand in the
    // order of their packets, so the first one past `queued` ends the loop.
    for (const Reply& r : replies) {
      if (r.packet >= queued) break;  // dropped at a stop: not acknowledged
      // Best effort: an inform whose answer is lost is sent again.
      const Sender& to = senders[r.sender];
      (void)::sendto(fd_, r.bytes.data(), r.bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.Addr),
                     to.Len);
    }
    replies.clear();
    // After 5 datagrams the next round waits 4 ms for more; after a full 32 it polls at once, as
    // more may already be there.
    gather = n > 0 && n < kBatch;
  }
  (void)done_.TrySend(util::Signal{});
}

// The order matters: wake, wait, close, join. Closing after the wait lets the batch in hand still
// reach a reader that keeps up; joining before the close would hang on a thread blocked in Send().
// `stopped_` is a plain flag, so calls must not overlap; StopServer() hands the server to one
// caller only.
void TrapServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    log::Infof("Stop listening on %s", config_.Addr());
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    if (!done_.RecvFor(std::chrono::seconds(config_.StopTimeout))) {
      log::Errorf("Stopping server. Timeout after %d seconds", config_.StopTimeout);
    }
  }
  // A handler still waiting for room gives its trap up once the queue is
  // closed: nothing is ever put on a closed queue.
  packets_->Close();
  if (thread_.joinable()) thread_.join();
}

util::Error StartServer(::kelvane::config::Config& cfg) {
  (void)TrapsExpvars();
  State& s = S();
  util::MutexLock l(s.mu);
  auto c = ReadConfig(cfg);
  std::expected<std::unique_ptr<TrapServer>, util::Error> srv =
      c ? TrapServer::New(std::move(*c)) : std::unexpected(c.error());
  if (!srv) {
    s.server.reset();
    s.startError = srv.error().message();
    s.hasStartError = true;
    return srv.error();
  }
  s.server = std::move(*srv);
  s.hasStartError = false;
  s.startError.clear();
  return {};
}

util::Error StartServer() { return StartServer(::kelvane::config::Global()); }

// Takes the server out under the lock but stops it outside, so IsRunning() and GetStatus() need
// not wait out the stop timeout. Without a server it returns early and keeps the error of a failed
// start.
void StopServer() {
  std::unique_ptr<TrapServer> srv;
  {
    State& s = S();
    util::MutexLock l(s.mu);
    if (!s.server) return;
    srv = std::move(s.server);
    s.hasStartError = false;
    s.startError.clear();
  }
  srv->Stop();
}

bool IsEnabled(const ::kelvane::config::Config& cfg) { return cfg.GetBool("snmp_traps_enabled"); }
bool IsEnabled() { return IsEnabled(::kelvane::config::Global()); }

bool IsRunning() {
  State& s = S();
  util::MutexLock l(s.mu);
  return s.server != nullptr;
}

std::shared_ptr<PacketChan> GetPacketsChannel() {
  State& s = S();
  util::MutexLock l(s.mu);
  return s.server ? s.server->Packets() : nullptr;
}

// The pointer holds only until the next StopServer() or StartServer().
TrapServer* RunningServerForTest() {
  State& s = S();
  util::MutexLock l(s.mu);
  return s.server.get();
}

std::string GetStatus() {
  std::string metrics = TrapsExpvars().Map->JSON();
  std::string out = "{\"metrics\":" + metrics;
  State& s = S();
  util::MutexLock l(s.mu);
  // The flag, not the text, marks an error, so one with an empty message still shows.
  if (s.hasStartError) {
    out += ",\"error\":";
    util::AppendJsonString(out, s.startError);
  }
  out += "}";
  return out;
}

}  // namespace kelvane::snmp::traps
