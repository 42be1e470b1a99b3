// Line parsers: each turns one line cut by the decoder into a message's
// content, status, timestamp text and a partial flag (the line is one part
// of a longer one that the decoder joins).
//
//   const parser::Parser& p = parser::Noop();
//   parser::ParseResult r = p.Parse(line);
//   if (r.error) log::Debug(r.error.Message());   // the content is still usable
//   use(r.content, r.status, r.timestamp, r.partial);
//
// A parser never drops a line for a format error: it gives the line itself
// with status "info" and an error. Parsers are stateless (EncodedText and
// DockerStreamFormat only keep their settings), so one instance may serve
// several decoders at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::logs::parser {

struct ParseResult {
  std::string content;
  std::string status;
  std::string timestamp;
  bool partial = false;
  util::Error error;
};

class Parser {
 public:
  virtual ~Parser() = default;
  [[nodiscard]] virtual ParseResult Parse(std::string_view line) const = 0;
  // The same, from a line the caller gives up: a parser whose content is a
  // part of the line may keep the line's buffer (and the room it has for
  // the encoders) instead of copying.
  [[nodiscard]] virtual ParseResult ParseOwned(std::string&& line) const { return Parse(line); }
  // True when one logical line may come in several parts.
  virtual bool SupportsPartialLine() const = 0;
};

// Plain text: the line as it is.
std::shared_ptr<const Parser> Noop();
// Docker json-file lines ({"log": .., "stream": .., "time": ..}).
std::shared_ptr<const Parser> DockerFileFormat();
// CRI lines ("<time> <stream> <P|F> <content>") of Kubernetes and Podman.
std::shared_ptr<const Parser> KubernetesFormat();
// The framed stream of the Docker engine's log API for one container.
std::shared_ptr<const Parser> NewDockerStreamFormat(std::string containerID);

enum class ByteOrder { LittleEndian = 0, BigEndian = 1 };
// UTF-16 text converted to UTF-8; a byte-order mark at the start of the
// line overrides `order` and is dropped.
std::shared_ptr<const Parser> NewEncodedText(ByteOrder order);

// Converts UTF-16 to UTF-8, appending to `out`; unpaired surrogates and a
// trailing odd byte become U+FFFD.
void UTF16ToUTF8(std::string_view in, ByteOrder order, std::string& out);

}  // namespace kelvane::logs::parser
