// The aggregator module's callbacks: metrics, service checks, histogram
// buckets and event-platform events go to the check's sender; events go
// through the check's handler, which may hold them in a transaction.
#include <string>
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/metrics/event.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::python {
namespace {

// Turns a missing field into empty text, because building a std::string from a null pointer is
// undefined. The key is used only for the trace message.
std::string eventParseString(const char* value, const char* key) {
  if (value == nullptr) {
    log::Tracef("Can't parse value for key '%s' in event submitted from python check", std::string(key));
    return "";
  }
  return value;
}

}  // namespace

// Looks up the check's sender by ID on each call, copies the C strings and arrays, and picks the
// sender method from the type code. A missing sender is logged and the sample dropped, as in the
// other submit callbacks below.
void SubmitMetric(char* checkID, int32_t metricType, char* name, double value, char** tags, char* hostname,
                  uint8_t flushFirstValue) {
  auto sender = aggregator::GetSender(FromC(checkID));
  // Two failures end here: the lookup returned an error, or it succeeded with a null sender. The
  // message has to tell them apart, since error() may only be called when the lookup failed.
  if (!sender || *sender == nullptr) {
    (void)log::Errorf("Error submitting metric to the Sender: %v", sender ? util::Error("no sender") : sender.error());
    return;
  }
  std::string metric = FromC(name);
  std::string host = FromC(hostname);
  std::vector<std::string> tagList = cStringArrayToSlice(tags);
  aggregator::Sender& s = **sender;
  // The numbers are a contract with the calling runtime: changing a case would silently send, for
  // example, a rate as a count.
  switch (metricType) {
    case 0:
      s.Gauge(metric, value, host, tagList);
      break;
    case 1:
      s.Rate(metric, value, host, tagList);
      break;
    case 2:
      s.Count(metric, value, host, tagList);
      break;
    case 3:
      // The only type here that uses flushFirstValue; the others ignore it.
      s.MonotonicCountWithFlushFirstValue(metric, value, host, tagList, flushFirstValue != 0);
      break;
    case 4:
      s.Counter(metric, value, host, tagList);
      break;
    case 5:
      s.Histogram(metric, value, host, tagList);
      break;
    case 6:
      s.Historate(metric, value, host, tagList);
      break;
    default:
      break;  // unknown codes are dropped without a word
  }
}

// The status is cast and not mapped, so the caller's numbers have to match those of
// metrics::ServiceCheckStatus.
void SubmitServiceCheck(char* checkID, char* name, int32_t status, char** tags, char* hostname, char* message) {
  auto sender = aggregator::GetSender(FromC(checkID));
  if (!sender || *sender == nullptr) {
    (void)log::Errorf("Error submitting metric to the Sender: %v", sender ? util::Error("no sender") : sender.error());
    return;
  }
  (*sender)->ServiceCheck(FromC(name), static_cast<metrics::ServiceCheckStatus>(status), FromC(hostname),
                          cStringArrayToSlice(tags), FromC(message));
}

// The bounds are widened from float to double, which keeps the float's rounding: 0.1f arrives as
// about 0.1000000015. Both flags count as set for any value other than 0.
void SubmitHistogramBucket(char* checkID, char* name, int64_t value, float lowerBound, float upperBound,
                           int32_t monotonic, char* hostname, char** tags, uint8_t flushFirstValue) {
  auto sender = aggregator::GetSender(FromC(checkID));
  if (!sender || *sender == nullptr) {
    (void)log::Errorf("Error submitting histogram bucket to the Sender: %v",
                      sender ? util::Error("no sender") : sender.error());
    return;
  }
  (*sender)->HistogramBucket(FromC(name), value, static_cast<double>(lowerBound), static_cast<double>(upperBound),
                             monotonic != 0, FromC(hostname), cStringArrayToSlice(tags), flushFirstValue != 0);
}

// The raw event is handed on as text; nothing here parses it or checks the event type.
void SubmitEventPlatformEvent(char* checkID, char* rawEvent, char* eventType) {
  auto sender = aggregator::GetSender(FromC(checkID));
  if (!sender || *sender == nullptr) {
    (void)log::Errorf("Error submitting event platform event to the Sender: %v",
                      sender ? util::Error("no sender") : sender.error());
    return;
  }
  (*sender)->EventPlatformEvent(FromC(rawEvent), FromC(eventType));
}

// Copies the record field by field into a metrics::Event, so the event does not depend on the
// caller's memory once this returns. Missing text fields become empty strings and do not stop the
// event.
void SubmitEvent(char* checkID, event_record_t* event) {
  std::string id = FromC(checkID);
  // A null record is dropped without a log line, before any field is read.
  if (event == nullptr) return;
  metrics::Event e;
  e.Title = eventParseString(event->title, "msg_title");
  e.Text = eventParseString(event->text, "msg_text");
  e.Ts = static_cast<int64_t>(event->ts);
  e.Priority = eventParseString(event->priority, "priority");
  e.Host = eventParseString(event->host, "host");
  e.Tags = cStringArrayToSlice(event->tags);
  e.AlertType = eventParseString(event->alert_type, "alert_type");
  e.AggregationKey = eventParseString(event->aggregation_key, "aggregation_key");
  e.SourceTypeName = eventParseString(event->source_type_name, "source_type_name");
  auto manager = check::handler::GetCheckManager();
  // Without a manager the handler is null as well, so the single test below covers both cases.
  auto handler = manager ? manager->GetCheckHandler(id) : nullptr;
  if (handler == nullptr) return;  // the manager logged why
  // The handler, and not this function, decides when the event goes out. The event is moved, so it
  // must not be used after this call.
  handler->SubmitEvent(std::move(e));
}

}  // namespace kelvane::collector::python
