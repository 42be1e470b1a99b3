// Streaming payload building: the zlib stream compressor that packs items
// into bodies within the configured size limits, and the JSON payload
// builder that writes a StreamJSONMarshaler item by item through it.
//
//   auto c = stream::NewCompressor(in, out, header, footer, ",");
//   for (item : items) switch on (*c)->AddItem(item):
//     none                -> accepted
//     PayloadFullError()  -> Close() this body, start a new one, retry
//     ItemTooBigError()   -> the item can never fit: drop it
//   auto body = (*c)->Close();
//
// A body that never needed a pack is compressed in one go at Close. A pack
// compresses the pending items into a segment of the body's zlib stream
// that ends with a sync point, as zlib's sync flush does; Close adds the
// last segment and the checksum. The segments are libdeflate's (the zlib
// stream itself serves when no libdeflate compressor can be made).
//
// Limits come from serializer_max_payload_size (compressed, default
// 2621440) and serializer_max_uncompressed_payload_size (default 4194304),
// read each time a compressor is created.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/error.h"

namespace kelvane::stream {

// "item alone exceeds maximum payload size"
const util::Error& ItemTooBigError();
// "reached maximum payload size"
const util::Error& PayloadFullError();

// At most this many packs make room for an item in one body.
inline constexpr int kMaxRepacks = 40;

// The zlib bound of n bytes.
constexpr int64_t CompressBound(int64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

class Compressor {
 public:
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Copies the item into the body; none, ItemTooBigError(),
  // PayloadFullError() or a compression error.
  util::Error AddItem(std::string_view data);
  // Writes what is pending and the footer, ends the zlib stream and
  // returns the body (a copy of its own). Not used again afterwards.
  [[nodiscard]] std::expected<std::string, util::Error> Close();

  // True after a compression error: the body can no longer be finished
  // and every further call fails.
  bool broken() const { return static_cast<bool>(broken_); }
  // Puts the compressor in the broken state with err, as a compression
  // error would; for tests of the callers' recovery.
  void BreakForTesting(util::Error err) { broken_ = std::move(err); }

 private:
  friend std::expected<std::unique_ptr<Compressor>, util::Error> NewCompressor(std::string&, std::string&,
                                                                             std::string_view, std::string_view,
                                                                             std::string_view);
  Compressor(std::string& input, std::string& output, std::string_view header, std::string_view footer,
             std::string_view separator);
  util::Error Write(std::string_view data, int flush);
  // Writes the pending input into the stream up to a sync point; counted
  // by the caller.
  util::Error pack();
  // Compresses header, pending items and footer in one go into the output
  // when no pack happened yet; false (and the buffers as before) when the
  // stream has to finish the body instead.
  bool closeWhole();
  // The body and the counters once the output holds the whole stream.
  std::string finish();
  bool hasRoomForItem(int64_t needed) const;

  std::string& input_;
  std::string& compressed_;
  struct Zip;
  std::unique_ptr<Zip> zipper_;
  std::string header_;
  std::string footer_;
  int64_t uncompressedWritten_ = 0;
  bool firstItem_ = true;
  // True once items went through the stream (a pack): the body is then
  // finished by the stream too.
  bool packed_ = false;
  // True after a PayloadFullError whose pack was counted but not done (see
  // AddItem): the pending input is what that pack would have written.
  bool deferredPack_ = false;
  int repacks_ = 0;
  int64_t maxUnzippedItemSize_ = 0;
  int64_t maxZippedItemSize_ = 0;
  int64_t maxPayloadSize_ = 0;
  int64_t maxUncompressedSize_ = 0;
  std::string separator_;
  util::Error broken_;
  bool closed_ = false;
};

// A compressor over the two buffers (the input is pending items, the
// output receives the compressed body; both are cleared first), with the
// header written at once.
[[nodiscard]] std::expected<std::unique_ptr<Compressor>, util::Error> NewCompressor(std::string& input,
                                                                                    std::string& output,
                                                                                    std::string_view header,
                                                                                    std::string_view footer,
                                                                                    std::string_view separator);

enum OnErrItemTooBigPolicy : int {
  // An item that alone exceeds the limits is dropped; the build goes on.
  DropOversizedItem = 0,
  // Such an item ends the build with ItemTooBigError() and no bodies.
  FailOnOversizedItem = 1,
};

class JSONPayloadBuilder {
 public:
  // share: every build uses one pair of buffers under a lock (builds run
  // one after another); otherwise each build has buffers of its own,
  // sized from the last build.
  explicit JSONPayloadBuilder(bool share);

  // BuildWithOnErrItemTooBigPolicy with DropOversizedItem.
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> Build(marshaler::StreamJSONMarshaler& m);
  // Bodies in the order they were closed: each is the header, items
  // joined by ",", and the footer, one zlib stream.
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> BuildWithOnErrItemTooBigPolicy(
      marshaler::StreamJSONMarshaler& m, OnErrItemTooBigPolicy policy);

  // The room the shared buffers hold between builds (tests).
  size_t SharedBufferBytes() {
    std::lock_guard lock(mu_);
    return input_.capacity() + output_.capacity();
  }

 private:
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> build(marshaler::StreamJSONMarshaler& m,
                                                                      OnErrItemTooBigPolicy policy, std::string& input,
                                                                      std::string& output);

  std::atomic<int64_t> inputSizeHint_{4096};
  std::atomic<int64_t> outputSizeHint_{4096};
  const bool shareAndLockBuffers_;
  std::string input_;
  std::string output_;
  std::mutex mu_;
};

std::unique_ptr<JSONPayloadBuilder> NewJSONPayloadBuilder(bool share);

}  // namespace kelvane::stream
