#include "pkg/serializer/stream/stream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/serializer/stream/deflate_blocks.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::stream {

namespace {

std::shared_ptr<telemetry::Counter> Counter(std::string_view subsystem, std::string_view name, std::string_view help) {
  auto c = telemetry::NewCounterWithOpts(subsystem, name, {}, help, telemetry::Options{});
  if (!c) {
    log::Errorf("%s", c.error());
    return telemetry::NoOpCounter();
  }
  return *c;
}

struct IntVar {
  std::shared_ptr<expvar::Int> v = std::make_shared<expvar::Int>();
  std::shared_ptr<telemetry::Counter> t;
  void Add(int64_t n) {
    v->Add(n);
    t->Add(static_cast<double>(n));
  }
};

struct CompressorCounters {
  std::shared_ptr<expvar::Map> map = std::make_shared<expvar::Map>();
  IntVar TotalPayloads, TotalCompressCycles, BytesIn, BytesOut;
};

CompressorCounters& CC() {
  static CompressorCounters* c = [] {
    auto* c = new CompressorCounters();
    c->TotalPayloads.t = Counter("compressor", "total_payloads", "Total payloads in the compressor serializer");
    c->TotalCompressCycles.t = Counter("compressor", "total_cycles", "Total cycles in the compressor serializer");
    c->BytesIn.t = Counter("compressor", "bytes_in", "Count of bytes entering the compressor serializer");
    c->BytesOut.t = Counter("compressor", "bytes_out", "Count of bytes out the compressor serializer");
    c->map->Set("TotalPayloads", c->TotalPayloads.v);
    c->map->Set("TotalCompressCycles", c->TotalCompressCycles.v);
    c->map->Set("BytesIn", c->BytesIn.v);
    c->map->Set("BytesOut", c->BytesOut.v);
    if (auto err = expvar::Publish("compressor", c->map)) log::Errorf("%s", err);
    return c;
  }();
  return *c;
}

struct StreamCounters {
  std::shared_ptr<expvar::Map> map = std::make_shared<expvar::Map>();
  IntVar TotalCalls, TotalItems, ItemDrops, WriteItemErrors, PayloadFulls, TotalLockTime, TotalSerializationTime;
  std::shared_ptr<expvar::Int> CompressorLocks = std::make_shared<expvar::Int>();
  std::shared_ptr<telemetry::Gauge> blocking_tasks;
};

StreamCounters& SC() {
  static StreamCounters* c = [] {
    auto* c = new StreamCounters();
    c->TotalCalls.t = Counter("jsonstream", "total_calls", "Total calls to the jsontream serializer");
    c->TotalItems.t = Counter("jsonstream", "total_items", "Total items in the jsonstream serializer");
    c->ItemDrops.t = Counter("jsonstream", "item_drops", "Items dropped in the jsonstream serializer");
    c->WriteItemErrors.t = Counter("jsonstream", "write_item_errors",
                                   "Count of 'write item errors' in the jsonstream serializer");
    c->PayloadFulls.t = Counter("jsonstream", "payload_full",
                                "How many times we've hit a 'payload is full' in the jsonstream serializer");
    c->TotalLockTime.t =
        Counter("jsonstream", "blocked_time", "Total time spent waiting for the compressor to be available");
    c->TotalSerializationTime.t =
        Counter("jsonstream", "serialization_time", "Total time spent serializing and compressing payloads");
    auto g = telemetry::NewGaugeWithOpts("jsonstream", "blocking_tasks", {},
                                         "the number of tasks blocked waiting for a compressor to be available",
                                         telemetry::Options{});
    if (g) {
      c->blocking_tasks = *g;
    } else {
      log::Errorf("%s", g.error());
      c->blocking_tasks = telemetry::NoOpGauge();
    }
    c->map->Set("TotalCalls", c->TotalCalls.v);
    c->map->Set("TotalItems", c->TotalItems.v);
    c->map->Set("ItemDrops", c->ItemDrops.v);
    c->map->Set("WriteItemErrors", c->WriteItemErrors.v);
    c->map->Set("PayloadFulls", c->PayloadFulls.v);
    c->map->Set("CompressorLocks", c->CompressorLocks);
    c->map->Set("TotalLockTime", c->TotalLockTime.v);
    c->map->Set("TotalSerializationTime", c->TotalSerializationTime.v);
    if (auto err = expvar::Publish("jsonstream", c->map)) log::Errorf("%s", err);
    return c;
  }();
  return *c;
}

// zlib's default level, for the stream and the whole-buffer compressor
// alike; on series JSON in flush order the latter's body is a few percent
// smaller than zlib's, in two thirds of the time.
constexpr int kLevel = 6;

// The whole-buffer zlib compressor of bodies that fit without a pack; it
// needs a few hundred kilobytes of tables, so one is kept for the next
// body instead of being made for each (a second builder running at the
// same time makes its own).
class WholeBufferCompressor {
 public:
  WholeBufferCompressor() {
    std::lock_guard lock(mu());
    std::swap(c_, spare());
  }
  ~WholeBufferCompressor() {
    if (c_ == nullptr) return;
    std::lock_guard lock(mu());
    if (spare() == nullptr) {
      std::swap(c_, spare());
    } else {
      libdeflate_free_compressor(c_);
    }
  }
  WholeBufferCompressor(const WholeBufferCompressor&) = delete;
  WholeBufferCompressor& operator=(const WholeBufferCompressor&) = delete;

  libdeflate_compressor* get() {
    if (c_ == nullptr) c_ = libdeflate_alloc_compressor(kLevel);
    return c_;
  }

 private:
  static std::mutex& mu() {
    static std::mutex* m = new std::mutex();
    return *m;
  }
  static libdeflate_compressor*& spare() {
    static libdeflate_compressor* c = nullptr;
    return c;
  }
  libdeflate_compressor* c_ = nullptr;
};

int64_t Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const util::Error& ItemTooBigError() {
  static const util::Error err("item alone exceeds maximum payload size");
  return err;
}

const util::Error& PayloadFullError() {
  static const util::Error err("reached maximum payload size");
  return err;
}

// ---- Compressor ----------------------------------------------------------------

// The body's compression: libdeflate's, in segments (see pack), or, when
// no libdeflate compressor could be made, a zlib stream.
struct Compressor::Zip {
  WholeBufferCompressor whole;
  z_stream z{};
  bool initialized = false;
  // The Adler-32 of everything compressed so far (libdeflate segments).
  uint32_t adler = 1;
  ~Zip() {
    if (initialized) deflateEnd(&z);
  }
};

namespace {

// The zlib header of the default level (RFC 1950), what deflateInit and
// libdeflate_zlib_compress at level 6 write.
constexpr std::string_view kZlibHeader("\x78\x9c", 2);

// The last block of the complete raw deflate stream `seg` as zlib's
// inflate sees it, stopping at each block's end: where the last block's
// header bit is and how many bits of the last byte are unused. The slow
// road, for a stream the block walk (FindLastBlock) refuses.
std::optional<LastBlock> LastBlockByInflate(std::string_view seg) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  const size_t n = seg.size();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(seg.data()));
  z.avail_in = static_cast<uInt>(n);
  auto scratch = std::make_unique_for_overwrite<Bytef[]>(size_t{1} << 16);
  size_t header = 0;  // the first block's header bit: bit 0 of byte 0
  int unused = -1;
  for (;;) {
    z.next_out = scratch.get();
    z.avail_out = 1u << 16;
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK) break;  // the end of the stream comes after the stop below
    if ((z.data_type & 128) == 0) continue;
    // Just past a block: the next header, or the end after the last block.
    const size_t used = n - z.avail_in;
    const unsigned bits = static_cast<unsigned>(z.data_type & 7);
    if ((z.data_type & 64) != 0) {
      if (used == n) unused = static_cast<int>(bits);
      break;
    }
    header = used * 8 - bits;
  }
  inflateEnd(&z);
  if (unused < 0 || header >= n * 8) return std::nullopt;
  return LastBlock{header, unused};
}

// Turns the complete raw deflate stream at out[from, end) into a middle part
// of a longer one: its last block loses the final-block bit and an empty
// stored block follows, ending on a byte, which is what zlib's sync flush
// writes.
util::Error EndWithSyncPoint(std::string& out, size_t from) {
  const std::string_view seg(out.data() + from, out.size() - from);
  std::optional<LastBlock> last = FindLastBlock(seg);
  if (!last) last = LastBlockByInflate(seg);
  if (!last) return util::Error("zlib: incomplete deflate segment");
  auto* bytes = reinterpret_cast<unsigned char*>(out.data() + from);
  bytes[last->headerBit / 8] &= static_cast<unsigned char>(~(1u << (last->headerBit % 8)));
  // The unused bits are zero.
  bytes[seg.size() - 1] &= static_cast<unsigned char>((1u << (8 - last->unusedBits)) - 1);
  // The stored block's three header bits fit in the unused ones, or start
  // a new byte; then its length 0 and the length's complement.
  if (last->unusedBits < 3) out.push_back('\0');
  out.append("\x00\x00\xff\xff", 4);
  return {};
}

// zlib's deflate of `data` at the default level appended to `out`: raw
// (windowBits -15) or in the zlib format (15), ended by `flush` (Z_FINISH,
// or Z_SYNC_FLUSH for a part that more will follow).
util::Error AppendZlibDeflate(std::string_view data, int windowBits, int flush, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return util::Error("zlib: init failed");
  }
  const size_t at = out.size();
  const size_t room = deflateBound(&z, static_cast<uLong>(data.size())) + 16;
  int rc = Z_OK;
  out.resize_and_overwrite(at + room, [&](char* buf, size_t) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(buf + at);
    z.avail_out = static_cast<uInt>(room);
    rc = deflate(&z, flush);
    return at + (room - z.avail_out);
  });
  deflateEnd(&z);
  const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out != 0;
  return done ? util::Error{} : util::Errorf("zlib: %s", z.msg ? z.msg : "compression failed");
}

// Appends the deflate stream of `data` to `out`, libdeflate's, or zlib's
// (see AppendZlibDeflate) when libdeflate's does not come out smaller than
// the data: zlib's bound on what it writes, which the size limits are
// worked out from, then holds for every part. `last`: the part ends the
// stream; otherwise it ends at a sync point.
util::Error AppendSegment(libdeflate_compressor* c, std::string_view data, bool last, std::string& out) {
  const size_t at = out.size();
  const size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  size_t written = 0;
  out.resize_and_overwrite(at + bound, [&](char* buf, size_t) {
    written = libdeflate_deflate_compress(c, data.data(), data.size(), buf + at, bound);
    return at + written;
  });
  if (written == 0 || written >= data.size()) {
    out.resize(at);
    return AppendZlibDeflate(data, -15, last ? Z_FINISH : Z_SYNC_FLUSH, out);
  }
  return last ? util::Error{} : EndWithSyncPoint(out, at);
}

}  // namespace

Compressor::Compressor(std::string& input, std::string& output, std::string_view header, std::string_view footer,
                       std::string_view separator)
    : input_(input), compressed_(output), zipper_(std::make_unique<Zip>()), header_(header), footer_(footer),
      separator_(separator) {}

Compressor::~Compressor() = default;

std::expected<std::unique_ptr<Compressor>, util::Error> NewCompressor(std::string& input, std::string& output,
                                                                     std::string_view header,
                                                                     std::string_view footer,
                                                                     std::string_view separator) {
  input.clear();
  output.clear();
  std::unique_ptr<Compressor> c(new Compressor(input, output, header, footer, separator));
  auto& cfg = config::Global();
  c->maxPayloadSize_ = cfg.GetInt("serializer_max_payload_size");
  c->maxUncompressedSize_ = cfg.GetInt("serializer_max_uncompressed_payload_size");
  const auto hf = static_cast<int64_t>(header.size() + footer.size());
  c->maxUnzippedItemSize_ = c->maxUncompressedSize_ - hf;
  c->maxZippedItemSize_ = c->maxPayloadSize_ - CompressBound(hf);
  if (c->zipper_->whole.get() != nullptr) {
    // libdeflate: the header waits for the first segment or the whole body.
    output.append(kZlibHeader);
    c->uncompressedWritten_ += static_cast<int64_t>(header.size());
    return c;
  }
  if (deflateInit(&c->zipper_->z, kLevel) != Z_OK) {
    return std::unexpected(util::Errorf("zlib: %s", c->zipper_->z.msg ? c->zipper_->z.msg : "init failed"));
  }
  c->zipper_->initialized = true;
  if (auto err = c->Write(header, Z_NO_FLUSH)) return std::unexpected(err);
  c->uncompressedWritten_ += static_cast<int64_t>(header.size());
  return c;
}

util::Error Compressor::Write(std::string_view data, int flush) {
  if (broken_) return broken_;
  if (closed_) return util::Error("zlib: write after close");
  auto& z = zipper_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    const size_t before = compressed_.size();
    const size_t room = std::max<size_t>(data.size() / 2 + 64, 4096);
    compressed_.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(compressed_.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, flush);
    compressed_.resize(before + (room - z.avail_out));
    if (rc == Z_STREAM_ERROR) {
      broken_ = util::Errorf("zlib: %s", z.msg ? z.msg : "stream error");
      return broken_;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
      continue;
    }
    // Done when all input is taken and deflate had room to spare.
    if (z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

bool Compressor::hasRoomForItem(int64_t needed) const {
  const int64_t remaining =
      maxPayloadSize_ - static_cast<int64_t>(compressed_.size()) - static_cast<int64_t>(footer_.size());
  return CompressBound(needed) <= remaining && uncompressedWritten_ + needed <= maxUncompressedSize_;
}

util::Error Compressor::pack() {
  if (libdeflate_compressor* ld = zipper_->whole.get(); ld != nullptr && !zipper_->initialized) {
    // One segment of libdeflate's (the header first in the first one),
    // ended with a sync point so that the next one follows it.
    const size_t items = input_.size();
    if (!packed_) input_.insert(0, header_);
    if (auto err = AppendSegment(ld, input_, false, compressed_)) {
      broken_ = err;
      return broken_;
    }
    zipper_->adler = libdeflate_adler32(zipper_->adler, input_.data(), input_.size());
    uncompressedWritten_ += static_cast<int64_t>(items);
    input_.clear();
    packed_ = true;
    return {};
  }
  if (auto err = Write(input_, Z_NO_FLUSH)) return err;
  uncompressedWritten_ += static_cast<int64_t>(input_.size());
  if (auto err = Write({}, Z_SYNC_FLUSH)) return err;
  input_.clear();
  packed_ = true;
  return {};
}

util::Error Compressor::AddItem(std::string_view data) {
  if (broken_) return broken_;
  const auto len = static_cast<int64_t>(data.size());
  if (len >= maxUnzippedItemSize_ || CompressBound(len) >= maxZippedItemSize_) return ItemTooBigError();
  if (repacks_ >= kMaxRepacks) return PayloadFullError();
  if (deferredPack_) {
    // A pack counted by an earlier call but left for Close: this item may
    // still fit, so the pending input goes into the stream now.
    deferredPack_ = false;
    if (auto err = pack()) return err;
  }
  const auto sep = firstItem_ ? 0 : static_cast<int64_t>(separator_.size());
  int64_t needed = static_cast<int64_t>(input_.size()) + len + sep;
  if (!hasRoomForItem(needed)) {
    if (input_.empty()) return PayloadFullError();
    if (uncompressedWritten_ + static_cast<int64_t>(input_.size()) + len + sep > maxUncompressedSize_) {
      // A pack cannot make room: the uncompressed count alone decides, and
      // the body is full whatever the pending input compresses to. The pack
      // is counted, and the pending input waits for Close, where it ends the
      // stream with the footer in one segment.
      CC().TotalCompressCycles.Add(1);
      deferredPack_ = true;
      return PayloadFullError();
    }
    CC().TotalCompressCycles.Add(1);
    if (auto err = pack()) return err;
    needed = len + sep;
    if (!hasRoomForItem(needed)) return PayloadFullError();
    ++repacks_;
  }
  if (firstItem_) {
    firstItem_ = false;
  } else {
    input_.append(separator_);
  }
  input_.append(data);
  return {};
}

bool Compressor::closeWhole() {
  libdeflate_compressor* c = zipper_->whole.get();
  if (c == nullptr || zipper_->initialized) return false;  // the zlib stream finishes the body
  // header + pending items + footer, contiguous in the input buffer.
  input_.insert(0, header_);
  input_.append(footer_);
  size_t written = 0;
  const size_t bound = libdeflate_zlib_compress_bound(c, input_.size());
  compressed_.resize_and_overwrite(bound, [&](char* out, size_t) {
    written = libdeflate_zlib_compress(c, input_.data(), input_.size(), out, bound);
    return written;
  });
  if (written == 0 || written >= input_.size()) {
    // Not smaller than the text: zlib's, whose bound the limits hold to.
    compressed_.clear();
    if (AppendZlibDeflate(input_, 15, Z_FINISH, compressed_)) {
      input_.erase(input_.size() - footer_.size());
      input_.erase(0, header_.size());
      compressed_.assign(kZlibHeader);
      return false;
    }
  }
  uncompressedWritten_ += static_cast<int64_t>(input_.size() - header_.size());
  input_.clear();
  return true;
}

std::expected<std::string, util::Error> Compressor::Close() {
  if (broken_) return std::unexpected(broken_);
  if (closed_) return std::unexpected(util::Error("zlib: write after close"));
  if (!packed_ && closeWhole()) {
    closed_ = true;
    return finish();
  }
  if (libdeflate_compressor* ld = zipper_->whole.get(); ld != nullptr && !zipper_->initialized) {
    if (!packed_) {
      broken_ = util::Error("zlib: compression failed");
      return std::unexpected(broken_);
    }
    // The last segment (its final block ends the stream), then the
    // checksum of everything, most significant byte first.
    input_.append(footer_);
    if (auto err = AppendSegment(ld, input_, true, compressed_)) {
      broken_ = err;
      return std::unexpected(broken_);
    }
    const uint32_t adler = libdeflate_adler32(zipper_->adler, input_.data(), input_.size());
    for (int shift = 24; shift >= 0; shift -= 8) compressed_.push_back(static_cast<char>((adler >> shift) & 0xff));
    uncompressedWritten_ += static_cast<int64_t>(input_.size());
    input_.clear();
    closed_ = true;
    return finish();
  }
  if (auto err = Write(input_, Z_NO_FLUSH)) return std::unexpected(err);
  uncompressedWritten_ += static_cast<int64_t>(input_.size());
  input_.clear();
  if (auto err = Write(footer_, Z_NO_FLUSH)) return std::unexpected(err);
  uncompressedWritten_ += static_cast<int64_t>(footer_.size());
  if (auto err = Write({}, Z_FINISH)) return std::unexpected(err);
  closed_ = true;
  return finish();
}

std::string Compressor::finish() {
  std::string body(compressed_.data(), compressed_.size());
  auto& cc = CC();
  cc.TotalPayloads.Add(1);
  cc.BytesIn.Add(uncompressedWritten_);
  cc.BytesOut.Add(static_cast<int64_t>(body.size()));
  return body;
}

// ---- JSONPayloadBuilder ----------------------------------------------------------

JSONPayloadBuilder::JSONPayloadBuilder(bool share) : shareAndLockBuffers_(share) {
  if (share) {
    input_.reserve(4096);
    output_.reserve(4096);
  }
}

std::unique_ptr<JSONPayloadBuilder> NewJSONPayloadBuilder(bool share) {
  return std::make_unique<JSONPayloadBuilder>(share);
}

std::expected<marshaler::Payloads, util::Error> JSONPayloadBuilder::Build(marshaler::StreamJSONMarshaler& m) {
  return BuildWithOnErrItemTooBigPolicy(m, DropOversizedItem);
}

// The room of each shared buffer kept from one build to the next.
constexpr size_t kKeptSharedBufferBytes = 1 << 20;

std::expected<marshaler::Payloads, util::Error> JSONPayloadBuilder::BuildWithOnErrItemTooBigPolicy(
    marshaler::StreamJSONMarshaler& m, OnErrItemTooBigPolicy policy) {
  if (shareAndLockBuffers_) {
    auto& sc = SC();
    sc.blocking_tasks->Inc();
    sc.CompressorLocks->Add(1);
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    sc.TotalLockTime.Add(Since(start));
    sc.blocking_tasks->Dec();
    sc.CompressorLocks->Add(-1);
    input_.clear();
    output_.clear();
    auto result = build(m, policy, input_, output_);
    // A build of many bodies (a cluster's state) grows both buffers to the
    // payload limits, megabytes each: that room goes back when it ends
    // instead of staying resident until the next such build. Builds of
    // ordinary size keep theirs.
    if (input_.capacity() > kKeptSharedBufferBytes) std::string().swap(input_);
    if (output_.capacity() > kKeptSharedBufferBytes) std::string().swap(output_);
    return result;
  }
  std::string input, output;
  input.reserve(static_cast<size_t>(inputSizeHint_.load(std::memory_order_relaxed)));
  output.reserve(static_cast<size_t>(outputSizeHint_.load(std::memory_order_relaxed)));
  auto result = build(m, policy, input, output);
  if (result) {
    inputSizeHint_.store(static_cast<int64_t>(input.capacity()), std::memory_order_relaxed);
    outputSizeHint_.store(static_cast<int64_t>(output.capacity()), std::memory_order_relaxed);
  }
  return result;
}

std::expected<marshaler::Payloads, util::Error> JSONPayloadBuilder::build(marshaler::StreamJSONMarshaler& m,
                                                                          OnErrItemTooBigPolicy policy,
                                                                          std::string& input, std::string& output) {
  auto& sc = SC();
  sc.TotalCalls.Add(1);
  const int count = m.Len();
  const auto start = std::chrono::steady_clock::now();
  marshaler::Payloads payloads;
  // Items accepted, counted once when the build ends however it ends.
  struct ItemCount {
    IntVar& var;
    int64_t n = 0;
    ~ItemCount() {
      if (n > 0) var.Add(n);
    }
  } items{sc.TotalItems};

  marshaler::JsonStream stream(4096);
  if (auto err = m.WriteHeader(stream)) return std::unexpected(err);
  const std::string header(stream.Buffer());
  stream.Reset();
  if (auto err = m.WriteFooter(stream)) return std::unexpected(err);
  const std::string footer(stream.Buffer());

  auto compressor = NewCompressor(input, output, header, footer, ",");
  if (!compressor) return std::unexpected(compressor.error());

  for (int i = 0; i < count;) {
    stream.Reset();
    util::Error werr = m.WriteItem(stream, i);
    if (!werr) werr = stream.error();  // never send a malformed item
    if (werr) {
      const auto& err = werr;
      log::Warnf("error marshalling an item, skipping: %s", err);
      sc.WriteItemErrors.Add(1);
      ++i;
      continue;
    }
    util::Error err = (*compressor)->AddItem(stream.Buffer());
    if (!err) {
      ++items.n;
      ++i;
      continue;
    }
    if (err == PayloadFullError()) {
      sc.PayloadFulls.Add(1);
      auto body = (*compressor)->Close();
      if (!body) return std::unexpected(body.error());
      payloads.push_back(forwarder::MakePayload(std::move(*body)));
      compressor = NewCompressor(input, output, header, footer, ",");
      if (!compressor) return std::unexpected(compressor.error());
      continue;  // the same item again
    }
    if (err == ItemTooBigError() && policy == FailOnOversizedItem) return std::unexpected(ItemTooBigError());
    log::Warnf("Dropping an item, %s: %s", m.DescribeItem(i), err);
    sc.ItemDrops.Add(1);
    ++i;
    if ((*compressor)->broken()) {
      // A compression error leaves this body unfinishable: its items are
      // lost, but the bodies closed before stay, and the build goes on
      // with a fresh body.
      compressor = NewCompressor(input, output, header, footer, ",");
      if (!compressor) return std::unexpected(compressor.error());
    }
  }
  auto body = (*compressor)->Close();
  if (!body) return std::unexpected(body.error());
  payloads.push_back(forwarder::MakePayload(std::move(*body)));
  sc.TotalSerializationTime.Add(Since(start));
  return payloads;
}

}  // namespace kelvane::stream
