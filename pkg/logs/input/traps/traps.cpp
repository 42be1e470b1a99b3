#include "pkg/logs/input/traps/traps.h"

#include <typeinfo>

#include "pkg/logs/message/message.h"
#include "pkg/util/clock.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::traps {
namespace {

constexpr std::string_view kSysUpTimeOID = "1.3.6.1.2.1.1.3.0";
constexpr std::string_view kSnmpTrapOID = "1.3.6.1.6.3.1.1.4.1.0";

std::string_view NoLeadingDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

std::string_view TypeName(int asn) {
  switch (asn) {
    case kAsnInteger:
    case kAsnUinteger32:
      return "integer";
    case kAsnOctetString:
      return "string";
    case kAsnObjectIdentifier:
      return "oid";
    case kAsnCounter32:
      return "counter32";
    case kAsnGauge32:
      return "gauge32";
    case kAsnCounter64:
      return "counter64";
    default:
      return "other";
  }
}

std::string ValueText(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint32_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return util::Sprintf("%v", x); }
    std::string operator()(const Bytes& b) const { return util::Sprintf("%v", b.data); }
    std::string operator()(const std::string& s) const { return s; }
  } visit;
  return std::visit(visit, v);
}

std::string_view ValueType(const Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int";
    case 2:
      return "uint32";
    case 3:
      return "uint64";
    case 4:
      return "float64";
    case 5:
      return "[]uint8";
    default:
      return "string";
  }
}

void WriteValue(util::JsonWriter& w, const Value& v) {
  struct {
    util::JsonWriter& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(int64_t x) const { w.Int(x); }
    void operator()(uint32_t x) const { w.Uint(x); }
    void operator()(uint64_t x) const { w.Uint(x); }
    void operator()(double x) const { w.Double(x); }
    void operator()(const Bytes& b) const { w.String(b.data); }
    void operator()(const std::string& s) const { w.String(s); }
  } visit{w};
  std::visit(visit, v);
}

}  // namespace

std::expected<std::string, util::Error> FormatTrapJSON(const SnmpPacket& packet) {
  const auto& vars = packet.Variables;
  if (vars.size() < 2) {
    return std::unexpected(util::Errorf("expected at least 2 variables, got %d", vars.size()));
  }
  if (NoLeadingDots(vars[0].Name) != kSysUpTimeOID) {
    return std::unexpected(util::Errorf("expected OID %s, got %s", kSysUpTimeOID, std::string(vars[0].Name)));
  }
  if (!std::holds_alternative<uint32_t>(vars[0].Val)) {
    return std::unexpected(util::Errorf("expected uptime to be uint32 (got %v of type %s)", ValueText(vars[0].Val),
                                        std::string(ValueType(vars[0].Val))));
  }
  if (NoLeadingDots(vars[1].Name) != kSnmpTrapOID) {
    return std::unexpected(util::Errorf("expected OID %s, got %s", kSnmpTrapOID, std::string(vars[1].Name)));
  }
  std::string trapOID;
  if (auto* s = std::get_if<std::string>(&vars[1].Val)) {
    trapOID = *s;
  } else if (auto* b = std::get_if<Bytes>(&vars[1].Val)) {
    trapOID = b->data;
  } else {
    return std::unexpected(util::Errorf("expected snmpTrapOID to be a string (got %v of type %s)",
                                        ValueText(vars[1].Val), std::string(ValueType(vars[1].Val))));
  }
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("oid").String(NoLeadingDots(trapOID));
  w.Key("uptime").Uint(std::get<uint32_t>(vars[0].Val));
  w.Key("variables").BeginArray();
  for (size_t i = 2; i < vars.size(); ++i) {
    w.BeginObject();
    w.Key("oid").String(NoLeadingDots(vars[i].Name));
    w.Key("type").String(TypeName(vars[i].Type));
    w.Key("value");
    WriteValue(w, vars[i].Val);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (auto err = w.Finish()) {
    return std::unexpected(util::Errorf("failed to serialize packet data to JSON: %s", err));
  }
  return out;
}

std::vector<std::string> GetTags(const SnmpPacket& packet) {
  return {util::Sprintf("snmp_version:%s", packet.Version == SnmpVersion::V2c ? "2" : "unknown"),
          util::Sprintf("snmp_device:%s", packet.Addr)};
}

Launcher::Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, PacketsFunc packets)
    : sources_(sources.GetAddedForType(std::string(config::kSnmpTrapsType))),
      pipelineProvider_(pipelineProvider),
      packets_(std::move(packets)) {}

Launcher::~Launcher() { Stop(); }

void Launcher::Start() {
  if (started_) return;
  started_ = true;
  thread_ = util::StartThread("logs-traps", [this] { run(); });
}

void Launcher::Stop() {
  if (!started_) return;
  started_ = false;
  (void)stop_.Send(util::Signal{});
  thread_.join();
  if (tailer_.joinable()) tailer_.join();
}

void Launcher::run() {
  bool done = false;
  bool tailing = false;
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(sources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                if (!src || tailing) return;  // one tailer for the launcher's life
                PacketChan* in = packets_ ? packets_() : nullptr;
                if (in == nullptr) {
                  (*src)->Status.Error(util::Error("the SNMP traps server is not running"));
                  log::Warn("Not tailing SNMP traps: the traps server is not running");
                  return;
                }
                message::MessageChan* out = pipelineProvider_.NextPipelineChan();
                if (out == nullptr) return;
                tailing = true;
                tailer_ = util::StartThread("logs-traps-tail", [this, s = *src, in, out] { tail(s, in, out); });
                (*src)->Status.Success();
              })
        .Wait();
  }
}

void Launcher::tail(std::shared_ptr<config::LogSource> source, PacketChan* in, message::MessageChan* out) {
  while (auto packet = in->Recv()) {
    auto doc = FormatTrapJSON(*packet);
    if (!doc) {
      log::Errorf("failed to format packet: %s", doc.error());
      continue;
    }
    source->BytesRead.fetch_add(static_cast<int64_t>(doc->size()), std::memory_order_relaxed);
    auto origin = std::make_shared<message::Origin>(source);
    origin->SetTags(GetTags(*packet));
    auto msg = message::NewMessage(std::move(*doc), std::move(origin), "info", util::Now().time_since_epoch().count());
    if (!out->Send(std::move(msg))) return;
  }
}

}  // namespace kelvane::logs::input::traps
