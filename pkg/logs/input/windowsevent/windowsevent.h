// The event-log log input: one tailer per distinct channel path and query
// of the sources of type "windows_event"; every event of its subscription
// becomes one JSON log message (the event's XML as a tree, its EventData
// values by name, its publisher's texts as "message" and "level").
//
//   windowsevent::Launcher launcher(sources, *pipelineProvider, registry);
//   launcher.Start();          // sources of type "windows_event" arrive from `sources`
//   ...
//   launcher.Stop();           // before the pipelines stop
//
// Each message carries its tailer's Identifier ("eventlog:<channel>;<query>")
// and the event's bookmark as offset; a tailer whose identifier has a stored
// offset resumes right after that event, one without reads the events
// written from its start on. A removed source's tailer stops; its bookmark
// stays.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "platform/eventlog/evt.h"

namespace kelvane::logs::input::windowsevent {

// A delivered event: its XML and its publisher's texts (empty when not
// defined).
struct RichEvent {
  std::string xmlEvent;
  std::string message;
  std::string task;
  std::string opcode;
  std::string level;
};

struct Config {
  std::string ChannelPath;
  std::string Query;
};

// The longest message kept whole, in bytes.
inline constexpr size_t kMaxMessageBytes = 131070;

// The event's JSON document (the conversion of toMessage).
[[nodiscard]] std::expected<std::string, util::Error> EventToJSON(const RichEvent& ev);
// Hex of UTF-16LE units to text ("480069000000" is "Hi").
[[nodiscard]] std::expected<std::string, util::Error> DecodeBinary(std::string_view hex);
// UTF-16 up to its first NUL, at most 131071 units, as UTF-8.
std::string LPWSTRToString(const char16_t* s);
// The message cut to kMaxMessageBytes with "...TRUNCATED..." appended.
std::string TruncateMessage(std::string message);

class Tailer;

// The process-wide context registry: ids 0, 1, 2, ... in registration
// order, never reused; a stopped tailer's id is removed.
int indexForTailer(Tailer* t);
std::optional<Tailer*> tailerForIndex(int id);
void removeTailer(int id);

// The native module: subscription, rendering, enrichment and the
// callback; messages go to the agent's log.
struct EventContext {
  int id = 0;
};
platform::eventlog::EVT_HANDLE startEventSubscribe(const std::string& channelPath, const std::string& query,
                                                   platform::eventlog::EVT_HANDLE bookmark, uint32_t flags,
                                                   EventContext* context, uint32_t& error);
uint32_t SubscriptionCallback(platform::eventlog::EVT_SUBSCRIBE_NOTIFY_ACTION action, void* userContext,
                              platform::eventlog::EVT_HANDLE event);
// Renders the event as XML and adds its publisher's texts.
[[nodiscard]] std::expected<RichEvent, util::Error> EvtRender(platform::eventlog::EVT_HANDLE event);

// The channel paths of the computer.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> EnumerateChannels();

class Tailer {
 public:
  Tailer(std::shared_ptr<config::LogSource> source, Config config, message::MessageChan* outputChan,
         auditor::Registry* registry);
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  void Start();
  void Stop();
  std::string Identifier() const;
  const std::shared_ptr<config::LogSource>& Source() const { return source_; }

  // The message of one event (without identifier and offset).
  [[nodiscard]] std::expected<std::unique_ptr<message::Message>, util::Error> toMessage(const RichEvent& ev) const;

  // The callbacks of its subscription.
  void Notify(const RichEvent& ev, platform::eventlog::EVT_HANDLE event);
  static void Stale(uint32_t code);
  static void Error(uint32_t code);

 private:
  std::shared_ptr<config::LogSource> source_;
  Config config_;
  message::MessageChan* outputChan_;
  auditor::Registry* registry_;
  EventContext context_;
  bool registered_ = false;
  platform::eventlog::EVT_HANDLE sub_ = nullptr;
  platform::eventlog::EVT_HANDLE bookmark_ = nullptr;  // the reader thread's
  util::Context ctx_;
  util::CancelFunc cancel_;
};

class Launcher {
 public:
  Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, auditor::Registry* registry);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  void Start();
  void Stop();

  // The launcher key of a source: "eventlog:<channel_path>;<query>" as configured.
  static std::string Key(const config::LogSource& source);

 private:
  void run();
  void add(const std::shared_ptr<config::LogSource>& source);
  void remove(const std::shared_ptr<config::LogSource>& source);

  config::SourceChan& sources_;
  config::SourceChan& removed_;
  pipeline::Provider& pipelineProvider_;
  auditor::Registry* registry_;
  std::map<std::string, std::unique_ptr<Tailer>> tailers_;  // the launcher thread's until Stop
  util::Chan<util::Signal> stop_{0};
  std::thread thread_;
  bool started_ = false;
};

}  // namespace kelvane::logs::input::windowsevent
