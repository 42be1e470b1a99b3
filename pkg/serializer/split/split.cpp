/*
 * Cuts an oversized payload into bodies that fit the intake by serializing, measuring and cutting
 * again. Payloads drives the work: it measures the whole through CheckSizeAndSerialize, and when a
 * limit is exceeded it asks marshalers for pieces and measures those in turn. The marshal function
 * passed in picks the wire form and is carried through to each serialization. One process-wide
 * Counters object, built on first use, records the outcomes for expvar and telemetry.
 */
#include "pkg/serializer/split/split.h"

#include <memory>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/compression/compression.h"
#include "pkg/util/log/log.h"

namespace kelvane::split {

namespace {

// Each event is counted twice, in an expvar Int and in a telemetry counter. The telemetry pointers
// start null and the methods below dereference them, so C() must fill them before it hands the
// object out.
struct Counters {
  std::shared_ptr<expvar::Map> map = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Int> not_too_big = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> too_big = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> total_loops = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> payload_drops = std::make_shared<expvar::Int>();
  std::shared_ptr<telemetry::Counter> tlmNotTooBig;
  std::shared_ptr<telemetry::Counter> tlmTooBig;
  std::shared_ptr<telemetry::Counter> tlmTotalLoops;
  std::shared_ptr<telemetry::Counter> tlmPayloadDrops;

  void NotTooBig() {
    not_too_big->Add(1);
    tlmNotTooBig->Inc();
  }
  void TooBig() {
    too_big->Add(1);
    tlmTooBig->Inc();
  }
  void TotalLoops() {
    total_loops->Add(1);
    tlmTotalLoops->Inc();
  }
  void PayloadDrops() {
    payload_drops->Add(1);
    tlmPayloadDrops->Inc();
  }
};

std::shared_ptr<telemetry::Counter> NewCounter(std::string_view name, std::string_view help) {
  auto c = telemetry::NewCounterWithOpts("splitter", name, {}, help, telemetry::Options{});
  if (!c) {
    log::Errorf("%s", c.error());
    return telemetry::NoOpCounter();
  }
  return *c;
}

// The local static runs its initializer once, even with concurrent first callers. The object is
// never deleted, so it stays usable during static destruction at exit.
Counters& C() {
  static Counters* c = [] {
    auto* c = new Counters();
    c->map->Set("NotTooBig", c->not_too_big);
    c->map->Set("TooBig", c->too_big);
    c->map->Set("TotalLoops", c->total_loops);
    c->map->Set("PayloadDrops", c->payload_drops);
    if (auto err = expvar::Publish("splitter", c->map)) log::Errorf("%s", err);
    c->tlmNotTooBig = NewCounter("not_too_big", "Splitter 'not too big' occurrences");
    c->tlmTooBig = NewCounter("too_big", "Splitter 'too big' occurrences");
    c->tlmTotalLoops = NewCounter("total_loops", "Splitter total loops run");
    c->tlmPayloadDrops = NewCounter("payload_drops", "Splitter payload drops");
    return c;
  }();
  return *c;
}

}  // namespace

std::expected<std::string, util::Error> JSONMarshalFct(const marshaler::AbstractMarshaler& m) {
  auto* j = dynamic_cast<const marshaler::JSONMarshaler*>(&m);
  if (!j) return std::unexpected(util::Error("the payload has no JSON form"));
  return j->MarshalJSON();
}

std::expected<std::string, util::Error> ProtoMarshalFct(const marshaler::AbstractMarshaler& m) {
  auto* p = dynamic_cast<const marshaler::ProtoMarshaler*>(&m);
  if (!p) return std::unexpected(util::Error("the payload has no protobuf form"));
  return p->Marshal();
}

Serialized serializeMarshaller(const marshaler::AbstractMarshaler& m, bool compress, MarshalFct fct) {
  Serialized s;
  auto raw = fct(m);
  if (!raw) {
    s.err = raw.error();
    return s;
  }
  if (!compress) {
    s.sent = std::move(*raw);
    return s;
  }
  auto zipped = compression::Compress(*raw);
  if (!zipped) {
    s.err = zipped.error();
    return s;
  }
  s.sent = std::move(*zipped);
  // Moved only after Compress has read it. Together with compressed_ this makes raw() return the
  // uncompressed bytes instead of sent.
  s.raw_ = std::move(*raw);
  s.compressed_ = true;
  return s;
}

Serialized CheckSizeAndSerialize(const marshaler::AbstractMarshaler& m, bool compress, MarshalFct fct) {
  Serialized s = serializeMarshaller(m, compress, fct);
  if (s.err) return s;
  // Without compression both sizes are the same and the 2 MiB test decides. With it, 65 MiB of raw
  // data that compresses to 1 MiB is still too big.
  s.too_big = s.sent.size() > kMaxPayloadSizeCompressed || s.raw().size() > kMaxPayloadSizeUnCompressed;
  return s;
}

std::expected<marshaler::Payloads, util::Error> Payloads(const marshaler::AbstractMarshaler& m, bool compress,
                                                         MarshalFct fct) {
  auto& counters = C();
  marshaler::Payloads result;
  Serialized whole = CheckSizeAndSerialize(m, compress, fct);
  if (whole.err) return std::unexpected(whole.err);
  if (!whole.too_big) {
    log::Debugf("The payload was not too big, returning the full payload");
    counters.NotTooBig();
    result.push_back(forwarder::MakePayload(std::move(whole.sent)));
    return result;
  }
  counters.TooBig();
  whole = Serialized{};

  // Pieces are owned here; the first pass works on the caller's marshaler.
  std::vector<std::unique_ptr<marshaler::AbstractMarshaler>> owned;
  std::vector<const marshaler::AbstractMarshaler*> to_cut{&m};
  int passes = 0;
  while (!to_cut.empty() && passes < kMaxSplitPasses) {
    counters.TotalLoops();
    auto work = std::move(to_cut);
    // Moving the unique_ptrs leaves the marshalers where they are, so the raw pointers in work
    // stay valid for as long as work_owned lives, which is this pass.
    auto work_owned = std::move(owned);
    to_cut.clear();
    owned.clear();
    for (const auto* cur : work) {
      Serialized s = serializeMarshaller(*cur, compress, fct);
      if (s.err) return std::unexpected(s.err);
      const size_t sent_len = s.sent.size();
      const size_t raw_len = s.raw().size();
      // 3,000,000 bytes sent from 12,000,000 raw give 1 + 1, plus half the ratio of 4, so 4
      // pieces. The ratio term also serves payloads that exceed just the raw limit: 100 MiB raw
      // and 1 MiB sent give 0 + 1 + 50 = 51.
      int64_t n = static_cast<int64_t>(sent_len / kMaxPayloadSizeCompressed) + 1;
      if (sent_len > 0) {
        n += static_cast<int64_t>(static_cast<double>(raw_len) / static_cast<double>(sent_len) * 0.5);
      }
      s = Serialized{};
      log::Debugf("split the payload into into %d chunks", n);
      auto pieces = cur->SplitPayload(static_cast<int>(n));
      if (!pieces) {
        log::Warnf("Some payloads could not be split, dropping them");
        counters.PayloadDrops();
        return std::unexpected(pieces.error());
      }
      log::Debugf("payload was split into %d chunks", pieces->size());
      for (auto& piece : *pieces) {
        Serialized ps = CheckSizeAndSerialize(*piece, compress, fct);
        // One failing piece is left out and its siblings still go on; it does not add to
        // PayloadDrops.
        if (ps.err) {
          log::Debugf("Error serializing a chunk: %s", ps.err);
          continue;
        }
        if (ps.too_big) {
          // The pointer is taken before the move, because piece is null afterwards.
          to_cut.push_back(piece.get());
          owned.push_back(std::move(piece));
          log::Debugf("chunk was not small enough: %v, marshallers are of length: %v", ps.sent.size(),
                      to_cut.size());
        } else {
          const size_t len = ps.sent.size();
          result.push_back(forwarder::MakePayload(std::move(ps.sent)));
          log::Debugf("chunk was small enough: %v, smallEnoughPayloads are of length: %v", len, result.size());
        }
      }
    }
    if (to_cut.empty()) {
      log::Debugf("marshallers was empty, breaking out of the loop");
      break;
    }
    log::Debugf("marshallers was not empty, running around the loop again");
    ++passes;
  }
  // Pieces are left here after the third pass. The drop counter rises by one per call, however
  // many pieces remain, and the bodies that did fit are still returned.
  if (!to_cut.empty()) {
    log::Warnf("Some payloads could not be split, dropping them");
    counters.PayloadDrops();
  }
  return result;
}

int64_t GetPayloadDrops() { return C().payload_drops->Value(); }

}  // namespace kelvane::split
