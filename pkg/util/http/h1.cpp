/*
 * Writes HTTP/1.1 request heads and parses answers piece by piece as bytes arrive. Feed gathers
 * the head in line_, ParseHead fills in the status and headers and picks the body framing, and
 * Body then works through the phases until Done. `used` tells the caller how many bytes were
 * taken, so what follows an answer stays with the caller. End reports that the peer has closed. A
 * reader that is Done or Failed needs a Reset before the next answer.
 */
#include <algorithm>
#include <charconv>

#include "pkg/util/ascii.h"
#include "pkg/util/http/h1_internal.h"
#include "pkg/util/strfmt.h"

namespace kelvane::http::detail {
namespace {

// The longest answer head, and the longest chunk size line or trailer.
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxLine = 4 << 10;
// Room reserved at once for a body of declared length.
constexpr uint64_t kMaxReserve = 8 << 20;

// A CR is stripped at the end only, which lets a line cut at its LF be passed in directly.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A bad line, quoted short.
std::string ShownLine(std::string_view s) { return std::string(s.substr(0, 64)); }

// Compares whole items without regard to case: "Upgrade, Close" contains "close", but "closed"
// does not.
bool HasListToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (util::AsciiEqualFold(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Takes one line ending in LF (an optional CR before it dropped) from the
// front of `data` into `line`; false when the line goes on past `data`.
bool TakeLineLF(std::string_view data, size_t& used, std::string& line) {
  const size_t lf = data.find('\n', used);
  const size_t end = lf == std::string_view::npos ? data.size() : lf;
  line.append(data.substr(used, end - used));
  used = lf == std::string_view::npos ? data.size() : lf + 1;
  if (lf == std::string_view::npos) return false;
  // Dropped only once the LF is here, so a CR and LF split over two reads still count as one line
  // end. `line` gathers across calls, and the caller empties it after use.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

// A Host among `headers` wins over `host`. A Content-Length among them is dropped, so only the one
// computed from `length` can appear; a length of 0 is still written when `withLength` is set.
void AppendRequestHead(std::string& out, std::string_view method, std::string_view target, std::string_view host,
                       const Headers& headers, bool withLength, size_t length) {
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  const bool ownHost = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& kv) { return util::AsciiEqualFold(kv.first, "host"); });
  if (!ownHost) out.append("Host: ").append(host).append("\r\n");
  for (const auto& [k, v] : headers) {
    if (util::AsciiEqualFold(k, "content-length")) continue;
    out.append(k).append(v.empty() ? ":" : ": ").append(v).append("\r\n");
  }
  if (withLength) {
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, length);
    out.append("Content-Length: ").append(digits, r.ptr).append("\r\n");
  }
  out.append("\r\n");
}

// A `maxBody` of 0 means no limit. `headRequest` must be set for the answer to a HEAD request,
// whose Content-Length describes a body that does not follow.
void ResponseReader::Reset(bool headRequest, size_t maxBody) {
  phase_ = Phase::Head;
  head_ = headRequest;
  maxBody_ = maxBody;
  started_ = false;
  keepAlive_ = true;
  left_ = 0;
  line_.clear();
  resp_ = Response{};
  err_ = {};
}

ResponseReader::State ResponseReader::Fail(util::Error err) {
  err_ = std::move(err);
  keepAlive_ = false;
  return State::Failed;
}

ResponseReader::State ResponseReader::Feed(std::string_view data, size_t& used) {
  used = 0;
  // Lets End tell an answer that was cut off from a connection closed before any byte came.
  if (!data.empty()) started_ = true;
  while (used < data.size() || phase_ == Phase::Done) {
    if (phase_ == Phase::Done) return State::Done;
    if (phase_ != Phase::Head) {
      const State s = Body(data, used);
      if (s != State::More) return s;
      continue;
    }
    // The head ends with an empty line: looked for from just before what
    // came now, so that an end split over two reads is found.
    const size_t from = line_.size() < 3 ? 0 : line_.size() - 3;
    line_.append(data.substr(used));
    size_t end = line_.find("\r\n\r\n", from);
    size_t endLen = 4;
    // Bare LF line ends are accepted too. The earlier end wins, so an empty line inside the body
    // is not taken for the end of the head.
    if (const size_t lf = line_.find("\n\n", from); lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      endLen = 2;
    }
    if (end == std::string::npos) {
      used = data.size();
      if (line_.size() > kMaxHead) return Fail(util::Errorf("answer head larger than %d bytes", kMaxHead));
      return State::More;
    }
    // What followed the head goes back to `data`.
    const size_t tail = line_.size() - (end + endLen);
    // With 50 bytes held and 50 new ones, an end at 60 of length 4 leaves a tail of 36, so 14 of
    // the new bytes belong to the head.
    used = data.size() - tail;
    line_.resize(end);
    const State s = ParseHead();
    // Emptied because the chunk phases gather their lines in the same buffer, as does the next
    // head after an interim answer.
    line_.clear();
    if (s != State::More) return s;
  }
  return phase_ == Phase::Done ? State::Done : State::More;
}

ResponseReader::State ResponseReader::ParseHead() {
  std::string_view head = line_;
  const size_t eol = head.find('\n');
  std::string_view status = TrimOWS(head.substr(0, eol));
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  // "HTTP/1.1 202 Accepted"
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[9] < '0' || status[9] > '9' ||
      status[8] != ' ' || (status.size() > 12 && status[12] != ' ')) {
    return Fail(util::Errorf("malformed HTTP response %q", ShownLine(status)));
  }
  // Characters 9 to 11 hold the code: "202" grows from 2 to 20 to 202.
  int code = 0;
  for (size_t i = 9; i < 12; i++) {
    if (status[i] < '0' || status[i] > '9') return Fail(util::Errorf("malformed HTTP status code %q", ShownLine(status)));
    code = code * 10 + (status[i] - '0');
  }
  if (code < 100) return Fail(util::Errorf("malformed HTTP status code %q", ShownLine(status)));
  // Any other minor version is treated like 1.1, where the connection persists unless told
  // otherwise.
  const bool http10 = status[7] == '0';
  resp_.status = code;
  resp_.headers.clear();
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    // Feed cut off the end of the head, so the last line has no LF and leaves nothing behind it.
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line goes on the value before it.
      if (resp_.headers.empty()) return Fail(util::Errorf("malformed MIME header line: %q", ShownLine(line)));
      auto& v = resp_.headers.back().second;
      v.append(" ").append(TrimOWS(line));
      continue;
    }
    const size_t colon = line.find(':');
    // A blank before the colon fails the answer and is not trimmed away. An empty value is
    // allowed.
    if (colon == std::string_view::npos || colon == 0 || line[colon - 1] == ' ' || line[colon - 1] == '\t') {
      return Fail(util::Errorf("malformed MIME header line: %q", ShownLine(line)));
    }
    resp_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1))));
  }
  // An interim answer: the final one follows.
  if (code < 200 && code != 101) {
    // phase_ is still Head, so Feed goes on to the next head. 101 is not interim here, since the
    // connection leaves HTTP after it.
    resp_.headers.clear();
    return State::More;
  }
  std::optional<uint64_t> length;
  bool chunked = false, encoded = false;
  keepAlive_ = !http10;
  for (const auto& [k, v] : resp_.headers) {
    if (util::AsciiEqualFold(k, "connection")) {
      if (HasListToken(v, "close")) keepAlive_ = false;
      if (http10 && HasListToken(v, "keep-alive")) keepAlive_ = true;
    } else if (util::AsciiEqualFold(k, "transfer-encoding")) {
      encoded = true;
      std::string_view te = TrimOWS(v);
      const size_t comma = te.rfind(',');
      // The last coding decides: "gzip, chunked" is read as chunks, "chunked, gzip" until the peer
      // closes. If the header is repeated, its last line counts.
      chunked = util::AsciiEqualFold(TrimOWS(comma == std::string_view::npos ? te : te.substr(comma + 1)), "chunked");
    } else if (util::AsciiEqualFold(k, "content-length")) {
      const std::string_view t = TrimOWS(v);
      uint64_t n = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
      // The number must fill the whole value, so "12x" and "+5" fail. A repeated header passes
      // only with the same number.
      if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || (length && *length != n)) {
        return Fail(util::Errorf("bad Content-Length %q", ShownLine(v)));
      }
      length = n;
    }
  }
  // These answers have no body, whatever length or coding their headers declare.
  if (head_ || code == 204 || code == 304 || code == 101) {
    if (code == 101) keepAlive_ = false;
    phase_ = Phase::Done;
    return State::Done;
  }
  if (encoded) {
    // With a length too, the chunks are read, and the connection is not
    // used again: the peer may have meant either framing.
    if (!chunked || length) keepAlive_ = false;
    phase_ = chunked ? Phase::ChunkSize : Phase::UntilClose;
  } else if (length) {
    // Refused on the declared length, before any of the body is stored.
    if (maxBody_ && *length > maxBody_) return Fail(util::Errorf("response body larger than %d bytes", maxBody_));
    left_ = *length;
    resp_.body.reserve(static_cast<size_t>(std::min(left_, kMaxReserve)));
    // A length of 0 has to finish here, since no body byte will come to move the phase on.
    phase_ = left_ == 0 ? Phase::Done : Phase::Length;
  } else {
    // Only the close marks the end of such a body, so the connection cannot serve another request.
    keepAlive_ = false;
    phase_ = Phase::UntilClose;
  }
  return phase_ == Phase::Done ? State::Done : State::More;
}

// All or nothing: with a limit of 10 and 8 bytes held, a piece of 2 is added and a piece of 3 is
// refused whole.
bool ResponseReader::Take(std::string_view piece) {
  if (maxBody_ && resp_.body.size() + piece.size() > maxBody_) return false;
  resp_.body.append(piece);
  return true;
}

// Feed calls this only while bytes are left, and each step takes at least one, so Feed's loop
// ends. More is returned even when the phase becomes Done; the loop looks at phase_ next.
ResponseReader::State ResponseReader::Body(std::string_view data, size_t& used) {
  std::string_view rest = data.substr(used);
  switch (phase_) {
    case Phase::Length:
    case Phase::ChunkData: {
      // With 5 bytes left of a chunk and 8 at hand, 5 are taken and 3 stay for the next phase.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
      if (!Take(rest.substr(0, n))) return Fail(util::Errorf("response body larger than %d bytes", maxBody_));
      used += n;
      left_ -= n;
      if (left_ == 0) phase_ = phase_ == Phase::Length ? Phase::Done : Phase::ChunkEnd;
      return State::More;
    }
    case Phase::UntilClose:
      if (!Take(rest)) return Fail(util::Errorf("response body larger than %d bytes", maxBody_));
      used = data.size();
      return State::More;
    case Phase::ChunkSize: {
      if (!TakeLineLF(data, used, line_)) {
        if (line_.size() > kMaxLine) return Fail(util::MakeError("chunk size line too long"));
        return State::More;
      }
      // Anything after a semicolon is ignored, and the size is hexadecimal: "1a;x=y" announces 26
      // bytes.
      std::string_view t = TrimOWS(std::string_view(line_).substr(0, line_.find(';')));
      uint64_t n = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), n, 16);
      if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || n > (uint64_t{1} << 60)) {
        return Fail(util::Errorf("malformed chunk size %q", ShownLine(line_)));
      }
      line_.clear();
      left_ = n;
      // A chunk of size 0 ends the data; trailer lines follow up to an empty one.
      phase_ = n == 0 ? Phase::Trailer : Phase::ChunkData;
      return State::More;
    }
    case Phase::ChunkEnd: {
      if (!TakeLineLF(data, used, line_)) {
        // One byte without an LF may be a CR still waiting for it; two or more cannot be a line
        // end.
        if (line_.size() > 1) return Fail(util::MakeError("malformed chunked encoding: no line end after a chunk"));
        return State::More;
      }
      if (!line_.empty()) return Fail(util::MakeError("malformed chunked encoding: no line end after a chunk"));
      phase_ = Phase::ChunkSize;
      return State::More;
    }
    case Phase::Trailer: {
      if (!TakeLineLF(data, used, line_)) {
        if (line_.size() > kMaxLine) return Fail(util::MakeError("trailer line too long"));
        return State::More;
      }
      // Trailer fields are read past and not added to the headers.
      const bool last = line_.empty();
      line_.clear();
      if (last) phase_ = Phase::Done;
      return State::More;
    }
    default:
      return State::More;
  }
}

// A close completes a body that is read until close. One with a length or in chunks that is not
// yet complete fails, as does an unfinished head.
ResponseReader::State ResponseReader::End() {
  keepAlive_ = false;
  if (phase_ == Phase::Done) return State::Done;
  if (phase_ == Phase::UntilClose) {
    phase_ = Phase::Done;
    return State::Done;
  }
  return Fail(util::MakeError(started_ ? "unexpected EOF" : "server closed the connection before answering"));
}

}  // namespace kelvane::http::detail
