/*
 * Turns a message and its redacted text into the bytes a sender ships: JSON, serverless JSON,
 * protobuf or a syslog-like line. The encoders are shared static objects with const Encode
 * methods, so working state is kept per thread: scratch strings, and the time of the current
 * batch. While an EncodeBatch is alive, CurrentTime reads the clock once and reuses the result;
 * otherwise it reads the clock on every call. Encode replaces the content of `out`, so a caller
 * can reuse one string.
 */
#include "pkg/logs/processor/encoder.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "pkg/logs/pb/log.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/utf8.h"

namespace kelvane::logs::processor {

namespace {

int64_t NanosOf(util::Time t) { return t.time_since_epoch().count(); }

// Milliseconds of the message's own time, else of now, truncated toward zero.
// The time of the batch this thread encodes (EncodeBatch), read once.
struct BatchTime {
  // How many EncodeBatch objects are alive on this thread; at 0 the other fields are not used.
  int depth = 0;
  const util::Clock* clock = nullptr;  // whose time `t` is; none yet
  util::Time t{};
  bool formatted = false;
  // Text of `t`, valid while `formatted` is set; 30 is the exact length of the timestamp, with no
  // terminator.
  char raw[30] = {};
};
// Being per thread it needs no lock, but an EncodeBatch must end on the thread that began it.
thread_local BatchTime tBatch;

util::Time CurrentTime(const util::Clock& clock) {
  if (tBatch.depth == 0) return clock.Now();
  // The cache holds one clock: using A, B and then A in one batch reads A twice. The formatted
  // text belongs to the old time, so it is dropped too.
  if (tBatch.clock != &clock) {
    tBatch.clock = &clock;
    tBatch.t = clock.Now();
    tBatch.formatted = false;
  }
  return tBatch.t;
}

int64_t MessageMillis(const message::Message& msg, const util::Clock& clock) {
  // A default-constructed Timestamp counts as not set.
  util::Time t = msg.Timestamp == util::Time{} ? CurrentTime(clock) : msg.Timestamp;
  return NanosOf(t) / 1000000;
}

// Scratch space of the calling thread, reused from message to message.
struct Scratch {
  std::string utf8;
  std::string tags;
};
Scratch& ThreadScratch() {
  // A later user on the same thread overwrites these strings, so a view into one is good until its
  // next use.
  thread_local Scratch s;
  return s;
}

// Appends `,"key":` and the value as a JSON string; `head` is the first part.
void AppendMember(std::string& out, std::string_view head, std::string_view value) {
  out.append(head);
  util::AppendJsonString(out, value);
}

// Writes `v` as exactly `width` digits (zero-padded) at `p`.
void PutDigits(char* p, uint64_t v, int width) {
  // Fills from the right: 7 in width 2 gives "07", while 123 would lose its leading digit and give
  // "23".
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "2006-01-02T15:04:05.000000000Z": UTC, nanoseconds always in 9 digits.
void AppendTimestampNanos(std::string& out, util::Time t) {
  // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch is 1969-12-31 at 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> hms{t - days};
  char buf[30];
  int year = static_cast<int>(ymd.year());
  // The clamp keeps the year within four digits and stops a negative one from becoming a huge
  // unsigned value.
  PutDigits(buf, static_cast<uint64_t>(std::clamp(year, 0, 9999)), 4);
  buf[4] = '-';
  PutDigits(buf + 5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  PutDigits(buf + 8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  PutDigits(buf + 11, static_cast<uint64_t>(hms.hours().count()), 2);
  buf[13] = ':';
  PutDigits(buf + 14, static_cast<uint64_t>(hms.minutes().count()), 2);
  buf[16] = ':';
  PutDigits(buf + 17, static_cast<uint64_t>(hms.seconds().count()), 2);
  buf[19] = '.';
  PutDigits(buf + 20, static_cast<uint64_t>(hms.subseconds().count()), 9);
  buf[29] = 'Z';
  out.append(buf, sizeof buf);
}

// The current time as AppendTimestampNanos writes it, formatted once a batch.
void AppendCurrentTimestamp(std::string& out, const util::Clock& clock) {
  // Must come before the test of `formatted`, since a change of clock clears that flag.
  const util::Time t = CurrentTime(clock);
  if (tBatch.depth == 0) {
    AppendTimestampNanos(out, t);
    return;
  }
  if (!tBatch.formatted) {
    std::string s;
    AppendTimestampNanos(s, t);
    std::memcpy(tBatch.raw, s.data(), sizeof tBatch.raw);
    tBatch.formatted = true;
  }
  out.append(tBatch.raw, sizeof tBatch.raw);
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A size the encoded object rarely exceeds, so that it is built in one
// allocation: the texts plus room for escapes and the fixed parts.
size_t EstimateJsonSize(const message::Message& msg, std::string_view redacted) {
  // For 800 bytes of text this starts at 800 + 100 + 128 = 1028. Too low a guess costs another
  // allocation, not correctness.
  size_t n = redacted.size() + redacted.size() / 8 + 128;
  n += msg.GetHostname().size();
  if (const message::Origin* o = msg.Origin.get()) {
    n += o->Service().size() + o->Source().size();
    for (const auto& t : o->InputTags()) n += t.size() + 1;
    if (const auto& src = o->LogSource; src && src->Config) {
      n += src->Config->SourceCategory.size() + 16;
      for (const auto& t : src->Config->Tags) n += t.size() + 1;
    }
  }
  return n;
}

// The members after "message", shared by both JSON forms.
void AppendCommonMembers(std::string& out, message::Message& msg, const util::Clock& clock, bool omitEmptyService) {
  // The fragments begin with a comma, so the caller must have written a member already, and it
  // adds the closing brace itself.
  AppendMember(out, ",\"status\":", msg.GetStatus());
  out.append(",\"timestamp\":");
  AppendInt(out, MessageMillis(msg, clock));
  AppendMember(out, ",\"hostname\":", msg.GetHostname());
  const message::Origin* origin = msg.Origin.get();
  std::string_view service = origin ? origin->Service() : std::string_view();
  // Serverless JSON leaves out an empty service, while plain JSON writes it as "".
  if (!(omitEmptyService && service.empty())) AppendMember(out, ",\"service\":", service);
  AppendMember(out, ",\"zrsource\":", origin ? origin->Source() : std::string_view());
  std::string& tags = ThreadScratch().tags;
  // The scratch string still holds the previous message's tags.
  tags.clear();
  if (origin) origin->AppendTagsString(tags);
  AppendMember(out, ",\"zrtags\":", tags);
}

}  // namespace

bool IsRFC5424Formatted(std::string_view content) {
  if (content.size() < 8) return false;
  std::string_view head = content.substr(0, 8);
  auto digit = [&](size_t i) { return head[i] >= '0' && head[i] <= '9'; };
  // The marker may begin after a few stray bytes, but must fit whole in the first eight. In "<13>1
  // 20" it starts at 0 with two digits: '>' is at 3, the version at 4 and the space at 5, so the
  // answer is true.
  for (size_t start = 0; start < head.size(); start++) {
    if (head[start] != '<') continue;
    for (size_t nd = 1; nd <= 3; nd++) {
      size_t end = start + 1 + nd + 3;  // digits, '>', version, ' '
      // More digits would only need more room, so longer forms are not tried; this also keeps the
      // reads below inside `head`.
      if (end > head.size()) break;
      bool ok = true;
      for (size_t k = 0; k < nd; k++) ok = ok && digit(start + 1 + k);
      size_t p = start + 1 + nd;
      if (ok && head[p] == '>' && digit(p + 1) && head[p + 2] == ' ') return true;
    }
  }
  return false;
}

util::Error JsonEncoder::Encode(message::Message& msg, std::string_view redacted, std::string& out) const {
  out.clear();
  out.reserve(EstimateJsonSize(msg, redacted));
  out.append("{\"message\":");
  // JSON text must be valid UTF-8, so bad bytes are dealt with before the escaping.
  util::AppendJsonString(out, util::ToValidUTF8(redacted, ThreadScratch().utf8, util::InvalidUTF8::EachByte));
  AppendCommonMembers(out, msg, clock_, false);
  out.push_back('}');
  return {};
}

util::Error JsonServerlessEncoder::Encode(message::Message& msg, std::string_view redacted, std::string& out) const {
  out.clear();
  out.reserve(EstimateJsonSize(msg, redacted) +
              (msg.Lambda ? msg.Lambda->ARN.size() + msg.Lambda->RequestID.size() + 48 : 16));
  out.append("{\"message\":{\"message\":");
  util::AppendJsonString(out, util::ToValidUTF8(redacted, ThreadScratch().utf8, util::InvalidUTF8::EachByte));
  if (msg.Lambda) {
    out.append(",\"lambda\":{\"arn\":");
    util::AppendJsonString(out, msg.Lambda->ARN);
    if (!msg.Lambda->RequestID.empty()) AppendMember(out, ",\"request_id\":", msg.Lambda->RequestID);
    out.push_back('}');
  }
  // Closes the inner message object; the common members then belong to the outer one.
  out.push_back('}');
  AppendCommonMembers(out, msg, clock_, true);
  out.push_back('}');
  return {};
}

util::Error ProtoEncoder::Encode(message::Message& msg, std::string_view redacted, std::string& out) const {
  const message::Origin* origin = msg.Origin.get();
  std::vector<std::string> tags = origin ? origin->Tags() : std::vector<std::string>{};
  pb::LogView v;
  v.Message = util::ToValidUTF8(redacted, ThreadScratch().utf8, util::InvalidUTF8::EachByte);
  v.Status = msg.GetStatus();
  // Nanoseconds of the current time, whereas the JSON forms write milliseconds and prefer the
  // message's own Timestamp.
  v.Timestamp = NanosOf(CurrentTime(clock_));
  v.Hostname = msg.GetHostname();
  v.Service = origin ? origin->Service() : std::string_view();
  v.Source = origin ? origin->Source() : std::string_view();
  v.Tags = tags;
  out.clear();
  out.reserve(v.Size());
  v.AppendTo(out);
  return {};
}

util::Error RawEncoder::Encode(message::Message& msg, std::string_view redacted, std::string& out) const {
  // Content that already has a syslog header is passed on without a second one. The test looks at
  // the original content, but what goes out is the redacted text.
  if (msg.Content.empty() || IsRFC5424Formatted(msg.Content)) {
    out.assign(redacted);
    return {};
  }
  const message::Origin* origin = msg.Origin.get();
  out.clear();
  out.reserve(EstimateJsonSize(msg, redacted) + 32);
  // The line is severity, version 0, time, host, service, two dashes, tags and text, with spaces
  // between.
  out.append(message::StatusToSeverity(msg.GetStatus()));
  out.append("0 ");
  AppendCurrentTimestamp(out, clock_);
  out.push_back(' ');
  out.append(msg.GetHostname());
  out.push_back(' ');
  std::string_view service = origin ? origin->Service() : std::string_view();
  // A dash is the syslog mark for an absent field; leaving it empty would shift the fields after
  // it.
  out.append(service.empty() ? std::string_view("-") : service);
  out.append(" - - ");
  const size_t sdAt = out.size();
  if (origin) origin->AppendTagsPayload(out);
  // No growth since sdAt means that no tags were written, with or without an origin, so the dash
  // takes their place.
  if (out.size() == sdAt) out.push_back('-');
  out.push_back(' ');
  out.append(redacted);
  return {};
}

EncodeBatch::EncodeBatch() {
  // The outermost batch forgets the last clock, which forces a fresh reading; a nested batch keeps
  // the time of the outer one.
  if (tBatch.depth++ == 0) tBatch.clock = nullptr;
}

EncodeBatch::~EncodeBatch() { --tBatch.depth; }

const Encoder& JsonEncoderInstance() {
  // Built on first use, which C++ makes thread-safe, and at the same address on every call, so
  // callers may compare encoders by pointer.
  static const JsonEncoder e;
  return e;
}
const Encoder& JsonServerlessEncoderInstance() {
  static const JsonServerlessEncoder e;
  return e;
}
const Encoder& ProtoEncoderInstance() {
  static const ProtoEncoder e;
  return e;
}
const Encoder& RawEncoderInstance() {
  static const RawEncoder e;
  return e;
}

}  // namespace kelvane::logs::processor
