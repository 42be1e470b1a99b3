// Events, optionally tied to topology elements by an EventContext.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::util {
class JsonWriter;
}  // namespace kelvane::util

namespace kelvane::metrics {

// "normal" or "low".
using EventPriority = std::string;
inline constexpr std::string_view kEventPriorityNormal = "normal";
inline constexpr std::string_view kEventPriorityLow = "low";

// "error", "warning", "info" or "success".
using EventAlertType = std::string;
inline constexpr std::string_view kEventAlertTypeError = "error";
inline constexpr std::string_view kEventAlertTypeWarning = "warning";
inline constexpr std::string_view kEventAlertTypeInfo = "info";
inline constexpr std::string_view kEventAlertTypeSuccess = "success";

struct SourceLink {
  std::string Title;
  std::string URL;
};

struct EventContext {
  std::string SourceIdentifier;
  std::vector<std::string> ElementIdentifiers;
  std::string Source;
  std::string Category;
  // Free-form data: each value is one JSON text (`"x"`, `1`, `{"a":[1]}`).
  std::map<std::string, std::string> Data;
  std::vector<SourceLink> SourceLinks;
};

// Writes "context": {...}, the context's JSON form inside an event object;
// the same in the event payload and in an event's text form.
void WriteEventContext(util::JsonWriter& w, const EventContext& c);

struct Event {
  std::string Title;
  std::string Text;
  // Whole seconds since the Unix epoch.
  int64_t Ts = 0;
  EventPriority Priority;
  std::string Host;
  std::vector<std::string> Tags;
  EventAlertType AlertType;
  std::string AggregationKey;
  std::string SourceTypeName;
  std::string EventType;
  // Origin of the sender, as in MetricSample; never serialised.
  std::string OriginID;
  std::string K8sOriginID;
  std::string Cardinality;
  // Absent when the event is not tied to topology elements.
  std::shared_ptr<::kelvane::metrics::EventContext> EventContext;

  // The event as JSON text. When it cannot be encoded (a Data value that
  // is not one JSON text) the error is printed on standard output and the
  // result is {"error": "<error text>"}.
  std::string String() const;
  // The same JSON form onto a writer (whose error then records the failure).
  void WriteJson(util::JsonWriter& w) const;
};

using Events = std::vector<Event>;

}  // namespace kelvane::metrics
