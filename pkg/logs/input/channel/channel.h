// The string-channel log input of the serverless logs agent: another part
// of the process sends byte strings on a source's `Channel`, and each one
// becomes a log message of that source.
//
//   channel::Launcher launcher(sources, *pipelineProvider, /*lambdaService=*/"myservice");
//   launcher.Start();
//   auto cfg = std::make_shared<config::LogsConfig>();
//   cfg->Type = "string_channel";
//   cfg->Channel = std::make_shared<util::Chan<config::ChannelMessage>>(100);
//   sources.AddSource(config::NewLogSource("AWS Logs", cfg));
//   cfg->Channel->Send({"START RequestId: ..", now, lambda});
//   launcher.Stop();     // what is queued on the channels is forwarded first
//
// Messages of a function invocation (with a Lambda record) keep their own
// timestamp and carry the service the launcher was given (the serverless
// start passes the lower-cased service of its environment); others get the
// service "agent".
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/util/chan.h"

namespace kelvane::logs::input::channel {

class Launcher {
 public:
  Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, std::string lambdaService);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  void Start();
  // Closes every source's channel and waits until what was queued is sent.
  void Stop();

 private:
  struct Tailer {
    std::shared_ptr<config::LogSource> source;
    std::shared_ptr<util::Chan<config::ChannelMessage>> in;
    std::thread thread;
  };
  void run();

  config::SourceChan& sources_;
  pipeline::Provider& pipelineProvider_;
  std::string lambdaService_;
  std::vector<std::unique_ptr<Tailer>> tailers_;  // launcher thread, then Stop
  util::Chan<util::Signal> stop_{0};
  std::thread thread_;
  bool started_ = false;
};

// Forwards the channel's messages until it is closed.
void TailChannel(const std::shared_ptr<config::LogSource>& source, util::Chan<config::ChannelMessage>& in,
                 message::MessageChan& out, const std::string& lambdaService);

}  // namespace kelvane::logs::input::channel
