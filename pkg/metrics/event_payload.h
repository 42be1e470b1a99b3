// The payload forms of a list of events:
//   - the v1 intake body in one piece (MarshalJSON): {"apiKey":"",
//     "events":{<source type>:[..]},"internalHostname":..};
//   - the same body streamed, one item per source type
//     (CreateSingleMarshaler) or one marshaler per source type with one
//     item per event (CreateMarshalersBySourceType);
//   - the relaypack EventsPayload protobuf body (Marshal);
//   - cutting into smaller lists (SplitPayload);
//   - the grouping for the transactional intake (IntakeFormat).
// The source type of an event is its SourceTypeName, or "api".
//
//   auto m = metrics::NewEventsMarshaler(std::move(events));
//   auto single = m->CreateSingleMarshaler();
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/event.h"
#include "pkg/serializer/marshaler/marshaler.h"

namespace kelvane::metrics {

// Where the host name of the event bodies comes from; the default asks the
// hostname service (an error gives the empty name).
using HostnameFunc = std::function<std::string()>;

class EventsMarshaler final : public marshaler::EventsStreamJSONMarshaler {
 public:
  explicit EventsMarshaler(Events events, HostnameFunc hostname = nullptr);
  EventsMarshaler(std::shared_ptr<const Events> events, HostnameFunc hostname);

  std::vector<std::unique_ptr<marshaler::StreamJSONMarshaler>> CreateMarshalersBySourceType() const override;
  std::unique_ptr<marshaler::StreamJSONMarshaler> CreateSingleMarshaler() const override;
  [[nodiscard]] std::expected<std::string, util::Error> Marshal() const override;
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  // Always fails: "Events MarshalSplitCompress is not implemented".
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;

  // Source type -> events, each group in input order.
  std::map<std::string, std::vector<const Event*>> getEventsBySourceType() const;
  const Events& events() const { return *events_; }

 private:
  std::shared_ptr<const Events> events_;
  HostnameFunc hostname_;
};

std::unique_ptr<EventsMarshaler> NewEventsMarshaler(Events events, HostnameFunc hostname = nullptr);

// The events of a check run for the transactional intake.
struct IntakeEvents {
  Events events;
  // Source type -> copies of its events, in order.
  std::map<std::string, std::vector<Event>> IntakeFormat() const;
};

}  // namespace kelvane::metrics
