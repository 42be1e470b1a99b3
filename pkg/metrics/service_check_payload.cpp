#include "pkg/metrics/service_check_payload.h"

#include <algorithm>

#include "pkg/metrics/payload_common.h"
#include "pkg/util/json/raw_object_writer.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::metrics {

namespace {

void writeServiceCheck(const ServiceCheck& sc, marshaler::JsonStream& s) {
  json::BasicRawObjectWriter<marshaler::JsonStream> w(s);
  (void)w.StartObject();
  w.AddStringField("check", sc.CheckName, json::KeepEmptyString);
  w.AddStringField("host_name", sc.Host, json::KeepEmptyString);
  w.AddInt64Field("timestamp", sc.Ts);
  w.AddInt64Field("status", static_cast<int>(sc.Status));
  w.AddStringField("message", sc.Message, json::KeepEmptyString);
  if (sc.Tags.empty()) {
    w.AddNullField("tags");
  } else {
    (void)w.StartArrayField("tags");
    for (const auto& tag : sc.Tags) w.AddStringValue(tag);
    (void)w.FinishArrayField();
  }
  (void)w.FinishObject();
}

}  // namespace

template <>
struct ListFormat<ServiceChecks> {
  static void Ahead(const ServiceChecks&, size_t) {}
  static std::string Describe(const ServiceCheck& sc) {
    return util::Sprintf("CheckName:%q, Message:%q", sc.CheckName, sc.Message);
  }

  static void WriteHeader(marshaler::JsonStream& stream) { stream.Raw('['); }
  static void WriteFooter(marshaler::JsonStream& stream) { stream.Raw(']'); }
  static void Write(const ServiceCheck& sc, marshaler::JsonStream& stream) { writeServiceCheck(sc, stream); }

  static std::expected<std::string, util::Error> MarshalJSON(const ServiceChecks& checks) {
    std::string out;
    util::JsonWriter w(out);
    w.BeginArray();
    for (const ServiceCheck& sc : checks) {
      w.BeginObject();
      w.Key("check").String(sc.CheckName);
      w.Key("host_name").String(sc.Host);
      w.Key("timestamp").Int(sc.Ts);
      w.Key("status").Int(static_cast<int>(sc.Status));
      w.Key("message").String(sc.Message);
      // No tags at all reads as absent, as in the streamed form.
      w.Key("tags");
      if (sc.Tags.empty()) {
        w.Null();
      } else {
        w.Value(sc.Tags);
      }
      w.EndObject();
    }
    w.EndArray();
    if (auto err = w.Finish()) return std::unexpected(err);
    out.push_back('\n');
    return out;
  }

  static std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(const ServiceChecks&,
                                                                              marshaler::BufferContext&) {
    return std::unexpected(util::Error("ServiceChecks MarshalSplitCompress is not implemented"));
  }

  static std::expected<std::vector<ServiceChecks>, util::Error> Split(const ServiceChecks& checks, int times) {
    auto& c = payload::C();
    c.serviceCheck->Add("TimesSplit", 1);
    c.service_check_split->Inc({"times_split"});
    if (checks.size() < static_cast<size_t>(std::max(times, 0))) {
      c.serviceCheck->Add("ServiceChecksShorter", 1);
      c.service_check_split->Inc({"shorter"});
    }
    return CutInOrder(checks, times);
  }

  static Table MarshalStrings(const ServiceChecks& checks) {
    Table t;
    t.first = {"Check", "Hostname", "Timestamp", "Status", "Message", "Tags"};
    for (const ServiceCheck& sc : checks) {
      std::string tags;
      for (size_t i = 0; i < sc.Tags.size(); ++i) {
        if (i) tags += ", ";
        tags += sc.Tags[i];
      }
      t.second.push_back(
          {sc.CheckName, sc.Host, std::to_string(sc.Ts), std::string(String(sc.Status)), sc.Message, std::move(tags)});
    }
    std::stable_sort(t.second.begin(), t.second.end(), [](const auto& a, const auto& b) {
      if (a[0] != b[0]) return a[0] < b[0];
      if (a[2] != b[2]) return a[2] < b[2];
      return a[5] < b[5];
    });
    return t;
  }
};

template class ListMarshaler<ServiceChecks>;

std::unique_ptr<ServiceChecksMarshaler> NewServiceChecksMarshaler(ServiceChecks checks) {
  return std::make_unique<ServiceChecksMarshaler>(std::move(checks));
}

}  // namespace kelvane::metrics
