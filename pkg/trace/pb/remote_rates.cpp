/*
 * Encodes and decodes sampling targets as msgpack and as protobuf. The msgpack methods share Write
 * and the two Decode templates, which run over a memory reader or a stream reader alike and pass
 * the error context down as a path. The protobuf side measures with Size, then writes with
 * MarshalTo into a buffer of that size, so the two must agree to the byte. Decoding a list differs
 * by format: msgpack overwrites the existing targets, protobuf appends to them.
 */
#include "pkg/trace/pb/remote_rates.h"

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"

namespace kelvane::trace::pb {

namespace {

namespace wire = relaypack::wire;
using namespace internal;

void Write(const TargetTPS& t, std::string& b) {
  b.append("\x83\xa7Service");
  msgp::AppendString(b, t.Service);
  // Split after the lead byte because a hex escape takes as many hex digits as follow, and the E
  // of Env is one.
  b.append(
      "\xa3"
      "Env");
  msgp::AppendString(b, t.Env);
  b.append("\xa5Value");
  msgp::AppendFloat64(b, t.Value);
}

// prefix: the context of the element ("TargetTps/3/"), empty for a lone
// target; values get prefix + field name, the map itself prefix alone.
template <class R>
util::Error Decode(R& r, TargetTPS& t, std::string_view prefix) {
  // Drops the closing slash: "TargetTps/3/" becomes "TargetTps/3", the context for errors of the
  // map itself or its keys.
  const std::string_view self = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, self);
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    if (auto err = r.ReadKey(scratch, k)) return msgp::WithContext(err, self);
    util::Error err;
    std::string_view field;
    if (k == "Service") {
      field = "Service";
      err = r.ReadStrInto(t.Service);
    } else if (k == "Env") {
      field = "Env";
      err = r.ReadStrInto(t.Env);
    } else if (k == "Value") {
      field = "Value";
      err = r.ReadFloat(t.Value);
    } else {
      // The value of an unknown key has to be consumed, or it would be read as the next key.
      if (auto e = r.Skip()) return msgp::WithContext(e, self);
      continue;
    }
    // A bad number in the first target is reported under "TargetTps/0/Value".
    if (err) return msgp::WithContext(err, std::string(prefix) + std::string(field));
  }
  return {};
}

template <class R>
util::Error Decode(R& r, APMSampling& s) {
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return err;
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    if (auto err = r.ReadKey(scratch, k)) return err;
    if (k != "TargetTps") {
      if (auto err = r.Skip()) return err;
      continue;
    }
    uint32_t m = 0;
    if (auto err = r.ReadArrayHeader(m)) return msgp::WithContext(err, "TargetTps");
    // Grown as targets arrive; existing records are reused.
    for (uint32_t j = 0; j < m; ++j) {
      if (j == s.TargetTps.size()) s.TargetTps.emplace_back();
      if (auto err = Decode(r, s.TargetTps[j], "TargetTps/" + std::to_string(j) + "/")) return err;
    }
    // At least m records exist here, so this only cuts off leftovers: five old targets and two new
    // ones leave two.
    s.TargetTps.resize(m);
  }
  return {};
}

}  // namespace

void TargetTPS::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  Write(*this, out);
}
util::Error TargetTPS::EncodeMsg(msgp::StreamWriter& w) const {
  Write(*this, w.Buf());
  return w.MaybeFlush();
}
util::Error TargetTPS::DecodeMsg(msgp::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this, {});
}
std::expected<std::string_view, util::Error> TargetTPS::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  if (auto err = Decode(r, *this, {})) return std::unexpected(err);
  // Bytes after the message are handed back, not rejected.
  return r.Rest();
}

size_t TargetTPS::Size() const { return SizeString(1, Service) + SizeString(2, Env) + SizeDouble(3, Value); }
size_t TargetTPS::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutString(p, 1, Service);
  p = PutString(p, 2, Env);
  p = PutDouble(p, 3, Value);
  return static_cast<size_t>(p - buf);
}
std::string TargetTPS::Marshal() const {
  // MarshalTo gets no buffer length, so the room must be made here first.
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}
util::Error TargetTPS::Unmarshal(std::string_view in) {
  wire::Reader r(in, "TargetTPS");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    // Fields may come in any order or repeat; the last value of a repeated one stays.
    if (field == 1 || field == 2) {
      if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, field == 1 ? "Service" : "Env");
      std::string_view v;
      if (auto err = r.ReadBytes(v)) return err;
      (field == 1 ? Service : Env).assign(v);
    } else if (field == 3) {
      if (wt != wire::kFixed64) return wire::ErrWrongWireType(wt, "Value");
      uint64_t bits = 0;
      if (auto err = r.ReadFixed64(bits)) return err;
      // The wire holds the IEEE 754 bits of the double, so they are reinterpreted, not converted.
      Value = std::bit_cast<double>(bits);
    } else if (auto err = r.Skip(wt)) {
      return err;
    }
  }
  return {};
}
std::string TargetTPS::String() const {
  std::string out;
  if (!Service.empty()) TextString(out, "service", Service);
  if (!Env.empty()) TextString(out, "env", Env);
  if (Value != 0) TextDouble(out, "value", Value);
  return out;
}
DescriptorRef TargetTPS::Descriptor() { return {FileDescriptor("remote_rates.proto"), {0}}; }

size_t APMSampling::Msgsize() const {
  // One byte for the map header, ten for the key and at most five for the array header.
  size_t n = 16;
  for (const auto& t : TargetTps) n += t.Msgsize();
  return n;
}
void APMSampling::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  out.append("\x81\xa9TargetTps");
  msgp::AppendArrayHeader(out, static_cast<uint32_t>(TargetTps.size()));
  for (const auto& t : TargetTps) Write(t, out);
}
util::Error APMSampling::EncodeMsg(msgp::StreamWriter& w) const {
  w.Buf().append("\x81\xa9TargetTps");
  msgp::AppendArrayHeader(w.Buf(), static_cast<uint32_t>(TargetTps.size()));
  for (const auto& t : TargetTps) {
    // Going through EncodeMsg lets the writer flush between targets, so a long list need not be
    // buffered whole.
    if (auto err = t.EncodeMsg(w)) return err;
  }
  return w.MaybeFlush();
}
util::Error APMSampling::DecodeMsg(msgp::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
std::expected<std::string_view, util::Error> APMSampling::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  if (auto err = Decode(r, *this)) return std::unexpected(err);
  return r.Rest();
}

size_t APMSampling::Size() const {
  size_t n = 0;
  for (const auto& t : TargetTps) n += SizeMessage(1, t.Size());
  return n;
}
size_t APMSampling::MarshalTo(char* buf) const {
  char* p = buf;
  for (const auto& t : TargetTps) {
    // The length goes before the body, so each target is measured first; a Size() that differed
    // from what MarshalTo writes would corrupt everything after it.
    p = PutVarint(PutTag(p, 1, wire::kBytes), t.Size());
    p += t.MarshalTo(p);
  }
  return static_cast<size_t>(p - buf);
}
std::string APMSampling::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}
util::Error APMSampling::Unmarshal(std::string_view in) {
  wire::Reader r(in, "APMSampling");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    if (field != 1) {
      if (auto err = r.Skip(wt)) return err;
      continue;
    }
    if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, "TargetTps");
    std::string_view v;
    if (auto err = r.ReadBytes(v)) return err;
    // Appends without clearing, so decoding twice doubles the list. A target that fails to decode
    // stays as the last element.
    TargetTps.emplace_back();
    if (auto err = TargetTps.back().Unmarshal(v)) return err;
  }
  return {};
}
std::string APMSampling::String() const {
  std::string out;
  for (const auto& t : TargetTps) {
    TextOpen(out, "target_tps");
    out.append(t.String());
    TextClose(out);
  }
  return out;
}
DescriptorRef APMSampling::Descriptor() { return {FileDescriptor("remote_rates.proto"), {1}}; }

}  // namespace kelvane::trace::pb
