#include "pkg/logs/pb/log.h"

#include "relaypack/wire.h"

namespace kelvane::logs::pb {

namespace wire = relaypack::wire;

namespace {

LogView View(const Log& l) {
  return LogView{l.Message, l.Status, l.Timestamp, l.Hostname, l.Service, l.Source, l.Tags};
}

void AppendTextString(std::string& out, std::string_view name, std::string_view v) {
  if (!out.empty()) out.push_back(' ');
  out.append(name);
  out.append(":\"");
  static constexpr char kOct[] = "01234567";
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.push_back('\\');
          out.push_back(kOct[c >> 6]);
          out.push_back(kOct[(c >> 3) & 7]);
          out.push_back(kOct[c & 7]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

size_t LogView::Size() const {
  size_t n = wire::SizeStringField(1, Message) + wire::SizeStringField(2, Status) + wire::SizeInt64Field(3, Timestamp) +
             wire::SizeStringField(4, Hostname) + wire::SizeStringField(5, Service) + wire::SizeStringField(6, Source);
  for (const auto& t : Tags) n += wire::SizeBytesField(7, t.size());
  return n;
}

void LogView::AppendTo(std::string& out) const {
  wire::AppendStringField(out, 1, Message);
  wire::AppendStringField(out, 2, Status);
  wire::AppendInt64Field(out, 3, Timestamp);
  wire::AppendStringField(out, 4, Hostname);
  wire::AppendStringField(out, 5, Service);
  wire::AppendStringField(out, 6, Source);
  for (const auto& t : Tags) wire::AppendBytesFieldAlways(out, 7, t);
}

size_t Log::Size() const { return View(*this).Size(); }

void Log::AppendTo(std::string& out) const { View(*this).AppendTo(out); }

std::expected<std::string, util::Error> Log::Marshal() const {
  std::string out;
  out.reserve(Size());
  AppendTo(out);
  return out;
}

std::expected<size_t, util::Error> Log::MarshalTo(std::span<char> buf) const {
  std::string out;
  out.reserve(Size());
  AppendTo(out);
  if (buf.size() < out.size()) return std::unexpected(util::Error("proto: Log: buffer too small"));
  std::copy(out.begin(), out.end(), buf.begin());
  return out.size();
}

util::Error Log::Unmarshal(std::string_view data) {
  Reset();
  wire::Reader r(data, "Log");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    std::string* target = nullptr;
    const char* name = nullptr;
    switch (field) {
      case 1:
        target = &Message, name = "Message";
        break;
      case 2:
        target = &Status, name = "Status";
        break;
      case 4:
        target = &Hostname, name = "Hostname";
        break;
      case 5:
        target = &Service, name = "Service";
        break;
      case 6:
        target = &Source, name = "Source";
        break;
      case 3: {
        if (wt != wire::kVarint) return wire::ErrWrongWireType(wt, "Timestamp");
        uint64_t v = 0;
        if (auto err = r.ReadVarint(v)) return err;
        Timestamp = static_cast<int64_t>(v);
        continue;
      }
      case 7: {
        if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, "Tags");
        std::string_view v;
        if (auto err = r.ReadBytes(v)) return err;
        Tags.emplace_back(v);
        continue;
      }
      default:
        if (auto err = r.Skip(wt)) return err;
        continue;
    }
    if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, name);
    std::string_view v;
    if (auto err = r.ReadBytes(v)) return err;
    target->assign(v);
  }
  return {};
}

std::string Log::String() const {
  std::string out;
  if (!Message.empty()) AppendTextString(out, "message", Message);
  if (!Status.empty()) AppendTextString(out, "status", Status);
  if (Timestamp != 0) {
    if (!out.empty()) out.push_back(' ');
    out.append("timestamp:" + std::to_string(Timestamp));
  }
  if (!Hostname.empty()) AppendTextString(out, "hostname", Hostname);
  if (!Service.empty()) AppendTextString(out, "service", Service);
  if (!Source.empty()) AppendTextString(out, "source", Source);
  for (const auto& t : Tags) AppendTextString(out, "tags", t);
  return out;
}

}  // namespace kelvane::logs::pb
