#include "pkg/taskwatch/util/log_sender.h"

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::util {
namespace {

std::string TagList(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); i++) out += (i ? " " : "") + tags[i];
  return out + "]";
}

void Line(const std::string& op, const std::string& m, double v, const std::string& h,
          const std::vector<std::string>& t) {
  log::Debug(MetricLine(op, m, v, h, t));
}

}  // namespace

std::string MetricLine(const std::string& op, const std::string& metric, double value, const std::string& host,
                       const std::vector<std::string>& tags) {
  return kelvane::util::Sprintf("Received %s: [%s, %s, %s, %s]", op, metric,
                                kelvane::util::Sprintf("%.6f", value), host, TagList(tags));
}

void LogSender::Commit() { log::Debug("Received Commit"); }
void LogSender::Count(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) {
  Line("Count", m, v, h, t);
}
void LogSender::Counter(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) {
  Line("Counter", m, v, h, t);
}
void LogSender::Event(metrics::Event e) { log::Debugf("Received Event: [%s]", e.String()); }
void LogSender::Gauge(std::string m, double v, std::string h, std::vector<std::string> t) { Line("Gauge", m, v, h, t); }
void LogSender::Histogram(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) {
  Line("Histogram", m, v, h, t);
}
void LogSender::HistogramBucket(const std::string& m, int64_t value, double lower, double upper, bool monotonic,
                                const std::string& h, const std::vector<std::string>& t, bool) {
  log::Debug(kelvane::util::Sprintf("Received HistogramBucket: [%s, %d, %s, %s, %s, %s, %s]", m, value,
                                    kelvane::util::Sprintf("%.6f", lower), kelvane::util::Sprintf("%.6f", upper),
                                    monotonic ? "true" : "false", h, TagList(t)));
}
void LogSender::Historate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) {
  Line("Historate", m, v, h, t);
}
void LogSender::MonotonicCount(const std::string& m, double v, const std::string& h,
                               const std::vector<std::string>& t) {
  Line("MonotonicCount", m, v, h, t);
}
void LogSender::MonotonicCountWithFlushFirstValue(const std::string& m, double v, const std::string& h,
                                                  const std::vector<std::string>& t, bool) {
  Line("MonotonicCount", m, v, h, t);
}
void LogSender::Rate(const std::string& m, double v, const std::string& h, const std::vector<std::string>& t) {
  Line("Rate", m, v, h, t);
}
void LogSender::ServiceCheck(const std::string& name, metrics::ServiceCheckStatus status, const std::string& h,
                             const std::vector<std::string>& t, const std::string& message) {
  log::Debug(kelvane::util::Sprintf("Received ServiceCheck: [%s, %d, %s, %s, %s]", name, static_cast<int>(status), h,
                                    TagList(t), message));
}

}  // namespace kelvane::taskwatch::util
