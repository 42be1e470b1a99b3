#include "pkg/util/json/stream.h"

#include <charconv>
#include <ostream>

#include "pkg/util/json_writer.h"

namespace kelvane::json {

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

Stream::Stream(util::JsonSink& destination, StreamConfig config)
    : config_(config),
      destination_([&destination](std::string_view chunk) { return destination.Write(chunk); }) {}

void Stream::Indent(int level) {
  if (config_.indentStep <= 0) return;
  buf_.push_back('\n');
  if (level > 0) buf_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(config_.indentStep), ' ');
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
  util::AppendJsonString(buf_, name, config_.escapeHTML);
  buf_.push_back(':');
  MaybeFlush();
}

void Stream::WriteString(std::string_view text) {
  util::AppendJsonString(buf_, text, config_.escapeHTML);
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
  // A failure sticks in error_: Flush and Error report it.
  if (destination_ && buf_.size() >= config_.bufferSize) (void)Flush();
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
