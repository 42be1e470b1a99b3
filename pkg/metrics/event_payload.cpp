/*
 * Turns a list of events into JSON, protobuf or smaller lists, with the JSON forms grouped by
 * source type. EventsMarshaler shares one const list with the stream marshalers it creates, whose
 * groups point into that list. A stream is written as header, items, footer, in that order,
 * because the header leaves brackets open for the footer to close. Operations on a whole body pass
 * from a stream marshaler to an inner EventsMarshaler that holds a copy of its events.
 */
#include "pkg/metrics/event_payload.h"

#include <algorithm>

#include "pkg/metrics/payload_common.h"
#include "pkg/metrics/service_check_payload.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/json/raw_object_writer.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"
#include "relaypack/relaypack.h"

namespace kelvane::metrics {

namespace {

// The fallback serves grouping alone: an event without a source type goes under the "api" key,
// while the JSON writers below leave out its empty source_type_name.
std::string SourceType(const Event& e) { return e.SourceTypeName.empty() ? "api" : e.SourceTypeName; }

std::string DefaultHostname() {
  auto h = hostname::GetHostname(util::Background());
  return h ? *h : std::string();
}

struct Group {
  std::string sourceType;
  std::vector<const Event*> events;
};

// Groups in order of first appearance; events in input order.
std::vector<Group> GroupBySourceType(const Events& events) {
  std::vector<Group> groups;
  for (const Event& e : events) {
    std::string st = SourceType(e);
    // A linear search in a vector keeps first-appearance order, which a std::map would lose.
    // Source types nginx, api, nginx give nginx with events 0 and 2, then api with event 1.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.sourceType == st; });
    if (it == groups.end()) {
      groups.push_back({std::move(st), {}});
      // push_back may have moved the storage, so the iterator is taken afresh.
      it = groups.end() - 1;
    }
    it->events.push_back(&e);
  }
  return groups;
}

void writeEventsHeader(marshaler::JsonStream& s) { s.Raw('{').Key("apiKey").String("").Raw(',').Key("events").Raw('{'); }

// Closes the events object first, so anything opened inside it must be closed already. The
// hostname function is called anew for each footer.
void writeEventsFooter(marshaler::JsonStream& s, const HostnameFunc& hostname) {
  s.Raw("},").Key("internalHostname").String(hostname());
  s.Raw('}');
}

// Streamed form of one event. It leaves out EventContext, which WriteEventRecord includes; the
// other fields, their order and the omission of empty ones match, so a field change belongs in
// both. Title, text, timestamp and host appear even when empty or zero.
void writeEvent(const Event& e, marshaler::JsonStream& s) {
  json::BasicRawObjectWriter<marshaler::JsonStream> w(s);
  (void)w.StartObject();
  w.AddStringField("msg_title", e.Title, json::KeepEmptyString);
  w.AddStringField("msg_text", e.Text, json::KeepEmptyString);
  w.AddInt64Field("timestamp", e.Ts);
  w.AddStringField("priority", e.Priority, json::OmitEmptyString);
  w.AddStringField("host", e.Host, json::KeepEmptyString);
  if (!e.Tags.empty()) {
    (void)w.StartArrayField("tags");
    for (const auto& tag : e.Tags) w.AddStringValue(tag);
    (void)w.FinishArrayField();
  }
  w.AddStringField("alert_type", e.AlertType, json::OmitEmptyString);
  w.AddStringField("aggregation_key", e.AggregationKey, json::OmitEmptyString);
  w.AddStringField("source_type_name", e.SourceTypeName, json::OmitEmptyString);
  w.AddStringField("event_type", e.EventType, json::OmitEmptyString);
  (void)w.FinishObject();
}

// The record's JSON form, context included.
void WriteEventRecord(util::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Key("msg_title").String(e.Title);
  w.Key("msg_text").String(e.Text);
  w.Key("timestamp").Int(e.Ts);
  if (!e.Priority.empty()) w.Key("priority").String(e.Priority);
  w.Key("host").String(e.Host);
  if (!e.Tags.empty()) w.Key("tags").Value(e.Tags);
  if (!e.AlertType.empty()) w.Key("alert_type").String(e.AlertType);
  if (!e.AggregationKey.empty()) w.Key("aggregation_key").String(e.AggregationKey);
  if (!e.SourceTypeName.empty()) w.Key("source_type_name").String(e.SourceTypeName);
  if (!e.EventType.empty()) w.Key("event_type").String(e.EventType);
  if (e.EventContext) WriteEventContext(w, *e.EventContext);
  w.EndObject();
}

// The marshalers below answer the Events operations by applying them to
// the events they hold.
class EventsDelegate {
 protected:
  // Copies the events in the order of mine, so whole-body operations cover just this marshaler's
  // events. The pointers in mine must refer to events that all keeps alive.
  EventsDelegate(std::shared_ptr<const Events> all, std::vector<const Event*> mine, HostnameFunc hostname)
      : all_(std::move(all)), hostname_(std::move(hostname)) {
    Events copy;
    copy.reserve(mine.size());
    for (const Event* e : mine) copy.push_back(*e);
    // Passes the member, as the hostname parameter has been moved from.
    whole_ = std::make_unique<EventsMarshaler>(std::make_shared<const Events>(std::move(copy)), hostname_);
  }
  std::shared_ptr<const Events> all_;  // keeps the pointed-to events alive
  HostnameFunc hostname_;
  std::unique_ptr<EventsMarshaler> whole_;
};

// One item per source type.
class eventsBySourceTypeMarshaler final : public marshaler::StreamJSONMarshaler, private EventsDelegate {
 public:
  // The base is initialised before groups_, so Flatten reads the groups before they are moved. For
  // nginx, api, nginx the inner copy holds both nginx events first, then the api one.
  eventsBySourceTypeMarshaler(std::shared_ptr<const Events> all, std::vector<Group> groups, HostnameFunc hostname)
      : EventsDelegate(all, Flatten(groups), std::move(hostname)), groups_(std::move(groups)) {}

  std::string DescribeItem(int i) const override {
    if (i < 0 || i >= Len()) return "out of range";
    return util::Sprintf("Source type: %s, events count: %d", groups_[i].sourceType, groups_[i].events.size());
  }
  int Len() const override { return static_cast<int>(groups_.size()); }
  std::expected<std::string, util::Error> MarshalJSON() const override { return whole_->MarshalJSON(); }
  std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(marshaler::BufferContext& ctx) const override {
    return whole_->MarshalSplitCompress(ctx);
  }
  std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override {
    return whole_->SplitPayload(times);
  }
  util::Error WriteHeader(marshaler::JsonStream& s) override {
    writeEventsHeader(s);
    return s.Flush();
  }
  util::Error WriteFooter(marshaler::JsonStream& s) override {
    writeEventsFooter(s, hostname_);
    return s.Flush();
  }
  // An item is a source type's key with its complete array, so one source type cannot be divided
  // between bodies. Commas between events are written here; the comma between items is left to the
  // code driving the stream.
  util::Error WriteItem(marshaler::JsonStream& s, int i) override {
    if (i < 0 || i >= Len()) return util::Error("out of range");
    s.Key(groups_[i].sourceType).Raw('[');
    for (size_t k = 0; k < groups_[i].events.size(); ++k) {
      if (k) s.Raw(',');
      writeEvent(*groups_[i].events[k], s);
    }
    s.Raw(']');
    return s.Flush();
  }

 private:
  static std::vector<const Event*> Flatten(const std::vector<Group>& groups) {
    std::vector<const Event*> out;
    for (const auto& g : groups) out.insert(out.end(), g.events.begin(), g.events.end());
    return out;
  }
  std::vector<Group> groups_;
};

// One source type, one item per event.
class eventsMarshaler final : public marshaler::StreamJSONMarshaler, private EventsDelegate {
 public:
  eventsMarshaler(std::shared_ptr<const Events> all, Group group, HostnameFunc hostname)
      : EventsDelegate(all, group.events, std::move(hostname)), group_(std::move(group)) {}

  std::string DescribeItem(int i) const override {
    if (i < 0 || i >= Len()) return "out of range";
    const Event& e = *group_.events[i];
    // Shows the event's own field, not the group's name, so an event grouped under the fallback
    // prints an empty source type.
    return util::Sprintf("Title: %s, Text: %s, Source Type: %s", e.Title, e.Text, e.SourceTypeName);
  }
  int Len() const override { return static_cast<int>(group_.events.size()); }
  std::expected<std::string, util::Error> MarshalJSON() const override { return whole_->MarshalJSON(); }
  std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(marshaler::BufferContext& ctx) const override {
    return whole_->MarshalSplitCompress(ctx);
  }
  std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override {
    return whole_->SplitPayload(times);
  }
  // The source type's array opens in the header and closes in the footer, which makes each body
  // complete by itself and lets an item be a single event object.
  util::Error WriteHeader(marshaler::JsonStream& s) override {
    writeEventsHeader(s);
    s.Key(group_.sourceType).Raw('[');
    return s.Flush();
  }
  util::Error WriteFooter(marshaler::JsonStream& s) override {
    s.Raw(']');
    writeEventsFooter(s, hostname_);
    return s.Flush();
  }
  util::Error WriteItem(marshaler::JsonStream& s, int i) override {
    if (i < 0 || i >= Len()) return util::Error("out of range");
    writeEvent(*group_.events[i], s);
    return s.Flush();
  }

 private:
  Group group_;
};

}  // namespace

EventsMarshaler::EventsMarshaler(Events events, HostnameFunc hostname)
    : EventsMarshaler(std::make_shared<const Events>(std::move(events)), std::move(hostname)) {}

// Replaces an empty function with the default, since calling an empty std::function throws and
// hostname_ is called unchecked. The events pointer must not be null: the methods dereference it
// directly.
EventsMarshaler::EventsMarshaler(std::shared_ptr<const Events> events, HostnameFunc hostname)
    : events_(std::move(events)), hostname_(hostname ? std::move(hostname) : HostnameFunc(DefaultHostname)) {}

// The map sorts by name, so MarshalJSON puts api before nginx even if an nginx event came first,
// unlike the streamed forms.
std::map<std::string, std::vector<const Event*>> EventsMarshaler::getEventsBySourceType() const {
  std::map<std::string, std::vector<const Event*>> out;
  for (const Event& e : *events_) out[SourceType(e)].push_back(&e);
  return out;
}

std::unique_ptr<marshaler::StreamJSONMarshaler> EventsMarshaler::CreateSingleMarshaler() const {
  return std::make_unique<eventsBySourceTypeMarshaler>(events_, GroupBySourceType(*events_), hostname_);
}

std::vector<std::unique_ptr<marshaler::StreamJSONMarshaler>> EventsMarshaler::CreateMarshalersBySourceType() const {
  std::vector<std::unique_ptr<marshaler::StreamJSONMarshaler>> out;
  auto groups = GroupBySourceType(*events_);
  // An empty list still yields one marshaler, so a body with an empty events object can be built.
  // eventsMarshaler would not fit here, as its header needs a source type.
  if (groups.empty()) {
    out.push_back(std::make_unique<eventsBySourceTypeMarshaler>(events_, std::vector<Group>{}, hostname_));
    return out;
  }
  // Moving a group moves its name and pointers only. The events stay in the shared list, which
  // each new marshaler co-owns and can use after this object is gone.
  for (auto& g : groups) out.push_back(std::make_unique<eventsMarshaler>(events_, std::move(g), hostname_));
  return out;
}

std::expected<std::string, util::Error> EventsMarshaler::MarshalJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("apiKey").String("");
  w.Key("events").BeginObject();
  for (const auto& [st, list] : getEventsBySourceType()) {
    w.Key(st).BeginArray();
    for (const Event* e : list) WriteEventRecord(w, *e);
    w.EndArray();
  }
  w.EndObject();
  w.Key("internalHostname").String(hostname_());
  w.EndObject();
  if (auto err = w.Finish()) return std::unexpected(err);
  out.push_back('\n');
  return out;
}

std::expected<std::string, util::Error> EventsMarshaler::Marshal() const {
  relaypack::EventsPayload pb;
  pb.Events.reserve(events_->size());
  for (const Event& e : *events_) {
    // Fields are given by position and must follow the protobuf event's member order. EventType
    // and EventContext are not carried, and an empty SourceTypeName stays empty.
    pb.Events.push_back({e.Title, e.Text, e.Ts, e.Priority, e.Host, e.Tags, e.AlertType, e.AggregationKey,
                         e.SourceTypeName});
  }
  // Makes the metadata present though empty, so it is encoded even when there are no events.
  pb.Metadata.emplace();
  return pb.Marshal();
}

std::expected<marshaler::Payloads, util::Error> EventsMarshaler::MarshalSplitCompress(
    marshaler::BufferContext&) const {
  return std::unexpected(util::Error("Events MarshalSplitCompress is not implemented"));
}

std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> EventsMarshaler::SplitPayload(
    int times) const {
  auto& c = payload::C();
  c.event->Add("TimesSplit", 1);
  c.event_split->Inc({"times_split"});
  // The clamp comes before the cast because -1 would become a huge size_t and make the list count
  // as shorter. With 3 events, times 5 is counted and times 3 is not.
  if (events_->size() < static_cast<size_t>(std::max(times, 0))) {
    c.event->Add("EventsShorter", 1);
    c.event_split->Inc({"shorter"});
  }
  std::vector<std::unique_ptr<marshaler::AbstractMarshaler>> pieces;
  for (auto& piece : CutInOrder(*events_, times)) {
    pieces.push_back(std::make_unique<EventsMarshaler>(std::move(piece), hostname_));
  }
  return pieces;
}

std::unique_ptr<EventsMarshaler> NewEventsMarshaler(Events events, HostnameFunc hostname) {
  return std::make_unique<EventsMarshaler>(std::move(events), std::move(hostname));
}

std::map<std::string, std::vector<Event>> IntakeEvents::IntakeFormat() const {
  std::map<std::string, std::vector<Event>> out;
  for (const Event& e : events) out[SourceType(e)].push_back(e);
  return out;
}

}  // namespace kelvane::metrics
