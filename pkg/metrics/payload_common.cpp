/*
 * Packs serialized items into compressed payloads and holds the counters of the payload writers.
 * CompressItems pulls items one at a time through the caller's write function, feeds them to the
 * open compressor and closes it when full, so payloads come out in item order. Losses go through
 * the Count functions, which raise an expvar and a telemetry counter together.
 */
#include "pkg/metrics/payload_common.h"

#include "pkg/metrics/sketch_series_expvars.h"
#include "pkg/serializer/stream/stream.h"
#include "pkg/util/log/log.h"

namespace kelvane::metrics::payload {

namespace {

// Falls back to a no-op counter when registration fails, so callers can call Inc() without a null
// check.
std::shared_ptr<telemetry::Counter> NewCounter(std::string_view subsystem, std::string_view name,
                                               std::vector<std::string> labels, std::string_view help) {
  auto c = telemetry::NewCounterWithOpts(subsystem, name, std::move(labels), help, telemetry::Options{});
  if (!c) {
    log::Errorf("%s", c.error());
    return telemetry::NoOpCounter();
  }
  return *c;
}

// A failed publish is only logged: the map stays in Counters and can still be added to.
void Publish(std::string_view name, const std::shared_ptr<expvar::Map>& m) {
  if (auto err = expvar::Publish(name, m)) log::Errorf("%s", err);
}

}  // namespace

Counters& C() {
  // The package's set-up order: events, series, service checks, sketches.
  static Counters* c = [] {
    // Not deleted, so the counters stay usable while other statics are destroyed at exit. The
    // static's initialiser runs once even when threads race for the first call.
    auto* c = new Counters();
    c->event->Init();
    Publish("Event", c->event);
    c->event_split = NewCounter("metrics", "event_split", {"action"}, "Events action split");
    Publish("series", c->series);
    c->series_split = NewCounter("metrics", "series_split", {"action"}, "Series split");
    Publish("ServiceCheck", c->serviceCheck);
    c->service_check_split = NewCounter("metrics", "service_check_split", {"action"}, "Service check split");
    c->sketch_too_big = NewCounter("sketch_series", "sketch_too_big", {},
                                   "Number of payloads dropped because they were too big for the stream compressor");
    c->payload_full = NewCounter("sketch_series", "payload_full", {},
                                 "How many times we've hit a 'payload is full' in the stream compressor");
    c->unexpected_item_drops =
        NewCounter("sketch_series", "unexpected_item_drops", {}, "Items dropped in the stream compressor");
    // The result is ignored: the call just makes the sketch variables' set-up come last.
    SketchSeriesVars();
    return c;
  }();
  return *c;
}

void CountPayloadFull() {
  SketchSeriesVars().PayloadFull->Add(1);
  C().payload_full->Inc();
}
void CountItemTooBig() {
  SketchSeriesVars().ItemTooBig->Add(1);
  C().sketch_too_big->Inc();
}
void CountUnexpectedItemDrop() {
  SketchSeriesVars().UnexpectedItemDrops->Add(1);
  C().unexpected_item_drops->Inc();
}

std::expected<marshaler::Payloads, util::Error> CompressItems(
    marshaler::BufferContext& ctx, std::string_view footer, size_t count,
    util::Error (*write)(const void* self, size_t i, std::string& buf), const void* self,
    const CompressorFactory& factory) {
  marshaler::Payloads payloads;
  size_t in_open_payload = 0;
  // To be called once the previous payload is closed or given up: it zeroes the item count, and
  // the default compressors share ctx's buffers.
  auto start = [&] {
    in_open_payload = 0;
    if (factory) return factory(ctx, footer);
    return stream::NewCompressor(ctx.CompressorInput, ctx.CompressorOutput, "", footer, "");
  };
  auto compressor = start();
  if (!compressor) return std::unexpected(compressor.error());

  // An unexpected compressor error drops the item (counted). When it left
  // the open payload unfinishable, that payload's items are counted as
  // dropped and a new payload is started; payloads closed before are
  // always kept.
  auto unexpected = [&](const util::Error& err) -> util::Error {
    CountUnexpectedItemDrop();
    if ((*compressor)->broken()) {
      log::Warnf("Dropping an item and the %d items of its payload, %s", in_open_payload, err);
      // Must read in_open_payload before start() zeroes it. With items 3 and 4 in the payload when
      // item 5 breaks it, this adds 2 to the 1 counted above: 3 drops.
      for (size_t k = 0; k < in_open_payload; ++k) CountUnexpectedItemDrop();
      compressor = start();
      if (!compressor) return compressor.error();
    } else {
      log::Warnf("Dropping an item, %s", err);
    }
    return {};
  };

  for (size_t i = 0; i < count; ++i) {
    std::string& buf = ctx.PrecompressionBuf;
    buf.clear();
    // A writer error ends the whole call, and the payloads closed so far are lost with it.
    if (auto err = write(self, i, buf)) return std::unexpected(err);
    util::Error err = (*compressor)->AddItem(buf);
    if (!err) {
      ++in_open_payload;
      continue;
    }
    if (err == stream::PayloadFullError()) {
      CountPayloadFull();
      auto body = (*compressor)->Close();
      if (!body) return std::unexpected(body.error());
      payloads.push_back(forwarder::MakePayload(std::move(*body)));
      compressor = start();
      if (!compressor) return std::unexpected(compressor.error());
      // buf still holds item i, so it is not written again. A second failure falls through to the
      // checks below, where a repeated payload-full error counts as unexpected instead of being
      // retried forever.
      err = (*compressor)->AddItem(buf);
      if (!err) {
        ++in_open_payload;
        continue;
      }
    }
    if (err == stream::ItemTooBigError()) {
      CountItemTooBig();
      continue;
    }
    if (auto fatal = unexpected(err)) return std::unexpected(fatal);
  }
  // Runs even when count is 0, so success yields at least one payload.
  auto body = (*compressor)->Close();
  if (!body) return std::unexpected(body.error());
  payloads.push_back(forwarder::MakePayload(std::move(*body)));
  return payloads;
}

}  // namespace kelvane::metrics::payload
