/*
 * Turns strings sent on in-process channels into log messages for the pipelines. The launcher's
 * thread waits for added sources of the string-channel type and gives each one that has a channel
 * its own tailer thread, which runs TailChannel. Shutdown goes the same way: first the launcher's
 * thread ends, then each channel is closed and its tailer joined.
 */
#include "pkg/logs/input/channel/channel.h"

#include "pkg/logs/message/message.h"
#include "pkg/util/clock.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::channel {

// Returns when the input is closed and drained, or as soon as out refuses a message.
void TailChannel(const std::shared_ptr<config::LogSource>& source, util::Chan<config::ChannelMessage>& in,
                 message::MessageChan& out, const std::string& lambdaService) {
  const config::LogsConfig* cfg = source->Config.get();
  // Built once before the loop, so tags added to the config later do not reach messages of a
  // running tailer.
  std::vector<std::string> tags;
  if (cfg != nullptr) {
    if (!cfg->SourceCategory.empty()) tags.push_back("sourcecategory:" + cfg->SourceCategory);
    tags.insert(tags.end(), cfg->Tags.begin(), cfg->Tags.end());
    tags.insert(tags.end(), cfg->Tags.begin(), cfg->Tags.end());
  }
  while (auto m = in.Recv()) {
    auto origin = std::make_shared<message::Origin>(source);
    origin->SetTags(tags);
    // Taken as each message is forwarded. An invocation passes it beside its own timestamp; it
    // does not replace that timestamp.
    int64_t now = util::Now().time_since_epoch().count();
    std::unique_ptr<message::Message> msg;
    if (m->Lambda) {
      origin->SetService(lambdaService);
      msg = message::NewMessageFromLambda(std::move(m->Content), std::move(origin), "info", m->Timestamp,
                                          m->Lambda->ARN, m->Lambda->RequestID, now);
    } else {
      origin->SetService("agent");
      msg = message::NewMessage(std::move(m->Content), std::move(origin), "info", now);
    }
    if (!out.Send(std::move(msg))) return;
  }
}

// Both arguments are held by reference beyond this call, so they must outlive the launcher.
Launcher::Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, std::string lambdaService)
    : sources_(sources.GetAddedForType(std::string(config::kStringChannelType))),
      pipelineProvider_(pipelineProvider),
      lambdaService_(std::move(lambdaService)) {}

Launcher::~Launcher() { Stop(); }

void Launcher::Start() {
  if (started_) return;
  started_ = true;
  thread_ = util::StartThread("logs-channel", [this] { run(); });
}

void Launcher::Stop() {
  if (!started_) return;
  // Cleared at once so that the destructor's Stop does nothing after an explicit one.
  started_ = false;
  (void)stop_.Send(util::Signal{});
  // Once the launcher's thread has ended nobody else touches tailers_, which is why the loop below
  // needs no lock.
  thread_.join();
  for (auto& t : tailers_) {
    t->in->Close();
    t->thread.join();
  }
  tailers_.clear();
}

void Launcher::run() {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(sources_,
              [&](std::optional<std::shared_ptr<config::LogSource>> src) {
                // Returning leaves only this handler; the loop goes on to the next source.
                if (!src || !(*src)->Config || !(*src)->Config->Channel) return;
                message::MessageChan* out = pipelineProvider_.NextPipelineChan();
                if (out == nullptr) return;
                auto t = std::make_unique<Tailer>();
                t->source = *src;
                t->in = (*src)->Config->Channel;
                // The thread holds its own references to source and channel. It uses
                // lambdaService_ through this, which holds because Stop joins it before the
                // launcher is gone.
                t->thread = util::StartThread("logs-chan-tail", [s = t->source, in = t->in, out, this] {
                  TailChannel(s, *in, *out, lambdaService_);
                });
                tailers_.push_back(std::move(t));
                (*src)->Status.Success();
              })
        .Wait();
  }
}

}  // namespace kelvane::logs::input::channel
