// Our subset of the Windows Event Log reader interface, on the systemd
// journal (libsystemd's sd-journal). Texts cross it as NUL-terminated
// UTF-16, results and errors as the Windows status codes (GetLastError).
//
//   EVT_HANDLE sub = EvtSubscribe(nullptr, nullptr, u"Application", u"*", nullptr, ctx, Callback,
//                                 EvtSubscribeToFutureEvents);
//   ...                      // Callback(EvtSubscribeActionDeliver, ctx, event) on the reader thread
//   EvtClose(sub);           // stops and joins the reader; no callback runs after it returns
//
// Channels: an entry's channel is its KELVANE_CHANNEL field, else "System"
// for kernel entries, "Security" for audit entries, else "Application"
// (compared without case). Each subscription has its own reader thread
// waiting on the journal. An event handle handed to a callback is valid
// until the callback returns and is never closed by its receiver.
//
// SetBackend installs another source of events (the fake of
// evt_fake.h for tests); the journal is the default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::platform::eventlog {

using EVT_HANDLE = struct EvtObject*;

// Status codes.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_EVT_INVALID_QUERY = 15001;
inline constexpr uint32_t ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
inline constexpr uint32_t ERROR_EVT_QUERY_RESULT_STALE = 15011;
inline constexpr uint32_t ERROR_EVT_MESSAGE_NOT_FOUND = 15027;
inline constexpr uint32_t ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND = 15002;

// The calling thread's last status code.
uint32_t GetLastError();
void SetLastError(uint32_t code);

enum EVT_SUBSCRIBE_FLAGS : uint32_t {
  EvtSubscribeToFutureEvents = 1,
  EvtSubscribeStartAtOldestRecord = 2,
  EvtSubscribeStartAfterBookmark = 3,
};
enum EVT_SUBSCRIBE_NOTIFY_ACTION : int { EvtSubscribeActionError = 0, EvtSubscribeActionDeliver = 1 };
enum EVT_RENDER_FLAGS : uint32_t { EvtRenderEventValues = 0, EvtRenderEventXml = 1, EvtRenderBookmark = 2 };
enum EVT_RENDER_CONTEXT_FLAGS : uint32_t { EvtRenderContextValues = 0, EvtRenderContextSystem = 1 };
enum EVT_FORMAT_MESSAGE_FLAGS : uint32_t {
  EvtFormatMessageEvent = 1,
  EvtFormatMessageLevel = 2,
  EvtFormatMessageTask = 3,
  EvtFormatMessageOpcode = 4,
};

// A rendered value (EvtRenderEventValues): the buffer holds one per path of
// the render context, then the texts they point to.
enum EVT_VARIANT_TYPE : uint32_t { EvtVarTypeNull = 0, EvtVarTypeString = 1, EvtVarTypeUInt64 = 10 };
struct EVT_VARIANT {
  union {
    const char16_t* StringVal;
    uint64_t UInt64Val;
  };
  uint32_t Count;
  uint32_t Type;
};

// Called on the subscription's reader thread. For EvtSubscribeActionError
// the event argument carries the status code.
using EVT_SUBSCRIBE_CALLBACK = uint32_t (*)(EVT_SUBSCRIBE_NOTIFY_ACTION action, void* userContext, EVT_HANDLE event);

// `session` and `signalEvent` must be null (local computer, push mode).
// With EvtSubscribeStartAfterBookmark, delivery starts after the bookmark's
// entry (from the next entry in time when the journal no longer holds it).
// Null on failure: 15007 for an unknown channel, 15001 for a query outside
// the subset (see evt_query.h).
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, void* signalEvent, const char16_t* channelPath, const char16_t* query,
                        EVT_HANDLE bookmark, void* context, EVT_SUBSCRIBE_CALLBACK callback, uint32_t flags);

// Renders an event as XML (EvtRenderEventXml, context null; bytes of
// UTF-16 with its NUL), its values selected by `context`
// (EvtRenderEventValues), or a bookmark's text (EvtRenderBookmark). With a
// buffer too small it fails with 122 and sets `bufferUsed` to the size needed.
bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize, void* buffer,
               uint32_t* bufferUsed, uint32_t* propertyCount);
// Paths understood: "Event/System/Provider/@Name", "Event/System/EventID",
// "Event/System/EventRecordID", "Event/System/Channel".
EVT_HANDLE EvtCreateRenderContext(uint32_t valuePathsCount, const char16_t** valuePaths, uint32_t flags);

// Bookmarks: created from a rendered bookmark text (null: empty), moved to
// an event with EvtUpdateBookmark.
EVT_HANDLE EvtCreateBookmark(const char16_t* bookmarkXml);
bool EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event);

EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, const char16_t* publisherId, const char16_t* logFilePath,
                                    uint32_t locale, uint32_t flags);
// One text of an event from its publisher's metadata; `bufferSize` and
// `bufferUsed` count UTF-16 units, the NUL included. A text the publisher
// does not define fails with 15027.
bool EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, uint32_t messageId, uint32_t valueCount,
                      const EVT_VARIANT* values, uint32_t flags, uint32_t bufferSize, char16_t* buffer,
                      uint32_t* bufferUsed);

EVT_HANDLE EvtOpenChannelEnum(EVT_HANDLE session, uint32_t flags);
// The next channel path; 259 after the last.
bool EvtNextChannelPath(EVT_HANDLE channelEnum, uint32_t bufferSize, char16_t* buffer, uint32_t* bufferUsed);

bool EvtClose(EVT_HANDLE object);

// ---- what a backend provides ----

// One entry as the readers see it (UTF-8).
struct EventRecord {
  std::string xml;       // the rendered event
  std::string provider;  // empty: none
  uint32_t eventID = 0;
  int level = 4;
  uint32_t task = 0;
  uint64_t recordID = 0;
  std::string channel;
  std::vector<std::pair<std::string, std::string>> data;  // EventData's named values
  // The publisher's texts; absent: undefined.
  std::optional<std::string> message, levelName, taskName, opcodeName;
  std::string bookmark;  // where reading resumes after this entry
};

// A running subscription of a backend: delivers through the request's
// `deliver` until destroyed (the destructor joins its reader).
class BackendSubscription {
 public:
  virtual ~BackendSubscription() = default;
};

struct SubscribeRequest {
  std::string channel;  // as given
  uint32_t flags = EvtSubscribeToFutureEvents;
  std::string bookmark;  // with EvtSubscribeStartAfterBookmark
  // Called on the reader thread: whether an entry (its channel and
  // fields, the XML not yet rendered) is wanted; then the wanted entry, or
  // an error code.
  std::function<bool(const EventRecord&)> matches;
  std::function<void(const EventRecord&)> deliver;
  std::function<void(uint32_t)> fail;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The channels held, in a stable order.
  virtual std::vector<std::string> Channels() = 0;
  // Null with the status code on failure.
  virtual std::unique_ptr<BackendSubscription> Subscribe(SubscribeRequest req, uint32_t& error) = 0;
  // Whether the provider has metadata on the host.
  virtual bool HasPublisher(const std::string& provider) { return !provider.empty(); }
};

// Replaces the backend; nullptr restores the journal's.
void SetBackend(std::shared_ptr<Backend> backend);
// The journal namespace read and written ("": the system journal).
void SetJournalNamespace(std::string ns);
std::string JournalNamespace();

// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD).
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

}  // namespace kelvane::platform::eventlog
