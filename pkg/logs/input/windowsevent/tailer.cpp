/*
 * Feeds the events of one event log subscription into a message channel. Start registers the
 * tailer and subscribes, after the offset stored under its identifier when there is one. Notify
 * turns an event into a JSON message, stamps it with the identifier and current bookmark, and
 * sends it. Stop cancels the sending context, closes the subscription and only then frees the
 * bookmark, because Notify uses both until the reader has ended.
 */
#include "pkg/logs/input/windowsevent/windowsevent.h"

#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::windowsevent {

namespace evt = ::kelvane::platform::eventlog;

// Neither raw pointer is owned. The registry may be null, which means no stored offset, but the
// channel is used unchecked and must outlive the subscription.
Tailer::Tailer(std::shared_ptr<config::LogSource> source, Config config, message::MessageChan* outputChan,
               auditor::Registry* registry)
    : source_(std::move(source)), config_(std::move(config)), outputChan_(outputChan), registry_(registry) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Tailer::~Tailer() { Stop(); }

// Also the key of the stored offset: channel "System" with query "*" gives "eventlog:System;*".
// Another format would no longer find offsets stored under this one.
std::string Tailer::Identifier() const {
  return util::Sprintf("eventlog:%s;%s", config_.ChannelPath, config_.Query);
}

void Tailer::Start() {
  log::Infof("Starting windows event log tailing for channel %s query %s", config_.ChannelPath, config_.Query);
  // Registered before subscribing, as the subscription gets only this context with its id, and a
  // callback may come at once.
  context_.id = indexForTailer(this);
  registered_ = true;
  bookmark_ = evt::EvtCreateBookmark(nullptr);
  // Resume right after the last event sent, else from now on.
  uint32_t flags = evt::EvtSubscribeToFutureEvents;
  evt::EVT_HANDLE from = nullptr;
  const std::string offset = registry_ != nullptr ? registry_->GetOffset(Identifier()) : std::string();
  if (!offset.empty()) {
    from = evt::EvtCreateBookmark(evt::ToUTF16(offset).c_str());
    flags = evt::EvtSubscribeStartAfterBookmark;
  }
  uint32_t code = evt::ERROR_SUCCESS;
  sub_ = startEventSubscribe(config_.ChannelPath, config_.Query, from, flags, &context_, code);
  if (from != nullptr) evt::EvtClose(from);
  // A failed start stays registered, so that Stop still removes the id and frees the bookmark.
  if (sub_ == nullptr) {
    util::Error err;
    if (code == evt::ERROR_EVT_CHANNEL_NOT_FOUND) {
      err = util::Errorf("Channel %s was not found.", config_.ChannelPath);
    } else if (code == evt::ERROR_EVT_INVALID_QUERY) {
      err = util::Errorf("The query \"%s\" is not valid.", config_.Query);
    } else {
      err = util::Errorf("EvtSubscribe failed with %d.", code);
    }
    log::Errorf("%s", err);
    source_->Status.Error(err);
    return;
  }
  source_->Status.Success();
}

void Tailer::Stop() {
  // Makes Stop harmless before Start and when the destructor repeats it.
  if (!registered_) return;
  log::Info("Stop tailing windows event log");
  // A callback waiting for the pipeline gives up; its event is read again
  // at the next start, as its bookmark was not recorded.
  if (cancel_) cancel_();
  if (sub_ != nullptr) {
    evt::EvtClose(sub_);  // joins the subscription's reader
    sub_ = nullptr;
  }
  // The id goes after the close, so callbacks running until then can still find their tailer.
  removeTailer(context_.id);
  registered_ = false;
  if (bookmark_ != nullptr) {
    evt::EvtClose(bookmark_);
    bookmark_ = nullptr;
  }
}

std::expected<std::unique_ptr<message::Message>, util::Error> Tailer::toMessage(const RichEvent& ev) const {
  if (log::ShouldLog(log::LogLevel::Debug)) log::Debug("Rendered XML:", ev.xmlEvent);
  auto json = EventToJSON(ev);
  if (!json) return std::unexpected(json.error());
  if (log::ShouldLog(log::LogLevel::Debug)) log::Debug("Sending JSON:", *json);
  auto origin = std::make_shared<message::Origin>(source_);
  return message::NewMessage(std::move(*json), std::move(origin), "info", util::Now().time_since_epoch().count());
}

// An event that fails conversion is dropped before the bookmark moves; the next event's bookmark
// then passes over it.
void Tailer::Notify(const RichEvent& ev, evt::EVT_HANDLE event) {
  auto msg = toMessage(ev);
  if (!msg) {
    log::Warnf("Couldn't convert xml to json: %s for event %s", msg.error(), ev.xmlEvent);
    return;
  }
  message::Origin& origin = *(*msg)->Origin;
  origin.Identifier = Identifier();
  if (bookmark_ != nullptr && evt::EvtUpdateBookmark(bookmark_, event)) {
    uint32_t used = 0, count = 0;
    // The first call only asks for the size, which comes back in bytes: 200 bytes make a buffer of
    // 100 UTF-16 units. If rendering fails, the message still goes out, with an empty offset.
    if (!evt::EvtRender(nullptr, bookmark_, evt::EvtRenderBookmark, 0, nullptr, &used, &count) &&
        evt::GetLastError() == evt::ERROR_INSUFFICIENT_BUFFER) {
      std::u16string buf(used / 2, u'\0');
      if (evt::EvtRender(nullptr, bookmark_, evt::EvtRenderBookmark, used, buf.data(), &used, &count)) {
        origin.Offset = LPWSTRToString(buf.c_str());
      }
    }
  }
  // Counts the JSON, not the XML, and must precede the send, which moves the message away.
  source_->BytesRead.fetch_add(static_cast<int64_t>((*msg)->Content.size()), std::memory_order_relaxed);
  (void)outputChan_->Send(ctx_, std::move(*msg));
}

void Tailer::Stale(uint32_t) { log::Warn("EventLog tailer got Stale callback"); }

void Tailer::Error(uint32_t code) {
  if (code == evt::ERROR_NOT_FOUND) {
    log::Warn("EventLog tailer: the event of its bookmark is no longer in the journal, reading from the next one in "
              "time");
    return;
  }
  log::Warn("EventLog tailer got Error callback with code ", code);
}

}  // namespace kelvane::logs::input::windowsevent
