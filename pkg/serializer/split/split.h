// The splitter: turns one marshaler into request bodies that each stay
// within the intake limits (2 MiB sent, 64 MiB raw). The whole payload is
// serialized first; only when it is too big is the marshaler cut into a
// computed number of pieces, each re-serialized; pieces that fit are kept,
// the others are cut again, for at most three passes. What still does not
// fit is dropped and counted ("PayloadDrops" in the published map
// "splitter").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/error.h"

namespace kelvane::split {

// Largest body sent (the compressed form, or the raw form when not
// compressing) and largest raw form; exactly at a limit is not too big.
inline constexpr size_t kMaxPayloadSizeCompressed = 2 * 1024 * 1024;
inline constexpr size_t kMaxPayloadSizeUnCompressed = 64 * 1024 * 1024;
inline constexpr int kMaxSplitPasses = 3;

// Serializes a marshaler: its bytes or an error.
using MarshalFct = std::expected<std::string, util::Error> (*)(const marshaler::AbstractMarshaler&);
// MarshalJSON of a JSONMarshaler; an error for a marshaler without it.
[[nodiscard]] std::expected<std::string, util::Error> JSONMarshalFct(const marshaler::AbstractMarshaler& m);
// Marshal of a ProtoMarshaler; an error for a marshaler without it.
[[nodiscard]] std::expected<std::string, util::Error> ProtoMarshalFct(const marshaler::AbstractMarshaler& m);

// One serialization: the bytes to send and the raw bytes (the same bytes
// when not compressing).
struct Serialized {
  bool too_big = false;
  std::string sent;
  util::Error err;

  std::string_view raw() const { return compressed_ ? std::string_view(raw_) : std::string_view(sent); }

 private:
  friend Serialized serializeMarshaller(const marshaler::AbstractMarshaler&, bool, MarshalFct);
  bool compressed_ = false;
  std::string raw_;
};

// The marshal function's output, compressed (zlib) when asked. On error
// only the error is set.
Serialized serializeMarshaller(const marshaler::AbstractMarshaler& m, bool compress, MarshalFct fct);

// serializeMarshaller, then the two limit tests (too_big). On error the
// flag is false and no bytes are returned.
Serialized CheckSizeAndSerialize(const marshaler::AbstractMarshaler& m, bool compress, MarshalFct fct);

// The bodies to send, in the order they fitted, or the error that stopped
// the split (the bodies closed before it are dropped).
[[nodiscard]] std::expected<marshaler::Payloads, util::Error> Payloads(const marshaler::AbstractMarshaler& m,
                                                                       bool compress, MarshalFct fct);

// The number of payloads the splitter gave up on since the start.
int64_t GetPayloadDrops();

}  // namespace kelvane::split
