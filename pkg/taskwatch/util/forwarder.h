// The agent module's pipeline inside taskwatch: the forwarder built from
// the configured endpoints, the serializer over it, the aggregator (agent
// name "taskwatch", prefix "kelvane", 15-second flushes) and the topology
// batcher ("agent", `batcher_capacity` else 10000).
//
//   auto fwd = util::MakeProcessForwarder(cfg);
//   fwd->Start();
//   ...                        // senders and the batcher reach the receiver
//   fwd->Stop({"process"});    // flushes the aggregator and the batcher once, then stops the forwarder
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/taskwatch/config/config.h"

namespace kelvane::forwarder {
class DefaultForwarder;
}
namespace kelvane::serializer {
class Serializer;
}

namespace kelvane::taskwatch::util {

// The URL text of each endpoint and the API keys of all endpoints with
// that text, in configuration order.
std::map<std::string, std::vector<std::string>, std::less<>> ExtractEndpoints(const config::AgentConfig& cfg);

class ProcessForwarder {
 public:
  explicit ProcessForwarder(const config::AgentConfig& cfg);
  ~ProcessForwarder();

  void Start();
  // Flushes what the aggregator holds and, for each of `checkIDs`, what
  // the batcher holds; then stops the forwarder. Later calls do nothing.
  void Stop(const std::vector<std::string>& checkIDs);

 private:
  const config::AgentConfig& cfg_;
  std::unique_ptr<forwarder::DefaultForwarder> forwarder_;
  std::unique_ptr<serializer::Serializer> serializer_;
  bool started_ = false;
  bool stopped_ = false;
};

std::unique_ptr<ProcessForwarder> MakeProcessForwarder(const config::AgentConfig& cfg);

}  // namespace kelvane::taskwatch::util
