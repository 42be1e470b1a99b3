/*
 * Keeps one running tailer for each distinct pair of channel and query. Start spawns a worker that
 * waits for added sources, removed sources and the stop signal, and the tailer map is changed on
 * that thread alone until Stop has joined it. The map therefore has no lock, which holds as long
 * as add and remove are called from run.
 */
#include "pkg/logs/input/windowsevent/windowsevent.h"

#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::windowsevent {

Launcher::Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, auditor::Registry* registry)
    : sources_(sources.GetAddedForType(std::string(config::kWindowsEventType))),
      removed_(sources.GetRemovedForType(std::string(config::kWindowsEventType))),
      pipelineProvider_(pipelineProvider),
      registry_(registry) {}

Launcher::~Launcher() { Stop(); }

// Uses the query as configured, before add puts in its default, so an empty query and "*" make two
// keys.
std::string Launcher::Key(const config::LogSource& source) {
  const config::LogsConfig* c = source.Config.get();
  return util::Sprintf("eventlog:%s;%s", c != nullptr ? c->ChannelPath : std::string(),
                       c != nullptr ? c->Query : std::string());
}

void Launcher::Start() {
  if (started_) return;
  started_ = true;
  auto channels = EnumerateChannels();
  if (channels) {
    log::Debug("Found available windows event log channels: ", util::Sprintf("%v", *channels));
  } else {
    log::Debug("Could not list windows event log channels: ", channels.error());
  }
  thread_ = util::StartThread("logs-eventlog", [this] { run(); });
}

void Launcher::Stop() {
  if (!started_) return;
  started_ = false;
  (void)stop_.Send(util::Signal{});
  // run() may still be adding or removing tailers, so the map is walked only after the join.
  thread_.join();
  // The subscriptions end before the pipelines do.
  for (auto& [key, t] : tailers_) t->Stop();
  tailers_.clear();
}

void Launcher::run() {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(sources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                if (src && *src) add(*src);
              })
        .Recv(removed_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                if (src && *src) remove(*src);
              })
        .Wait();
  }
}

void Launcher::add(const std::shared_ptr<config::LogSource>& source) {
  const std::string key = Key(*source);
  if (tailers_.count(key) != 0) return;
  Config c;
  if (source->Config) {
    c.ChannelPath = source->Config->ChannelPath;
    c.Query = source->Config->Query;
  }
  if (c.Query.empty()) c.Query = "*";
  message::MessageChan* out = pipelineProvider_.NextPipelineChan();
  if (out == nullptr) return;
  auto t = std::make_unique<Tailer>(source, std::move(c), out, registry_);
  t->Start();
  // Kept whether or not the subscription succeeded: a later source with the same key is ignored
  // until this one is removed.
  tailers_.emplace(key, std::move(t));
}

void Launcher::remove(const std::shared_ptr<config::LogSource>& source) {
  auto it = tailers_.find(Key(*source));
  // Sources are compared by pointer: if A and B share a key and A came first, removing B must
  // leave A's tailer running.
  if (it == tailers_.end() || it->second->Source() != source) return;
  it->second->Stop();
  tailers_.erase(it);
}

}  // namespace kelvane::logs::input::windowsevent
