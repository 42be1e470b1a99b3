#include "pkg/util/json/stream.h"

#include <charconv>
#include <ostream>

namespace kelvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` (2 to 4), or 0
// when it is not one: truncated, overlong, a surrogate or above U+10FFFF.
std::size_t ValidMultiByteLength(std::string_view s, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    min = 0x80;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    min = 0x800;
    rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    min = 0x10000;
    rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto copy_pending = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      copy_pending();
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = ValidMultiByteLength(text.substr(i), rune);
    if (n == 0) {
      copy_pending();
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      copy_pending();
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  copy_pending();
  out.push_back('"');
}

Stream::Stream(StreamConfig config) : config_(config) {}

Stream::Stream(WriteFunc destination, StreamConfig config)
    : config_(config), destination_(std::move(destination)) {}

Stream::Stream(std::ostream& destination, StreamConfig config)
    : config_(config),
      destination_([&destination](std::string_view chunk) -> util::Error {
        destination.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!destination) return util::MakeError("write to output stream failed");
        return {};
      }) {}

void Stream::Indent(int level) {
  if (config_.indent_step <= 0) return;
  buf_.push_back('\n');
  if (level > 0) buf_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(config_.indent_step), ' ');
}

void Stream::WriteObjectStart() {
  buf_.push_back('{');
  ++indentation_;
  Indent(indentation_);
  MaybeFlush();
}

void Stream::WriteArrayStart() {
  buf_.push_back('[');
  ++indentation_;
  Indent(indentation_);
  MaybeFlush();
}

void Stream::WriteObjectEnd() {
  if (indentation_ > 0) --indentation_;
  Indent(indentation_);
  buf_.push_back('}');
  MaybeFlush();
}

void Stream::WriteArrayEnd() {
  if (indentation_ > 0) --indentation_;
  Indent(indentation_);
  buf_.push_back(']');
  MaybeFlush();
}

void Stream::WriteMore() {
  buf_.push_back(',');
  Indent(indentation_);
  MaybeFlush();
}

void Stream::WriteObjectField(std::string_view name) {
  AppendQuoted(buf_, name, config_.escape_html);
  buf_.push_back(':');
  MaybeFlush();
}

void Stream::WriteString(std::string_view text) {
  AppendQuoted(buf_, text, config_.escape_html);
  MaybeFlush();
}

void Stream::WriteInt64(int64_t value) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, res.ptr);
  MaybeFlush();
}

void Stream::WriteRaw(std::string_view bytes) {
  buf_.append(bytes);
  MaybeFlush();
}

void Stream::MaybeFlush() {
  if (destination_ && buf_.size() >= config_.buffer_size) Flush();
}

util::Error Stream::Flush() {
  if (!destination_) return error_;
  if (!error_ && !buf_.empty()) error_ = destination_(buf_);
  // After a failure the output is incomplete anyway: drop it rather than
  // let the buffer grow without bound.
  buf_.clear();
  return error_;
}

std::string Stream::TakeBuffer() {
  std::string out;
  out.swap(buf_);
  return out;
}

}  // namespace kelvane::json
