// Event collection across check runs and restarts, with its resume point
// in the ConfigMap "zephreltoken".
#include "pkg/util/nlohmann/json.h"

#include <charconv>

#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/apiserver/common/namespace.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::apiserver {

namespace {

constexpr const char* kTokenConfigMap = "zephreltoken";

std::optional<int64_t> ParseVersion(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

util::Error VersionError(std::string_view s) {
  return util::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s));
}

}  // namespace

std::expected<Object, util::Error> APIClient::getOrCreateConfigMap(const std::string& name, const std::string& ns) {
  auto cm = Cl->Get(kConfigMaps, ns, name);
  if (cm) return cm;
  log::Errorf("Could not get the ConfigMap %s: %s, trying to create it.", name, cm.error());
  Object fresh = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  auto made = Cl->Create(kConfigMaps, ns, fresh);
  if (!made) return std::unexpected(util::Errorf("could not create the ConfigMap: %s", made.error()));
  log::Infof("Created the ConfigMap %s", name);
  return made;
}

APIClient::Token APIClient::GetTokenFromConfigmap(const std::string& tokenName) {
  std::string ns = common::GetResourcesNamespace();
  util::Time now = util::Now();
  auto cm = getOrCreateConfigMap(kTokenConfigMap, ns);
  if (!cm) return {"", util::Now(), cm.error()};
  std::string key = util::Sprintf("%s.%s", tokenName, "tokenKey");
  std::string tsKey = util::Sprintf("%s.%s", tokenName, "tokenTimestamp");
  const Object* data = nullptr;
  if (auto d = cm->find("data"); d != cm->end() && d->is_object()) data = &*d;
  if (data && data->contains(key) && (*data)[key].is_string()) {
    std::string v = (*data)[key].get<std::string>();
    log::Tracef("%s is %q", tokenName, v);
    if (data->contains(tsKey) && (*data)[tsKey].is_string()) {
      auto t = util::ParseRFC3339((*data)[tsKey].get<std::string>());
      if (t) return {v, *t, {}};
      log::Errorf("Could not convert the timestamp associated with %s from the ConfigMap %s, resync might not work correctly.",
                  tokenName, kTokenConfigMap);
      return {v, now, {}};
    }
    log::Debugf("Could not find timestamp associated with %s in the ConfigMap %s. Refreshing.", tsKey, kTokenConfigMap);
    return {v, now, {}};
  }
  log::Debugf("%s was not found in the ConfigMap %s, updating it to resync.", key, kTokenConfigMap);
  util::Time t = util::Now();
  auto err = UpdateTokenInConfigmap(tokenName, "", t);
  return {"", t, err};
}

util::Error APIClient::UpdateTokenInConfigmap(const std::string& tokenName, const std::string& tokenValue,
                                              util::Time t) {
  std::string ns = common::GetResourcesNamespace();
  auto cm = getOrCreateConfigMap(kTokenConfigMap, ns);
  if (!cm) return cm.error();
  std::string key = util::Sprintf("%s.%s", tokenName, "tokenKey");
  std::string tsKey = util::Sprintf("%s.%s", tokenName, "tokenTimestamp");
  if (!cm->contains("data") || !(*cm)["data"].is_object()) (*cm)["data"] = Object::object();
  (*cm)["data"][key] = tokenValue;
  (*cm)["data"][tsKey] = util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
  auto up = Cl->Update(kConfigMaps, ns, *cm);
  if (!up) return up.error();
  log::Debugf("Updated %s to %s in the ConfigMap %s", key, tokenValue, kTokenConfigMap);
  return {};
}

std::vector<std::shared_ptr<Object>> diffEvents(int64_t stored, const std::vector<std::shared_ptr<Object>>& events) {
  std::vector<std::shared_ptr<Object>> kept;
  for (const auto& e : events) {
    std::string rv = ResourceVersionOf(*e);
    auto v = ParseVersion(rv);
    if (!v) {
      log::Errorf("Could not parse resource version of an event, will skip: %s", VersionError(rv));
      continue;
    }
    if (*v > stored) kept.push_back(e);
  }
  log::Debugf("Returning %d events that we have not collected", kept.size());
  return kept;
}

EventCollection APIClient::listForEventResync(int64_t readTimeout, int64_t limit, const std::string& fieldSelector) {
  auto l = Cl->List(kEvents, "", {.fieldSelector = fieldSelector, .limit = limit, .timeoutSeconds = readTimeout});
  if (!l) {
    log::Errorf("Error Listing events: %s", l.error());
    return {{}, "", util::Time{}, l.error()};
  }
  EventCollection out;
  for (auto& it : l->items) out.events.push_back(std::make_shared<Object>(std::move(it)));
  out.resourceVersion = l->resourceVersion;
  out.lastListTime = util::Now();
  return out;
}

EventCollection APIClient::RunEventCollection(const std::string& resourceVersion, util::Time lastListTime,
                                              int64_t readTimeoutSeconds, int64_t limit, int64_t resyncPeriodSeconds,
                                              const std::string& fieldSelector) {
  const util::Duration resync = std::chrono::seconds(resyncPeriodSeconds);
  const bool zero = lastListTime == util::Time{};
  const util::Duration age = util::Now() - lastListTime;
  if (resourceVersion.empty() || zero || age > resync) {
    log::Debugf("Return listForEventResync diffTime: %d/%d", static_cast<int64_t>(age.count()),
                static_cast<int64_t>(resync.count()));
    auto listed = listForEventResync(readTimeoutSeconds, limit, fieldSelector);
    if (listed.err) return {{}, "", util::Now(), listed.err};
    int64_t stored = ParseVersion(resourceVersion).value_or(0);
    listed.events = diffEvents(stored, listed.events);
    return listed;
  }

  EventCollection out{{}, resourceVersion, lastListTime, {}};
  std::string current = resourceVersion;
  const auto readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(readTimeoutSeconds);
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(readTimeoutSeconds));
  bool timedOut = false;
  bool ended = false;
  std::optional<EventCollection> relisted;
  log::Debugf("Starting to watch from %s", resourceVersion);
  auto err = Cl->Watch(kEvents, "", {.fieldSelector = fieldSelector, .resourceVersion = resourceVersion, .limit = limit},
                       ctx, [&](WatchEvent&& ev) {
                         if (ev.type == "ERROR") {
                           const Object& st = *ev.object;
                           if (!st.is_object() || st.value("kind", "") != "Status") {
                             out.err = util::MakeError("Could not unmarshall the status of the event");
                             return false;
                           }
                           std::string reason = st.value("reason", "");
                           if (reason == "Expired") {
                             log::Debug("Resource Version is too old, listing all events and collecting only the new ones");
                             auto listed = listForEventResync(readTimeoutSeconds, limit, fieldSelector);
                             if (listed.err) {
                               relisted = EventCollection{std::move(out.events), "", util::Time{}, listed.err};
                               return false;
                             }
                             auto stored = ParseVersion(resourceVersion);
                             if (!stored) {
                               log::Errorf("Error converting the stored Resource Version: %s", VersionError(resourceVersion));
                               return true;
                             }
                             listed.events = diffEvents(*stored, listed.events);
                             relisted = std::move(listed);
                             return false;
                           }
                           out.err = util::Errorf("received an unexpected status while collecting the events: %s", reason);
                           return false;
                         }
                         if (ev.type == "DELETED") return true;
                         if (!ev.object->is_object() || ev.object->value("kind", "Event") != "Event") {
                           log::Errorf("The event object for %v cannot be safely converted, skipping it.", ev.object->dump());
                           return true;
                         }
                         std::string rv = ResourceVersionOf(*ev.object);
                         auto v = ParseVersion(rv);
                         if (!v) {
                           out.err = VersionError(rv);
                           return false;
                         }
                         out.events.push_back(ev.object);
                         auto cur = ParseVersion(current);
                         if (!cur) {
                           log::Errorf("Could not cast %s into an integer: %s", current, VersionError(current));
                           return true;
                         }
                         if (*v > *cur) current = rv;
                         return true;
                       });
  // The read time is over (the transport may see it a moment before the
  // context's own timer).
  timedOut = static_cast<bool>(ctx.Err()) || std::chrono::steady_clock::now() >= readEnd;
  cancel();
  if (relisted) return std::move(*relisted);
  out.resourceVersion = current;
  if (out.err) return out;
  if (timedOut) {
    log::Debugf("Collected %d events, will resume watching from resource version %s", out.events.size(), current);
    return out;
  }
  ended = true;
  if (err) {
    out.err = err;
    return out;
  }
  if (ended) out.err = util::MakeError("Unexpected watch close");
  return out;
}

}  // namespace kelvane::apiserver
