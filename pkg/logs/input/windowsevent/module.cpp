// The boundary with the event-log platform: the context registry, the
// subscription, the callback, rendering and enrichment, channel listing.
#include <map>

#include "pkg/logs/input/windowsevent/windowsevent.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::input::windowsevent {

namespace evt = ::kelvane::platform::eventlog;

namespace {

// UTF-16 up to its first NUL as UTF-8.
std::string LPWSTRToStringWhole(const std::u16string& s) {
  // The render buffer may end in a NUL, which must not get into the XML. Unlike LPWSTRToString
  // this has no length cap, so a long document stays whole.
  const size_t n = s.find(u'\0');
  return evt::FromUTF16(std::u16string_view(s).substr(0, n == std::u16string::npos ? s.size() : n));
}

// Lets a subscription's context carry a plain number instead of a tailer pointer: a callback that
// comes after its tailer's removal finds nothing here. The map doesn't own the tailers, and next
// only grows, so an old id can't lead to a newer tailer.
struct Registry {
  util::SharedMutex mu;
  std::map<int, Tailer*> tailers GUARDED_BY(mu);
  int next GUARDED_BY(mu) = 0;
};

Registry& Reg() {
  static Registry r;
  return r;
}

// Takes the reader lock itself, so a caller must not hold mu. Entries are separated by blanks and
// sorted by id.
std::string RegistryText() {
  auto& r = Reg();
  util::ReaderLock l(r.mu);
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, t] : r.tailers) {
    if (!first) out += ' ';
    first = false;
    out += util::Sprintf("%d:%p", id, static_cast<const void*>(t));
  }
  return out + "]";
}

// The provider's name rendered from the event, or nothing.
std::optional<std::u16string> renderProviderName(evt::EVT_HANDLE event) {
  const char16_t* paths[] = {u"Event/System/Provider/@Name"};
  evt::EVT_HANDLE ctx = evt::EvtCreateRenderContext(1, paths, evt::EvtRenderContextValues);
  if (ctx == nullptr) {
    log::Errorf("EvtCreateRenderContext failed with %d", evt::GetLastError());
    return std::nullopt;
  }
  uint32_t used = 0, count = 0;
  std::vector<unsigned char> buf;
  // The first call passes no buffer and is expected to fail, leaving the size in bytes in used.
  // resize zero-fills, so if the second call writes nothing the type check below finds no string.
  if (!evt::EvtRender(ctx, event, evt::EvtRenderEventValues, 0, nullptr, &used, &count) &&
      evt::GetLastError() == evt::ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(used);
    if (!evt::EvtRender(ctx, event, evt::EvtRenderEventValues, used, buf.data(), &used, &count)) {
      log::Errorf("EvtRender failed with %d", evt::GetLastError());
    }
  }
  evt::EvtClose(ctx);
  if (buf.size() < sizeof(evt::EVT_VARIANT)) return std::nullopt;
  const auto* v = reinterpret_cast<const evt::EVT_VARIANT*>(buf.data());
  if (v->Type != evt::EvtVarTypeString || v->StringVal == nullptr) return std::nullopt;
  // StringVal points into buf, so the text is copied before buf is freed.
  return std::u16string(v->StringVal);
}

// Nothing comes back when the publisher has no such text. The size from EvtFormatMessage counts
// UTF-16 units and is used as it is, while EvtRender counts bytes.
std::optional<std::u16string> formatEventString(evt::EVT_HANDLE pub, evt::EVT_HANDLE event, uint32_t kind) {
  uint32_t used = 0;
  if (evt::EvtFormatMessage(pub, event, 0, 0, nullptr, kind, 0, nullptr, &used) ||
      evt::GetLastError() != evt::ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::u16string buf(used, u'\0');
  (void)evt::EvtFormatMessage(pub, event, 0, 0, nullptr, kind, used, buf.data(), &used);
  return buf;
}

// A text missing here leaves the matching RichEvent field empty, and the JSON then keeps what the
// XML had.
struct EnrichedEvent {
  std::optional<std::u16string> message, task, opcode, level;
};

// No result means only that the event goes out without publisher texts; it is still sent. The four
// lookups share one metadata handle, closed at the end.
std::optional<EnrichedEvent> EnrichEvent(evt::EVT_HANDLE event) {
  auto provider = renderProviderName(event);
  if (!provider) return std::nullopt;
  evt::EVT_HANDLE pub = evt::EvtOpenPublisherMetadata(nullptr, provider->c_str(), nullptr, 0, 0);
  if (pub == nullptr) {
    log::Debugf("EvtOpenPublisherMetadata failed with %d", evt::GetLastError());
    return std::nullopt;
  }
  EnrichedEvent e;
  e.message = formatEventString(pub, event, evt::EvtFormatMessageEvent);
  e.task = formatEventString(pub, event, evt::EvtFormatMessageTask);
  e.opcode = formatEventString(pub, event, evt::EvtFormatMessageOpcode);
  e.level = formatEventString(pub, event, evt::EvtFormatMessageLevel);
  evt::EvtClose(pub);
  return e;
}

// The context is used only for its id, and the tailer is looked up after rendering. An event that
// can't be rendered, or whose id is no longer registered, is logged and dropped.
void goNotificationCallback(evt::EVT_HANDLE event, void* context) {
  const int id = static_cast<EventContext*>(context)->id;
  log::Debug("Callback from ", id);
  auto rich = EvtRender(event);
  if (!rich) {
    log::Warnf("Error rendering xml: %v", rich.error());
    return;
  }
  auto t = tailerForIndex(id);
  if (!t) {
    log::Warnf("Got invalid eventContext id %d when map is %v", id, RegistryText());
    return;
  }
  (*t)->Notify(*rich, event);
}

}  // namespace

int indexForTailer(Tailer* t) {
  auto& r = Reg();
  util::WriterLock l(r.mu);
  const int id = r.next++;
  r.tailers[id] = t;
  return id;
}

// Empty for an unknown id, which differs from an id registered with a null tailer.
std::optional<Tailer*> tailerForIndex(int id) {
  auto& r = Reg();
  util::ReaderLock l(r.mu);
  auto it = r.tailers.find(id);
  if (it == r.tailers.end()) return std::nullopt;
  return it->second;
}

void removeTailer(int id) {
  auto& r = Reg();
  util::WriterLock l(r.mu);
  r.tailers.erase(id);
}

// Returns null on failure, with the reason in error. The context pointer is passed back on each
// callback and read there, so it has to stay valid while the subscription is open.
evt::EVT_HANDLE startEventSubscribe(const std::string& channelPath, const std::string& query,
                                    evt::EVT_HANDLE bookmark, uint32_t flags, EventContext* context,
                                    uint32_t& error) {
  const std::u16string channel = evt::ToUTF16(channelPath);
  const std::u16string q = evt::ToUTF16(query);
  evt::EVT_HANDLE h =
      evt::EvtSubscribe(nullptr, nullptr, channel.c_str(), q.c_str(), bookmark, context, SubscriptionCallback, flags);
  error = h == nullptr ? evt::GetLastError() : evt::ERROR_SUCCESS;
  return h;
}

uint32_t SubscriptionCallback(evt::EVT_SUBSCRIBE_NOTIFY_ACTION action, void* userContext, evt::EVT_HANDLE event) {
  switch (action) {
    case evt::EvtSubscribeActionDeliver:
      goNotificationCallback(event, userContext);
      break;
    case evt::EvtSubscribeActionError: {
      // For this action the event argument is no handle but the error code itself: a failure 5
      // arrives as the pointer value 5.
      const auto code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
      if (code == evt::ERROR_EVT_QUERY_RESULT_STALE) {
        Tailer::Stale(code);
      } else {
        Tailer::Error(code);
      }
      break;
    }
    default:
      log::Warn("SubscriptionCallback: Unknown action.");
  }
  return 0;
}

std::expected<RichEvent, util::Error> EvtRender(evt::EVT_HANDLE event) {
  uint32_t used = 0, count = 0;
  if (evt::EvtRender(nullptr, event, evt::EvtRenderEventXml, 0, nullptr, &used, &count) ||
      evt::GetLastError() != evt::ERROR_INSUFFICIENT_BUFFER) {
    util::Error err = util::Errorf("The event log render call failed with %d", evt::GetLastError());
    log::Warnf("Couldn't render xml event: %s", err);
    return std::unexpected(err);
  }
  // used is in bytes here: 200 bytes make a buffer of 100 units.
  std::u16string buf(used / 2, u'\0');
  if (!evt::EvtRender(nullptr, event, evt::EvtRenderEventXml, used, buf.data(), &used, &count)) {
    return std::unexpected(util::Errorf("The event log render call failed with %d", evt::GetLastError()));
  }
  RichEvent r;
  r.xmlEvent = LPWSTRToStringWhole(buf);
  if (auto e = EnrichEvent(event)) {
    if (e->message) r.message = LPWSTRToString(e->message->c_str());
    if (e->task) r.task = LPWSTRToString(e->task->c_str());
    if (e->opcode) r.opcode = LPWSTRToString(e->opcode->c_str());
    if (e->level) r.level = LPWSTRToString(e->level->c_str());
  }
  // Applied after the conversion because the limit is in UTF-8 bytes.
  r.message = TruncateMessage(std::move(r.message));
  return r;
}

// Each path takes two calls, one for the length and one for the text. A failure of either for
// another reason ends the loop; running out of items is the normal end, and with a different code
// the names gathered so far are thrown away.
std::expected<std::vector<std::string>, util::Error> EnumerateChannels() {
  evt::EVT_HANDLE h = evt::EvtOpenChannelEnum(nullptr, 0);
  if (h == nullptr) return std::unexpected(util::Errorf("EvtOpenChannelEnum failed with %d", evt::GetLastError()));
  std::vector<std::string> out;
  uint32_t code = evt::ERROR_SUCCESS;
  for (;;) {
    uint32_t used = 0;
    bool ok = evt::EvtNextChannelPath(h, 0, nullptr, &used);
    if (!ok && evt::GetLastError() == evt::ERROR_INSUFFICIENT_BUFFER) {
      std::u16string buf(used, u'\0');
      ok = evt::EvtNextChannelPath(h, used, buf.data(), &used);
      if (ok) {
        out.push_back(LPWSTRToString(buf.c_str()));
        continue;
      }
    }
    // Read before logging and EvtClose, which may overwrite the last error. The warning below
    // appears at a normal end as well.
    code = evt::GetLastError();
    log::Warnf("Next: %v %v", ok, code);
    break;
  }
  evt::EvtClose(h);
  if (code != evt::ERROR_NO_MORE_ITEMS) {
    util::Error err = util::Errorf("EvtNextChannelPath failed with %d", code);
    log::Debugf("returning error %v", err);
    return std::unexpected(err);
  }
  log::Debugf("returning error %v", "<nil>");
  return out;
}

}  // namespace kelvane::logs::input::windowsevent
