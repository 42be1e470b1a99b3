// Statsd packets through the worker's path: cut into messages, parsed,
// enriched, keyed ahead with the parser's cached tags-field hash as the
// server does, and added to a time sampler. The key computed ahead must
// equal the one the resolver computes from the sample's final name, host
// and tags.
//
// Input: one byte of options, then the packet.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/aggregator/context_resolver.h"
#include "pkg/aggregator/time_sampler.h"
#include "pkg/metrics/event.h"
#include "pkg/metrics/service_check.h"
#include "pkg/zepstatsd/enrich.h"
#include "pkg/zepstatsd/parser.h"
#include "pkg/zepstatsd/server_impl.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace zs = kelvane::zepstatsd;
namespace agg = kelvane::aggregator;
namespace metrics = kelvane::metrics;

namespace {

struct Options {
  bool extraTags;
  bool prefix;
  bool hostname;
  bool eol;
  int64_t internerSize;
};

Options ReadOptions(uint8_t b) {
  return Options{(b & 1) != 0, (b & 2) != 0, (b & 4) != 0, (b & 8) != 0, (b & 16) != 0 ? 4 : 4096};
}

zs::EnrichSettings MakeSettings(const Options& o) {
  zs::EnrichSettings s;
  if (o.extraTags) s.SetExtraTags({"env:fuzz", "host:extra"});
  if (o.prefix) {
    s.metricPrefix = "ns.";
    s.metricPrefixBlacklist = {"sys."};
  }
  if (o.hostname) s.defaultHostname = "fuzzhost";
  s.metricBlocklist = {"blocked.metric"};
  return s;
}

// The key a resolver computes for the sample, from its name, host and tags.
uint64_t FreshKey(const metrics::MetricSample& s) {
  metrics::MetricSample copy = s;
  copy.ContextKey.reset();
  copy.tagHashes.clear();
  agg::contextResolver resolver;
  return resolver.trackContext(copy, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Options opts = ReadOptions(data[0]);
  std::string_view contents(reinterpret_cast<const char*>(data) + 1, size - 1);

  static zs::float64ListPool pool(false);
  static zs::OriginTelemetryCache origins;
  const zs::EnrichSettings settings = MakeSettings(opts);
  zs::parser p(pool, opts.internerSize, false);
  agg::ContextKeyPrecomputer keys;
  zs::SampleList samples(16);
  agg::TimeSampler sampler(10);

  for (;;) {
    bool unterminated = false;
    auto msg = zs::NextMessage(contents, opts.eol, &unterminated);
    if (!msg) break;
    if (msg->empty()) continue;
    switch (zs::findMessageType(*msg)) {
      case zs::MessageType::MetricSampleType: {
        samples.clear();
        if (zs::parseMetricMessage(settings, origins, samples, p, *msg, "", false, nullptr)) break;
        // As the server's worker does: without a mapper the cached tags
        // field carries the hash of the sample's tags.
        zs::parser::TagListMemo* memo = p.lastTagListMemo();
        for (metrics::MetricSample& s : samples) {
          if (memo != nullptr && memo->set) {
            keys.Fill(s, memo->tagsHash);
          } else {
            const auto tagsHash = keys.Fill(s);
            if (memo != nullptr && tagsHash) *memo = zs::parser::TagListMemo{true, *tagsHash};
          }
          if (s.ContextKey) {
            const uint64_t fresh = FreshKey(s);
            KELVANE_FUZZ_CHECK(*s.ContextKey == fresh, "key computed ahead %llx != fresh key %llx for %.*s",
                               static_cast<unsigned long long>(*s.ContextKey), static_cast<unsigned long long>(fresh),
                               static_cast<int>(msg->size()), msg->data());
          }
        }
        sampler.addSamples({samples.begin(), samples.size()}, 1000);
        break;
      }
      case zs::MessageType::ServiceCheckType: {
        metrics::ServiceCheck sc;
        (void)zs::parseServiceCheckMessage(settings, p, *msg, "", sc);  // errors are part of the input space
        break;
      }
      case zs::MessageType::EventType: {
        metrics::Event ev;
        (void)zs::parseEventMessage(settings, p, *msg, "", ev);  // errors are part of the input space
        break;
      }
    }
  }
  auto flushed = sampler.flush(1020);
  (void)flushed;
  return 0;
}
