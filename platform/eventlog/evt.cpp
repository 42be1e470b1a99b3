#include "platform/eventlog/evt.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>

#include "pkg/util/mutex.h"
#include "platform/eventlog/evt_query.h"
#include "platform/eventlog/journal.h"

namespace kelvane::platform::eventlog {

struct EvtObject {
  virtual ~EvtObject() = default;
};

namespace {

thread_local uint32_t lastError = ERROR_SUCCESS;

util::Mutex stateMu;
std::shared_ptr<Backend> backend GUARDED_BY(stateMu);  // null: the journal's
std::string journalNamespace GUARDED_BY(stateMu);

std::shared_ptr<Backend> CurrentBackend() {
  util::MutexLock l(stateMu);
  if (!backend) backend = NewJournalBackend(journalNamespace);
  return backend;
}

struct EventObj final : EvtObject {
  const EventRecord* rec = nullptr;
};
struct SubscriptionObj final : EvtObject {
  std::unique_ptr<BackendSubscription> sub;
};
struct RenderContextObj final : EvtObject {
  std::vector<std::string> paths;
};
struct BookmarkObj final : EvtObject {
  std::string text;
};
struct PublisherObj final : EvtObject {
  std::string name;
};
struct ChannelEnumObj final : EvtObject {
  std::vector<std::string> channels;
  size_t next = 0;
};

template <typename T>
T* As(EVT_HANDLE h) {
  return dynamic_cast<T*>(h);
}

bool Fail(uint32_t code) {
  lastError = code;
  return false;
}
EVT_HANDLE FailHandle(uint32_t code) {
  lastError = code;
  return nullptr;
}

std::string Narrow(const char16_t* s) { return s == nullptr ? std::string() : FromUTF16(std::u16string_view(s)); }

// Copies `text` (with its NUL) into a UTF-16 buffer of `size` units.
bool CopyOut(const std::u16string& text, uint32_t size, char16_t* buffer, uint32_t* used) {
  const auto need = static_cast<uint32_t>(text.size() + 1);
  if (used != nullptr) *used = need;
  if (buffer == nullptr || size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.c_str(), need * sizeof(char16_t));
  lastError = ERROR_SUCCESS;
  return true;
}

bool SameChannel(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

// Decodes one UTF-8 sequence at `i`; invalid input gives U+FFFD and moves
// one byte.
char32_t DecodeUTF8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0;
  }
  int n = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    n = 1, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 2, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    i++;
    return 0xfffd;
  }
  if (i + static_cast<size_t>(n) >= s.size()) {
    i++;
    return 0xfffd;
  }
  for (int k = 1; k <= n; k++) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xc0) != 0x80) {
      i++;
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    i++;
    return 0xfffd;
  }
  i += static_cast<size_t>(n) + 1;
  return c;
}

std::u16string ToUTF16(std::string_view s) {
  // A sequence of n bytes gives at most n code units: written in place,
  // ASCII runs without decoding.
  std::u16string out(s.size(), u'\0');
  char16_t* w = out.data();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      *w++ = static_cast<char16_t>(b);
      i++;
      continue;
    }
    const char32_t c = DecodeUTF8(s, i);
    if (c >= 0x10000) {
      *w++ = static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
      *w++ = static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      *w++ = static_cast<char16_t>(c);
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char16_t u = s[i];
    if (u < 0x80) {
      // An ASCII run at once.
      size_t end = i + 1;
      while (end < s.size() && s[end] < 0x80) end++;
      const size_t at = out.size();
      out.resize(at + (end - i));
      char* w = out.data() + at;
      for (size_t k = i; k < end; k++) *w++ = static_cast<char>(s[k]);
      i = end - 1;
    } else if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (s[i + 1] - 0xdc00));
      i++;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      AppendUTF8(out, 0xfffd);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

void SetBackend(std::shared_ptr<Backend> b) {
  util::MutexLock l(stateMu);
  backend = std::move(b);
}

void SetJournalNamespace(std::string ns) {
  util::MutexLock l(stateMu);
  journalNamespace = std::move(ns);
  backend.reset();
}

std::string JournalNamespace() {
  util::MutexLock l(stateMu);
  return journalNamespace;
}

EVT_HANDLE EvtSubscribe(EVT_HANDLE session, void* signalEvent, const char16_t* channelPath, const char16_t* query,
                        EVT_HANDLE bookmark, void* context, EVT_SUBSCRIBE_CALLBACK callback, uint32_t flags) {
  if (session != nullptr || signalEvent != nullptr || callback == nullptr || channelPath == nullptr) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  if (flags < EvtSubscribeToFutureEvents || flags > EvtSubscribeStartAfterBookmark) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  SubscribeRequest req;
  if (flags == EvtSubscribeStartAfterBookmark) {
    auto* bm = As<BookmarkObj>(bookmark);
    if (bm == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    req.bookmark = bm->text;
  }
  auto b = CurrentBackend();
  req.channel = Narrow(channelPath);
  const auto channels = b->Channels();
  if (std::none_of(channels.begin(), channels.end(),
                   [&](const std::string& c) { return SameChannel(c, req.channel); })) {
    return FailHandle(ERROR_EVT_CHANNEL_NOT_FOUND);
  }
  auto q = ParseQuery(query == nullptr ? std::string("*") : Narrow(query));
  if (!q) return FailHandle(ERROR_EVT_INVALID_QUERY);
  req.flags = flags;
  req.matches = [channel = req.channel, q = *q](const EventRecord& e) {
    return SameChannel(e.channel, channel) && q->Matches(e);
  };
  req.deliver = [callback, context](const EventRecord& e) {
    EventObj ev;
    ev.rec = &e;
    callback(EvtSubscribeActionDeliver, context, &ev);
  };
  req.fail = [callback, context](uint32_t code) {
    callback(EvtSubscribeActionError, context,
             reinterpret_cast<EVT_HANDLE>(static_cast<uintptr_t>(code)));  // the code travels as the handle
  };
  uint32_t err = ERROR_SUCCESS;
  auto sub = b->Subscribe(std::move(req), err);
  if (!sub) return FailHandle(err == ERROR_SUCCESS ? ERROR_INVALID_PARAMETER : err);
  auto* h = new SubscriptionObj;
  h->sub = std::move(sub);
  lastError = ERROR_SUCCESS;
  return h;
}

EVT_HANDLE EvtCreateRenderContext(uint32_t count, const char16_t** paths, uint32_t flags) {
  if (flags != EvtRenderContextValues || (count > 0 && paths == nullptr)) return FailHandle(ERROR_INVALID_PARAMETER);
  auto* c = new RenderContextObj;
  for (uint32_t i = 0; i < count; i++) c->paths.push_back(Narrow(paths[i]));
  lastError = ERROR_SUCCESS;
  return c;
}

bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize, void* buffer,
               uint32_t* bufferUsed, uint32_t* propertyCount) {
  if (bufferUsed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (propertyCount != nullptr) *propertyCount = 0;
  auto bytesOut = [&](const std::u16string& text) {
    const auto need = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
    *bufferUsed = need;
    if (buffer == nullptr || bufferSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), need);
    lastError = ERROR_SUCCESS;
    return true;
  };
  if (flags == EvtRenderBookmark) {
    auto* bm = As<BookmarkObj>(fragment);
    if (bm == nullptr || context != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return bytesOut(ToUTF16(bm->text));
  }
  auto* ev = As<EventObj>(fragment);
  if (ev == nullptr || ev->rec == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (flags == EvtRenderEventXml) {
    if (context != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return bytesOut(ToUTF16(ev->rec->xml));
  }
  if (flags != EvtRenderEventValues) return Fail(ERROR_INVALID_PARAMETER);
  auto* rc = As<RenderContextObj>(context);
  if (rc == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The values, then the texts they point to.
  std::vector<EVT_VARIANT> values(rc->paths.size());
  std::vector<std::u16string> texts(rc->paths.size());
  const EventRecord& e = *ev->rec;
  for (size_t i = 0; i < rc->paths.size(); i++) {
    const std::string& p = rc->paths[i];
    EVT_VARIANT& v = values[i];
    v.Count = 0;
    v.Type = EvtVarTypeNull;
    v.UInt64Val = 0;
    if (p == "Event/System/Provider/@Name" && !e.provider.empty()) {
      texts[i] = ToUTF16(e.provider);
      v.Type = EvtVarTypeString;
    } else if (p == "Event/System/Channel") {
      texts[i] = ToUTF16(e.channel);
      v.Type = EvtVarTypeString;
    } else if (p == "Event/System/EventID") {
      v.Type = EvtVarTypeUInt64;
      v.UInt64Val = e.eventID & 0xffff;
    } else if (p == "Event/System/EventRecordID") {
      v.Type = EvtVarTypeUInt64;
      v.UInt64Val = e.recordID;
    }
  }
  size_t need = values.size() * sizeof(EVT_VARIANT);
  for (size_t i = 0; i < texts.size(); i++) {
    if (values[i].Type == EvtVarTypeString) need += (texts[i].size() + 1) * sizeof(char16_t);
  }
  *bufferUsed = static_cast<uint32_t>(need);
  if (buffer == nullptr || bufferSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = static_cast<unsigned char*>(buffer);
  size_t at = values.size() * sizeof(EVT_VARIANT);
  for (size_t i = 0; i < texts.size(); i++) {
    if (values[i].Type != EvtVarTypeString) continue;
    auto* dst = reinterpret_cast<char16_t*>(out + at);
    std::memcpy(dst, texts[i].c_str(), (texts[i].size() + 1) * sizeof(char16_t));
    values[i].StringVal = dst;
    at += (texts[i].size() + 1) * sizeof(char16_t);
  }
  std::memcpy(out, values.data(), values.size() * sizeof(EVT_VARIANT));
  if (propertyCount != nullptr) *propertyCount = static_cast<uint32_t>(values.size());
  lastError = ERROR_SUCCESS;
  return true;
}

EVT_HANDLE EvtCreateBookmark(const char16_t* bookmarkXml) {
  auto* b = new BookmarkObj;
  b->text = Narrow(bookmarkXml);
  lastError = ERROR_SUCCESS;
  return b;
}

bool EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event) {
  auto* bm = As<BookmarkObj>(bookmark);
  auto* ev = As<EventObj>(event);
  if (bm == nullptr || ev == nullptr || ev->rec == nullptr) return Fail(ERROR_INVALID_HANDLE);
  bm->text = ev->rec->bookmark;
  lastError = ERROR_SUCCESS;
  return true;
}

EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, const char16_t* publisherId, const char16_t* logFilePath,
                                    uint32_t /*locale*/, uint32_t flags) {
  if (session != nullptr || logFilePath != nullptr || flags != 0 || publisherId == nullptr) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  std::string name = Narrow(publisherId);
  if (!CurrentBackend()->HasPublisher(name)) return FailHandle(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
  auto* p = new PublisherObj;
  p->name = std::move(name);
  lastError = ERROR_SUCCESS;
  return p;
}

bool EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, uint32_t messageId, uint32_t valueCount,
                      const EVT_VARIANT* /*values*/, uint32_t flags, uint32_t bufferSize, char16_t* buffer,
                      uint32_t* bufferUsed) {
  auto* pub = As<PublisherObj>(publisherMetadata);
  auto* ev = As<EventObj>(event);
  if (pub == nullptr || ev == nullptr || ev->rec == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (messageId != 0 || valueCount != 0 || bufferUsed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const EventRecord& e = *ev->rec;
  const std::optional<std::string>* text = nullptr;
  switch (flags) {
    case EvtFormatMessageEvent:
      text = &e.message;
      break;
    case EvtFormatMessageLevel:
      text = &e.levelName;
      break;
    case EvtFormatMessageTask:
      text = &e.taskName;
      break;
    case EvtFormatMessageOpcode:
      text = &e.opcodeName;
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!text->has_value()) return Fail(ERROR_EVT_MESSAGE_NOT_FOUND);
  return CopyOut(ToUTF16(**text), bufferSize, buffer, bufferUsed);
}

EVT_HANDLE EvtOpenChannelEnum(EVT_HANDLE session, uint32_t flags) {
  if (session != nullptr || flags != 0) return FailHandle(ERROR_INVALID_PARAMETER);
  auto* c = new ChannelEnumObj;
  c->channels = CurrentBackend()->Channels();
  lastError = ERROR_SUCCESS;
  return c;
}

bool EvtNextChannelPath(EVT_HANDLE channelEnum, uint32_t bufferSize, char16_t* buffer, uint32_t* bufferUsed) {
  auto* c = As<ChannelEnumObj>(channelEnum);
  if (c == nullptr || bufferUsed == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (c->next >= c->channels.size()) return Fail(ERROR_NO_MORE_ITEMS);
  if (!CopyOut(ToUTF16(c->channels[c->next]), bufferSize, buffer, bufferUsed)) return false;
  c->next++;
  return true;
}

bool EvtClose(EVT_HANDLE object) {
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // A delivered event belongs to its subscription.
  if (As<EventObj>(object) != nullptr) {
    lastError = ERROR_SUCCESS;
    return true;
  }
  delete object;
  lastError = ERROR_SUCCESS;
  return true;
}

}  // namespace kelvane::platform::eventlog
